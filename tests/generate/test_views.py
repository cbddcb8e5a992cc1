"""Generated views served: views whose first column repeats (over a two-column key, a history) and a
SQLite view over a table keyed by generated ids, generated with the example generator program, served
by uvicorn from an application written as the README says, used through HTTP and checked by direct
queries."""

import os
import sqlite3
from decimal import Decimal

import pytest
from sqlalchemy import text

from generate.served import (SQLITE_DATABASE_ENTRY, app_config, generated_and_served, ok, postgres_database_entry,
                             rows)

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a served application cannot run under a sanitizer run's preload")

PG_DDL = [
    "CREATE SCHEMA hist",
    "CREATE TABLE hist.product_cost (product_id bigint, period_no int, cost numeric(10, 2) NOT NULL, "
    "PRIMARY KEY (product_id, period_no))",
    # the view keeps the table's two key columns: its first one names several rows
    "CREATE VIEW hist.v_product_cost AS SELECT product_id, period_no, cost FROM hist.product_cost",
    "CREATE TABLE hist.price_change (id bigint PRIMARY KEY, product_id bigint, changed_on date NOT NULL, "
    "price numeric(10, 2), note jsonb)",
    # a history: several changes per product, a change of no product (a null first column), and two
    # changes the view cannot tell apart
    "CREATE VIEW hist.v_price_history AS SELECT product_id, changed_on, price, note FROM hist.price_change "
    "ORDER BY product_id NULLS FIRST, changed_on",
]

PG_ROWS = [
    "INSERT INTO hist.product_cost VALUES (1, 1, 10.50), (1, 2, 11.00), (1, 3, 9.75), (2, 1, 4.00)",
    "INSERT INTO hist.price_change VALUES "
    "(1, 7, '2024-03-01', 12.00, '{\"by\": \"b\"}'), (2, 7, '2024-01-01', 10.00, '{\"by\": \"a\"}'), "
    "(3, 7, '2024-02-01', NULL, NULL), (4, NULL, '2024-01-15', 1.00, NULL), "
    "(5, 8, '2024-05-05', 3.00, '[1, 2]'), (6, 8, '2024-05-05', 3.00, '[1, 2]')",
]

SQLITE_DDL = [
    "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)",
    "CREATE VIEW v_item AS SELECT id, name, qty FROM item",
]


def config(database):
    return app_config("Views", ["hist", "lite"], [postgres_database_entry(database), SQLITE_DATABASE_ENTRY])


@pytest.fixture(scope="module")
def views(tmp_path_factory, postgres_database):
    """(client, PostgreSQL engine, SQLite path): the views and their tables generated into an
    application of their own and served by uvicorn, logged in as the administrator of tenant 1."""
    app = tmp_path_factory.mktemp("views-app")
    with generated_and_served(app, "views", config, PG_DDL + PG_ROWS, "hist", SQLITE_DDL) as (client, engine, *_):
        yield client, engine, app / "data" / "lite.db"


def as_text(value):
    """A value as a comparison of answered and stored rows reads it: numbers and dates as text."""
    if value is None:
        return None
    if isinstance(value, (int, float, Decimal)) and not isinstance(value, bool):
        return str(Decimal(str(value)).normalize())
    if isinstance(value, str):
        try:
            return str(Decimal(value).normalize())
        except ArithmeticError:
            return value
    return str(value) if not isinstance(value, (dict, list)) else value


def answered(records, columns):
    return [tuple(as_text(record[c]) for c in columns) for record in records]


def stored(engine, view, columns, where=""):
    """The view's rows as psql sees them, in its own order."""
    return [tuple(as_text(v) for v in row) for row in rows(engine, f"SELECT {', '.join(columns)} FROM hist.{view} {where}")]


# (view, its columns, a first-column value several rows share)
SHARED_FIRST_COLUMN = [
    pytest.param("v_product_cost", ["product_id", "period_no", "cost"], 1, id="two-column key"),
    pytest.param("v_price_history", ["product_id", "changed_on", "price", "note"], 7, id="history"),
]


@pytest.mark.parametrize("view, columns, shared", SHARED_FIRST_COLUMN)
def test_query_answers_every_row_of_a_view_as_the_database_holds_it(views, view, columns, shared):
    client, engine, _ = views
    base = f"/hist/{view}"
    everything = stored(engine, view, columns)
    assert answered(ok(client("POST", base + "/query", {"format": "list"})), columns) == everything
    page = ok(client("POST", base + "/query", {"format": "page", "page": 1, "size": 100}))
    assert page["total"] == len(everything) and answered(page["rows"], columns) == everything
    tree = ok(client("POST", base + "/query", {"format": "tree", "tree": {"field_tag": "row"}}))
    assert answered(tree, columns) == everything
    condition = {"format": "list", "conditions": [{"field": "product_id", "op": "=", "val": shared}]}
    sharing = stored(engine, view, columns, f"WHERE product_id = {shared}")
    assert len({str(row) for row in sharing}) > 1
    assert answered(ok(client("POST", base + "/query", condition)), columns) == sharing


def test_a_history_answers_its_null_first_column_and_its_identical_rows(views):
    client, engine, _ = views
    columns = ["product_id", "changed_on", "price", "note"]
    found = answered(ok(client("POST", "/hist/v_price_history/query", {"format": "list"})), columns)
    assert (None, "2024-01-15", "1", None) in found
    assert found.count(("8", "2024-05-05", "3", [1, 2])) == 2
    assert found == stored(engine, "v_price_history", columns)


@pytest.mark.parametrize("view, columns, shared", SHARED_FIRST_COLUMN)
def test_read_by_the_first_column_answers_the_first_row_the_view_yields(views, view, columns, shared):
    client, engine, _ = views
    first = stored(engine, view, columns, f"WHERE product_id = {shared} LIMIT 1")
    record = ok(client("GET", f"/hist/{view}/read/{shared}"))
    assert answered([record], columns) == first
    assert record["product_id"] == str(shared)
    assert client("GET", f"/hist/{view}/read/999")[0] == 404


def test_the_history_read_answers_the_earliest_change_by_its_order(views):
    client, *_ = views
    assert ok(client("GET", "/hist/v_price_history/read/7"))["changed_on"] == "2024-01-01"


def lite_rows(path, sql, *params):
    with sqlite3.connect(path) as db:
        return [tuple(row) for row in db.execute(sql, params)]


def test_a_sqlite_view_over_generated_ids_is_read_by_them_and_answers_them_as_text(views):
    client, _, lite = views
    made = [ok(client("POST", "/lite/item/create", {"name": name, "qty": qty})) for name, qty in (("a", 1), ("b", 2))]
    assert all(int(m["id"]) > 2**53 for m in made)
    assert lite_rows(lite, "SELECT CAST(id AS TEXT), name, qty FROM v_item ORDER BY id") == sorted(
        (m["id"], m["name"], m["qty"]) for m in made)
    for item in made:
        # only the column the view is read by holds ids: its other integers stay numbers
        read = ok(client("GET", f"/lite/v_item/read/{item['id']}"))
        assert read == item and isinstance(read["qty"], int)
    found = ok(client("POST", "/lite/v_item/query", {"format": "list", "orderby": [{"field": "id", "order": "asc"}]}))
    assert found == sorted(made, key=lambda m: int(m["id"]))
    assert client("GET", f"/lite/v_item/read/{2**63}")[0] == 422

