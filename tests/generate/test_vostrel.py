"""The template builder: set-up, listings, foreign-key records and their numbering, metadata, and
the output tree that rendering writes (modules, registry module, package markers)."""

import ast
import os
from pathlib import Path

import pytest
from jinja2 import TemplateNotFound

from korvell_core.generate.config import GeneratorConfig
from korvell_core.generate.drevik import MetaTable
from korvell_core.generate.palgrin import MetaView
from korvell_core.generate.vostrel import TemplateBuilder
from korvell_core.utils.plimsor import CoreUtil

DDL = [
    "CREATE TABLE t_user (user_id BIGINT PRIMARY KEY, name VARCHAR(50) NOT NULL)",
    "CREATE TABLE t_order (order_id BIGINT PRIMARY KEY, created_by BIGINT REFERENCES t_user(user_id), "
    "updated_by BIGINT REFERENCES t_user(user_id), placed_at DATETIME)",
    "CREATE VIEW v_order AS SELECT order_id, placed_at FROM t_order",
]


@pytest.fixture
def builder(named_engine, tmp_path, workdir):
    named_engine("gen_sqlite", f"sqlite:///{tmp_path / 'source.db'}", DDL)
    return TemplateBuilder(config=GeneratorConfig(grestle_name="gen_sqlite", output_path=str(tmp_path / "out")))


def tree(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if p.is_file())


# ---- set-up and listings ---------------------------------------------------------------------------


def test_set_up(builder, tmp_path):
    assert builder._output_db_engine_name == "gen_sqlite"
    assert builder.support_schema is False and builder._foreign_keys == []
    assert builder.output == tmp_path / "out"
    env = builder._env
    assert (env.trim_blocks, env.lstrip_blocks, env.keep_trailing_newline) == (True, True, True)
    assert env.loader.searchpath == ["templates"]
    assert list(env.filters)[-5:] == ["format_column_base", "format_column_response", "format_column_database",
                                      "format_column_parent", "format_column_child"]
    assert env.filters["format_column_database"] == TemplateBuilder.format_column_table
    assert builder.get_schema_names() == []


@pytest.mark.parametrize("output_path, expected", [
    (None, lambda root, cwd: root / "src" / "korvell_generate"),
    ("", lambda root, cwd: root / "src" / "korvell_generate"),
    ("/srv/generated", lambda root, cwd: Path("/srv/generated")),
    ("../out", lambda root, cwd: cwd.parent / "out"),
    ("gen", lambda root, cwd: root / "gen"),
])
def test_output_path_forms(named_engine, tmp_path, workdir, output_path, expected):
    named_engine("gen_sqlite", f"sqlite:///{tmp_path / 'source.db'}")
    built = TemplateBuilder(config=GeneratorConfig(grestle_name="gen_sqlite", output_path=output_path))
    assert built.output == expected(CoreUtil.get_root_path(), Path(os.getcwd()))


def test_unknown_engine_and_bad_calls(named_engine):
    with pytest.raises(KeyError, match="nowhere"):
        TemplateBuilder(config=GeneratorConfig(grestle_name="nowhere"))
    with pytest.raises(TypeError):
        TemplateBuilder(GeneratorConfig(grestle_name="Demo"))


class FakeInspector:
    """Schema listings and foreign keys from fixed answers; counts what it is asked."""

    def __init__(self, schemas=(), tables=None):
        self.schemas, self.tables, self.calls = list(schemas), tables or {}, []

    def get_schema_names(self):
        return list(self.schemas)

    def get_table_names(self, schema):
        self.calls.append(("tables", schema))
        return list(self.tables.get(schema, {}))

    def get_foreign_keys(self, table, schema):
        self.calls.append(("fks", table, schema))
        return [dict(entry) for entry in self.tables[schema][table]]


