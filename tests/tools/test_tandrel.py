import contextvars
import inspect
import logging
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal
from typing import List, Optional

import pytest
from fastapi.exceptions import RequestValidationError
from sqlalchemy import ARRAY, JSON, BigInteger, Boolean, DateTime, Integer, Numeric, SmallInteger, String, and_, false, or_, true
from sqlalchemy.dialects import postgresql, sqlite
from sqlalchemy.types import UserDefinedType
from sqlmodel import Field, Relationship, SQLModel

from korvell_core.schemas.query_request import (
    QueryLogicOperation,
    QueryRequest,
    QuerySimpleCondition,
    SortItem,
    TreeOptions,
)
from korvell_core.tools.skellan import TenantManager
from korvell_core.tools.column_rules import column_int_bits, fits_int_bits, holds_nul
from korvell_core.tools.tandrel import QueryBuilder


class Opaque(UserDefinedType):
    """A column type that names no value class."""

    cache_ok = True

    def get_col_spec(self, **kw):
        return "BLOB"

    @property
    def python_type(self):
        raise NotImplementedError()


class Item(SQLModel, table=True):
    __tablename__ = "tandrel_item"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    parent_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: Optional[str] = None
    age: Optional[int] = None
    active: Optional[bool] = None
    price: Optional[Decimal] = Field(default=None, sa_type=Numeric(10, 2))
    ratio: Optional[float] = None
    created_at: Optional[datetime] = Field(default=None, sa_type=DateTime)
    birthday: Optional[date] = None
    blob: Optional[bytes] = Field(default=None, sa_type=Opaque)
    parts: List["Part"] = Relationship(back_populates="item")

    def describe(self):
        return self.name


class Part(SQLModel, table=True):
    __tablename__ = "tandrel_part"
    id: Optional[int] = Field(default=None, primary_key=True)
    pid: Optional[int] = None
    label: Optional[str] = None
    item_id: Optional[int] = Field(default=None, foreign_key="tandrel_item.id")
    item: Optional[Item] = Relationship(back_populates="parts")


class Scoped(SQLModel, table=True):
    __tablename__ = "tandrel_scoped"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = None
    name: Optional[str] = None


class ItemResponse(SQLModel):
    name: Optional[str] = None
    id: Optional[int] = Field(default=None, sa_type=BigInteger)


def errors_of(call):
    """The validation error list, the ValueError text, or None when the call passes."""
    try:
        call()
    except RequestValidationError as error:
        return [(e["loc"], e["msg"]) for e in error.errors()]
    except ValueError as error:
        return str(error)
    return None


def sql(expression):
    return str(expression.compile(dialect=sqlite.dialect(), compile_kwargs={"literal_binds": True}))


def simple(field, op, val=None):
    return QuerySimpleCondition(field=field, op=op, val=val)


def group(type_, *members):
    return QueryLogicOperation(type=type_, conditions=list(members))


# ---- request check -------------------------------------------------------------------------------

TREE_TAG = "format = tree 时，必须设置 query.tree.field_tag"
ID_PID = "tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"
PAGE = "format = page 时，必须设置 page，如: page = 1"


@pytest.mark.parametrize(
    "request_fields, expected, errors",
    [
        ({"conditions": []}, {"conditions": None, "format": "list", "size": 20}, None),
        ({"tree": {"field_tag": "t"}, "page": 3}, {"format": "tree", "page": 1, "size": 100}, None),
        ({"page": 2}, {"format": "page", "page": 2, "size": 20}, None),
        ({}, {"format": "list", "page": None, "size": 20}, None),
        ({"format": "list", "tree": {}}, {"format": "list", "size": 20}, None),
        ({"format": "tree", "page": 5, "size": 0, "tree": {"field_tag": "t"}}, {"page": 1, "size": 100}, None),
        ({"format": "tree", "size": 30, "tree": {"field_tag": "t"}}, {"size": 30}, None),
        ({"format": "tree"}, {"page": 1, "size": 100}, [(("query", "tree"), TREE_TAG)]),
        ({"format": "tree", "tree": {"field_tag": ""}}, {}, [(("query", "tree"), TREE_TAG)]),
        (
            {"format": "tree", "tree": {"field_tag": "t", "field_children": "parts"}},
            {},
            [(("query", "tree"), "包含子查询 field_children:parts 时，必须设置 query.tree.children_tag")],
        ),
        ({"tree": {"field_tag": "t", "field_id": "id"}}, {}, [(("query", "tree"), ID_PID)]),
        ({"tree": {"field_tag": "t", "field_pid": "pid"}}, {}, [(("query", "tree"), ID_PID)]),
        ({"tree": {"field_tag": "t", "field_id": "id", "field_pid": "pid"}}, {"format": "tree"}, None),
        ({"format": "page"}, {"size": None}, [(("query", "page"), PAGE)]),
        ({"format": "page", "page": 0}, {}, [(("query", "page"), PAGE)]),
        ({"format": "list", "page": 0}, {"page": 0, "size": 20}, None),
        ({"page": -1}, {"format": None}, [(("query", "page"), "page 必须大于 0")]),
        ({"size": -5}, {}, [(("query", "size"), "size 必须大于 0")]),
        ({"format": "tree", "page": -1, "tree": {"field_tag": "t"}}, {}, [(("query", "page"), "page 必须大于 0")]),
    ],
)
def test_check_query_request(request_fields, expected, errors):
    query = QueryRequest.model_validate(request_fields)
    assert errors_of(lambda: QueryBuilder.check_query_request(query)) == errors
    for name, value in expected.items():
        assert getattr(query, name) == value, name
    if errors is None:  # a completed request passes again unchanged
        before = query.model_dump()
        QueryBuilder.check_query_request(query)
        assert query.model_dump() == before


