"""The hand-written counterpart of the demo's list route, for bench_auth_list.py: FastAPI + SQLModel,
PyJWT, the user looked up per request, the same Casbin model and policies (read once from the
demo's rule table), the tenant filter, a select of one page and a count.

With --features it also carries what the framework's own design adds to every request, written as a
hand-written app offering the same API would have it (served at /api/items/query):
- a pass-through `@app.middleware("http")` (Starlette's BaseHTTPMiddleware: the route then runs in a
  task of its own, its answer streamed back through a memory channel);
- the same dependency graph: the current user as a dependency (bearer token through
  OAuth2PasswordBearer, the auth session), the sessions closed before the body is sent (`Depends(...,
  scope="function")`), a permission check as a route dependency taking the request,
  a permission object made per request by a plain (non-async) dependency, which FastAPI runs on its
  worker threads, and the current user;
- the same mounted routers: the demo's 12 other routes in four routers before the items router, which
  is included under "/api".

With --tuned it also takes the two process settings the framework gives itself: SQLite pools that
keep every connection they open (as DatabaseSetting.get_pool_options sets them), and `gc.freeze()`
after start-up.

    python auth_list_baseline.py --auth AUTH_DB --data DEMO_DB --secret KEY --model MODEL_CONF --port N [--features] [--tuned]
"""

import argparse
import gc
import sqlite3
from contextlib import asynccontextmanager
from datetime import datetime
from typing import Any, List, Optional

import casbin
import jwt
import uvicorn
from fastapi import APIRouter, Depends, FastAPI, Header, HTTPException, Request, Security
from fastapi.responses import JSONResponse
from fastapi.security import OAuth2PasswordBearer
from sqlalchemy import BigInteger, DateTime, func
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Field, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession
from pydantic import BaseModel


class User(SQLModel, table=True):
    __tablename__ = "auth_user"
    user_id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    user_name: str
    is_active: Optional[bool] = True
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class Item(SQLModel, table=True):
    __tablename__ = "demo_item"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str
    quantity: int = 0
    note: Optional[str] = None
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)


class Condition(BaseModel):
    field: str
    op: str
    val: Any = None


class Query(BaseModel):
    conditions: List[Condition] = []
    page: int = 1
    size: int = 20


COLUMNS = {"name": Item.name, "quantity": Item.quantity}


def conditions(body, tenant_id):
    """The tenant filter and the request's conditions."""
    where = [Item.tenant_id == tenant_id]
    for condition in body.conditions:
        column = COLUMNS[condition.field]
        if condition.op == "like":
            where.append(column.like(f"%{condition.val}%"))
        elif condition.op == ">=":
            where.append(column >= condition.val)
    return where


def shape(rows):
    return [
        {"id": str(r.id), "name": r.name, "quantity": r.quantity, "note": r.note, "tenant_id": str(r.tenant_id),
         "create_by": r.create_by, "update_by": r.update_by,
         "update_at": r.update_at.strftime("%Y-%m-%d %H:%M:%S") if r.update_at else None}
        for r in rows
    ]


# The demo's other routes, router by router, in the order they are mounted before the items router.
OTHER_ROUTES = [
    [("/fendrak/read/{primary_id}", "GET"), ("/fendrak/query", "POST")],
    [("/v1/enums/schema/create", "POST"), ("/v1/enums/schema/read/{primary_id}", "GET"),
     ("/v1/enums/schema/update/{primary_id}", "PUT"), ("/v1/enums/schema/delete/{primary_id}", "DELETE"),
     ("/v1/enums/schema/query", "POST")],
    [("/hobrek/create", "POST"), ("/hobrek/read/{primary_id}", "GET"), ("/hobrek/update/{primary_id}", "PUT"),
     ("/hobrek/delete/{primary_id}", "DELETE"), ("/hobrek/query", "POST")],
    [("/auth/token", "POST"), ("/auth/password", "PUT")],
]


# What --tuned adds: the framework's SQLite pool (5 + 10 connections, all kept) and a frozen start-up heap.
KEPT_POOL = {"pool_size": 15, "max_overflow": 0}


@asynccontextmanager
async def frozen(app):
    gc.collect()
    gc.freeze()
    yield