@pytest.mark.parametrize("listed, expected", [
    (["information_schema", "main", "sales"], ["sales"]),
    (["main"], []),
    (["public", "sales"], ["public", "sales"]),
    (["information_schema", "information_schema", "main"], ["information_schema"]),
])
def test_schema_listing(builder, listed, expected):
    builder._inspector = FakeInspector(schemas=listed)
    assert builder.get_schema_names() == expected


def fk(column, table, referred="id", **extra):
    return {"name": None, "constrained_columns": [column], "referred_table": table, "referred_columns": [referred],
            "options": {}, **extra}


@pytest.mark.parametrize("tables, aliases, debug", [
    ({"orders": [fk("created_by", "users", "user_id"), fk("updated_by", "users", "user_id")]},
     ["1", "2"], ["orders . user_id . 2"]),
    ({"orders": [fk("a", "users", "user_id"), fk("b", "users", "user_id"), fk("c", "users", "user_id")]},
     ["1", "2", "3"], ["orders . user_id . 2", "orders . user_id . 3"]),
    ({"orders": [fk("a_id", "a"), fk("b_id", "b")]}, ["1", "2"], ["orders . id . 2"]),
    ({"orders": [fk("user_id", "users")], "notes": [fk("user_id", "users")]}, ["", ""], []),
    ({"orders": [fk("user_id", "users")]}, [""], []),
    # Two keys into two columns of one table: the referred class needs two attribute names.
    ({"orders": [fk("buyer", "users", "user_id"), fk("buyer_code", "users", "code")]},
     ["1", "2"], ["orders . code . 2"]),
    # Numbered first per referred column (id: 1, 2; code: 1, 2); a second key into one table that repeats
    # a number takes the lowest free one.
    ({"orders": [fk("buyer", "users", "id"), fk("shop", "shops", "id"), fk("buyer_code", "users", "code"),
                 fk("shop_code", "shops", "code")]},
     ["1", "2", "2", "1"], ["orders . id . 2", "orders . code . 2", "orders . code . 2"]),
])
def test_foreign_key_numbering(builder, log_lines, tables, aliases, debug):
    builder._inspector = FakeInspector(tables={"s": tables})
    records = builder._get_foreign_keys("s")
    assert [r["alias_index"] for r in records] == aliases
    assert [r["table_name"] for r in records] == [t for t, entries in tables.items() for _ in entries]
    assert all(r["options"] == {} and r["name"] is None for r in records)
    assert log_lines.at("DEBUG") == debug
    pairs = {}
    for r in records:
        key = (r["table_name"], r["referred_table"])
        assert r["alias_index"] not in pairs.setdefault(key, set()) or len(
            [x for x in records if (x["table_name"], x["referred_table"]) == key]) == 1
        pairs[key].add(r["alias_index"])


def test_foreign_key_cache(builder):
    fake = FakeInspector(tables={"a": {"orders": [fk("user_id", "users")]}, "b": {"notes": [fk("user_id", "users")]},
                                 "empty": {"plain": []}})
    builder._inspector = fake
    first = builder._get_foreign_keys("a")
    assert builder._get_foreign_keys("a") is first and fake.calls == [("tables", "a"), ("fks", "orders", "a")]
    # Another schema's records are collected for it, never A's handed on.
    other = builder._get_foreign_keys("b")
    assert [r["table_name"] for r in other] == ["notes"] and first[0]["table_name"] == "orders"
    # A listing replaces the cache; lists handed out keep their records.
    builder.get_table_names(schema_name="b")
    assert builder._foreign_keys == [] and len(other) == 1
    # No foreign keys: every request reflects again.
    fake.calls.clear()
    builder._get_foreign_keys("empty")
    builder._get_foreign_keys("empty")
    assert fake.calls == [("tables", "empty"), ("fks", "plain", "empty")] * 2


