"""Table metadata over a fake reflection inspector: what is asked of the database, and the names,
columns, keys, relationship records, import lines and table arguments made from the answers."""

import pytest
from sqlalchemy import JSON, BigInteger, Boolean, Date, DateTime, Integer, Interval, Numeric, String, Text, Time, Uuid
from sqlalchemy.dialects import postgresql

from korvell_core.generate.drevik import MetaTable
from korvell_core.generate.jarnish import MetaColumn
from korvell_core.generate.kivelle import MetaInitFile
from korvell_core.generate.strovel import MetaForeignColumn
from korvell_core.generate.vostrel import TemplateBuilder


class FakeInspector:
    """Answers from fixed column entries and records every question it is asked."""

    def __init__(self, columns=(), pk=(), comment=None):
        self.columns, self.pk, self.comment = list(columns), list(pk), comment
        self.calls = []

    def get_columns(self, table, schema):
        self.calls.append(("get_columns", table, schema))
        return [dict(c) for c in self.columns]

    def get_pk_constraint(self, table, schema):
        self.calls.append(("get_pk_constraint", table, schema))
        return {"constrained_columns": list(self.pk), "name": None}

    def get_table_comment(self, table, schema):
        self.calls.append(("get_table_comment", table, schema))
        return {"text": self.comment}


def col(name, type_=None, nullable=True, **extra):
    return {"name": name, "type": type_ if type_ is not None else Integer(), "nullable": nullable, **extra}


def fk(table, columns, referred_table, referred_columns, alias="", **extra):
    return {"table_name": table, "constrained_columns": list(columns), "referred_table": referred_table,
            "referred_columns": list(referred_columns), "alias_index": alias, "name": None, "options": {}, **extra}


def meta(inspector, name="t_item", schema=None, default_schema="public", support=False, fks=None, cls=MetaTable):
    return cls(inspector=inspector, table_or_view_name=name, schema_name=schema, default_schema_name=default_schema,
               support_schema=support, parent_foreign_keys=[] if fks is None else fks)


def names(columns):
    return [c.name for c in columns]


# ---- reflection calls and the schema name ---------------------------------------------------------


@pytest.mark.parametrize(
    "schema, support, final, comment, asked_comment",
    [
        (None, False, "public", "", False),
        ("", False, "public", "", False),
        ("sales", False, "sales", "", False),
        (None, True, "public", None, True),
        ("sales", True, "sales", None, True),
    ],
)
def test_reflection_calls_and_schema_name(schema, support, final, comment, asked_comment):
    inspector = FakeInspector([col("a_id"), col("b"), col("c")], pk=["a_id"])
    record = meta(inspector, schema=schema, support=support, fks=[fk("t_item", ["b"], "t_item", ["a_id"])])
    expected = [("get_columns", "t_item", schema)] + [("get_pk_constraint", "t_item", schema)] * 3
    if asked_comment:
        expected.append(("get_table_comment", "t_item", schema))
    assert inspector.calls == expected
    assert record.schema_name == final and record.comment == comment
    # Everything made during construction carries the schema as given.
    assert record.init_file.schema_name == schema
    assert [r.schema_name for r in record.child_columns + record.parent_columns] == [schema, schema]


def test_table_without_columns_asks_no_key():
    inspector = FakeInspector([])
    record = meta(inspector)
    assert inspector.calls == [("get_columns", "t_item", None)]
    assert record._columns == record.base_columns == record.database_columns == record.response_columns == []


def test_table_comment_as_reflected():
    inspector = FakeInspector([col("id")], pk=["id"], comment="Orders, all of them")
    assert meta(inspector, support=True).comment == "Orders, all of them"


def test_overrides_win():
    class Custom(MetaTable):
        @staticmethod
        def _get_file_name(table_or_view_name):
            return "m_" + table_or_view_name

        def get_sa_type(self, column_type, is_primary):
            return "Text"

        def get_import_korvell_core(self):
            return "from elsewhere import BaseResponse"

    inspector = FakeInspector([col("id"), col("parent_id")], pk=["id"])
    record = meta(inspector, name="node", cls=Custom, fks=[fk("node", ["parent_id"], "node", ["id"])])
    assert (record.file_name, record.class_name) == ("m_node", "MNode")
    assert [c.sa_type for c in record._columns] == ["Text", "Text"]
    child, = record.child_columns
    assert (child.constrained_name, child.referred_class, child.referred_name) == ("m_node", "MNode", "m_node")
    assert "from elsewhere import BaseResponse" in record.entity_imports


