"""Generated entity modules on real databases: metadata reflected from SQLite and PostgreSQL,
written into modules with the filters, imported and mapped, then created afresh and compared."""

import ast
import importlib
import sys
import uuid
from datetime import datetime

import pytest
from sqlalchemy import Table, create_engine, inspect, select, text
from sqlalchemy.orm import Session, configure_mappers

from korvell_core.generate.drevik import MetaTable
from korvell_core.generate.palgrin import MetaView
from korvell_core.generate.vostrel import TemplateBuilder

REGISTRY = '''\
from sqlalchemy.orm import registry

from korvell_core import SQLModel

generated_registry = registry()


class RegistryModel(SQLModel, registry=generated_registry):
    pass


TABLE_SCHEMA = {schema!r}


def get_table_schema():
    return TABLE_SCHEMA


def get_foreign_schema():
    schema = get_table_schema()
    return schema + "." if schema else ""
'''

HOSTILE = 'Said "hi", then \\ left {now}\n第二行，全角　空格\ttab'


def schema_records(inspector, schema):
    """The schema's foreign-key records, collected and numbered by the template builder."""
    builder = TemplateBuilder.__new__(TemplateBuilder)
    builder._inspector, builder._foreign_keys, builder._foreign_keys_schema = inspector, [], None
    return builder._get_foreign_keys(schema)


def indent(declaration):
    return "    " + declaration


def entity_module(meta):
    lines = [f"    __tablename__ = {meta.table_or_view_name!r}", f"    __table_args__ = {meta.table_args}"]
    lines += [f"    __mapper_args__ = {meta.mapper_args}"] if getattr(meta, "mapper_args", "") else []
    lines += [""]
    lines += [indent(TemplateBuilder.format_column_table(c)) for c in meta.database_columns]
    lines += [indent(TemplateBuilder.format_column_child(r)) for r in meta.child_columns]
    lines += [indent(TemplateBuilder.format_column_parent(r)) for r in meta.parent_columns]
    lines += ["", "", f"class {meta.class_name}Base(BaseResponse):"]
    lines += [indent(TemplateBuilder.format_column_base(c)) for c in meta.base_columns] or ["    pass"]
    lines += ["", "", f"class {meta.class_name}Response(BaseResponse):"]
    lines += [indent(TemplateBuilder.format_column_response(c)) for c in meta.response_columns] or ["    pass"]
    imports = "\n".join(meta.entity_imports)
    if "BaseResponse" not in imports:
        imports += "\nfrom korvell_core import BaseResponse"
    return f"{imports}\n\n\nclass {meta.class_name}(RegistryModel, table=True):\n" + "\n".join(lines) + "\n"


def metadata_of(inspector, schema, default_schema, support):
    """Every table and view of the schema, in the order the generator takes them."""
    records = schema_records(inspector, schema)
    metas = []
    for table in inspector.get_table_names(schema):
        metas.append(MetaTable(inspector=inspector, table_or_view_name=table, schema_name=schema,
                               default_schema_name=default_schema, support_schema=support, parent_foreign_keys=records))
    for view in inspector.get_view_names(schema):
        metas.append(MetaView(inspector=inspector, table_or_view_name=view, schema_name=schema,
                              default_schema_name=default_schema, support_schema=support, parent_foreign_keys=[]))
    return metas


def generate(root, metas, table_schema, monkeypatch):
    """Writes the schema's package, imports every module and configures the mappers."""
    package = f"generated_{uuid.uuid4().hex[:10]}"
    entity = root / package / "generate" / "entity_table"
    entity.mkdir(parents=True)
    (root / package / "__init__.py").write_text(REGISTRY.format(schema=table_schema), encoding="utf-8")
    (root / package / "generate" / "__init__.py").write_text("", encoding="utf-8")
    (entity / "__init__.py").write_text("", encoding="utf-8")
    for meta in metas:
        monkeypatch.setattr(TemplateBuilder, "default_factory", not isinstance(meta, MetaView))
        source = entity_module(meta)
        compile(source, meta.file_name, "exec")
        (entity / f"{meta.file_name}.py").write_text(source, encoding="utf-8")
    monkeypatch.syspath_prepend(str(root))
    modules = {meta.table_or_view_name: importlib.import_module(f"{package}.generate.entity_table.{meta.file_name}")
               for meta in metas}
    configure_mappers()
    registry_module = sys.modules[package]
    return registry_module, {name: getattr(m, meta.class_name) for (name, m), meta in zip(modules.items(), metas)}