def test_metadata_and_the_shared_switch(builder, named_engine, tmp_path):
    other = TemplateBuilder(config=GeneratorConfig(grestle_name="gen_sqlite"))
    table = builder.get_table_meta("t_order", None, "main")
    assert isinstance(table, MetaTable) and TemplateBuilder.default_factory is True
    assert sorted(c.alias_index for c in table.child_columns) == ["1", "2"]
    cached = builder._foreign_keys
    view = other.get_view_meta(view_name="v_order", schema_name=None, default_schema_name="main")
    assert isinstance(view, MetaView) and view.schema_name == "main"
    # One switch for the process: the other builder's view turns it off for this one too.
    assert TemplateBuilder.default_factory is False
    assert "get_primary_id" not in builder._env.filters["format_column_database"](view.database_columns[0])
    assert builder._foreign_keys is cached
    builder.get_table_meta(table_name="t_user", schema_name=None, default_schema_name="main")
    assert TemplateBuilder.default_factory is True


# ---- rendering and the output tree -------------------------------------------------------------------


class Capture:
    def __init__(self):
        self.contexts = []

    def render(self, context):
        self.contexts.append(context)
        return "pass\n"


def test_context_keys(builder, monkeypatch):
    meta = builder.get_table_meta("t_order", None, "main")
    capture = Capture()
    monkeypatch.setattr(builder._env, "get_template", lambda name: capture)
    builder.render_template(meta_model=meta, template_name="any", child_path="entity_table")
    context, = capture.contexts
    assert list(context) == ["file_name", "class_name", "table_or_view_name", "base_columns", "database_columns",
                             "response_columns", "foreign_child_columns", "foreign_parent_columns", "comment",
                             "table_args", "schema_name", "generated_date", "entity_imports", "db_engine_name",
                             "auth_role_name", "schema_name2", "key_columns", "mapper_args"]
    assert context["foreign_child_columns"] is meta.child_columns and context["comment"] == ""
    assert (context["db_engine_name"], context["auth_role_name"], context["schema_name2"]) == ("gen_sqlite", "main", "main.")
    assert len(context["generated_date"]) == 19 and context["generated_date"][4] == "/"


def test_markers_follow_existing_directories(builder, tmp_path):
    out = tmp_path / "out"
    meta = builder.get_table_meta("t_order", None, "main")
    builder.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    assert tree(out) == ["main/__init__.py", "main/generate/__init__.py", "main/generate/entity_table/__init__.py",
                         "main/generate/entity_table/t_order.py"]
    builder.render_template(meta_model=meta, template_name="table_controller.txt", child_path="controller_table")
    assert "main/generate/controller_table/__init__.py" in tree(out)
    assert not (out / "main" / "generate" / "entity_view").exists()
    marker = (out / "main" / "generate" / "controller_table" / "__init__.py").read_text(encoding="utf-8")
    assert marker.endswith("# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n")
    assert len(marker.splitlines()) == 5


def registry_bytes(schema_id, engine, schema, year):
    return (
        "#!/usr/bin/env python3\n# -*- coding:utf-8 -*-\n"
        f"# Generated by the korvell_core code generator, {year}\n\n"
        "from sqlalchemy.orm import registry\nfrom sqlmodel import SQLModel\n\n"
        "from korvell_core import DatabaseEngine, RunningConfig, generated_metadata\n\n"
        f'{schema_id}_registry = registry(metadata=generated_metadata("{engine}"))\n\n\n'
        f"class RegistryModel(SQLModel, registry={schema_id}_registry):\n    ...\n    \n    \n"
        "# 用于 Controller \ndef get_engine_name():\n"
        f'    return RunningConfig.get_engine_name("{engine}", "{schema}")\n    \n\n'
        "# noinspection DuplicatedCode\n"
        f'setattr({schema_id}_registry, "engine_name", get_engine_name())\n\n\n'
        "# 用于 Controller \ndef get_schema_name():\n"
        f'    return RunningConfig.get_controller_schema("{schema}")\n\n\n'
        '# SQLModel 类: __table_args__ = {"schema": "用于这里"}\ndef get_table_schema():\n'
        "    if DatabaseEngine().support_schema(name=get_engine_name()):\n"
        f'        return RunningConfig.get_sqlmodel_schema("{schema}")\n'
        "    return None\n    \n    \n"
        '# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id"\n'
        "def get_foreign_schema():\n    table_schema = get_table_schema()\n"
        '    return table_schema + "." if table_schema else ""          \n ')