def test_assigned_format_is_compared_exactly():
    query = QueryRequest(page=0)
    query.format = "Tree"
    QueryBuilder.check_query_request(query)
    assert (query.format, query.page, query.size) == ("Tree", 0, 20)


# ---- conditions ----------------------------------------------------------------------------------

CONDITIONS = [
    (simple("age", "=", "42"), Item.age == 42),
    (simple("age", "!=", 3), Item.age != 3),
    (simple("age", ">", 1), Item.age > 1),
    (simple("age", ">=", 1), Item.age >= 1),
    (simple("age", "<", 1), Item.age < 1),
    (simple("age", "<=", 1), Item.age <= 1),
    (simple("name", "like", "a_%"), Item.name.like("%a_%%")),
    (simple("name", "Like", 5), Item.name.like("%5%")),
    (simple("name", "ILIKE", "Ab"), Item.name.ilike("%Ab%")),
    (simple("age", "in", ["1", 2]), Item.age.in_([1, 2])),
    (simple("age", "not_in", [3]), Item.age.not_in([3])),
    (simple("age", "is_null"), Item.age.is_(None)),
    (simple("age", "IS_NOT_NULL", None), Item.age.is_not(None)),
    (simple("age", "=", None), Item.age.is_(None)),
    (group("and", simple("age", "=", 1), simple("name", "=", "x")), and_(Item.age == 1, Item.name == "x")),
    (group("Or", simple("age", "=", 1), group("AND", simple("name", "=", "x"))), or_(Item.age == 1, Item.name == "x")),
    (group("AND"), true()),
    (group("or"), false()),
    (QueryLogicOperation(type="OR", conditions=None), false()),
    # a group with members and no type is read as AND, root and nested
    (QueryRequest.model_validate({"conditions": [{"field": "age", "op": "=", "val": 1}]}), Item.age == 1),
    (
        QueryRequest.model_validate(
            {"conditions": [{"conditions": [{"field": "age", "op": "=", "val": 1}, {"field": "age", "op": "=", "val": 2}]}]}
        ),
        and_(Item.age == 1, Item.age == 2),
    ),
]


@pytest.mark.parametrize("condition, expected", CONDITIONS)
def test_conditions(condition, expected):
    assert sql(QueryBuilder.get_where(condition, Item)) == sql(expected)


def local(utc: datetime) -> datetime:
    """The naive local time of a naive UTC time, in this process's zone."""
    return utc.replace(tzinfo=timezone.utc).astimezone().replace(tzinfo=None)


def bound(expression):
    """The values bound to the statement, IN lists flattened."""
    values = []
    for value in expression.compile().params.values():
        values.extend(value if isinstance(value, list) else [value])
    return values


# PostgreSQL compares no integer with a boolean: against an integer column a truth value is bound
# as 1/0, so both databases select the same rows. A naive date-time column holds the process's local
# time (these run in the machine's zone; test_tandrel_local_time runs others): a date-time with an
# offset is bound as that local time. Other columns get what the conversion gives.
@pytest.mark.parametrize("condition, values", [
    (simple("age", "=", True), [1]),
    (simple("age", "!=", False), [0]),
    (simple("id", "in", [True, "5", False]), [1, 5, 0]),
    (simple("age", "not_in", [False]), [0]),
    (simple("name", "=", True), ["True"]),
    (simple("name", "in", [False]), ["False"]),
    (simple("ratio", "=", True), [1.0]),
    (simple("price", "=", True), [Decimal(1)]),
    (simple("active", "in", [True, "off"]), [True, False]),
    (simple("age", "is_null", True), []),
    (simple("created_at", ">=", "2024-01-02T03:04:05.5+02:00"), [local(datetime(2024, 1, 2, 1, 4, 5, 500000))]),
    (simple("created_at", "=", datetime(2024, 1, 2, 3, tzinfo=timezone(-timedelta(hours=5)))),
     [local(datetime(2024, 1, 2, 8))]),
    (simple("created_at", "not_in", ["2024-01-02T03:00:00Z", "2024-01-02 04:00", None]),
     [local(datetime(2024, 1, 2, 3)), datetime(2024, 1, 2, 4), None]),
    (simple("created_at", "<", "2024-01-02"), [datetime(2024, 1, 2)]),
])
def test_values_bind_in_the_columns_terms(condition, values):
    got = bound(QueryBuilder.get_where(condition, Item))
    assert got == values and [type(v) for v in got] == [type(v) for v in values]