TYPE_ALIASES = {"TIMESTAMP WITHOUT TIME ZONE": "TIMESTAMP", "TIMESTAMP WITH TIME ZONE": "TIMESTAMP", "JSONB": "JSON"}


def describe(inspector, table, schema, support, rename=None):
    """What create_all has to reproduce: columns, key, foreign-key targets and comments."""
    def referred(s):
        return (rename or {}).get(s, s)

    columns = []
    for c in inspector.get_columns(table, schema):
        comment = c.get("comment")
        # sa_type=Numeric names the bare type: the digits are checked by the model, not kept in the column.
        type_text = str(c["type"]).split("(")[0] if str(c["type"]).startswith("NUMERIC") else str(c["type"])
        columns.append((c["name"], TYPE_ALIASES.get(type_text, type_text), c["nullable"], comment and comment.replace(",", "-")))
    keys = sorted(
        (tuple(f["constrained_columns"]), referred(f["referred_schema"]), f["referred_table"], tuple(f["referred_columns"]))
        for f in inspector.get_foreign_keys(table, schema))
    table_comment = inspector.get_table_comment(table, schema)["text"] if support else None
    # The declarations list keys first, then foreign keys, then the rest.
    return sorted(columns), inspector.get_pk_constraint(table, schema)["constrained_columns"], keys, table_comment


def fresh_copy(engine, registry_module, classes, tables, extra_tables=()):
    metadata = registry_module.generated_registry.metadata
    for schema, name in extra_tables:
        Table(name, metadata, schema=schema, autoload_with=engine)
    with engine.begin() as connection:
        metadata.create_all(connection, tables=[classes[t].__table__ for t in tables])


# ---- SQLite ----------------------------------------------------------------------------------------

SQLITE_DDL = [
    "CREATE TABLE t_user (user_id BIGINT PRIMARY KEY, name VARCHAR(50) NOT NULL, "
    "manager_id BIGINT REFERENCES t_user(user_id), active BOOLEAN, profile JSON)",
    'CREATE TABLE "order-item" (id BIGINT PRIMARY KEY, "class" INTEGER, created_by BIGINT REFERENCES t_user(user_id), '
    "updated_by BIGINT REFERENCES t_user(user_id), amount NUMERIC(12, 2), placed_at DATETIME, ship_date DATE, "
    '"_hidden" TEXT, "order date" VARCHAR(20))',
    "CREATE TABLE t_menu (menu_id BIGINT PRIMARY KEY, menu_pid BIGINT, sort_order INTEGER, "
    "parent_id BIGINT REFERENCES t_menu(menu_id), title VARCHAR(40) NOT NULL)",
    "CREATE TABLE t_log (happened DATETIME, message TEXT)",
    # NOT NULL date-times without a DEFAULT: the current time when left out, stamp names or not
    "CREATE TABLE t_audit (id BIGINT PRIMARY KEY, create_at DATETIME NOT NULL, update_at DATETIME NOT NULL, "
    "due DATE NOT NULL, note TEXT)",
    'CREATE VIEW v_orders AS SELECT id, amount, placed_at, created_by FROM "order-item"',
]


@pytest.fixture
def sqlite_engine(tmp_path):
    engine = create_engine(f"sqlite:///{tmp_path / 'source.db'}")
    with engine.begin() as connection:
        for statement in SQLITE_DDL:
            connection.execute(text(statement))
    yield engine
    engine.dispose()


