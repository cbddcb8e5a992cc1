"""The table controller's query route through a real FastAPI app on SQLite: what the query builder
and the record schema refuse is the client's error (422); an error a model raises of its own while
its rows are answered stays the server's (500)."""

from typing import Optional

import httpx
import pytest
import pytest_asyncio
from sqlalchemy import String, TypeDecorator
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession
from fastapi import FastAPI

from korvell_core.auth.sindrel import AuthRouter
from korvell_core.controller.table_controller import AuthController
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.services.corbish import AuthService


class Base(SQLModel, registry=registry()):
    pass


class Label(TypeDecorator):
    """A column type of the model's own whose reading fails for the stored "key" and "value"."""

    impl = String
    cache_ok = True

    def process_result_value(self, value, dialect):
        if value == "key":
            raise KeyError("a lookup of the model's own")
        if value == "value":
            raise ValueError("a check of the model's own")
        return value


class Crate(Base, table=True):
    __tablename__ = "query_crate"
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = Field(sa_type=Label)
    secret: Optional[str] = None


class CrateIn(SQLModel):
    label: str


class CrateOut(SQLModel):
    """Hides `secret`."""

    id: int
    label: str


@pytest_asyncio.fixture
async def client(tmp_path, monkeypatch):
    monkeypatch.setattr(AuthRouter, "permission_rules", {})
    engine = create_async_engine(f"sqlite+aiosqlite:///{tmp_path / 'crates.db'}")
    async with engine.begin() as connection:
        await connection.run_sync(lambda c: Base.metadata.create_all(c))
        await connection.execute(Crate.__table__.insert(), [{"label": l} for l in ("plain", "key", "value")])
    router = AuthController.create(db_config_name="Crates", schema_name=None, table_name="query_crate",
                                   model_class=Crate, create_schema=CrateIn, update_schema=CrateIn,
                                   response_schema=CrateOut)
    app = FastAPI()
    app.include_router(router)
    register_exception_handlers(app)

    async def session():
        async with AsyncSession(engine) as db:
            yield db

    # login and permissions are the authorising router's, tested with it
    app.dependency_overrides[AuthService.get_current_user] = lambda: None
    app.dependency_overrides[router._permission_checker] = lambda: None
    app.dependency_overrides[router.get_async_session] = session
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
        yield http
    await engine.dispose()


def where(field, op="=", val="plain"):
    return {"format": "list", "conditions": [{"field": field, "op": op, "val": val}]}


@pytest.mark.parametrize("body, code, message", [
    (where("label"), 200, None),
    # the builder's refusals
    (where("nope"), 422, "Crate中没有'nope'字段"),
    (where("label", "eq"), 422, "不支持运算符: EQ"),
    (where("id", "=", "abc"), 422, "不能将'abc'"),
    ({"format": "list", "fields": ["label as"]}, 422, "无法解析字段表达式"),
    # the record schema's: a column it does not answer cannot be read nor probed
    (where("secret", "is_null", None), 422, "Crate中没有'secret'字段"),
    ({"format": "list", "fields": ["secret"]}, 422, "Crate中没有'secret'字段"),
    ({"format": "list", "orderby": [{"field": "secret"}]}, 422, "Crate中没有'secret'字段"),
    ({**where("label"), "format": "tree", "tree": {"field_tag": "label", "field_id": "id", "field_pid": "nope"}},
     422, "Crate中没有'nope'字段"),
    # the model's own errors, raised while the selected rows are read
    (where("label", "=", "key"), 500, None),
    (where("label", "=", "value"), 500, None),
], ids=["sound", "unknown field", "operator", "value", "field expression", "hidden condition", "hidden field",
        "hidden sort key", "unknown tree key", "model KeyError", "model ValueError"])
async def test_only_refused_requests_are_client_errors(client, body, code, message):
    answer = (await client.post("/query_crate/query", json=body)).json()
    assert answer["code"] == code, answer
    if code == 200:
        assert [row["label"] for row in answer["data"]] == ["plain"]
    if message:
        assert message in answer["error"][0]["message"], answer