CONDITION_ERRORS = [
    (simple("nme", "=", 1), "Item中没有'nme'字段"),
    (simple("nme", "between", "x"), "Item中没有'nme'字段"),
    (simple("age", "between", 1), "不支持运算符: BETWEEN"),
    (simple("age", "between", "x"), "不能将'x'(type str)转换为'age'type int"),
    (simple("age", "is_null", "x"), "不能将'x'(type str)转换为'age'type int"),
    (simple("age", "in", 1), '运算符"IN"的值必须是list类型'),
    (simple("age", "not_in", "1"), '运算符"NOT_IN"的值必须是list类型'),
    (simple("age", "=", [1]), '运算符"="的值不能是list类型'),
    (simple("age", "!=", [1]), '运算符"!="的值不能是list类型'),
    (simple("age", ">", []), '运算符">"的值不能是list类型'),
    (simple("age", ">=", [1]), '运算符">="的值不能是list类型'),
    (simple("age", "<", [1]), '运算符"<"的值不能是list类型'),
    (simple("age", "<=", [1]), '运算符"<="的值不能是list类型'),
    # nothing and truth values have no order; a LIKE pattern is a text
    *[(simple(field, op, val), f'运算符"{op}"的值不能是 null/true/false')
      for op in (">", ">=", "<", "<=") for field, val in (("age", None), ("name", None), ("active", True), ("age", True),
                                                         ("active", "false"))],
    (simple("name", "like", None), '运算符"LIKE"的值必须是文本'),
    (simple("created_at", ">", "0001-01-01T00:00:00+01:00"), "'created_at'的时间换成本地时间后超出范围"),
    (simple("created_at", "in", ["2024-01-02", "9999-12-31T23:00:00-05:00"]), "'created_at'的时间换成本地时间后超出范围"),
    (simple("name", "ilike", ["a", "b"]), '运算符"ILIKE"的值必须是文本'),
    (group("xor", simple("age", "=", 1)), "不支持逻辑运算符: xor"),
    # members are built before the group's own type is looked at
    (group("xor", simple("nme", "=", 1)), "Item中没有'nme'字段"),
    (QueryLogicOperation(type=None), "不支持逻辑运算符: None"),
    (QueryLogicOperation.model_construct(type="and", conditions=[{"field": "age", "op": "=", "val": 1}]),
     "未知的条件类型: <class 'dict'>"),
    ("age = 1", "未知的条件类型: <class 'str'>"),
]


@pytest.mark.parametrize("condition, message", CONDITION_ERRORS)
def test_condition_errors(condition, message):
    assert errors_of(lambda: QueryBuilder.get_where(condition, Item)) == message


class Document(SQLModel, table=True):
    __tablename__ = "tandrel_document"
    id: Optional[int] = Field(default=None, primary_key=True)
    body: Optional[dict] = Field(default=None, sa_type=JSON)
    extra: Optional[dict] = Field(default=None, sa_type=postgresql.JSONB)
    tags: Optional[list[Optional[int]]] = Field(default=None, sa_type=ARRAY(SmallInteger))
    host: Optional[str] = Field(default=None, sa_type=postgresql.INET)


# A document has no equality or order alike on every database: only its presence is asked.
@pytest.mark.parametrize("field", ["body", "extra"])
@pytest.mark.parametrize("op, val", [("=", {"a": 1}), ("!=", {"a": 1}), ("=", "x"), (">", 1), ("in", [{"a": 1}]),
                                     ("not_in", []), ("like", "a"), ("=", None)])
def test_document_values_refused(field, op, val):
    assert errors_of(lambda: QueryBuilder.get_where(simple(field, op, val), Document)) == \
        f"'{field}'是JSON字段，只能用 IS_NULL 或 IS_NOT_NULL 查询"


@pytest.mark.parametrize("op, sql", [("is_null", "tandrel_document.body IS NULL"),
                                     ("IS_NOT_NULL", "tandrel_document.body IS NOT NULL")])
def test_document_presence_asked(op, sql):
    assert str(QueryBuilder.get_where(simple("body", op), Document)) == sql


BOOL_WORDS = [("Yes", True), ("on", True), ("1", True), ("TRUE", True), ("OFF", False), ("", False), ("no", False),
              ("0", False), (0, False), (2, True), (True, True)]

