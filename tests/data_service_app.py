"""Tables, engines and a FastAPI application for the data service tests: routes call DataService
on sessions from DBEngineService.get_async_session, the tenant is bound from request headers."""

import contextlib
from datetime import date, datetime
from typing import List, Optional

import httpx
from fastapi import Body, Depends, FastAPI, Header
from sqlalchemy import DateTime, func
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Field, Relationship, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.schemas.query_request import QueryRequest
from korvell_core.services.pellorn import DataService
from korvell_core.services.ravolt import DBEngineService
from korvell_core.tools.skellan import TenantManager
from korvell_core.utils.gordell import ResponseUtil


class Article(SQLModel, table=True):
    __tablename__ = "ds_doc"
    id: Optional[int] = Field(default=None, primary_key=True)
    title: str
    score: int = 0
    day: Optional[date] = None
    note: Optional[str] = None
    secret: Optional[str] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)
    parent_id: Optional[int] = None
    notes: List["Remark"] = Relationship()


class Remark(SQLModel, table=True):
    __tablename__ = "ds_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    doc_id: Optional[int] = Field(default=None, foreign_key="ds_doc.id")
    text: str
    tenant_id: Optional[int] = None


class Ledger(SQLModel, table=True):
    """No tenant column: readable without a request context."""

    __tablename__ = "ds_plain"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str


class DocOut(SQLModel):
    """What clients may see of a Article: no `secret`."""

    id: Optional[int] = None
    title: str
    score: int
    day: Optional[date] = None
    tenant_id: Optional[int] = None


class DocIn(SQLModel):
    title: Optional[str] = None
    score: Optional[int] = None
    tenant_id: Optional[int] = None


TABLES = [Article.__table__, Remark.__table__, Ledger.__table__]


def sqlite_url(tmp_path) -> str:
    return f"sqlite+aiosqlite:///{tmp_path / 'data.db'}"


def postgres_url(database: str) -> str:
    return f"postgresql+asyncpg://postgres@127.0.0.1:5432/{database}"


@contextlib.asynccontextmanager
async def database(url: str):
    """A fresh engine with empty tables; disposed afterwards."""
    engine = create_async_engine(url)
    async with engine.begin() as connection:
        await connection.run_sync(SQLModel.metadata.drop_all, tables=TABLES)
        await connection.run_sync(SQLModel.metadata.create_all, tables=TABLES)
    try:
        yield engine
    finally:
        await engine.dispose()


async def seed(engine, docs=(), notes=(), plains=()):
    """Rows written without the data service; returns the docs' ids in order."""
    async with AsyncSession(engine, expire_on_commit=False) as s:
        made = [Article(**d) for d in docs]
        s.add_all(made)
        await s.flush()
        for n in notes:
            n = dict(n)
            s.add(Remark(doc_id=made[n.pop("doc")].id, **n))
        s.add_all(Ledger(**p) for p in plains)
        await s.commit()
        return [d.id for d in made]


async def stored(engine, cls=Article):
    """Every row of `cls` as plain dicts by id, read through a fresh session."""
    async with AsyncSession(engine) as s:
        rows = (await s.exec(select(cls).order_by(cls.id))).all()
        return {r.id: r.model_dump() for r in rows}


async def count(engine, cls=Article) -> int:
    async with AsyncSession(engine) as s:
        return (await s.exec(select(func.count()).select_from(cls))).one()


class Engines(DBEngineService):
    """The named engines of a test, in place of the configured ones."""

    engines: dict = {}

    @classmethod
    def get_async_engine(cls, database_config_name):
        return cls.engines[database_config_name]


def as_json(value):
    if isinstance(value, SQLModel):
        return value.model_dump(mode="json")
    if hasattr(value, "model_dump"):
        return value.model_dump(mode="json")
    return value