def literals(source):
    return [n.value for n in ast.walk(ast.parse(source)) if isinstance(n, ast.Constant) and isinstance(n.value, str)]


@pytest.mark.parametrize("schema, schema_id, escaped", [
    ("main", "main", "main"),
    ("sales-eu", "sales_eu", "sales-eu"),
    ('x"); import os #', "x____import_os__", 'x\\"); import os #'),
    ("1st", "t_1st", "1st"),
])
def test_registry_module(builder, tmp_path, schema, schema_id, escaped):
    from datetime import datetime

    meta = builder.get_table_meta("t_user", None, schema)
    builder.save_init_file(meta)
    registry = (tmp_path / "out" / schema_id / "__init__.py").read_text(encoding="utf-8")
    assert registry == registry_bytes(schema_id, "gen_sqlite", escaped, datetime.now().year)
    assert registry.count("\n") == 41
    assert set(literals(registry)) >= {"gen_sqlite", schema}


def test_registry_kept_across_runs_and_recreated(builder, named_engine, tmp_path):
    out = tmp_path / "out"
    meta = builder.get_table_meta("t_user", None, "main")
    builder.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    registry = out / "main" / "__init__.py"
    registry.write_text(registry.read_text(encoding="utf-8") + "# edited by hand\n", encoding="utf-8")
    edited = registry.read_bytes()
    named_engine("gen_other", f"sqlite:///{tmp_path / 'source.db'}")
    again = TemplateBuilder(config=GeneratorConfig(grestle_name="gen_other", output_path=str(out)))
    again.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    assert registry.read_bytes() == edited
    registry.unlink()
    again.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    assert 'get_engine_name("gen_other", "main")' in registry.read_text(encoding="utf-8")


def test_render_writes_the_module_and_returns_nothing(builder, tmp_path):
    meta = builder.get_table_meta("t_user", None, "sales-eu")
    meta.file_name = "t-user"
    assert builder.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table") is None
    assert tree(tmp_path / "out") == ["sales_eu/__init__.py", "sales_eu/generate/__init__.py",
                                      "sales_eu/generate/entity_table/__init__.py", "sales_eu/generate/entity_table/t_user.py"]
    assert "class TUser(" in (tmp_path / "out/sales_eu/generate/entity_table/t_user.py").read_text(encoding="utf-8")


def test_same_record_renders_the_same_module(builder, tmp_path):
    meta = builder.get_table_meta("t_order", None, "main")
    module = tmp_path / "out" / "main" / "generate" / "entity_table" / "t_order.py"
    builder.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    first = module.read_text(encoding="utf-8").split("\n", 3)[3]
    builder.render_template(meta_model=meta, template_name="table_entity.txt", child_path="entity_table")
    assert module.read_text(encoding="utf-8").split("\n", 3)[3] == first


def test_empty_schema_and_nested_child_path(builder, tmp_path):
    meta = builder.get_table_meta("t_user", None, "")
    builder.render_template(meta_model=meta, template_name="table_entity.txt", child_path="deep/er")
    assert tree(tmp_path / "out") == ["__init__.py", "generate/__init__.py", "generate/deep/er/t_user.py"]
    assert '\n_registry = registry(metadata=generated_metadata("gen_sqlite"))\n' in (tmp_path / "out" / "__init__.py").read_text(encoding="utf-8")


class Text(str):
    pass


