"""The table controller's query route through a real FastAPI app, on SQLite and PostgreSQL: what the
client got wrong (refused by the query builder, the record schema's field check or the tree's) is
invalid input (422), in the builder's exact words, lists and trees alike; an error a model raises of
its own, while the statement is built or run or while its rows are read, stays the server's (500)."""

from typing import List, Optional

import httpx
import pytest
import pytest_asyncio
from fastapi import FastAPI
from sqlalchemy import String, TypeDecorator
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry
from sqlmodel import Field, Relationship, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from korvell_core.auth.sindrel import AuthRouter
from korvell_core.controller.table_controller import AuthController
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.services.corbish import AuthService
from helpers import dialect_url


class Base(SQLModel, registry=registry()):
    pass


class Label(TypeDecorator):
    """A column type of the model's own: binding "bind-key" or "bind-value" fails, and so does
    reading the stored "key" and "value"."""

    impl = String
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if value == "bind-key":
            raise KeyError("a lookup of the model's own")
        if value == "bind-value":
            raise ValueError("a check of the model's own")
        return value

    def process_result_value(self, value, dialect):
        if value == "key":
            raise KeyError("a lookup of the model's own")
        if value == "value":
            raise ValueError("a check of the model's own")
        return value


class Untyped(TypeDecorator):
    """A column type of the model's own that fails to name its value type: a condition on it fails
    while the statement is built."""

    impl = String
    cache_ok = True

    @property
    def python_type(self):
        raise ValueError("a type of the model's own")


class Unmapped(Untyped):
    cache_ok = True

    @property
    def python_type(self):
        raise KeyError("a type of the model's own")


class Crate(Base, table=True):
    __tablename__ = "query_crate"
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = Field(sa_type=Label)
    secret: Optional[str] = None
    odd: Optional[str] = Field(default=None, sa_type=Untyped)
    odder: Optional[str] = Field(default=None, sa_type=Unmapped)
    parts: List["Part"] = Relationship()


class Part(Base, table=True):
    __tablename__ = "query_crate_part"
    id: Optional[int] = Field(default=None, primary_key=True)
    crate_id: Optional[int] = Field(default=None, foreign_key="query_crate.id")
    name: str


class CrateIn(SQLModel):
    label: str


class CrateOut(SQLModel):
    """Hides `secret`."""

    id: int
    label: str
    odd: Optional[str] = None
    odder: Optional[str] = None


# one database and app per dialect, on the module's event loop
pytestmark = pytest.mark.asyncio(loop_scope="module")


@pytest_asyncio.fixture(scope="module", loop_scope="module", params=["sqlite", "postgresql"])
async def client(request, tmp_path_factory):
    url = dialect_url(request, tmp_path_factory, "crates")
    engine = create_async_engine(url, pool_size=2, max_overflow=0)
    async with engine.begin() as connection:
        await connection.run_sync(lambda c: Base.metadata.create_all(c))
        await connection.execute(Crate.__table__.insert(), [{"id": i, "label": l}
                                                            for i, l in enumerate(("plain", "key", "value"), 1)])
        await connection.execute(Part.__table__.insert(), [{"id": 1, "crate_id": 1, "name": "lid"}])
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AuthRouter, "permission_rules", {})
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
    async with engine.begin() as connection:
        await connection.run_sync(lambda c: Base.metadata.drop_all(c))
    await engine.dispose()


def where(field, op="=", val="plain"):
    return {"conditions": [{"field": field, "op": op, "val": val}]}


LIST = {"format": "list"}
TREE = {"format": "tree", "tree": {"field_tag": "crate"}}
PARTS = {"format": "tree", "tree": {"field_tag": "crate", "field_children": "parts", "children_tag": "part"}}


def tree(**options):
    return {"format": "tree", "tree": {**TREE["tree"], **options}}


def parts(**options):
    return {"format": "tree", "tree": {**PARTS["tree"], **options}}


UNPARSED = "无法解析字段表达式: "
# Every field expression the builder cannot parse, named by the trimmed text of its refusal.
EXPRESSIONS = [("id as", "id as"), ("", ""), (" ", ""), ("as x", "as x"), ("id as a as b", "id as a as b")]