class Named(str):
    pass


@pytest.mark.parametrize("name, got", [(None, "NoneType"), (7, "int"), (Named("t_x"), "Named")])
def test_table_name_is_exactly_text(name, got):
    inspector = FakeInspector([col("id")])
    with pytest.raises(TypeError, match=rf"^Argument 'table_or_view_name' has incorrect type \(expected str, got {got}\)") as info:
        meta(inspector, name=name)
    assert bool(getattr(info.value, "__notes__", None)) == isinstance(name, str)
    assert inspector.calls == []
    # A matching record's referred table goes through the same rule.
    with pytest.raises(TypeError, match=rf"got {got}\)"):
        meta(FakeInspector([col("x_id")]), fks=[fk("t_item", ["x_id"], name, ["id"])])


@pytest.mark.parametrize(
    "call",
    [
        lambda: MetaTable(FakeInspector(), "t", None, None, False, []),
        lambda: MetaTable(inspector=FakeInspector(), table_or_view_name="t", schema_name=None, support_schema=False,
                          parent_foreign_keys=[]),
        lambda: MetaTable(inspector=FakeInspector(), table_or_view_name="t", schema_name=None, default_schema_name=None,
                          support_schema=False, parent_foreign_keys=[], colour="red"),
    ],
)
def test_signature_misfits(call):
    with pytest.raises(TypeError):
        call()


# ---- names ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "table, file_name, class_name",
    [
        ("t_user_role", "t_user_role", "TUserRole"),
        ("SYS_LOG", "SYS_LOG", "SysLog"),
        ("order__item", "order__item", "OrderItem"),
        ("_log", "_log", "Log"),
        ("a1_b2", "a1_b2", "A1B2"),
        ("订单_明细", "订单_明细", "订单明细"),
        # Names that cannot stand in source get safe identifiers.
        ("order-item", "order_item", "OrderItem"),
        ("sales report", "sales_report", "SalesReport"),
        ("class", "class_", "Class"),
        ("none", "none", "None_"),
        ("2024_log", "t_2024_log", "T2024Log"),
        ("_1abc", "_1abc", "T1abc"),
    ],
)
def test_file_and_class_names(table, file_name, class_name):
    record = meta(FakeInspector(), name=table)
    assert (record.file_name, record.class_name, record.table_or_view_name) == (file_name, class_name, table)
    assert MetaTable._get_file_name(table) == file_name


@pytest.mark.parametrize(
    "type_, is_primary, expected",
    [
        (Numeric(10, 2), False, "Numeric"),
        (Numeric(10, 2), True, None),
        (Numeric(), True, "Numeric"),
        ("numeric", False, "Numeric"),
        ("numeric", True, "Numeric"),
        (BigInteger(), False, "BigInteger"),
        ("SMALLINT", False, "SmallInteger"),
        (Text(), False, "Text"),
        ("NVARCHAR", False, "Unicode"),
        ("DOUBLE", False, "Double"),
        ("TINYINT(1)", False, "Boolean"),
        ("TINYINT", False, None),
        (Boolean(), False, "Boolean"),
        (Integer(), False, None),
        (String(50), False, None),
        # The column names its date-time type: a bare datetime field would refuse naive values.
        (DateTime(), False, "DateTime"),
        (DateTime(timezone=True), False, "DateTime(timezone=True)"),
        (postgresql.TIMESTAMP(), True, "DateTime"),
        ("DECIMAL(10, 2)", False, None),
        ("NVARCHAR(20)", False, None),
        # a None is SQL NULL, not the document null
        (JSON(), False, "JSON(none_as_null=True)"),
        (postgresql.JSONB(), False, "JSON(none_as_null=True)"),
    ],
)
def test_sa_type(type_, is_primary, expected):
    assert MetaTable.get_sa_type(type_, is_primary) == expected