@pytest.mark.parametrize("call, error, message", [
    (dict(template_name=1, child_path="entity_table"), TypeError,
     r"Argument 'template_name' has incorrect type \(expected str, got int\)"),
    (dict(template_name="table_entity.txt", child_path=None), TypeError,
     r"Argument 'child_path' has incorrect type \(expected str, got NoneType\)"),
    (dict(template_name=Text("table_entity.txt"), child_path="entity_table"), TypeError, r"got Text"),
    (dict(template_name="missing.txt", child_path="entity_table"), TemplateNotFound, "missing.txt"),
    (dict(template_name="table_entity.txt", child_path="../../../escaped"), ValueError, "outside the output directory"),
    (dict(template_name="table_entity.txt", child_path="/etc/x"), ValueError, "outside the output directory"),
    (dict(template_name="table_entity.txt", child_path="entity_table", schema=None), ValueError, "default_schema_name"),
])
def test_refused_renders_write_nothing(builder, tmp_path, call, error, message):
    meta = builder.get_table_meta("t_user", None, "main")
    if "schema" in call:
        meta.schema_name = call.pop("schema")
    with pytest.raises(error, match=message) as raised:
        builder.render_template(meta_model=meta, **call)
    assert not (tmp_path / "out").exists() and not Path("/etc/x").exists()
    if isinstance(call["template_name"], Text):
        assert raised.value.__notes__
    with pytest.raises(TypeError):
        builder.render_template(meta, "table_entity.txt", "entity_table")


def test_save_to_file_replaces_whole_files(tmp_path):
    target = tmp_path / "pkg" / "mod.py"
    TemplateBuilder._save_to_file("x = 1\r\n", tmp_path / "pkg", "mod")
    assert target.read_bytes() == b"x = 1\r\n"
    # Text that cannot be written leaves the earlier file whole, and no temporary file behind.
    with pytest.raises(UnicodeEncodeError):
        TemplateBuilder._save_to_file("x = '\ud800'\n", tmp_path / "pkg", "mod")
    assert target.read_bytes() == b"x = 1\r\n"
    (tmp_path / "pkg" / "taken.py").mkdir()
    with pytest.raises(OSError):
        TemplateBuilder._save_to_file("y = 2\n", str(tmp_path / "pkg"), "taken")
    assert sorted(p.name for p in (tmp_path / "pkg").iterdir()) == ["mod.py", "taken.py"]
    with pytest.raises(TypeError, match="'content'"):
        TemplateBuilder._save_to_file(b"x", tmp_path, "mod")


@pytest.mark.parametrize("earlier, kept", [
    (b"x = 1\n", True),
    (b"x = 2\n", False),  # same size, other bytes
    (b"x = 1\n# more\n", False),
    (b"x = 1", False),
    (b"", False),
])
def test_save_to_file_rewrites_unless_identical(tmp_path, earlier, kept):
    target = tmp_path / "mod.py"
    target.write_bytes(earlier)
    before = target.stat().st_ino
    TemplateBuilder._save_to_file("x = 1\n", tmp_path, "mod")
    assert target.read_bytes() == b"x = 1\n"
    assert (target.stat().st_ino == before) == kept
    assert [p.name for p in tmp_path.iterdir()] == ["mod.py"]


def test_save_to_file_replaces_a_link_with_the_same_text(tmp_path):
    elsewhere = tmp_path / "elsewhere.py"
    elsewhere.write_text("x = 1\n", encoding="utf-8")
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "mod.py").symlink_to(elsewhere)
    TemplateBuilder._save_to_file("x = 1\n", tmp_path / "pkg", "mod")
    assert not (tmp_path / "pkg" / "mod.py").is_symlink()
    assert (tmp_path / "pkg" / "mod.py").read_text(encoding="utf-8") == "x = 1\n"


# ---- a schema reflected at once ---------------------------------------------------------------------

