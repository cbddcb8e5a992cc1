"""The generic table controller: which routes a router gets, under which prefix, with which
permissions; the routes themselves are served in the enum router tests."""

import inspect
from typing import Optional

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pydantic import ConfigDict
from sqlalchemy import BigInteger, SmallInteger
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

from korvell_core.auth.sindrel import AuthRouter
from korvell_core.controller.router_config import RouterConfig
from korvell_core.controller.table_controller import AuthController
from korvell_core.schemas.openapi import NO_NUL
from korvell_core.tools.tandrel import QueryBuilder

widgets = registry()


class Widget(SQLModel, registry=widgets, table=True):
    __tablename__ = "widget"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str


class WidgetIn(SQLModel):
    name: str


class WidgetPatch(SQLModel):
    name: Optional[str] = None


class WidgetOut(SQLModel):
    id: int
    name: str


@pytest.fixture
def rules(monkeypatch):
    """The class-wide permission map, empty for the test and restored afterwards."""
    fresh = {}
    monkeypatch.setattr(AuthRouter, "permission_rules", fresh)
    return fresh


def build(**keywords):
    keywords = {"schema_name": None, "create_schema": WidgetIn, "update_schema": WidgetPatch, **keywords}
    return AuthController.create(db_config_name="Widgets", table_name="widget", model_class=Widget,
                                 response_schema=WidgetOut, **keywords)


ALL = {"create": ("POST", "/create"), "read": ("GET", "/read/{primary_id}"),
       "update": ("PUT", "/update/{primary_id}"), "delete": ("DELETE", "/delete/{primary_id}"),
       "query": ("POST", "/query")}
OFF = RouterConfig(enabled=False)


@pytest.mark.parametrize(
    "keywords, prefix, obj, actions",
    [
        ({}, "/widget", "widget", ["create", "read", "update", "delete", "query"]),
        ({"schema_name": "sales"}, "/sales/widget", "sales.widget", ["create", "read", "update", "delete", "query"]),
        ({"prefix": "/v2/widgets", "schema_name": "sales"}, "/v2/widgets", "sales.widget",
         ["create", "read", "update", "delete", "query"]),
        ({"create_router": RouterConfig(), "update_router": RouterConfig(enabled=True)}, "/widget", "widget",
         ["create", "read", "update", "delete", "query"]),
        ({"create_router": OFF}, "/widget", "widget", ["read", "update", "delete", "query"]),
        ({"update_router": OFF, "delete_router": OFF}, "/widget", "widget", ["create", "read", "query"]),
        ({"create_router": OFF, "update_router": OFF, "delete_router": OFF}, "/widget", "widget", ["read", "query"]),
    ],
)
def test_routes_prefix_and_permissions(rules, keywords, prefix, obj, actions):
    router = build(**keywords)
    assert isinstance(router, AuthRouter)
    assert (router.prefix, router.tags, router.db_config) == (prefix, [obj], "Widgets")
    assert sorted((method, route.path) for route in router.routes for method in route.methods) == sorted(
        (ALL[a][0], prefix + ALL[a][1]) for a in actions
    )
    # Each route checks the login and its own action on the table's object, held by the router's role.
    assert [(r.method, r.data_obj, r.data_act) for r in router.data_rules] == [(ALL[a][0], obj, a) for a in actions]
    assert rules == {obj: {obj: actions}}


def test_keywords_only(rules):
    with pytest.raises(TypeError):
        AuthController.create("Widgets", None, "widget", Widget, WidgetIn, WidgetPatch, WidgetOut)
    with pytest.raises(TypeError):
        RouterConfig(False)


# --- Record bodies and query conditions hold a column to the same values ----------------------


class Gauge(SQLModel, table=True):
    __tablename__ = "controller_gauge"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    small: Optional[int] = Field(default=None, sa_type=SmallInteger)
    num: Optional[int] = None
    big: Optional[int] = Field(default=None, sa_type=BigInteger)
    note: Optional[str] = None


class GaugeIn(SQLModel):
    small: Optional[int] = None
    num: Optional[int] = None
    big: Optional[int] = None
    note: Optional[str] = None