# ---- columns, keys and defaults ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "columns, pk, defaults",
    [
        (["menu_id", "menu_pid", "sort_order", "title"], ["menu_id"], [None, "-1", "10", None]),
        (["menu_id", "title"], ["menu_id"], [None, None]),
        (["org_id_no", "org_pid_no"], ["org_id_no"], [None, "-1"]),
        (["a_id", "b_id", "a_pid", "b_pid", "sort_order"], ["a_id", "b_id"], [None, None, "-1", "-1", "10"]),
        # A key without "_id" names no parent column and keeps no default itself.
        (["id", "pid", "sort_order"], ["id"], [None, None, "10"]),
    ],
)
def test_parent_and_order_defaults(columns, pk, defaults):
    record = meta(FakeInspector([col(c, nullable=False) for c in columns], pk=pk))
    assert [c.default for c in record._columns] == defaults
    assert [c.is_primary for c in record._columns] == [c in pk for c in columns]


@pytest.mark.parametrize("comment", ["", "Name"])
def test_table_without_key_is_mapped_by_every_column(comment):
    inspector = FakeInspector([col("amount", Numeric(10, 2), comment=comment), col("menu_pid"), col("sort_order")])
    record = meta(inspector)
    # no column becomes the key: a create stores every value sent, and no route takes one by key
    assert not any(c.is_primary for c in record._columns) and record._columns[0].comment == comment
    assert [c.default for c in record._columns] == [None, None, None]
    assert names(record.base_columns) == ["amount", "menu_pid", "sort_order"] and record.key_columns == []
    assert record.mapper_args == '{"primary_key": ["amount", "menu_pid", "sort_order"]}'


@pytest.mark.parametrize(
    "columns, pk, filled",
    [
        # a lone 64-bit key without a default takes the generated id (unmarked)
        ([col("id", BigInteger(), nullable=False)], ["id"], [None]),
        ([col("id", Integer(), nullable=False)], ["id"], ["client"]),
        ([col("code", String(10), nullable=False)], ["code"], ["client"]),
        ([col("id", BigInteger(), nullable=False, default="nextval('s')")], ["id"], ["database"]),
        ([col("id", BigInteger(), nullable=False, identity={"always": True})], ["id"], ["generated"]),
        # a key's DEFAULT that is no sequence only stands in for a value the client may send
        ([col("id", Uuid(), nullable=False, default="gen_random_uuid()")], ["id"], ["default"]),
        ([col("path", Text(), nullable=False, default="'/'::text")], ["path"], ["default"]),
        ([col("n", Integer(), nullable=False, identity={"always": False})], ["n"], ["database"]),
        ([col("a", BigInteger(), nullable=False, default="nextval('keyed.a_seq'::regclass)"),
          col("b", Text(), nullable=False, default="'x'")], ["a", "b"], ["database", "default"]),
        ([col("n", Integer(), nullable=False, identity={"always": False})], [], ["database"]),
        ([col("n", Integer(), nullable=False, identity={"always": True})], [], ["generated"]),
        ([col("total", Numeric(10, 2), computed={"sqltext": "a * b", "persisted": True})], [], ["generated"]),
        ([col("a", BigInteger(), nullable=False), col("b", BigInteger(), nullable=False)], ["a", "b"], ["client", "client"]),
        # the data layer stamps a NOT NULL tenant or author
        ([col("tenant_id", BigInteger(), nullable=False), col("create_by", String(20))], [], ["stamp", None]),
        # a date or time column's DEFAULT is the database's; the current time only where it must hold
        # one and has none (a key too, which the client may still send); a nullable one is NULL
        ([col("status", String(10), default="'open'"), col("at", DateTime(), default="now()", nullable=False),
          col("on", Date(), default="CURRENT_DATE")], [], ["database", "database", "database"]),
        ([col("at", DateTime(), nullable=False), col("create_at", DateTime(), nullable=False), col("due", Date()),
          col("wakes", Time())], [], ["clock", "clock", "null", "null"]),
        ([col("day", Date(), nullable=False), col("shop_id", BigInteger(), nullable=False)], ["day", "shop_id"],
         ["clock", "client"]),
    ],
)
def test_who_fills_each_column(columns, pk, filled):
    record = meta(FakeInspector(columns, pk=pk))
    assert [c.filled for c in record._columns] == filled
    assert names(record.key_columns) == [c.name for c, f in zip(record._columns, filled) if c.is_primary and f in (
        "client", "clock", "default")]
    # only the database writes a generated column: no body holds it, answers do
    generated = {c.name for c, f in zip(record._columns, filled) if f == "generated"}
    assert not generated & set(names(record.base_columns) + names(record.key_columns))
    assert generated <= set(names(record.response_columns))