REFUSED = [
    *[(f"{kind} fields [{expr!r}]", {**shape, "fields": [expr]}, UNPARSED + shown)
      for expr, shown in EXPRESSIONS for kind, shape in (("list", LIST), ("tree", TREE))],
    *[(f"children_fields [{expr!r}]", parts(children_fields=[expr]), UNPARSED + shown) for expr, shown in EXPRESSIONS],
    ("list unknown field", {**LIST, "fields": ["nope"]}, "Crate中没有'nope'字段"),
    ("list hidden field", {**LIST, "fields": ["secret"]}, "Crate中没有'secret'字段"),
    *[(f"{kind} unknown condition", {**shape, **where("nope")}, "Crate中没有'nope'字段")
      for kind, shape in (("list", LIST), ("tree", TREE))],
    *[(f"{kind} hidden condition", {**shape, **where("secret", "is_null", None)}, "Crate中没有'secret'字段")
      for kind, shape in (("list", LIST), ("tree", TREE))],
    *[(f"{kind} unknown sort key", {**shape, "orderby": [{"field": "nope"}]}, "Crate中没有'nope'字段")
      for kind, shape in (("list", LIST), ("tree", TREE))],
    ("operator", {**LIST, **where("label", "eq")}, "不支持运算符: EQ"),
    ("value", {**TREE, **where("id", "=", "abc")}, "不能将'abc'(type str)转换为'id'type int"),
    ("NUL in a value", {**TREE, **where("label", "=", "a\x00")}, "文本不能包含 NUL 字符"),
    # the keys a tree links its nodes by: fields of the answered class, and of the children's
    ("unknown id", tree(field_id="nope", field_pid="id"), "Crate中没有'nope'字段"),
    ("unknown parent id", tree(field_id="id", field_pid="nope"), "Crate中没有'nope'字段"),
    ("empty keys", tree(field_id="", field_pid=""), "Crate中没有''字段"),
    ("hidden id", tree(field_id="secret", field_pid="id"), "Crate中没有'secret'字段"),
    ("unknown children id", parts(children_id="nope", children_pid="crate_id"), "Part中没有'nope'字段"),
    ("unknown children parent id", parts(children_id="id", children_pid="nope"), "Part中没有'nope'字段"),
    ("unknown children", tree(field_children="nope", children_tag="part"), "Crate中没有'nope'字段"),
]


@pytest.mark.parametrize("body, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
async def test_what_the_client_got_wrong_is_refused_in_the_builders_words(client, body, message):
    answer = (await client.post("/query_crate/query", json=body)).json()
    assert answer["code"] == 422, answer
    assert answer["error"] == [{"field": "body", "message": message}], answer


PLAIN = {"id": 1, "label": "plain", "odd": None, "odder": None}
ANSWERED = [
    ("list", {**LIST, **where("label"), "fields": ["label as name"]}, [{"name": "plain"}]),
    ("tree", {**TREE, **where("label"), "fields": ["label as name", "nope"]}, [{"tag": "crate", "name": "plain"}]),
    ("linked tree", {**tree(field_id="id", field_pid="id"), **where("label")},
     [{"tag": "crate", **PLAIN}]),
    ("children", {**parts(children_id="id", children_pid="crate_id", children_fields=["name"]), **where("label")},
     [{"tag": "crate", **PLAIN, "children": [{"tag": "part", "name": "lid"}]}]),
    # with either key left out the nodes are not linked, and neither is read
    ("one key", {**tree(field_id="", field_pid=None), **where("label")}, [{"tag": "crate", **PLAIN}]),
]


@pytest.mark.parametrize("body, data", [case[1:] for case in ANSWERED], ids=[case[0] for case in ANSWERED])
async def test_sound_requests_are_answered(client, body, data):
    answer = (await client.post("/query_crate/query", json=body)).json()
    assert (answer["code"], answer["data"]) == (200, data), answer


FAULTS = [
    # while the statement is built, while it runs, and while its rows are read
    ("built ValueError", where("odd", "=", "x")),
    ("built KeyError", where("odder", "=", "x")),
    ("bound ValueError", where("label", "=", "bind-value")),
    ("bound KeyError", where("label", "=", "bind-key")),
    ("read ValueError", where("label", "=", "value")),
    ("read KeyError", where("label", "=", "key")),
]


@pytest.mark.parametrize("shape", [LIST, TREE], ids=["list", "tree"])
@pytest.mark.parametrize("body", [case[1] for case in FAULTS], ids=[case[0] for case in FAULTS])
async def test_a_models_own_errors_stay_the_servers(client, shape, body):
    answer = (await client.post("/query_crate/query", json={**shape, **body})).json()
    assert (answer["code"], answer["message"]) == (500, "服务器内部错误"), answer
    assert "of the model's own" in answer["error"], answer
