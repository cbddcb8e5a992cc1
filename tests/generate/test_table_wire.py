"""What real schemas send over the wire through generated code: bytes that are not text, text keys that
hold "/" (and other characters a path must encode), keys whose DEFAULT is not a sequence, and `citext`.
Generated with the example generator program, served by uvicorn from an application written as the
README says, used through HTTP and checked by direct queries."""

import base64
import os
import sqlite3
from urllib.parse import quote

import httpx
import pytest
from sqlalchemy import text

from generate.served import (SQLITE_DATABASE_ENTRY, app_config, generated_and_served, ok, postgres_database_entry,
                             rows)

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a served application cannot run under a sanitizer run's preload")

PG_DDL = [
    "CREATE EXTENSION citext",
    "CREATE SCHEMA wire",
    "CREATE TABLE wire.picture (id bigint PRIMARY KEY, tenant_id bigint, name text, data bytea)",
    "CREATE VIEW wire.picture_list AS SELECT id, tenant_id, name, data FROM wire.picture",
    "CREATE TABLE wire.node (path text PRIMARY KEY, tenant_id bigint, name text)",
    "CREATE TABLE wire.placed (shelf text, path text, tenant_id bigint, name text, PRIMARY KEY (shelf, path))",
    "CREATE TABLE wire.token (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), tenant_id bigint, name text)",
    "CREATE TABLE wire.folder (path text PRIMARY KEY DEFAULT '/', tenant_id bigint, name text)",
    "CREATE TABLE wire.person (id bigint PRIMARY KEY, tenant_id bigint, email citext)",
]

SQLITE_DDL = ["CREATE TABLE blob_item (id INTEGER PRIMARY KEY, name TEXT, data BLOB)"]

def config(database):
    return app_config("Wire", ["wire", "lite"], [postgres_database_entry(database), SQLITE_DATABASE_ENTRY])


# An image's first bytes, then every byte value: not UTF-8 text, NUL and 0x80 included.
IMAGE = b"\x89PNG\r\n\x1a\n" + bytes(range(256))
OTHER = bytes(range(255, -1, -1)) + b"\xfb\xff"  # its standard base64 holds "+" and "/"


@pytest.fixture(scope="module")
def wire(tmp_path_factory, postgres_database):
    """(client, PostgreSQL engine, SQLite path): the tables generated into an application of their own
    and served by uvicorn, logged in as the administrator of tenant 1."""
    app = tmp_path_factory.mktemp("wire-app")
    with generated_and_served(app, "wire", config, PG_DDL, "wire", SQLITE_DDL) as (client, engine, *_):
        yield client, engine, app / "data" / "lite.db"


def stored_bytes(wire, base, key):
    _, engine, lite = wire
    if base.startswith("/wire"):
        found = rows(engine, "SELECT data FROM wire.picture WHERE id = :k", k=key)
    else:
        with sqlite3.connect(lite) as db:
            found = [tuple(row) for row in db.execute("SELECT data FROM blob_item WHERE id = ?", (key,))]
    return [bytes(value) if value is not None else None for (value,) in found]


def answered(value):
    """The bytes of an answered base64 text (the standard alphabet)."""
    return base64.b64decode(value, validate=True)


@pytest.mark.parametrize("base, view", [("/wire/picture", "/wire/picture_list"), ("/lite/blob_item", None)])
def test_bytes_travel_as_base64_and_are_stored_as_sent(wire, base, view):
    client = wire[0]
    made = ok(client("POST", base + "/create", {"name": "logo", "data": base64.b64encode(IMAGE).decode()}))
    key = int(made["id"])
    assert stored_bytes(wire, base, key) == [IMAGE]
    assert answered(made["data"]) == IMAGE
    assert answered(ok(client("GET", f"{base}/read/{key}"))["data"]) == IMAGE
    # the URL-safe alphabet is taken too
    changed = ok(client("PUT", f"{base}/update/{key}", {"data": base64.urlsafe_b64encode(OTHER).decode()}))
    assert stored_bytes(wire, base, key) == [OTHER] and answered(changed["data"]) == OTHER
    for route in filter(None, [base, view]):
        found = ok(client("POST", route + "/query", {"format": "list"}))
        assert [answered(row["data"]) for row in found] == [OTHER]
        page = ok(client("POST", route + "/query", {"format": "page", "page": 1, "size": 5}))
        assert [answered(row["data"]) for row in page["rows"]] == [OTHER]
    ok(client("PUT", f"{base}/update/{key}", {"data": None}))
    assert stored_bytes(wire, base, key) == [None]
    assert ok(client("GET", f"{base}/read/{key}"))["data"] is None
    ok(client("DELETE", f"{base}/delete/{key}"))


