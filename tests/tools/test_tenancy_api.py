"""Tenancy through a real FastAPI application: the context bound per request from its headers,
reads filtered and writes stamped on an SQLite database."""

import asyncio
import contextvars
import random
from datetime import datetime
from typing import Optional

import httpx
import pytest
from fastapi import Depends, FastAPI, Header
from pydantic import BaseModel
from sqlalchemy import DateTime
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from korvell_core.app.lindrow import UserInfo, get_current_user_info, set_current_user_info
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.tools.skellan import TenantManager
from korvell_core.utils.gordell import ResponseUtil

UNBOUND_DETAIL = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


class Base(SQLModel, registry=registry()):
    """Tables of this module only, kept out of the shared metadata."""


class Note(Base, table=True):
    __tablename__ = "tenancy_api_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    title: str
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)


class NoteIn(BaseModel):
    title: str
    tenant_id: Optional[int] = None


def build_app(engine) -> FastAPI:
    app = FastAPI()

    async def session():
        async with AsyncSession(engine, expire_on_commit=False) as s:
            yield s

    async def bind_context(x_user: Optional[str] = Header(None), x_tenant: Optional[int] = Header(None)):
        # As the token dependency does: the flag is not in the token, so the configuration decides.
        if x_user is not None:
            TenantManager.set_from_token(user_name=x_user, tenant_id=x_tenant)

    def who():
        info = get_current_user_info()
        return {"user": info.user_name, "tenant": info.tenant_id}

    @app.post("/notes", dependencies=[Depends(bind_context)])
    async def create(body: NoteIn, s: AsyncSession = Depends(session)):
        note = Note(title=body.title, tenant_id=body.tenant_id)
        TenantManager.set_field_with_user_and_tenant(note)
        s.add(note)
        await s.commit()
        return ResponseUtil.success(data=note.model_dump(mode="json"))

    @app.get("/notes", dependencies=[Depends(bind_context)])
    async def listing(s: AsyncSession = Depends(session)):
        # Let the other requests run between binding and reading.
        for _ in range(random.randint(0, 3)):
            await asyncio.sleep(0)
        condition = TenantManager.apply_tenant_condition(db_model=Note, conditions=Note.id > 0)
        rows = (await s.exec(select(Note).where(condition).order_by(Note.id))).all()
        return ResponseUtil.success(data={**who(), "notes": [(n.title, n.tenant_id) for n in rows]})

    @app.get("/notes/{note_id}", dependencies=[Depends(bind_context)])
    async def read(note_id: int, s: AsyncSession = Depends(session)):
        note = await s.get(Note, note_id)
        TenantManager.check_permission(note)
        return ResponseUtil.success(data=note.title)

    @app.get("/spawn", dependencies=[Depends(bind_context)])
    async def spawn():
        async def other():
            set_current_user_info(UserInfo("task", 99, True))
            return who()

        inside = await asyncio.create_task(other())
        return ResponseUtil.success(data={"inside": inside, "after": who()})

    register_exception_handlers(app)
    return app


@pytest.fixture
async def client(tmp_path):
    engine = create_async_engine(f"sqlite+aiosqlite:///{tmp_path / 'notes.db'}")
    async with engine.begin() as connection:
        await connection.run_sync(Note.metadata.create_all, tables=[Note.__table__])
    transport = httpx.ASGITransport(app=build_app(engine), raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as c:
        yield c
    await engine.dispose()


def as_user(user: str, tenant: Optional[int]) -> dict:
    headers = {"x-user": user}
    if tenant is not None:
        headers["x-tenant"] = str(tenant)
    return headers


async def send(client, method, url, **kwargs):
    """One request in a task of its own, started from a context where nothing is bound."""
    task = asyncio.create_task(client.request(method, url, **kwargs), context=contextvars.Context())
    return (await task).json()


async def test_concurrent_requests_read_their_own_tenant(client, tenancy):
    tenancy(True)
    for tenant in (1, 2, 3):
        for n in range(2):
            answer = await send(client, "POST", "/notes", json={"title": f"t{tenant}-{n}"}, headers=as_user(f"u{tenant}", tenant))
            assert answer["success"], answer
            assert (answer["data"]["tenant_id"], answer["data"]["create_by"]) == (tenant, f"u{tenant}")

    tenants = [1 + i % 3 for i in range(50)]
    answers = await asyncio.gather(*(send(client, "GET", "/notes", headers=as_user(f"u{t}", t)) for t in tenants))
    for tenant, answer in zip(tenants, answers):
        assert answer["data"] == {
            "user": f"u{tenant}",
            "tenant": tenant,
            "notes": [[f"t{tenant}-0", tenant], [f"t{tenant}-1", tenant]],
        }


async def test_binding_inside_a_task_stays_there(client, tenancy):
    tenancy(True)
    answer = await send(client, "GET", "/spawn", headers=as_user("ann", 7))
    assert answer["data"] == {"inside": {"user": "task", "tenant": 99}, "after": {"user": "ann", "tenant": 7}}


async def test_failures_reach_the_client_as_envelopes(client, tenancy):
    tenancy(True)
    await send(client, "POST", "/notes", json={"title": "mine"}, headers=as_user("ann", 7))

    unbound = await send(client, "GET", "/notes")
    assert (unbound["success"], unbound["code"], unbound["error"]) == (False, 401, UNBOUND_DETAIL)

    no_tenant = await send(client, "GET", "/notes", headers=as_user("ann", 0))
    assert (no_tenant["code"], no_tenant["message"]) == (422, "验证失败")
    assert no_tenant["error"] == [{"field": "tenant_enabled", "message": "多租户模式下，tenant_id = null"}]

    refused = await send(client, "POST", "/notes", json={"title": "theirs", "tenant_id": 8}, headers=as_user("ann", 7))
    assert (refused["code"], refused["message"], refused["error"]) == (
        403, "无权操作其他租户数据", "当前用户的租户与数据的租户信息不一致",
    )
    other_reader = await send(client, "GET", "/notes/1", headers=as_user("bob", 8))
    assert (other_reader["code"], other_reader["message"]) == (403, "无权操作其他租户数据")
    assert (await send(client, "GET", "/notes/1", headers=as_user("ann", 7)))["data"] == "mine"


async def test_tenancy_off_reads_back_what_it_wrote(client, tenancy):
    tenancy(False)
    # The tenant comes with the record; with tenancy off it is stored as given.
    written = await send(client, "POST", "/notes", json={"title": "kept", "tenant_id": 8}, headers=as_user("ann", 7))
    assert (written["data"]["tenant_id"], written["data"]["update_by"]) == (8, "ann")
    listed = await send(client, "GET", "/notes", headers=as_user("ann", 7))
    assert listed["data"] == {"user": "ann", "tenant": None, "notes": [["kept", 8]]}
    by_id = await send(client, "GET", f"/notes/{written['data']['id']}", headers=as_user("ann", 7))
    assert (by_id["success"], by_id["data"]) == (True, "kept")