def build(options) -> FastAPI:
    pool = KEPT_POOL if options.tuned else {}
    auth_engine = create_async_engine(f"sqlite+aiosqlite:///{options.auth}", **pool)
    data_engine = create_async_engine(f"sqlite+aiosqlite:///{options.data}", **pool)
    enforcer = casbin.Enforcer(options.model)
    with sqlite3.connect(options.auth) as c:
        for ptype, *values in c.execute("select ptype, v0, v1, v2 from auth_rule"):
            values = [v for v in values if v]
            (enforcer.add_policy if ptype == "p" else enforcer.add_grouping_policy)(*values)
    app = FastAPI(lifespan=frozen if options.tuned else None)

    async def auth_session():
        async with AsyncSession(auth_engine) as session:
            yield session

    async def data_session():
        async with AsyncSession(data_engine) as session:
            yield session

    class Permissions:
        def __init__(self):
            self.enforcer = enforcer

    def permissions():
        return Permissions()

    def refuse(code, message):
        return JSONResponse({"success": False, "code": code, "message": message, "error": None, "name": "Error"})

    async def page(body, tenant_id, db):
        where = conditions(body, tenant_id)
        rows = (
            await db.exec(select(Item).where(*where).offset((body.page - 1) * body.size).limit(body.size))
        ).all()
        total = (await db.exec(select(func.count()).select_from(Item).where(*where))).one()
        return rows, total

    def envelope(body, rows, total):
        return {"success": True, "code": 200, "message": "操作成功",
                "data": {"page": body.page, "size": body.size, "rows": shape(rows), "total": total}, "name": "dict"}

    async def answer(body, authorization, auth_db, db, checker):
        try:
            claims = jwt.decode(authorization.removeprefix("Bearer "), options.secret, algorithms=["HS256"])
        except jwt.PyJWTError:
            return refuse(401, "token")
        tenant_id = claims.get("tenant_id")
        user = (
            await auth_db.exec(select(User).where(User.user_name == claims["sub"], User.tenant_id == tenant_id))
        ).first()
        if user is None or not user.is_active:
            return refuse(401, "user")
        if not checker.enforce(f"user::{user.user_name}", "item", "query"):
            return refuse(403, "permission")
        rows, total = await page(body, tenant_id, db)
        return envelope(body, rows, total)

    if not options.features:

        @app.post("/items/query")
        async def query(
            body: Query,
            authorization: str = Header(""),
            auth_db: AsyncSession = Depends(auth_session),
            db: AsyncSession = Depends(data_session),
        ):
            return await answer(body, authorization, auth_db, db, enforcer)

        return app

    # What the framework's design adds, as a hand-written app offering the same API would have it.
    @app.middleware("http")
    async def pass_through(request, call_next):
        return await call_next(request)

    oauth2 = OAuth2PasswordBearer(tokenUrl="/auth/token")

    async def current_user(
        token: str = Security(oauth2), auth_db: AsyncSession = Depends(auth_session, scope="function")
    ):
        try:
            claims = jwt.decode(token, options.secret, algorithms=["HS256"])
        except jwt.PyJWTError:
            raise HTTPException(401, "token")
        statement = select(User).where(User.user_name == claims["sub"], User.tenant_id == claims.get("tenant_id"))
        user = (await auth_db.exec(statement)).first()
        if user is None or not user.is_active:
            raise HTTPException(401, "user")
        return user

    async def permission_check(
        request: Request, permission: Permissions = Depends(permissions), user: User = Depends(current_user)
    ):
        if not permission.enforcer.enforce(f"user::{user.user_name}", "item", "query"):
            raise HTTPException(403, "permission")
        return True

    def stub():
        return None

    # The other routers of the same API, mounted first, as the framework mounts them.
    for paths in OTHER_ROUTES:
        other = APIRouter()
        for path, method in paths:
            other.add_api_route(path, stub, methods=[method])
        app.include_router(other)

    items = APIRouter(prefix="/items")

    @items.post("/query", dependencies=[Depends(current_user), Depends(permission_check)])
    async def query_checked(
        body: Query, db: AsyncSession = Depends(data_session, scope="function"), user: User = Depends(current_user)
    ):
        rows, total = await page(body, user.tenant_id, db)
        return envelope(body, rows, total)

    for path, method in (("/{item_id}", "GET"), ("", "POST"), ("/{item_id}", "PUT"), ("/{item_id}", "DELETE")):
        items.add_api_route(path, stub, methods=[method])
    app.include_router(items, prefix="/api")
    return app


def main():
    parser = argparse.ArgumentParser()
    for name in ("auth", "data", "secret", "model"):
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log-level", default="warning")
    parser.add_argument("--features", action="store_true", help="the framework's middleware and threaded dependency")
    parser.add_argument("--tuned", action="store_true", help="the framework's pool and frozen start-up heap")
    options = parser.parse_args()
    uvicorn.run(build(options), host="127.0.0.1", port=options.port, log_level=options.log_level)


if __name__ == "__main__":
    main()