def test_sqlite_modules(sqlite_engine, tmp_path, monkeypatch):
    inspector = inspect(sqlite_engine)
    metas = metadata_of(inspector, None, "main", False)
    by_name = {m.table_or_view_name: m for m in metas}
    assert by_name["order-item"].file_name == "order_item" and by_name["order-item"].class_name == "OrderItem"
    assert sorted(c.alias_index for c in by_name["order-item"].child_columns) == ["1", "2"]
    assert {m.schema_name for m in metas} == {"main"}
    registry_module, classes = generate(tmp_path / "gen", metas, None, monkeypatch)

    order_item = classes["order-item"]
    assert {"class_", "f_hidden", "order_date", "created_by_ref", "updated_by_ref"} <= set(dir(order_item))
    assert classes["t_menu"].__table__.c.menu_pid.default.arg == -1
    assert classes["t_menu"].__table__.c.sort_order.default.arg == 10

    copy = create_engine(f"sqlite:///{tmp_path / 'copy.db'}")
    tables = ["t_user", "order-item", "t_menu", "t_log", "t_audit"]
    fresh_copy(copy, registry_module, classes, tables)
    menu, audit = classes["t_menu"], classes["t_audit"]
    before = datetime.now()
    with Session(copy) as session:
        session.add(menu(title="Home"))
        session.add(audit(note="n"))
        session.commit()
        row = session.scalars(select(menu)).one()
        response = sys.modules[menu.__module__].TMenuResponse.model_validate(row)
        audited = session.scalars(select(audit)).one()
    assert (response.title, response.menu_pid, response.sort_order) == ("Home", -1, 10)
    assert isinstance(response.menu_id, int) and response.menu_id > 0
    after = datetime.now()
    assert before <= audited.create_at <= audited.update_at <= after and before.date() <= audited.due <= after.date()
    copied = inspect(copy)
    for table in tables:
        columns, key, *rest = describe(inspector, table, None, False)
        # a key holds no null
        columns = [(c, t, n and c not in key, k) for c, t, n, k in columns]
        assert describe(copied, table, None, False) == (sorted(columns), key, *rest), table
    copy.dispose()


def test_sqlite_view(sqlite_engine):
    inspector = inspect(sqlite_engine)
    view = MetaView(inspector=inspector, table_or_view_name="v_orders", schema_name=None, default_schema_name="main",
                    support_schema=False, parent_foreign_keys=[])
    assert [(c.name, c.is_primary, c.comment, c.sa_type, c.max_length, c.default) for c in view._columns] == [
        ("id", True, "无主键-第一个为主键", "BigInteger", None, None),
        ("amount", False, None, "Numeric", None, None),
        ("placed_at", False, None, "DateTime", None, None),
        ("created_by", False, None, "BigInteger", None, None),
    ]
    assert view.child_columns == view.parent_columns == []
    assert view.entity_imports == ["from datetime import datetime", "from decimal import Decimal", "from typing import Optional", "",
                                   "from sqlalchemy import BigInteger, Numeric, DateTime", "", "from sqlmodel import Field",
                                   "from korvell_core import BaseResponse", "from ... import RegistryModel, get_table_schema"]
    assert [c.name for c in view.base_columns] == ["amount", "placed_at", "created_by"]
    assert (view.schema_name, view.comment, view.table_args) == ("main", "", '{"schema": get_table_schema()}')


def test_sqlite_view_date_time_stays_as_read(sqlite_engine, monkeypatch):
    # A view's nullable date-time is marked as a table's is: declared without the current time.
    view = MetaView(inspector=inspect(sqlite_engine), table_or_view_name="v_orders", schema_name=None,
                    default_schema_name="main", support_schema=False, parent_foreign_keys=[])
    monkeypatch.setattr(TemplateBuilder, "default_factory", False)
    placed_at = next(c for c in view._columns if c.name == "placed_at")
    assert TemplateBuilder.format_column_table(placed_at) == (
        "placed_at: Optional[datetime] = Field(default=None, nullable=True, sa_type=DateTime)")


# ---- PostgreSQL -------------------------------------------------------------------------------------

PG_DDL = [
    "CREATE SCHEMA shop",
    "CREATE SCHEMA hr",
    "CREATE TABLE hr.person (person_id bigint PRIMARY KEY, name varchar(50))",
    "CREATE TABLE shop.t_user (user_id bigint PRIMARY KEY, name varchar(50) NOT NULL, "
    "manager_id bigint REFERENCES shop.t_user(user_id), uid uuid, span interval, profile jsonb, active boolean, "
    "person_id bigint REFERENCES hr.person(person_id))",
    'CREATE TABLE shop."order-item" (id bigint PRIMARY KEY, "class" integer, '
    "created_by bigint REFERENCES shop.t_user(user_id), updated_by bigint REFERENCES shop.t_user(user_id), "
    'amount numeric(12, 2), placed_at timestamp, ship_date date, "_hidden" text, "order date" varchar(20))',
    "CREATE TABLE shop.t_menu (menu_id bigint PRIMARY KEY, menu_pid bigint, sort_order integer, "
    "parent_id bigint REFERENCES shop.t_menu(menu_id), title varchar(40) NOT NULL)",
    "CREATE VIEW shop.v_orders AS SELECT id, amount, created_by FROM shop.\"order-item\"",
]

