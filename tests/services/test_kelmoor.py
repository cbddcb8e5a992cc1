"""The generator service: what a run writes and logs, on SQLite and on a PostgreSQL database with
several schemas, the arguments it refuses before anything happens, and where a failure stops it."""

from pathlib import Path

import pytest
from jinja2 import TemplateNotFound

from korvell_core.generate.config import GeneratorConfig
from korvell_core.generate.vostrel import TemplateBuilder
from korvell_core.services.kelmoor import GeneratorService

SEPARATOR = "-" * 60

SQLITE_DDL = [
    "CREATE TABLE t_user (user_id BIGINT PRIMARY KEY, name VARCHAR(50) NOT NULL)",
    "CREATE TABLE t_order (order_id BIGINT PRIMARY KEY, user_id BIGINT REFERENCES t_user(user_id))",
    "CREATE VIEW v_order AS SELECT order_id, user_id FROM t_order",
]


def files(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*.py"))


@pytest.fixture
def sqlite_service(named_engine, tmp_path, workdir):
    def make(default_schema="main", statements=SQLITE_DDL, cls=GeneratorService):
        named_engine("gen_sqlite", f"sqlite:///{tmp_path / 'source.db'}", statements)
        return cls(GeneratorConfig(grestle_name="gen_sqlite", output_path=str(tmp_path / "out"),
                                   default_schema_name=default_schema))
    return make


def test_sqlite_database(sqlite_service, log_lines, tmp_path):
    service = sqlite_service()
    assert service.builder.get_schema_names() == []
    service.generator_all()
    assert log_lines.at("INFO") == [SEPARATOR, "database -> 2 tables: ['t_order', 't_user']", "main - t_order",
                                    "main - t_user", "database -> 1 views: ['v_order']", "main - v_order"]
    generate = "main/generate/"
    assert files(tmp_path / "out") == ["main/__init__.py", generate + "__init__.py"] + [
        generate + d + "/" + f for d, names in [("controller_table", ["t_order", "t_user"]),
                                                ("controller_view", ["v_order"]),
                                                ("entity_table", ["t_order", "t_user"]),
                                                ("entity_view", ["v_order"])]
        for f in ["__init__.py"] + [n + ".py" for n in names]]


def test_direct_calls(sqlite_service, log_lines, tmp_path):
    service = sqlite_service()
    service.generator_view("v_order", schema_name=None)
    # The progress line shows the description's schema: the configured default here.
    service.generator_table("t_user", None)
    # A table alone brings the entity of the table its key links to, whose class its relationship
    # names: that module is said, the table's own two are its progress line.
    generate = tmp_path / "out" / "main" / "generate"
    assert log_lines.at("INFO") == ["main - v_order", "main - t_user", f"rewrote {generate / 'entity_table/t_order.py'}"]
    assert files(generate) == [
        "__init__.py", "controller_table/__init__.py", "controller_table/t_user.py", "controller_view/__init__.py",
        "controller_view/v_order.py", "entity_table/__init__.py", "entity_table/t_order.py", "entity_table/t_user.py",
        "entity_view/__init__.py", "entity_view/v_order.py"]


def test_rewrote_names_the_module_written(sqlite_service, log_lines, tmp_path):
    # A builder whose render_template returns nothing, as the builder's own does: the report still
    # names each linked module where it was written, by its identifier names.
    written = []

    class Builder(TemplateBuilder):
        def render_template(self, *, meta_model, template_name, child_path):
            written.append(meta_model.file_name)
            super().render_template(meta_model=meta_model, template_name=template_name, child_path=child_path)

    service = sqlite_service(default_schema="sales-eu", statements=[
        "CREATE TABLE t_user (user_id BIGINT PRIMARY KEY)",
        'CREATE TABLE "order-item" (id BIGINT PRIMARY KEY, user_id BIGINT REFERENCES t_user(user_id))'])
    service.builder = Builder(config=service.config)
    service.generator_table("t_user", None)
    module = tmp_path / "out" / "sales_eu" / "generate" / "entity_table" / "order_item.py"
    assert log_lines.at("INFO") == ["sales-eu - t_user", f"rewrote {module}"]
    assert module.is_file() and written == ["t_user", "t_user", "order_item"]


def test_each_call_names_only_the_columns_it_left_out(sqlite_service):
    service = sqlite_service(statements=SQLITE_DDL + ["CREATE TABLE t_shape (id BIGINT PRIMARY KEY, area)"])
    shape = "left out (no mapping for its type): main.t_shape.area NULL"
    service.generator_table("t_shape", None)
    assert service.left_out == [shape]
    service.generator_table("t_user", None)
    assert service.left_out == []
    service.generator_all()
    assert service.left_out == [shape]
    service.generator_view("v_order", None)
    assert service.left_out == []
    service.generator_schema()
    assert service.left_out == [shape]


class Text(str):
    pass


@pytest.mark.parametrize("operation, args, message", [
    ("generator_schema", (1,), "Argument 'schema_name' has incorrect type (expected str, got int)"),
    ("generator_table", (None, None), "Argument 'table_name' has incorrect type (expected str, got NoneType)"),
    ("generator_table", ("t_user", b"main"), "Argument 'schema_name' has incorrect type (expected str, got bytes)"),
    ("generator_view", (Text("v_order"), None), "Argument 'view_name' has incorrect type (expected str, got Text)"),
    ("generator_table", ("t_user",), "missing"),
    ("generator_all", (None,), "positional"),
])
def test_refused_arguments(sqlite_service, log_lines, tmp_path, operation, args, message):
    service = sqlite_service()
    with pytest.raises(TypeError) as raised:
        getattr(service, operation)(*args)
    assert message in str(raised.value)
    if isinstance(args[0], Text):
        assert raised.value.__notes__
    assert log_lines.records == [] and not (tmp_path / "out").exists()


def test_first_failure_ends_the_run(sqlite_service, log_lines, tmp_path):
    service = sqlite_service()
    Path("templates/table_controller.txt").unlink()
    with pytest.raises(TemplateNotFound):
        service.generator_all()
    # The first table's entity module stays; no progress line, no further table.
    assert files(tmp_path / "out" / "main" / "generate") == ["__init__.py", "entity_table/__init__.py",
                                                            "entity_table/t_order.py"]
    assert log_lines.at("INFO") == [SEPARATOR, "database -> 2 tables: ['t_order', 't_user']"]


def test_no_schema_anywhere(sqlite_service, log_lines, tmp_path):
    service = sqlite_service(default_schema=None)
    with pytest.raises(ValueError, match="default_schema_name"):
        service.generator_all()
    assert not (tmp_path / "out").exists()
    assert log_lines.at("INFO") == [SEPARATOR, "database -> 2 tables: ['t_order', 't_user']"]


def test_names_sharing_one_module_are_refused(sqlite_service, log_lines, tmp_path):
    service = sqlite_service(statements=['CREATE TABLE "a-b" (id INTEGER PRIMARY KEY)',
                                         "CREATE TABLE a_b (id INTEGER PRIMARY KEY)"])
    with pytest.raises(ValueError, match="'a-b' and 'a_b'.*'a_b'"):
        service.generator_schema()
    assert not (tmp_path / "out").exists()


def test_operations_go_through_the_object(sqlite_service, tmp_path):
    calls = []

    class Recording(GeneratorService):
        def generator_schema(self, schema_name=None):
            calls.append(("schema", schema_name))
            super().generator_schema(schema_name)

        def generator_table(self, table_name, schema_name):
            calls.append(("table", table_name, schema_name))

        def generator_view(self, view_name, schema_name):
            calls.append(("view", view_name, schema_name))

    sqlite_service(cls=Recording).generator_all()
    assert calls == [("schema", None), ("table", "t_order", None), ("table", "t_user", None), ("view", "v_order", None)]
    assert not (tmp_path / "out").exists()


# ---- PostgreSQL: several schemas -----------------------------------------------------------------------

PG_DDL = [
    "CREATE SCHEMA empty_one",
    "CREATE SCHEMA sales",
    "CREATE SCHEMA views_only",
    "CREATE TABLE sales.customer (customer_id bigint PRIMARY KEY, name varchar(40) NOT NULL)",
    "CREATE TABLE sales.invoice (invoice_id bigint PRIMARY KEY, "
    "customer_id bigint REFERENCES sales.customer(customer_id))",
    "CREATE VIEW sales.v_invoice AS SELECT invoice_id, customer_id FROM sales.invoice",
    "CREATE VIEW views_only.v_customer AS SELECT customer_id, name FROM sales.customer",
]


def test_postgres_schemas(named_engine, fresh_postgres, log_lines, tmp_path, workdir):
    named_engine("gen_pg", fresh_postgres(), PG_DDL)
    service = GeneratorService(GeneratorConfig(grestle_name="gen_pg", output_path=str(tmp_path / "out")))
    service.generator_all()
    assert log_lines.at("INFO") == [
        SEPARATOR, "empty_one -> 0 tables: []", "empty_one -> 0 views: []",
        SEPARATOR, "public -> 0 tables: []", "public -> 0 views: []",
        SEPARATOR, "sales -> 2 tables: ['customer', 'invoice']", "sales - customer", "sales - invoice",
        "sales -> 1 views: ['v_invoice']", "sales - v_invoice",
        SEPARATOR, "views_only -> 0 tables: []", "views_only -> 1 views: ['v_customer']", "views_only - v_customer",
    ]
    out = tmp_path / "out"
    assert sorted(p.name for p in out.iterdir()) == ["sales", "views_only"]
    assert sorted(p.name for p in (out / "views_only" / "generate").iterdir()) == [
        "__init__.py", "controller_view", "entity_view"]