def session_of(name: str):
    """A route dependency yielding a session of the engine `Engines.engines[name]`."""

    async def session():
        sessions = Engines.get_async_session(name)
        db = await sessions.__anext__()
        try:
            yield db
        finally:
            await sessions.aclose()

    return session


def build_app(name: str) -> FastAPI:
    """Routes for every operation, on sessions of the engine `Engines.engines[name]`."""
    app = FastAPI()
    session = session_of(name)

    async def bind(x_user: Optional[str] = Header(None), x_tenant: Optional[int] = Header(None)):
        if x_user is not None:
            TenantManager.set_from_token(user_name=x_user, tenant_id=x_tenant)

    deps = [Depends(bind)]
    ok = lambda data=None: ResponseUtil.success(data=as_json(data))  # noqa: E731

    @app.post("/docs/insert", dependencies=deps)
    async def insert(body: DocIn, db: AsyncSession = Depends(session)):
        record = DataService.db_insert(db, db_model_class=Article, create_model=body)
        await db.commit()
        await db.refresh(record)
        return ok(record)

    @app.post("/docs", dependencies=deps)
    async def create(body: dict = Body(...), db: AsyncSession = Depends(session)):
        return ok(await DataService.create(db, model_class=Article, create_model=body, response_class=DocOut))

    @app.get("/docs/{doc_id}/raw", dependencies=deps)
    async def db_get(doc_id: int, db: AsyncSession = Depends(session)):
        return ok(await DataService.db_get(db, doc_id, db_model_class=Article))

    @app.get("/docs/{doc_id}", dependencies=deps)
    async def read(doc_id: int, db: AsyncSession = Depends(session)):
        return ok(await DataService.read(db, doc_id, model_class=Article, response_class=DocOut))

    @app.put("/docs/{doc_id}/raw", dependencies=deps)
    async def db_update(doc_id: int, body: dict = Body(...), db: AsyncSession = Depends(session)):
        record = await DataService.db_update(db, doc_id, model_class=Article, update_model=body)
        await db.commit()
        return ok(record is not None)

    @app.put("/docs/{doc_id}", dependencies=deps)
    async def update(doc_id: int, body: DocIn, db: AsyncSession = Depends(session)):
        return ok(await DataService.update(db, doc_id, model_class=Article, update_model=body, response_class=DocOut))

    @app.delete("/docs/{doc_id}/raw", dependencies=deps)
    async def db_delete(doc_id: int, db: AsyncSession = Depends(session)):
        deleted = await DataService.db_delete(db, doc_id, db_model_class=Article)
        await db.commit()
        return ok(deleted)

    @app.delete("/docs/{doc_id}", dependencies=deps)
    async def delete(doc_id: int, db: AsyncSession = Depends(session)):
        return ok(await DataService.delete(db, doc_id, model_class=Article))

    @app.post("/docs/query", dependencies=deps)
    async def query(request: QueryRequest, db: AsyncSession = Depends(session)):
        return ok(await DataService.query(db, request, model_class=Article, response_class=DocOut))

    @app.post("/plain/query", dependencies=deps)
    async def plain_query(request: QueryRequest, db: AsyncSession = Depends(session)):
        return ok(await DataService.query(db, request, model_class=Ledger, response_class=None))

    @app.get("/docs/by-title/{title}", dependencies=deps)
    async def by_title(title: str, db: AsyncSession = Depends(session)):
        return ok(await DataService.query_columns(db, model_class=Article, condition=Article.title == title))

    register_exception_handlers(app)
    return app


@contextlib.asynccontextmanager
async def client_for(engine, name="data-test"):
    Engines.engines[name] = engine
    transport = httpx.ASGITransport(app=build_app(name), raise_app_exceptions=False)
    try:
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            yield client
    finally:
        Engines.engines.pop(name, None)


def headers(tenant: Optional[int], user: str = "alice") -> dict:
    h = {"x-user": user}
    if tenant is not None:
        h["x-tenant"] = str(tenant)
    return h