@pytest.mark.parametrize(
    "entry, comment",
    [
        ({}, ""),
        ({"comment": None}, ""),
        ({"comment": "a,b,c"}, "a-b-c"),
        ({"comment": "NoneType flag"}, "NoneType flag"),
        ({"comment": "Nonexistent"}, "Nonexistent"),
        ({"comment": "全角，逗号"}, "全角，逗号"),
        ({"comment": "  padded  "}, "  padded  "),
        ({"comment": 'say "hi",\nbye'}, 'say "hi"-\nbye'),
    ],
)
def test_column_comment_cleaning(entry, comment):
    record = meta(FakeInspector([col("id", **entry)], pk=["id"]))
    assert record._columns[0].comment == comment


def test_column_record_fields():
    inspector = FakeInspector(
        [col("id", BigInteger(), nullable=False), col("title", String(120)), col("amount", Numeric(12, 2)),
         col("at", DateTime(), nullable=False)],
        pk=["id"],
    )
    record = meta(inspector)
    assert record._columns == [
        MetaColumn("id", "int", "BigInteger", False, None, True, "", None, None, None, None),
        MetaColumn("title", "str", None, True, None, False, "", 120, None, None, None),
        MetaColumn("amount", "Decimal", "Numeric", True, None, False, "", None, 12, 2, None),
        MetaColumn("at", "datetime", "DateTime", False, None, False, "", None, None, None, None, "clock"),
    ]
    # Integer types have no length attribute; only String has one, even when None.
    assert record._columns[0].max_length is None


def test_selections():
    columns = ["id", "create_by", "owner_id", "title", "tenant_id", "update_at", "shop_id"]
    inspector = FakeInspector([col(c) for c in columns], pk=["id", "shop_id"])
    record = meta(inspector, fks=[fk("t_item", ["owner_id"], "t_user", ["user_id"]),
                                  fk("t_item", ["shop_id"], "t_shop", ["shop_id"])])
    assert names(record.base_columns) == ["owner_id", "title"]
    assert names(record.response_columns) == ["id", "create_by", "owner_id", "title", "update_at", "shop_id"]
    assert names(record.database_columns) == ["id", "shop_id", "owner_id", "create_by", "title", "tenant_id", "update_at"]
    assert all(any(c is o for o in record._columns) for c in record.database_columns)


# ---- relationship records ------------------------------------------------------------------------------


def test_child_records():
    records = [
        fk("t_order", ["buyer_id"], "t_user", ["user_id"], alias="1"),
        fk("t_order", ["buyer_id"], "t_person", ["person_id"], alias="2"),
        fk("t_order", ["a", "b"], "t_pair", ["x", "y"]),
        fk("t_other", ["buyer_id"], "t_user", ["user_id"]),
        fk("t_order", ["missing"], "t_user", ["user_id"]),
    ]
    inspector = FakeInspector([col("order_id"), col("buyer_id"), col("a"), col("b")], pk=["order_id"])
    record = meta(inspector, name="t_order", schema="s", fks=records)
    assert record._child_foreign_keys == [records[0], records[1], records[2], records[4]]
    assert record._child_foreign_keys[0] is not records[0]
    assert record.child_columns == [
        MetaForeignColumn("s", "1", "t_order", "TOrder", "buyer_id", "t_order", "t_user", "TUser", "user_id", "t_user"),
        MetaForeignColumn("s", "2", "t_order", "TOrder", "buyer_id", "t_order", "t_person", "TPerson", "person_id", "t_person"),
        MetaForeignColumn("s", "", "t_order", "TOrder", "a", "t_order", "t_pair", "TPair", "x", "t_pair"),
    ]
    by_name = {c.name: c for c in record._columns}
    assert by_name["buyer_id"].foreign_key is record.child_columns[1]
    assert by_name["b"].foreign_key is None
    assert names(record.database_columns) == ["order_id", "buyer_id", "a", "b"]


