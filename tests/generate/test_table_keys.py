"""The routes by key of generated code, for each kind of key a table has (one integer, text, a UUID, two
columns): generated with the example generator program, served by uvicorn from an application written
as the README says, used through HTTP on real PostgreSQL and checked by direct queries."""

import concurrent.futures
import os
import time

import pytest
from sqlalchemy import text

from generate.served import app_config, generated_and_served, ok, postgres_database_entry, rows

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a served application cannot run under a sanitizer run's preload")

DDL = [
    "CREATE SCHEMA keyed",
    "CREATE TABLE keyed.num_key (id bigint PRIMARY KEY, tenant_id bigint, name text)",
    "CREATE TABLE keyed.code_key (code text PRIMARY KEY, tenant_id bigint, name text)",
    "CREATE TABLE keyed.uuid_key (id uuid PRIMARY KEY, tenant_id bigint, name text)",
    "CREATE TABLE keyed.pair_key (order_id bigint, line_no int, tenant_id bigint, name text, "
    "PRIMARY KEY (order_id, line_no))",
]

def config(database):
    return app_config("Keyed", ["keyed"], [postgres_database_entry(database)])


@pytest.fixture(scope="module")
def keyed(tmp_path_factory, postgres_database):
    """(client, PostgreSQL engine, the database's name): the tables generated into an application of
    their own and served by uvicorn, logged in as the administrator of tenant 1."""
    app = tmp_path_factory.mktemp("keyed-app")
    with generated_and_served(app, "keyed", config, DDL, "keyed", engine_pool_size=2) as served_app:
        client, engine, database, *_ = served_app
        yield client, engine, database


# (table, key columns, a key of tenant 1, a key of tenant 2, the path of a key)
KINDS = [
    pytest.param("num_key", ["id"], (7,), (8,), id="integer"),
    pytest.param("code_key", ["code"], ("K-1 x",), ("K-2",), id="text"),
    pytest.param("uuid_key", ["id"], ("3f9c1f6e-7a51-4c55-9d1e-0f5b7c2a6b01",), ("3f9c1f6e-7a51-4c55-9d1e-0f5b7c2a6b02",),
                 id="uuid"),
    pytest.param("pair_key", ["order_id", "line_no"], (5, 1), (5, 2), id="two-column"),
]


def put(engine, table, columns, key, tenant_id, name):
    """A row written with plain SQL, as another program would."""
    names = ", ".join(columns)
    marks = ", ".join(f":k{i}" for i in range(len(columns)))
    with engine.begin() as connection:
        connection.execute(text(f"INSERT INTO keyed.{table} ({names}, tenant_id, name) VALUES ({marks}, :t, :n)"),
                           {**{f"k{i}": v for i, v in enumerate(key)}, "t": tenant_id, "n": name})


def stored(engine, table, columns):
    """(key as text..., tenant_id, name) of every row."""
    keys = ", ".join(f"{c}::text" for c in columns)
    return rows(engine, f"SELECT {keys}, tenant_id, name FROM keyed.{table} ORDER BY {keys}")


def path(key):
    return "/".join(str(v) for v in key)


def as_stored(key, tenant_id, name):
    return tuple(str(v) for v in key) + (tenant_id, name)


def not_found_envelope(answer, table, columns, key, prefix):
    """A missing row answers as an integer key's does; the error holds the key only when it is one integer."""
    assert answer[0] == 404, answer
    error = answer[1]["error"]
    assert answer[1]["message"] == f"{prefix}「{error['model_class']}」,请确认 primary_id 真实存在"
    assert error["primary_field"] == (columns[0] if len(columns) == 1 else columns)
    assert error["primary_id"] == (str(key[0]) if table == "num_key" else None)


@pytest.mark.parametrize("table, columns, mine, theirs", KINDS)
def test_read_update_and_delete_by_each_kind_of_key(keyed, table, columns, mine, theirs):
    client, engine, _ = keyed
    base = f"/keyed/{table}"
    put(engine, table, columns, mine, 1, "first")
    assert ok(client("GET", f"{base}/read/{path(mine)}"))["name"] == "first"
    assert ok(client("PUT", f"{base}/update/{path(mine)}", {"name": "second"}))["name"] == "second"
    assert stored(engine, table, columns) == [as_stored(mine, 1, "second")]
    ok(client("DELETE", f"{base}/delete/{path(mine)}"))
    assert stored(engine, table, columns) == []
    for method, action, prefix, body in [("DELETE", "delete", "要删除的数据不存在", None),
                                         ("GET", "read", "要读取的数据不存在", None),
                                         ("PUT", "update", "要更新的数据不存在", {"name": "third"})]:
        not_found_envelope(client(method, f"{base}/{action}/{path(mine)}", body), table, columns, mine, prefix)
    assert stored(engine, table, columns) == []


@pytest.mark.parametrize("table, columns, mine, theirs", KINDS)
def test_another_tenants_row_is_refused_and_kept(keyed, table, columns, mine, theirs):
    client, engine, _ = keyed
    base = f"/keyed/{table}"
    put(engine, table, columns, theirs, 2, "theirs")
    for method, action, body in [("GET", "read", None), ("PUT", "update", {"name": "taken"}), ("DELETE", "delete", None)]:
        status, refused = client(method, f"{base}/{action}/{path(theirs)}", body)
        assert status == 403, refused
    assert stored(engine, table, columns) == [as_stored(theirs, 2, "theirs")]
    with engine.begin() as connection:
        connection.execute(text(f"DELETE FROM keyed.{table}"))


def waiting_for_a_lock(engine, database):
    """Whether a session of `database` waits for a lock another one holds."""
    return rows(engine, "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                        "WHERE NOT l.granted AND a.datname = :d", d=database) != [(0,)]


@pytest.mark.parametrize("table, columns, mine, theirs", KINDS)
def test_a_delete_that_another_delete_overtakes_answers_not_found(keyed, table, columns, mine, theirs):
    client, engine, database = keyed
    base = f"/keyed/{table}"
    put(engine, table, columns, mine, 1, "contested")
    with engine.connect() as other, concurrent.futures.ThreadPoolExecutor(1) as pool:
        # Another request's delete holds the row when this one reads it; it commits while this one waits.
        other.execute(text(f"DELETE FROM keyed.{table}"))
        answer = pool.submit(client, "DELETE", f"{base}/delete/{path(mine)}")
        deadline = time.monotonic() + 30
        while not waiting_for_a_lock(engine, database) and not answer.done():
            assert time.monotonic() < deadline, "the route never waited for the row"
        other.commit()
        not_found_envelope(answer.result(timeout=30), table, columns, mine, "要删除的数据不存在")
    assert stored(engine, table, columns) == []