PG_COMMENTS = [
    ("TABLE shop.t_user", HOSTILE),
    ("COLUMN shop.t_user.name", "Name, nick, " + HOSTILE),
    ("COLUMN shop.t_user.uid", "全局标识"),
    ('TABLE shop."order-item"', "Order lines, one per product"),
    ('COLUMN shop."order-item".amount', "Amount, \"gross\""),
    ("VIEW shop.v_orders", "Orders, summarised"),
    ("COLUMN shop.v_orders.amount", "Amount, gross"),
]


def quote(value):
    return "'" + value.replace("'", "''") + "'"


@pytest.fixture
def pg_engine(postgres_database):
    engine = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{postgres_database}")
    with engine.begin() as connection:
        connection.execute(text("DROP SCHEMA IF EXISTS shop, hr, shop_copy, plain, hostile CASCADE"))
        for statement in PG_DDL:
            connection.execute(text(statement))
        for target, comment in PG_COMMENTS:
            connection.exec_driver_sql(f"COMMENT ON {target} IS {quote(comment)}")
    yield engine
    with engine.begin() as connection:
        connection.execute(text("DROP SCHEMA IF EXISTS shop, hr, shop_copy, plain, hostile CASCADE"))
    engine.dispose()


def test_postgres_modules(pg_engine, tmp_path, monkeypatch):
    inspector = inspect(pg_engine)
    metas = metadata_of(inspector, "shop", "public", True)
    by_name = {m.table_or_view_name: m for m in metas}
    user = by_name["t_user"]
    assert user.comment == HOSTILE
    assert "from uuid import UUID" in user.entity_imports and "from datetime import timedelta" in user.entity_imports
    person = next(c for c in user._columns if c.name == "person_id").foreign_key
    assert person.referred_schema == "hr" and person not in user.child_columns
    assert by_name["v_orders"]._columns[1].comment == "Amount, gross"

    with pg_engine.begin() as connection:
        connection.execute(text("CREATE SCHEMA shop_copy"))
    registry_module, classes = generate(tmp_path / "gen", metas, "shop_copy", monkeypatch)
    assert classes["t_user"].__table__.c.name.comment == ("Name, nick, " + HOSTILE).replace(",", "-")

    tables = ["t_user", "order-item", "t_menu"]
    fresh_copy(pg_engine, registry_module, classes, tables, extra_tables=[("hr", "person")])
    copied = inspect(pg_engine)
    for table in tables:
        assert describe(copied, table, "shop_copy", True) == describe(inspector, table, "shop", True,
                                                                      rename={"shop": "shop_copy"}), table


def masked(source):
    """The module's syntax tree with every text literal blanked."""
    tree = ast.parse(source)
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            node.value = ""
        if isinstance(node, ast.JoinedStr):
            node.values = []
    return ast.dump(tree)


def test_postgres_hostile_comments_change_only_literals(pg_engine, tmp_path, monkeypatch):
    with pg_engine.begin() as connection:
        for schema in ("plain", "hostile"):
            connection.execute(text(f"CREATE SCHEMA {schema}"))
            connection.execute(text(f"CREATE TABLE {schema}.note (note_id bigint PRIMARY KEY, body text, "
                                    f"title varchar(30), owner_id bigint REFERENCES {schema}.note(note_id))"))
        for target in ("TABLE hostile.note", "COLUMN hostile.note.body", "COLUMN hostile.note.title"):
            connection.exec_driver_sql(f"COMMENT ON {target} IS {quote(HOSTILE)}")
        for target in ("TABLE plain.note", "COLUMN plain.note.body", "COLUMN plain.note.title"):
            connection.exec_driver_sql(f"COMMENT ON {target} IS 'plain words'")
    inspector = inspect(pg_engine)
    sources = []
    for schema in ("plain", "hostile"):
        meta, = metadata_of(inspector, schema, "public", True)
        sources.append(entity_module(meta))
    assert masked(sources[0]) == masked(sources[1])
    assert sources[0] != sources[1]
    _, classes = generate(tmp_path / "gen", metadata_of(inspector, "hostile", "public", True), "hostile", monkeypatch)
    note = classes["note"]
    assert note.__table__.comment == HOSTILE and note.__table__.c.body.comment == HOSTILE.replace(",", "-")
    assert note.model_fields["title"].description == HOSTILE.replace(",", "-")