def test_parent_records_and_self_reference():
    records = [
        fk("t_order", ["created_by"], "t_user", ["user_id"], alias="1"),
        fk("t_order", ["updated_by"], "t_user", ["user_id"], alias="2"),
        fk("t_user", ["manager_id"], "t_user", ["user_id"]),
    ]
    inspector = FakeInspector([col("user_id"), col("manager_id")], pk=["user_id"])
    record = meta(inspector, name="t_user", fks=records)
    assert [(p.constrained_table, p.constrained_column, p.alias_index) for p in record.parent_columns] == [
        ("t_order", "created_by", "1"), ("t_order", "updated_by", "2"), ("t_user", "manager_id", "")]
    assert record.parent_columns[2] == record.child_columns[0]
    assert record.entity_imports[-3:] == [
        "from korvell_core import get_primary_id, BaseResponse",
        "from ... import RegistryModel, get_table_schema, get_foreign_schema",
        "\nif TYPE_CHECKING:\n    from .t_order import TOrder",
    ]


@pytest.mark.parametrize(
    "name, records, model, registry, typing, block",
    [
        ("t_a", [], "SQLModel, Field", "RegistryModel, get_table_schema", "Optional", None),
        ("t_a", [fk("t_a", ["up_id"], "t_a", ["id"])], "SQLModel, Field, Relationship",
         "RegistryModel, get_table_schema, get_foreign_schema", "Optional", None),
        ("t_a", [fk("t_b", ["a_id"], "t_a", ["id"])], "SQLModel, Field, Relationship", "RegistryModel, get_table_schema",
         "Optional, TYPE_CHECKING", "\nif TYPE_CHECKING:\n    from .t_b import TB"),
        ("t_a", [fk("t_b", ["a_id"], "t_a", ["id"], alias="1"), fk("t_b", ["a2_id"], "t_a", ["id"], alias="2")],
         "SQLModel, Field, Relationship", "RegistryModel, get_table_schema", "Optional, TYPE_CHECKING",
         "\nif TYPE_CHECKING:\n    from .t_b import TB"),
        # Two names with one class name are one class.
        ("t_a", [fk("T_A", ["a_id"], "t_a", ["id"])], "SQLModel, Field, Relationship", "RegistryModel, get_table_schema",
         "Optional", None),
    ],
)
def test_import_lines_follow_relationships(name, records, model, registry, typing, block):
    record = meta(FakeInspector([col("id"), col("up_id")], pk=["id"]), name=name, fks=records)
    lines = record.entity_imports
    assert f"from korvell_core import {model}" in lines
    assert f"from ... import {registry}" in lines
    assert f"from typing import {typing}" in lines
    assert (lines[-1] if lines[-1].startswith("\n") else None) == block


def test_import_example_shop_order_line():
    record = meta(FakeInspector([]), name="shop_order_line")
    shop_order = MetaForeignColumn("", "", "shop_order_line", "ShopOrderLine", "order_id", "shop_order_line", "shop_order",
                                   "ShopOrder", "order_id", "shop_order")
    record._columns = [
        MetaColumn("id", "int", "BigInteger", False, None, True),
        MetaColumn("order_id", "int", "BigInteger", False, None, False, foreign_key=shop_order),
        MetaColumn("amount", "Decimal", "Numeric", True, None, False),
        MetaColumn("shipped_at", "datetime", None, True, None, False),
    ]
    record.parent_columns = []
    assert record._get_entity_imports() == [
        "from datetime import datetime",
        "from decimal import Decimal",
        "from typing import TYPE_CHECKING, Optional",
        "",
        "from sqlalchemy import BigInteger, Numeric",
        "",
        "from korvell_core import SQLModel, Field, Relationship",
        "from korvell_core import get_primary_id, BaseResponse",
        "from ... import RegistryModel, get_table_schema, get_foreign_schema",
        "\nif TYPE_CHECKING:\n    from .shop_order import ShopOrder",
    ]


# Records that say nothing of who fills them take the current time, so their module imports datetime
# beside the types; a nullable column reflection leaves at NULL needs only its type.
@pytest.mark.parametrize("columns, line", [
    ([MetaColumn("t", "time", None, False, None, False)], "from datetime import time, datetime"),
    ([MetaColumn("d", "date", None, False, None, True), MetaColumn("at", "datetime", None, False, None, False)],
     "from datetime import date, datetime"),
    ([MetaColumn("t", "time", None, True, None, False)], "from datetime import time, datetime"),
    ([MetaColumn("t", "time", None, True, None, False, filled="null")], "from datetime import time"),
    ([MetaColumn("t", "time", None, False, None, False, filled="database")], "from datetime import time"),
    ([MetaColumn("span", "timedelta", None, False, None, False)], "from datetime import timedelta"),
])
def test_date_import_line_of_plain_records(columns, line):
    record = meta(FakeInspector([]))
    record._columns = columns
    assert record._get_import_datetime() == line