CONVERSIONS = [
    *[("active", value, expected) for value, expected in BOOL_WORDS],
    ("active", "maybe", "不能将'maybe'(type str)转换为'active'type bool"),
    ("age", "42", 42),
    ("age", 3.0, 3),
    # a truth value is an integer already; other targets take it through their constructor
    ("age", True, True),
    ("age", [False, 2], [False, 2]),
    ("name", True, "True"),
    ("name", False, "False"),
    ("ratio", True, 1.0),
    ("price", True, Decimal(1)),
    ("created_at", True, "不能将'True'(type bool)转换为'created_at'type datetime"),
    # any other value goes through the constructor too: an object becomes its text, a list inside a
    # list is one value
    ("name", {"a": "b"}, "{'a': 'b'}"),
    ("name", [["a", "b"]], ["['a', 'b']"]),
    ("active", [{}], [False]),
    ("age", {"a": 1}, "不能将'{'a': 1}'(type dict)转换为'age'type int"),
    ("age", 3.7, "不能将'3.7'(type float)转换为'age'type int"),
    ("age", "3.7", "不能将'3.7'(type str)转换为'age'type int"),
    ("age", float("inf"), "不能将'inf'(type float)转换为'age'type int"),
    ("age", ["1", None, 2], [1, None, 2]),
    ("age", ("1",), "不能将'('1',)'(type tuple)转换为'age'type int"),
    ("id", "9007199254740993", 9007199254740993),
    # an integer column holds its own width (INTEGER 32 bits, BIGINT 64): the bounds pass, one past
    # them fails before any driver sees it
    ("age", 2 ** 31 - 1, 2 ** 31 - 1),
    ("age", str(-2 ** 31), -2 ** 31),
    ("id", 2 ** 63 - 1, 2 ** 63 - 1),
    ("id", str(-2 ** 63), -2 ** 63),
    ("age", 2 ** 31, "'age'是32位整数字段，值须在-2147483648到2147483647之间"),
    ("age", 2 ** 63, "'age'是32位整数字段，值须在-2147483648到2147483647之间"),
    ("id", -2 ** 63 - 1, "'id'是64位整数字段，值须在-9223372036854775808到9223372036854775807之间"),
    ("id", 10 ** 30, "'id'是64位整数字段，值须在-9223372036854775808到9223372036854775807之间"),
    ("age", "1" + "0" * 30, "'age'是32位整数字段，值须在-2147483648到2147483647之间"),
    ("age", 1e30, "'age'是32位整数字段，值须在-2147483648到2147483647之间"),
    ("age", [1, 2 ** 64], "'age'是32位整数字段，值须在-2147483648到2147483647之间"),
    ("ratio", 10 ** 30, 1e30),
    ("ratio", 10 ** 400, "不能将'" + str(10 ** 400) + "'(type int)转换为'ratio'type float"),
    ("price", 10 ** 30, Decimal(10 ** 30)),
    ("name", 5, "5"),
    ("name", None, None),
    # no database text holds a NUL character: refused as such, not as a failed conversion
    ("name", "a\x00b", "文本不能包含 NUL 字符"),
    ("name", ["ok", "\x00"], "文本不能包含 NUL 字符"),
    ("blob", "x\x00", "文本不能包含 NUL 字符"),
    # a value converted to text is checked as it is bound
    ("age", "1\x00", "不能将'1\x00'(type str)转换为'age'type int"),
    ("name", "tab\tand\u0001", "tab\tand\u0001"),
    ("price", 0.1, Decimal("0.1")),
    ("price", "12.50", Decimal("12.50")),
    ("price", 3, Decimal(3)),
    ("price", "abc", "不能将'abc'(type str)转换为'price'type Decimal"),
    ("ratio", "1.5", 1.5),
    ("created_at", "2024-01-02", datetime(2024, 1, 2)),
    ("created_at", "2024-01-02T03:04:05", datetime(2024, 1, 2, 3, 4, 5)),
    ("created_at", "2024-01-02 03:04:05", datetime(2024, 1, 2, 3, 4, 5)),
    ("created_at", 5, "不能将'5'(type int)转换为'created_at'type datetime"),
    # an offset stays as parsed: the comparison binds it in the column's local time (below)
    ("created_at", "2024-01-02T03:04:05.5+02:00", datetime(2024, 1, 2, 3, 4, 5, 500000, timezone(timedelta(hours=2)))),
    ("created_at", datetime(2024, 1, 2, 3, tzinfo=timezone(-timedelta(hours=5))),
     datetime(2024, 1, 2, 3, tzinfo=timezone(-timedelta(hours=5)))),
    ("created_at", "0001-01-01T00:00:00+01:00", datetime(1, 1, 1, tzinfo=timezone(timedelta(hours=1)))),
    ("created_at", ["2024-01-02T03:00:00Z", None], [datetime(2024, 1, 2, 3, tzinfo=timezone.utc), None]),
    ("created_at", "soon", "不能将'soon'(type str)转换为'created_at'type datetime"),
    ("birthday", "2024-01-02", date(2024, 1, 2)),
    ("birthday", datetime(2024, 1, 2, 3), datetime(2024, 1, 2, 3)),
    ("birthday", 20240102, "不能将'20240102'(type int)转换为'birthday'type date"),
]


@pytest.mark.parametrize("field, value, expected", CONVERSIONS)
def test_value_conversion(field, value, expected):
    column_type = getattr(Item, field).type
    try:
        result = QueryBuilder.get_condition_python_value(field, column_type, value)
    except ValueError as error:
        assert str(error) == expected
        # a failed conversion keeps its cause; a value past the column's range, of the wrong kind or holding NUL has none
        assert (isinstance(error.__cause__, (ValueError, TypeError, ArithmeticError)) or "超出范围" in expected
                or "整数字段" in expected or "布尔字段" in expected or "NUL" in expected)
        return
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, datetime):  # the same offset, not only the same instant
        assert result.utcoffset() == expected.utcoffset()


@pytest.mark.parametrize("column_type, bits", [
    (SmallInteger(), 16), (postgresql.SMALLINT(), 16), (Integer(), 32), (sqlite.INTEGER(), 32),
    (BigInteger(), 64), (postgresql.BIGINT(), 64),
    (Numeric(10, 0), None), (Boolean(), None), (String(), None), (Opaque(), None), (Integer, None),
])
def test_column_int_bits(column_type, bits):
    assert column_int_bits(column_type) == bits


