import copy
from typing import Literal

import pytest
from fastapi import Body, FastAPI, Query
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from pydantic import BaseModel, Field, ValidationError, field_validator, model_validator

from korvell_core.exception import dunvane
from korvell_core.exception.dunvane import (
    ERROR_MESSAGES,
    format_pydantic_validation_error,
    format_request_validation_error,
)

MALFORMED = "输入格式不正确"


class Line(BaseModel):
    sku: str = Field(min_length=3, pattern=r"^[A-Z]+$")
    qty: int = Field(gt=0)


class Order(BaseModel):
    customer: str = Field(max_length=5)
    kind: Literal["retail", "bulk"] = "retail"
    lines: list[Line] = []
    tags: list[int] = []
    rate: float = Field(default=0.5, le=1)

    @field_validator("customer")
    @classmethod
    def not_test(cls, value: str) -> str:
        if value == "test":
            raise ValueError("测试客户不可用")
        return value

    @model_validator(mode="after")
    def bulk_needs_lines(self):
        if self.kind == "bulk" and not self.lines:
            raise ValueError("批量订单需要明细")
        return self


class Errors:
    """Any object with an `errors` method is accepted; it serves records no library would build."""

    def __init__(self, records):
        self.records = records

    def errors(self):
        return self.records


def pydantic_errors(data) -> ValidationError:
    with pytest.raises(ValidationError) as info:
        Order.model_validate(data)
    return info.value


FORMATTERS = [format_request_validation_error, format_pydantic_validation_error]


def test_error_messages_table():
    assert list(ERROR_MESSAGES.items()) == [
        ("string_too_short", "长度不能少于 {min_length} 个字符"),
        ("string_too_long", "长度不能超过 {max_length} 个字符"),
        ("string_pattern_mismatch", "格式不符合要求"),
        ("string_type", "必须是字符串类型"),
        ("greater_than", "值必须大于 {gt}"),
        ("greater_than_equal", "值不能小于 {ge}"),
        ("less_than", "值必须小于 {lt}"),
        ("less_than_equal", "值不能大于 {le}"),
        ("int_type", "必须是整数"),
        ("float_type", "必须是数字"),
        ("missing", "该字段为必填项"),
        ("missing_argument", "缺少必需参数"),
        ("bool_type", "必须是布尔值"),
        ("enum", "值不在允许范围内: {expected}"),
        ("value_error", "值无效"),
        ("value_error.email", "邮箱格式不正确"),
        ("url_parsing", "URL 格式不正确"),
        ("literal_error", "值必须是: {expected}"),
        ("union_tag_invalid", "类型标签无效"),
        ("union_tag_not_found", "未找到类型标签"),
    ]
    assert type(ERROR_MESSAGES) is dict


# --- Request validation errors from real requests ------------------------------------


@pytest.fixture(scope="module")
def client():
    app = FastAPI()

    @app.exception_handler(RequestValidationError)
    async def as_list(request, exc):
        return JSONResponse({"errors": format_request_validation_error(exc)})

    @app.post("/orders")
    async def create(order: Order, limit: int = Query(gt=0), note: str = Body(min_length=2, embed=False)):
        return {}

    @app.post("/lines")
    async def lines(items: list[Line]):
        return {}

    return TestClient(app)


def test_request_errors_name_the_last_location_part(client):
    body = {"order": {"customer": "toolong", "lines": [{"sku": "ab", "qty": 0}], "tags": ["x"]}, "note": "x"}
    errors = client.post("/orders", params={"limit": 0}, json=body).json()["errors"]
    assert errors == [
        {"field": "limit", "message": "值必须大于 0"},
        {"field": "customer", "message": "长度不能超过 5 个字符"},
        {"field": "sku", "message": "长度不能少于 3 个字符"},
        {"field": "qty", "message": "值必须大于 0"},
        # A location ending in a list index keeps the integer; an unlisted type keeps the library's message.
        {"field": 0, "message": "Input should be a valid integer, unable to parse string as an integer"},
        {"field": "note", "message": "长度不能少于 2 个字符"},
    ]


def test_request_errors_missing_and_custom_validators(client):
    errors = client.post("/orders", json={"order": {"customer": "test"}}).json()["errors"]
    assert errors == [
        {"field": "limit", "message": "该字段为必填项"},
        {"field": "customer", "message": "Value error, 测试客户不可用"},
        {"field": "note", "message": "该字段为必填项"},
    ]


def test_request_errors_on_the_whole_body(client):
    # A missing body is a location of one part; a JSON decode error points at offset 0.
    assert client.post("/lines").json()["errors"] == [{"field": "body", "message": "该字段为必填项"}]
    broken = client.post("/lines", content=b"not json", headers={"content-type": "application/json"})
    assert broken.json()["errors"] == [{"field": 0, "message": "JSON decode error"}]


# --- Pydantic validation errors --------------------------------------------------------


def test_pydantic_errors_join_the_whole_path():
    exc = pydantic_errors(
        {"customer": 5, "kind": "gift", "lines": [{"sku": "abc", "qty": 1}, {"qty": "x"}], "rate": 2}
    )
    assert format_pydantic_validation_error(exc) == [
        {"field": "customer", "message": "必须是字符串类型"},
        {"field": "kind", "message": "值必须是: 'retail' or 'bulk'"},
        # The pattern in the context is surplus for its template.
        {"field": "lines -> 0 -> sku", "message": "格式不符合要求"},
        {"field": "lines -> 1 -> sku", "message": "该字段为必填项"},
        {"field": "lines -> 1 -> qty", "message": "Input should be a valid integer, unable to parse string as an integer"},
        {"field": "rate", "message": "值不能大于 1.0"},
    ]