@pytest.mark.parametrize(
    "columns, expected",
    [
        ([], ["from korvell_core import SQLModel, Field", "from korvell_core import get_primary_id, BaseResponse",
              "from ... import RegistryModel, get_table_schema"]),
        ([col("id", BigInteger(), nullable=False)],
         ["from sqlalchemy import BigInteger", "", "from korvell_core import SQLModel, Field"]),
        ([col("d", Date(), nullable=False), col("t", DateTime(), nullable=False), col("d2", Date(), nullable=False)],
         ["from datetime import date, datetime", "", "from sqlalchemy import DateTime", ""]),
        ([col("t", DateTime(timezone=True), nullable=False), col("u", DateTime(), nullable=False)],
         ["from datetime import datetime", "", "from sqlalchemy import DateTime", ""]),
        # Date and time factories call datetime.now(), so datetime comes along.
        ([col("t", Time(), nullable=False)], ["from datetime import time, datetime", ""]),
        ([col("span", Interval(), nullable=False), col("uid", Uuid(), nullable=False)],
         ["from datetime import timedelta", "from uuid import UUID", ""]),
        ([col("a", Numeric(10, 2), nullable=False), col("b", Numeric(4, 1), nullable=False), col("c", JSON(), nullable=False)],
         ["from decimal import Decimal", "", "from sqlalchemy import Numeric, JSON", ""]),
    ],
)
def test_import_lines_from_columns(columns, expected):
    lines = meta(FakeInspector(columns)).entity_imports
    assert lines[: len(expected)] == expected


@pytest.mark.parametrize("type_, text", [
    (postgresql.ARRAY(Date()), "DATE[]"),
    (postgresql.ARRAY(Integer(), dimensions=2), "INTEGER[][]"),
    (postgresql.INT4RANGE(), "INT4RANGE"),
    (postgresql.DOMAIN("days", postgresql.ARRAY(Date())), "days (DATE[])"),
])
def test_unmappable_type_left_out(type_, text):
    record = meta(FakeInspector([col("id"), col("tags", type_), col("name", Text())], pk=["id"]))
    assert names(record._columns) == ["id", "name"]
    assert record.left_out == [("tags", text)]


@pytest.mark.parametrize("type_, schema, expected", [
    (postgresql.ENUM("new", 'say "hi"', name="status", schema="shop"), "shop",
     'sa_type=ENUM("new", "say \\"hi\\"", name="status", schema=get_table_schema(), create_type=False)'),
    (postgresql.ENUM("a", name="mood", schema="common"), "shop",
     'sa_type=ENUM("a", name="mood", schema="common", create_type=False)'),
    (postgresql.ENUM("a", name="mood"), "shop", 'sa_type=ENUM("a", name="mood", create_type=False)'),
])
def test_enum_binds_as_its_type(type_, schema, expected):
    record = meta(FakeInspector([col("id", BigInteger()), col("status", type_)], pk=["id"]), schema=schema)
    assert record._columns[1].type == "str" and record.left_out == []
    assert expected in " ".join(TemplateBuilder.format_column(record._columns[1]).split())
    assert "from sqlalchemy.dialects.postgresql import ENUM" in record.entity_imports