@pytest.mark.parametrize("call, expected", [
    (lambda: fits_int_bits(2**15 - 1, 16), True),
    (lambda: fits_int_bits(-(2**15) - 1, 16), False),
    (lambda: fits_int_bits(-(2**63), 64), True),
    (lambda: fits_int_bits(2**63, 64), False),
    (lambda: fits_int_bits(10**400, 64), False),
    (lambda: fits_int_bits(-1, 1), True),
    (lambda: fits_int_bits(1.0, 32), TypeError),
    (lambda: fits_int_bits(1, 65), ValueError),
    (lambda: fits_int_bits(1, 0), ValueError),
    (lambda: fits_int_bits(1, -(2**70)), ValueError),
    (lambda: fits_int_bits(1, True), TypeError),
    (lambda: holds_nul("a\x00b"), True),
    (lambda: holds_nul("\U0001F600\x00"), True),
    (lambda: holds_nul("tab\tand\u0001"), False),
    (lambda: holds_nul(""), False),
    (lambda: holds_nul(b"\x00"), False),
    (lambda: holds_nul(None), False),
])
def test_column_value_checks(call, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            call()
    else:
        assert call() is expected


def test_conversion_failure_chains_the_truth_word_error():
    with pytest.raises(ValueError) as caught:
        QueryBuilder.get_condition_python_value("active", Item.active.type, "maybe")
    assert str(caught.value.__cause__) == "不能将'maybe'转成bool"


def test_type_without_value_class_falls_back_to_text(caplog):
    with caplog.at_level(logging.WARNING, logger="root"):
        assert QueryBuilder.get_condition_python_value("blob", Item.blob.type, 5) == "5"
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("root", "blob的类型判断出现异常，请联系管理员处理该隐患")
    ]


# ---- identifiers -----------------------------------------------------------------------------------

PROBES = ["nosuch", "metadata", "__class__", "parts", "describe", "id; DROP TABLE t", "id)", ""]
UNPARSED = {"id; DROP TABLE t", "id)", ""}


def probe_message(name, slot):
    if slot in ("fields", "build_list") and name in UNPARSED:
        return f"无法解析字段表达式: {name}"
    return f"Item中没有'{name}'字段"


SLOTS = {
    "condition": lambda name: QueryBuilder.get_where(QueryRequest(type="AND", conditions=[simple(name, "=", 1)]), Item),
    "sort": lambda name: QueryBuilder.get_order_by(QueryRequest(orderby=[SortItem(field=name)]), Item),
    "fields": lambda name: QueryBuilder.get_fields(QueryRequest(fields=["id", name]), Item),
    "build_list": lambda name: QueryBuilder.build_list(["id", name], [(1, 2)], Item),
}


@pytest.mark.parametrize("slot", SLOTS)
@pytest.mark.parametrize("name", PROBES)
def test_identifier_probes(slot, name):
    assert errors_of(lambda: SLOTS[slot](name)) == probe_message(name, slot)


# ---- field expressions, selection, ordering --------------------------------------------------------

@pytest.mark.parametrize(
    "expr, expected",
    [
        ("  id  ", ("id", "id")),
        ("id AS ident", ("id", "ident")),
        ("a\tas  b", ("a", "b")),
        ("as", ("as", "as")),
        ("编号 as 别名", ("编号", "别名")),
        ("id as", "无法解析字段表达式: id as"),
        ("t.id", "无法解析字段表达式: t.id"),
        (" a as b c ", "无法解析字段表达式: a as b c"),
        ("", "无法解析字段表达式: "),
    ],
)
def test_field_expressions(expr, expected):
    try:
        assert QueryBuilder._get_fields_and_alias(expr) == expected
    except ValueError as error:
        assert str(error) == expected
    with pytest.raises(TypeError, match="'expr'"):
        QueryBuilder._get_fields_and_alias(None)


def test_selection_and_ordering():
    columns = QueryBuilder.get_fields(QueryRequest(fields=["id", "name as n", "id"]), Item)
    assert [c.key for c in columns] == ["id", "name", "id"]
    order = QueryBuilder.get_order_by(
        QueryRequest(orderby=[SortItem(field="name", order="DESC"), SortItem(field="id"), SortItem(field="age", order="dEsC"),
                              SortItem(field="ratio", order="descending"), SortItem(field="price", order="")]),
        Item,
    )
    assert [sql(o) for o in order] == [
        "tandrel_item.name DESC", "tandrel_item.id", "tandrel_item.age DESC", "tandrel_item.ratio", "tandrel_item.price"
    ]


def test_result_fields():
    assert QueryBuilder._get_result_fields(["a as x", "b"], ["p"]) == (["a", "b"], ["x", "b"])
    for empty in ([], None):
        names = ["p", "q"]
        result = QueryBuilder._get_result_fields(empty, names)
        assert result == (["p", "q"], ["p", "q"]) and result[0] is names and result[1] is not names


# ---- list shaping ----------------------------------------------------------------------------------

AT = datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=timezone(timedelta(hours=8)))