@pytest.mark.parametrize("base", ["/wire/picture", "/lite/blob_item"])
@pytest.mark.parametrize("value", ["not base64!", "élan", "QUJD=", "QUJ"])
def test_bytes_that_are_not_base64_are_refused_naming_the_column(wire, base, value):
    client = wire[0]
    status, refused = client("POST", base + "/create", {"name": "bad", "data": value})
    assert status == 422 and "data" in str(refused["error"]), refused
    made = ok(client("POST", base + "/create", {"name": "kept", "data": "QUJD"}))
    key = int(made["id"])
    status, refused = client("PUT", f"{base}/update/{key}", {"data": value})
    assert status == 422 and "data" in str(refused["error"]), refused
    assert stored_bytes(wire, base, key) == [b"ABC"]
    ok(client("DELETE", f"{base}/delete/{key}"))
    assert client("POST", base + "/query", {"format": "list", "conditions": [{"field": "name", "op": "=", "val": "bad"}]}) \
        [1]["data"] == []


TEXT_KEYS = ["/1/", "/1/2/", "a b", "50%", "a%2Fb", "q?x=1#frag", "https://example.com/a?b"]


def key_path(*key):
    return "/".join(quote(part, safe="") for part in key)


@pytest.mark.parametrize("table, key", [("node", (k,)) for k in TEXT_KEYS] +
                         [("placed", ("/1/", k)) for k in TEXT_KEYS] + [("placed", (k, "/")) for k in TEXT_KEYS])
def test_a_text_key_holding_any_character_reaches_its_row(wire, table, key):
    client, engine, _ = wire
    columns = ["path"] if table == "node" else ["shelf", "path"]
    marks = ", ".join(f":k{i}" for i in range(len(key)))
    where = " AND ".join(f"{c} = :k{i}" for i, c in enumerate(columns))
    params = {f"k{i}": v for i, v in enumerate(key)}
    with engine.begin() as connection:
        connection.execute(text(f"INSERT INTO wire.{table} ({', '.join(columns)}, tenant_id, name) "
                                f"VALUES ({marks}, 1, 'first')"), params)
        # a neighbour whose key the decoded path would also spell
        connection.execute(text(f"INSERT INTO wire.{table} ({', '.join(columns)}, tenant_id, name) "
                                f"VALUES ({', '.join(':n' + str(i) for i in range(len(key)))}, 1, 'neighbour')"),
                           {f"n{i}": v + "/" for i, v in enumerate(key)})
    base = f"/wire/{table}"
    try:
        read = ok(client("GET", f"{base}/read/{key_path(*key)}"))
        assert [read[c] for c in columns] == list(key) and read["name"] == "first"
        assert ok(client("PUT", f"{base}/update/{key_path(*key)}", {"name": "second"}))["name"] == "second"
        assert rows(engine, f"SELECT name FROM wire.{table} WHERE {where}", **params) == [("second",)]
        ok(client("DELETE", f"{base}/delete/{key_path(*key)}"))
        assert rows(engine, f"SELECT name FROM wire.{table}") == [("neighbour",)]
        assert client("GET", f"{base}/read/{key_path(*key)}")[0] == 404
    finally:
        with engine.begin() as connection:
            connection.execute(text(f"DELETE FROM wire.{table}"))


def test_another_tenants_row_under_a_key_holding_slashes_is_refused_and_kept(wire):
    client, engine, _ = wire
    with engine.begin() as connection:
        connection.execute(text("INSERT INTO wire.node VALUES ('/2/', 2, 'theirs')"))
    try:
        for method, action, body in [("GET", "read", None), ("PUT", "update", {"name": "taken"}), ("DELETE", "delete", None)]:
            status, refused = client(method, f"/wire/node/{action}/{key_path('/2/')}", body)
            assert status == 403, refused
        assert rows(engine, "SELECT path, tenant_id, name FROM wire.node") == [("/2/", 2, "theirs")]
    finally:
        with engine.begin() as connection:
            connection.execute(text("DELETE FROM wire.node"))