BULK_TABLES = 12
BULK_DDL = ["CREATE SCHEMA s", "CREATE TABLE s.t0 (t0_id bigint PRIMARY KEY, name varchar(20))"] + [
    f"CREATE TABLE s.t{i} (t{i}_id bigint PRIMARY KEY, name varchar(20) NOT NULL, amount numeric(10, 2), "
    f"created_by bigint REFERENCES s.t0(t0_id), updated_by bigint REFERENCES s.t0(t0_id))"
    for i in range(1, BULK_TABLES)
] + [
    "COMMENT ON TABLE s.t1 IS 'First, with a comment'",
    "COMMENT ON COLUMN s.t1.name IS 'Display, name'",
    "CREATE VIEW s.v_one AS SELECT t1_id, name, amount FROM s.t1",
    "CREATE VIEW s.v_two AS SELECT t0_id FROM s.t0",
]


def described(meta):
    return (meta.file_name, meta.class_name, meta.schema_name, meta.comment, meta._columns, meta.base_columns,
            meta.database_columns, meta.response_columns, meta.child_columns, meta.parent_columns, meta.entity_imports,
            meta.table_args)


def test_schema_reflected_at_once(named_engine, fresh_postgres, workdir, tmp_path):
    from sqlalchemy import event, inspect, text
    from sqlalchemy.exc import NoSuchTableError

    engine = named_engine("gen_pg", fresh_postgres(), BULK_DDL)
    queries = []
    event.listen(engine, "before_cursor_execute", lambda *args: queries.append(args[2]))

    def generate():
        builder = TemplateBuilder(config=GeneratorConfig(grestle_name="gen_pg", output_path=str(tmp_path / "out")))
        queries.clear()
        tables = builder.get_table_names(schema_name="s")
        metas = [builder.get_table_meta(name, "s", None) for name in tables]
        records = builder._foreign_keys
        views = [builder.get_view_meta(name, "s", None) for name in builder.get_view_names(schema_name="s")]
        return builder, tables, metas, records, views, len(queries)

    builder, tables, metas, records, views, _ = generate()
    asked = generate()[-1]  # once the engine's first-use queries are behind it
    # The same descriptions as reflecting table by table.
    plain = inspect(engine)
    for name, meta in zip(tables, metas):
        alone = MetaTable(inspector=plain, table_or_view_name=name, schema_name="s", default_schema_name=None,
                          support_schema=True, parent_foreign_keys=records)
        assert described(meta) == described(alone)
    for meta in views:
        alone = MetaView(inspector=plain, table_or_view_name=meta.table_or_view_name, schema_name="s",
                         default_schema_name=None, support_schema=True, parent_foreign_keys=[])
        assert described(meta) == described(alone)
    assert metas[tables.index("t1")].comment == "First, with a comment" and len(views) == 2

    # What was made after the schema was read is still found, and what does not exist fails as before.
    with engine.begin() as connection:
        connection.execute(text("CREATE TABLE s.late (late_id bigint PRIMARY KEY, note text)"))
        connection.execute(text("CREATE VIEW s.v_late AS SELECT late_id FROM s.late"))
        for i in range(BULK_TABLES):
            connection.execute(text(f"CREATE TABLE s.more{i} (more{i}_id bigint PRIMARY KEY, t0_id bigint "
                                    f"REFERENCES s.t0(t0_id))"))
    assert [c.name for c in builder.get_table_meta("late", "s", None)._columns] == ["late_id", "note"]
    assert [c.name for c in builder.get_view_meta("v_late", "s", None)._columns] == ["late_id"]
    for make in (builder.get_table_meta, builder.get_view_meta):
        with pytest.raises(NoSuchTableError):
            make("missing", "s", None)
    # Clearing the inspector's cache clears what was read at once too.
    with engine.begin() as connection:
        connection.execute(text("ALTER TABLE s.t1 ADD COLUMN extra integer"))
    builder._inspector.clear_cache()
    assert builder.get_table_meta("t1", "s", None)._columns[-1].name == "extra"

    # Twice the tables, the same number of queries: the schema is read at once, not table by table.
    _, tables, _, _, _, asked_again = generate()
    assert len(tables) == 2 * BULK_TABLES + 1 and asked_again == asked