class LocalTime(datetime):
    def isoformat(self, *args, **kwargs):
        return "1999-09-09T09:09:09"


@pytest.mark.parametrize(
    "value, expected",
    [
        (AT, "2024-01-02 03:04:05"),
        (datetime(5, 1, 2), "0005-01-02 00:00:00"),
        (LocalTime(2024, 1, 1), "1999-09-09 09:09:09"),
        (date(2024, 1, 2), "2024-01-02"),
        (time(3, 4, 5), "03:04:05"),
        (time(3, 4, 5, 500000), "03:04:05.500000"),
        (time(3, 4, 5, tzinfo=timezone(timedelta(hours=-2))), "03:04:05-02:00"),
        (None, None),
        (7, 7),
    ],
)
def test_output_forms(value, expected):
    assert QueryBuilder._format_datetime(value) == expected


def make_items():
    return [
        Item(id=2**60 + 1, parent_id=None, name="abc", age=3, created_at=AT, birthday=date(2024, 1, 2)),
        Item(id=5, parent_id=2**60 + 1, name=None, age=None),
    ]


def test_build_list_of_selected_columns():
    rows = [("abc", AT), ("d", None)]
    assert QueryBuilder.build_list(["name as n", "created_at"], rows, Item) == [
        {"n": "abc", "created_at": "2024-01-02 03:04:05"}, {"n": "d", "created_at": None}
    ]
    # a repeated alias keeps its first place and its last value; big integers become text
    assert QueryBuilder.build_list(["id as x", "name", "age as x"], [(10, "n", 4)], Item) == [{"x": 4, "name": "n"}]
    assert QueryBuilder.build_list(["id"], [(2**63 - 1,)], Item) == [{"id": "9223372036854775807"}]
    assert QueryBuilder.build_list(["id"], [], Item) == []
    with pytest.raises(IndexError):
        QueryBuilder.build_list(["id", "name"], [(1,)], Item)


def test_build_list_of_records():
    items = make_items()
    expected = [
        {"id": str(2**60 + 1), "parent_id": None, "name": "abc", "age": 3, "active": None, "price": None, "ratio": None,
         "created_at": "2024-01-02 03:04:05", "birthday": "2024-01-02", "blob": None},
        {"id": "5", "parent_id": str(2**60 + 1), "name": None, "age": None, "active": None, "price": None,
         "ratio": None, "created_at": None, "birthday": None, "blob": None},
    ]
    assert QueryBuilder.build_list(None, items, Item) == expected
    # records stay ORM records, so shaping twice gives the same answer
    assert all("_sa_instance_state" in vars(item) for item in items)
    assert QueryBuilder.build_list([], items, Item, None) == expected
    assert QueryBuilder.build_list(None, items, Item, ItemResponse) == [
        {"name": "abc", "id": str(2**60 + 1)}, {"name": None, "id": "5"}
    ]


def test_build_list_failures():
    class Loose(SQLModel):
        name: Optional[str] = None

    with pytest.raises(KeyError, match="_sa_instance_state"):
        QueryBuilder.build_list(None, [Loose(name="x")], Loose)
    item = Item(id=1)
    del vars(item)["age"]
    with pytest.raises(KeyError, match="age"):
        QueryBuilder.build_list(None, [item], Item)


def test_replaced_steps_are_called_through_the_class():
    calls = []

    class Custom(QueryBuilder):
        @classmethod
        def _format_datetime(cls, value):
            calls.append(value)
            return "x" if value is not None else None

        @staticmethod
        def _get_fields_and_alias(expr):
            return (expr, expr.upper())

    assert Custom.build_list(["name"], [(AT,)], Item) == [{"NAME": "x"}]
    assert calls == [AT]
    assert Custom.get_order_by is QueryBuilder.get_order_by


# ---- trees -----------------------------------------------------------------------------------------

def node(id_, pid, name, tag="t"):
    return {"tag": tag, "id": id_, "pid": pid, "name": name}


def shape(tree):
    """(id, children shape) pairs, for comparing link structure."""
    return [(n.get("id", n.get("k")), shape(n["children"]) if "children" in n else None) for n in tree]


@pytest.mark.parametrize(
    "nodes, expected",
    [
        # child before its parent, parent naming no node, leaves without "children"
        ([node(2, 1, "b"), node(1, None, "a"), node(3, 99, "c")], [(1, [(2, None)]), (3, None)]),
        # duplicates: the last node with an id gets the children; each duplicate placed by its own pid
        ([node(1, None, "a"), node(1, None, "a2"), node(2, 1, "b")], [(1, None), (1, [(2, None)])]),
        # a self-parented node and a cycle keep their nodes: first in record order becomes a top node
        ([node(1, 1, "self"), node(2, 1, "under")], [(1, [(2, None)])]),
        ([node(1, 3, "a"), node(2, 1, "b"), node(3, 2, "c"), node(4, 3, "d")], [(1, [(2, [(3, [(4, None)])])])]),
        ([node(5, None, "r"), node(3, 4, "a"), node(4, 3, "b")], [(5, None), (3, [(4, None)])]),
        # text ids never match integer parent ids
        ([node("1", None, "a"), node(2, 1, "b")], [("1", None), (2, None)]),
    ],
)
def test_linking(nodes, expected):
    before = list(nodes)
    result = QueryBuilder._build_tree_by_pid(nodes, "id", "pid", "t", None)
    assert shape(result) == expected
    assert nodes == before and result is not nodes