def test_pydantic_model_level_error_has_no_location():
    exc = pydantic_errors({"customer": "acme", "kind": "bulk"})
    assert format_pydantic_validation_error(exc) == [{"field": "unknown", "message": "Value error, 批量订单需要明细"}]


def test_formatters_leave_the_records_unchanged():
    exc = pydantic_errors({"customer": "toolong", "lines": [{"sku": "A", "qty": 0}]})
    before = copy.deepcopy(exc.errors())
    format_pydantic_validation_error(exc)
    format_request_validation_error(exc=exc)
    assert exc.errors() == before


# --- Record-level rules ------------------------------------------------------------------


@pytest.mark.parametrize(
    "loc, request_field, pydantic_field",
    [
        (("body", "items", 0), 0, "body -> items -> 0"),
        (("query", "page"), "page", "query -> page"),
        (("items", 0, "qty"), "qty", "items -> 0 -> qty"),
        (("body",), "body", "body"),
        ((3,), "3", "3"),
        ((), "unknown", "unknown"),
        (["body", "name"], "name", "body -> name"),
    ],
)
def test_field_from_location(loc, request_field, pydantic_field):
    records = [{"loc": loc, "type": "missing"}]
    assert format_request_validation_error(Errors(records))[0]["field"] == request_field
    assert format_pydantic_validation_error(Errors(records))[0]["field"] == pydantic_field


@pytest.mark.parametrize("formatter", FORMATTERS)
@pytest.mark.parametrize(
    "record, message",
    [
        ({"type": "string_too_short", "ctx": {"min_length": 3}}, "长度不能少于 3 个字符"),
        ({"type": "greater_than", "ctx": {"gt": 0}}, "值必须大于 0"),
        ({"type": "missing"}, "该字段为必填项"),
        ({"type": "string_pattern_mismatch", "ctx": {"pattern": "^a$"}}, "格式不符合要求"),
        ({"type": "string_too_short", "ctx": {}}, MALFORMED),
        ({"type": "string_too_short"}, MALFORMED),
        ({"type": "value_error", "msg": "自定义"}, "自定义"),
        ({"type": "value_error"}, MALFORMED),
        ({"type": "no_such_type", "msg": "library text"}, "library text"),
        ({"type": "no_such_type"}, MALFORMED),
        ({"type": "enum", "ctx": {"expected": "'a' or 'b'"}, "msg": "ignored"}, "值不在允许范围内: 'a' or 'b'"),
    ],
)
def test_message_from_template(formatter, record, message):
    assert formatter(Errors([{"loc": ("x",), **record}])) == [{"field": "x", "message": message}]


@pytest.mark.parametrize("formatter", FORMATTERS)
def test_empty_error_list(formatter):
    assert formatter(RequestValidationError([])) == []


@pytest.mark.parametrize("formatter", FORMATTERS)
@pytest.mark.parametrize("missing", ["loc", "type"])
def test_record_without_loc_or_type_raises_key_error(formatter, missing):
    records = [{"loc": ("a",), "type": "missing"}, {"loc": ("b",), "type": "missing"}]
    del records[1][missing]
    with pytest.raises(KeyError):
        formatter(Errors(records))


@pytest.mark.parametrize("formatter", FORMATTERS)
def test_context_that_is_not_a_mapping_raises(formatter):
    with pytest.raises(TypeError):
        formatter(Errors([{"loc": ("a",), "type": "greater_than", "ctx": 5}]))


@pytest.mark.parametrize("formatter", FORMATTERS)
def test_table_changes_apply_at_once(formatter, monkeypatch):
    monkeypatch.setitem(ERROR_MESSAGES, "int_parsing", "整数格式错误: {extra}")
    monkeypatch.setitem(ERROR_MESSAGES, "missing", "必填")
    records = [
        {"loc": ("a",), "type": "int_parsing", "ctx": {"extra": 1}},
        {"loc": ("b",), "type": "missing"},
    ]
    assert [r["message"] for r in formatter(Errors(records))] == ["整数格式错误: 1", "必填"]


def test_positional_placeholder_is_absorbed_by_both(monkeypatch):
    monkeypatch.setitem(ERROR_MESSAGES, "missing", "第 {0} 项")
    records = [{"loc": ("a",), "type": "missing"}]
    for formatter in FORMATTERS:
        assert formatter(Errors(records))[0]["message"] == MALFORMED


def test_malformed_template_only_absorbed_by_the_pydantic_formatter(monkeypatch):
    monkeypatch.setitem(ERROR_MESSAGES, "missing", "未闭合 {")
    records = [{"loc": ("a",), "type": "missing"}]
    assert format_pydantic_validation_error(Errors(records))[0]["message"] == MALFORMED
    with pytest.raises(ValueError):
        format_request_validation_error(Errors(records))


def test_table_replaced_in_the_module_namespace(monkeypatch):
    monkeypatch.setattr(dunvane, "ERROR_MESSAGES", {"missing": "缺"})
    assert format_request_validation_error(Errors([{"loc": ("a",), "type": "missing"}])) == [
        {"field": "a", "message": "缺"}
    ]