def test_a_key_with_a_default_takes_the_clients_value_and_left_out_the_default(wire):
    client, engine, _ = wire
    mine = "3f9c1f6e-7a51-4c55-9d1e-0f5b7c2a6b01"
    assert ok(client("POST", "/wire/token/create", {"id": mine, "name": "mine"}))["id"] == mine
    made = ok(client("POST", "/wire/token/create", {"name": "theirs"}))
    stored = dict(rows(engine, "SELECT name, id::text FROM wire.token"))
    assert stored == {"mine": mine, "theirs": made["id"]} and made["id"] != mine
    assert ok(client("GET", f"/wire/token/read/{mine}"))["name"] == "mine"

    assert ok(client("POST", "/wire/folder/create", {"name": "root"}))["path"] == "/"
    assert ok(client("POST", "/wire/folder/create", {"path": "/docs/", "name": "docs"}))["path"] == "/docs/"
    assert rows(engine, "SELECT path, tenant_id, name FROM wire.folder ORDER BY path") == [("/", 1, "root"),
                                                                                          ("/docs/", 1, "docs")]
    # the DEFAULT again: the database refuses a second row under it
    assert client("POST", "/wire/folder/create", {"name": "again"})[0] != 200
    for table, key in [("token", "id"), ("folder", "path")]:
        status, refused = client("POST", f"/wire/{table}/create", {key: None, "name": "null"})
        assert status == 422, refused
    assert rows(engine, "SELECT count(*) FROM wire.folder") == [(2,)]
    assert rows(engine, "SELECT count(*) FROM wire.token") == [(2,)]
    assert ok(client("GET", f"/wire/folder/read/{key_path('/docs/')}"))["name"] == "docs"


@pytest.mark.parametrize("op, val, found", [
    ("=", "carla@example.com", ["Carla@Example.com"]),
    ("=", "BOB@EXAMPLE.COM", ["bob@example.com"]),
    ("!=", "CARLA@example.com", ["bob@example.com"]),
    ("in", ["CARLA@EXAMPLE.COM", "nobody@example.com"], ["Carla@Example.com"]),
    ("not_in", ["Bob@Example.Com"], ["Carla@Example.com"]),
])
def test_citext_compares_as_the_database_declares(wire, op, val, found):
    client, engine, _ = wire
    if not rows(engine, "SELECT count(*) FROM wire.person") == [(2,)]:
        with engine.begin() as connection:
            connection.execute(text("DELETE FROM wire.person"))
        ok(client("POST", "/wire/person/create", {"email": "Carla@Example.com"}))
        ok(client("POST", "/wire/person/create", {"email": "bob@example.com"}))
    assert sorted(e for (e,) in rows(engine, "SELECT email FROM wire.person")) == ["Carla@Example.com",
                                                                                   "bob@example.com"]
    query = {"format": "list", "conditions": [{"field": "email", "op": op, "val": val}]}
    assert [row["email"] for row in ok(client("POST", "/wire/person/query", query))] == found


def test_the_openapi_document_says_bytes_are_base64(wire):
    client = wire[0]
    document = httpx.get(client.url + "/openapi.json").json()
    schemas = document["components"]["schemas"]

    def resolved(schema):
        """The schema a reference names; of an answer's alternatives, the record's (not the error's)."""
        if "anyOf" in schema:
            schema = next(a for a in schema["anyOf"] if "$ref" in a and not a["$ref"].endswith("/ErrorResponse"))
        return schemas[schema["$ref"].rsplit("/", 1)[1]]

    def data_format(operation):
        content = operation.get("requestBody") or operation["responses"]["200"]
        schema = resolved(content["content"]["application/json"]["schema"])
        if "success" in schema["properties"]:  # the envelope: its record is under "data"
            schema = resolved(schema["properties"]["data"])
        field = schema["properties"]["data"]
        return {alternative.get("contentEncoding") for alternative in field.get("anyOf", [field])} - {None}

    for base in ["/api/wire/picture", "/api/lite/blob_item"]:
        body = document["paths"][base + "/create"]["post"]
        assert data_format(body) == {"base64"}
        assert data_format(document["paths"][base + "/read/{primary_id}"]["get"]) == {"base64"}
        assert data_format(document["paths"][base + "/update/{primary_id}"]["put"]) == {"base64"}