def test_linking_with_selection_and_flat_lists():
    nodes = [node(1, None, "a"), node(2, 1, "b"), node(3, 1, "c", tag="other")]
    result = QueryBuilder._build_tree_by_pid(nodes, "id", "pid", "t", ["name as label", "id as k", "nosuch"])
    assert result == [{"tag": "t", "label": "a", "k": 1, "children": [
        {"tag": "t", "label": "b", "k": 2}, {"tag": "other", "id": 3, "pid": 1, "name": "c"}]}]
    assert list(result[0]) == ["tag", "k", "label", "children"]
    flat = [node(1, None, "a"), node(2, 1, "b")]
    assert QueryBuilder._build_tree_by_pid(flat, None, "pid", "t", ["tag as kind"]) == [
        {"kind": "t"}, {"kind": "t"}]
    assert QueryBuilder._build_tree_by_pid([], "id", "pid", "t", None) == []
    with pytest.raises(KeyError, match="pid"):
        QueryBuilder._build_tree_by_pid([{"tag": "t", "id": 1}], "id", "pid", "t", None)
    with pytest.raises(KeyError, match="tag"):
        QueryBuilder._build_tree_by_pid([{"id": 1, "pid": None}], "id", "pid", "t", None)
    with pytest.raises(ValueError, match="无法解析字段表达式: a b"):
        QueryBuilder._build_tree_by_pid([node(1, None, "a")], None, None, "t", ["a b"])


def test_method_name_keeps_order_and_renames_like_any_field():
    item = {"tag": "t", "a": 1, "children": [], "b": 2, "c": 3}
    QueryBuilder.method_name(["b as x", "children as kids", "a", "a as y"], item, "t")
    assert list(item.items()) == [("tag", "t"), ("y", 1), ("kids", []), ("x", 2)]
    untouched = {"tag": "u", "a": 1}
    QueryBuilder.method_name(["a as z"], untouched, "t")
    assert untouched == {"tag": "u", "a": 1}


def tree_query(**options):
    return QueryRequest(format="tree", tree=TreeOptions(field_tag="item", **options))


def make_tree_items():
    root = Item(id=1, parent_id=None, name="root", age=1)
    child = Item(id=2, parent_id=1, name="child", age=2)
    root.parts = [Part(id=10, pid=None, label="p10"), Part(id=11, pid=10, label="p11")]
    child.parts = []
    return [child, root]


def test_build_tree_with_children():
    items = make_tree_items()
    query = tree_query(field_id="id", field_pid="parent_id", field_children="parts", children_tag="part",
                       children_id="id", children_pid="pid", children_fields=["label as text"])
    query.fields = ["name", "id"]
    result = QueryBuilder.build_tree(items, query=query, model_class=Item, response_class=None)
    assert result == [{
        "tag": "item", "name": "root", "id": "1",
        "children": [{"tag": "part", "text": "p10", "children": [{"tag": "part", "text": "p11"}]},
                     {"tag": "item", "name": "child", "id": "2"}],
    }]
    # records keep their state and collections: shaping again gives the same answer
    assert [len(i.parts) for i in items] == [0, 2]
    assert QueryBuilder.build_tree(items, query=query, model_class=Item, response_class=None) == result


def test_build_tree_variants():
    items = make_tree_items()
    narrowed = QueryBuilder.build_tree(items, query=tree_query(), model_class=Item, response_class=ItemResponse)
    assert narrowed == [{"tag": "item", "name": "child", "id": "2"}, {"tag": "item", "name": "root", "id": "1"}]
    assert QueryBuilder.build_tree([], query=tree_query(), model_class=Item, response_class=None) == []
    flat_children = QueryBuilder.build_tree(
        items, query=tree_query(field_children="parts", children_tag="p"), model_class=Item, response_class=ItemResponse)
    assert [len(n.get("children", [])) for n in flat_children] == [0, 2]
    with pytest.raises(TypeError, match="'tag'"):
        QueryBuilder._build_tree_convert_dict(items, field_children=None, tag=1, model_class=Item)
    with pytest.raises(KeyError, match="nosuch"):
        QueryBuilder.build_tree(items, query=tree_query(field_children="nosuch", children_tag="p"), model_class=Item,
                                response_class=None)


def test_unused_operations():
    assert QueryBuilder._get_response_class_from_items_0(Item(id=1)) is ItemResponse
    assert QueryBuilder._get_response_class_from_items_0(Part(id=1)) is Part
    tree = [{"tag": "t", "a": 1, "children": [{"tag": "t", "a": 2}]}, {"tag": "u", "a": 3}]
    result = QueryBuilder._reset_select_fields_with_tag(tree, "t", ["a as b"])
    assert result == [{"tag": "t", "a": 1, "children": [{"tag": "t", "a": 2, "b": 2}], "b": 1}, {"tag": "u", "a": 3}]
    item = {"a": 1, "children": [1]}
    assert QueryBuilder._result_select_fields(item, item.keys(), None, {}) is item
    assert QueryBuilder._result_select_fields(item, item.keys(), ["a as z"], {}) == {"z": 1, "children": [1]}