def edges(field, bits):
    """Each end of a signed `bits`-bit range, and one past it."""
    high = 2 ** (bits - 1) - 1
    return [(field, high, True), (field, high + 1, False), (field, -high - 1, True), (field, -high - 2, False)]


AGREEMENT = [
    *edges("small", 16), *edges("num", 32), *edges("big", 64),
    ("small", 0, True), ("num", 10**30, False), ("big", -(10**30), False),
    ("note", "", True), ("note", "tab\tand\u0001", True), ("note", "a\x00b", False), ("note", "\x00", False),
]


def holds(attempt):
    try:
        attempt()
    except ValueError:  # pydantic's ValidationError is one
        return False
    return True


@pytest.mark.parametrize("field, value, expected", AGREEMENT)
def test_record_bodies_and_query_conditions_agree(rules, field, value, expected):
    router = AuthController.create(db_config_name="Widgets", schema_name=None, table_name="controller_gauge", model_class=Gauge,
                                   create_schema=GaugeIn, update_schema=GaugeIn, response_schema=GaugeIn)
    bodies = [inspect.signature(route.endpoint).parameters["body"].annotation
              for route in router.routes if route.name in ("create", "update")]
    column_type = getattr(Gauge, field).type
    held = [holds(lambda: body.model_validate({field: value})) for body in bodies]
    held.append(holds(lambda: QueryBuilder.get_condition_python_value(field, column_type, value)))
    assert held == [expected] * 3


# --- A body model's own json_schema_extra, as pydantic calls it -------------------------------


def one_argument(schema):
    schema["x-own"] = "one argument"


def two_arguments(schema, cls):
    schema["x-own"] = f"two arguments, {cls.__name__}"


@pytest.mark.parametrize("own, mark", [
    (one_argument, "one argument"),
    (two_arguments, "two arguments, GaugeIn"),
    (staticmethod(one_argument), "one argument"),
    ({"x-own": "a mapping"}, "a mapping"),
], ids=["one argument", "two arguments", "static method", "mapping"])
def test_the_document_serves_a_body_models_own_schema_extra(rules, own, mark):
    class GaugeIn(SQLModel):
        model_config = ConfigDict(json_schema_extra=own)
        note: str

    app = FastAPI()
    app.include_router(AuthController.create(db_config_name="Widgets", schema_name=None, table_name="controller_gauge",
                                             model_class=Gauge, create_schema=GaugeIn, update_schema=GaugeIn,
                                             response_schema=GaugeIn))
    response = TestClient(app).get("/openapi.json")
    assert response.status_code == 200, response.text
    body = response.json()["components"]["schemas"]["GaugeIn"]
    # the model's own extra, then what the table's columns refuse
    assert body["x-own"] == mark
    assert body["properties"]["note"]["pattern"] == NO_NUL


# --- A body model's own JSON schema hook ------------------------------------------------------


class OwnHook(SQLModel):
    """Marks its schema and its `note` the pydantic way, naming the class it was asked for."""

    @classmethod
    def __get_pydantic_json_schema__(cls, core_schema, handler):
        json_schema = handler.resolve_ref_schema(handler(core_schema))
        json_schema["x-own"] = f"hook of {cls.__name__}"
        json_schema["properties"]["note"]["description"] = "marked by the model"
        return json_schema


class HookedIn(OwnHook):
    note: str


class InheritsHook(HookedIn):
    pass


@pytest.mark.parametrize("body, name", [(HookedIn, "HookedIn"), (InheritsHook, "InheritsHook")],
                         ids=["own", "inherited"])
def test_the_document_starts_from_a_body_models_own_schema_hook(rules, body, name):
    app = FastAPI()
    app.include_router(AuthController.create(db_config_name="Widgets", schema_name=None, table_name="controller_gauge",
                                             model_class=Gauge, create_schema=body, update_schema=body,
                                             response_schema=GaugeIn))
    response = TestClient(app).get("/openapi.json")
    assert response.status_code == 200, response.text
    schema = response.json()["components"]["schemas"][name]
    # the model's hook, asked for the body class, then what the table's columns refuse
    assert schema["x-own"] == f"hook of {name}"
    assert schema["properties"]["note"]["description"] == "marked by the model"
    assert schema["properties"]["note"]["pattern"] == NO_NUL