# Served through a type of their own, which the entity imports: (type, value type, declared type, imports)
@pytest.mark.parametrize("type_, value, declared, imports", [
    (postgresql.INET(), "str", "INET", ["from sqlalchemy.dialects.postgresql import INET"]),
    (postgresql.DOMAIN("hosts", postgresql.CIDR()), "str", "CIDR", ["from sqlalchemy.dialects.postgresql import CIDR"]),
    (postgresql.MACADDR(), "str", "MACADDR", ["from sqlalchemy.dialects.postgresql import MACADDR"]),
    (postgresql.CITEXT(), "str", "CITEXT", ["from sqlalchemy.dialects.postgresql import CITEXT"]),
    (postgresql.DOMAIN("email", postgresql.CITEXT()), "str", "CITEXT", ["from sqlalchemy.dialects.postgresql import CITEXT"]),
    (postgresql.ARRAY(Integer()), "list[Optional[int]]", "ARRAY(Integer)", ["from sqlalchemy import BigInteger, ARRAY, Integer"]),
    (postgresql.ARRAY(String(10)), "list[Optional[str]]", "ARRAY(String)", ["from sqlalchemy import BigInteger, ARRAY, String"]),
    (postgresql.ARRAY(BigInteger()), "list[Optional[int]]", "ARRAY(BigInteger)",
     ["from sqlalchemy import BigInteger, ARRAY"]),
    (postgresql.ENUM("a", name="e"), "str", 'ENUM("a", name="e", create_type=False)',
     ["from sqlalchemy.dialects.postgresql import ENUM"]),
    (postgresql.ARRAY(Boolean()), "list[Optional[bool]]", "ARRAY(Boolean)", ["from sqlalchemy import BigInteger, ARRAY, Boolean"]),
])
def test_types_of_their_own(type_, value, declared, imports):
    # NOT NULL: the items' Optional is imported for the array alone
    record = meta(FakeInspector([col("id", BigInteger(), nullable=False), col("c", type_, nullable=False)], pk=["id"]))
    column = record._columns[1]
    assert (column.type, column.sa_type, column.max_length, record.left_out) == (value, declared, None, [])
    assert all(line in record.entity_imports for line in imports), record.entity_imports
    assert ("from typing import Optional" in record.entity_imports) == value.startswith("list")


def test_domain_stands_for_its_base_type():
    domain = postgresql.DOMAIN("code", postgresql.DOMAIN("short", String(12)))
    record = meta(FakeInspector([col("id"), col("code", domain)], pk=["id"]))
    code = record._columns[1]
    assert (code.type, code.max_length, record.left_out) == ("str", 12, [])


@pytest.mark.parametrize(
    "comment, table_args",
    [
        (None, '{"schema": get_table_schema()}'),
        ("", '{"schema": get_table_schema()}'),
        ("Orders, all of them", '{"schema": get_table_schema(), "comment": "Orders, all of them"}'),
        ('He said "no" \\ {x}\n\t\x00', None),
    ],
)
def test_table_args(comment, table_args):
    record = meta(FakeInspector([col("id")], pk=["id"], comment=comment), support=True)
    if table_args is not None:
        assert record.table_args == table_args
    assert "\n" not in record.table_args
    namespace = {"get_table_schema": lambda: "s"}
    value = eval(record.table_args, namespace)
    assert value == ({"schema": "s", "comment": comment} if comment else {"schema": "s"})


def test_shared_identifiers_refused():
    with pytest.raises(ValueError, match=r"'order-date'.*'order_date'"):
        meta(FakeInspector([col("id"), col("order-date"), col("order_date")], pk=["id"]))
    with pytest.raises(ValueError, match=r"'order-item'.*'order_item'"):
        meta(FakeInspector([col("id")], pk=["id"]), name="order-item", fks=[fk("order_item", ["x"], "order-item", ["id"])])


def test_key_into_another_schema():
    records = [fk("t_order", ["user_id"], "t_user", ["user_id"], referred_schema="hr"),
               fk("t_order", ["shop_id"], "t_shop", ["shop_id"], referred_schema="sales")]
    inspector = FakeInspector([col("order_id"), col("user_id"), col("shop_id")], pk=["order_id"])
    record = meta(inspector, name="t_order", schema="sales", fks=records)
    user, shop = record._columns[1].foreign_key, record._columns[2].foreign_key
    assert user.referred_schema == "hr" and shop.referred_schema is None
    assert record.child_columns == [shop]
    assert record.entity_imports[-1] == "\nif TYPE_CHECKING:\n    from .t_shop import TShop"
    # This schema's own t_user gets no parent record from a key into hr.t_user.
    same_name = meta(FakeInspector([col("user_id")], pk=["user_id"]), name="t_user", schema="sales", fks=records)
    assert same_name.parent_columns == []


def test_data_class_without_fields():
    a, b = meta(FakeInspector()), meta(FakeInspector([col("id")]))
    assert a == b and repr(a) == "MetaTable()"
    with pytest.raises(TypeError):
        hash(a)
    assert isinstance(a.init_file, MetaInitFile)
    assert len(a.generated_date) == 19 and a.generated_date[4] == "/"