# ---- tenancy and signatures ------------------------------------------------------------------------

def test_tenant_comparison_stands_once_at_the_top():
    deep = QueryRequest.model_validate({"type": "or", "conditions": [
        {"field": "name", "op": "=", "val": "a"},
        {"type": "and", "conditions": [{"field": "id", "op": ">", "val": 1},
                                       {"type": "or", "conditions": [{"field": "name", "op": "like", "val": "b"}]}]},
    ]})

    def build():
        TenantManager.set_from_token(user_name="u", tenant_id=7, tenant_enabled=True)
        return QueryBuilder.get_where(deep, Scoped)

    text = sql(contextvars.Context().run(build))
    assert text.startswith("tandrel_scoped.tenant_id = 7 AND (")
    assert text.count("tenant_id") == 1
    assert "tenant_id" not in sql(QueryBuilder.get_where(deep.conditions[1], Item))


SIGNATURES = {
    "build_list": "(request_fields, items, model_class: Type[~SQLModelDB], response_class: Type[~SQLModelResponse] = None)",
    "_get_result_fields": "(request_fields, result_fields)",
    "_format_datetime": "(value)",
    "get_order_by": "(query: {QR}, model_class: Type[sqlmodel.main.SQLModel])",
    "get_fields": "(query: {QR}, model_class: Type[sqlmodel.main.SQLModel])",
    "_get_fields_and_alias": "(expr: str)",
    "get_where": "(condition: {C}, model_class: Type[sqlmodel.main.SQLModel])",
    "_get_where": "(condition: {C}, model_class: Type[sqlmodel.main.SQLModel])",
    "_build_simple_condition": "(condition: korvell_core.schemas.query_request.QuerySimpleCondition, "
                               "model_class: Type[sqlmodel.main.SQLModel])",
    "get_condition_python_value": "(field, field_type, field_value)",
    "_build_logic_operation": "(operation: korvell_core.schemas.query_request.QueryLogicOperation, "
                              "model_class: Type[sqlmodel.main.SQLModel])",
    "_build_tree_convert_dict": "(items, *, field_children: Optional[str], tag: Optional[str], model_class)",
    "_get_response_class_from_items_0": "(item)",
    "_build_tree_by_pid": "(dict_items, field_id, field_pid, tag, fields)",
    "method_name": "(fields, item, tag)",
    "build_tree": "(items, *, query: {QR}, model_class, response_class)",
    "_reset_select_fields_with_tag": "(items, tag, fields)",
    "_result_select_fields": "(item, item_keys, fields, result_item)",
    "check_query_request": "(query)",
}
STATIC = {"get_order_by", "_get_fields_and_alias", "_get_where", "get_condition_python_value", "_build_logic_operation"}


def test_signatures_and_kinds():
    from korvell_core.schemas.query_request import Condition

    names = [n for n in vars(QueryBuilder) if not n.startswith("__")]
    assert names == list(SIGNATURES)
    for name, expected in SIGNATURES.items():
        expected = expected.replace("{QR}", "korvell_core.schemas.query_request.QueryRequest")
        expected = expected.replace("{C}", inspect.formatannotation(Condition))
        assert str(inspect.signature(getattr(QueryBuilder, name))) == expected, name
        kind = staticmethod if name in STATIC else classmethod
        assert type(vars(QueryBuilder)[name]) is kind, name


# An array is compared whole with a list of its items, each converted as its column's values are.
@pytest.mark.parametrize("op, val, sql, bound", [
    ("=", [1, "2", None], "tandrel_document.tags = :tags_1", [1, 2, None]),
    ("!=", [], "tandrel_document.tags != :tags_1", []),
    ("is_null", None, "tandrel_document.tags IS NULL", None),
])
def test_array_compared_whole(op, val, sql, bound):
    where = QueryBuilder.get_where(simple("tags", op, val), Document)
    assert str(where) == sql
    if bound is not None:
        assert where.right.value == bound


@pytest.mark.parametrize("op, val, message", [
    ("=", 1, "'tags'是数组字段，值必须是list类型"),
    ("=", [40000], "'tags'是16位整数字段，值须在-32768到32767之间"),
    ("=", ["x"], "不能将'x'(type str)转换为'tags'type int"),
    ("in", [[1]], "'tags'是数组字段，只能用 =、!=、IS_NULL 或 IS_NOT_NULL 查询"),
    (">", [1], "'tags'是数组字段，只能用 =、!=、IS_NULL 或 IS_NOT_NULL 查询"),
])
def test_array_values_refused(op, val, message):
    assert errors_of(lambda: QueryBuilder.get_where(simple("tags", op, val), Document)) == message


def test_network_address_compared_as_text():
    where = QueryBuilder.get_where(simple("host", "=", "10.0.0.1/24"), Document)
    assert str(where) == "tandrel_document.host = :host_1" and where.right.value == "10.0.0.1/24"
    assert errors_of(lambda: QueryBuilder.get_where(simple("host", "like", "10."), Document)) == '运算符"LIKE"只能用于文本字段'
