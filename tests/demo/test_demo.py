"""The served demo end to end: login, item CRUD and pages under the tenant rules, the token matrix,
bad input, and the stop."""

import asyncio
import json
import sqlite3
from datetime import datetime, timedelta, timezone

import httpx
import jwt
import pytest

ENVELOPE_KEYS = {"success", "code", "message", "name"}


def envelope(response):
    assert response.status_code == 200, response.text
    body = response.json()
    assert ENVELOPE_KEYS <= set(body) and ("data" in body or "error" in body), body
    return body


@pytest.fixture(scope="module")
def client(demo):
    token = demo.login()
    with httpx.Client(base_url=demo.url, headers={"Authorization": f"Bearer {token}"}, timeout=30) as c:
        yield c


def items_in_database(demo):
    with sqlite3.connect(demo.database("demo")) as c:
        return c.execute("select id, name, quantity, tenant_id from demo_item order by id").fetchall()


def test_item_lifecycle(client, demo):
    created = envelope(client.post("/api/items", json={"name": "pencil", "quantity": 3, "note": "HB"}))
    assert created["success"] and created["data"]["tenant_id"] == "1" and created["data"]["create_by"] == "admin"
    item_id = created["data"]["id"]
    read = envelope(client.get(f"/api/items/{item_id}"))["data"]
    assert (read["name"], read["quantity"], read["note"]) == ("pencil", 3, "HB")
    updated = envelope(client.put(f"/api/items/{item_id}", json={"quantity": 7}))["data"]
    assert (updated["name"], updated["quantity"]) == ("pencil", 7)
    assert envelope(client.delete(f"/api/items/{item_id}"))["data"] is True
    gone = envelope(client.get(f"/api/items/{item_id}"))
    assert (gone["success"], gone["code"]) == (False, 404)
    assert item_id not in [row[0] for row in items_in_database(demo)]


def test_page_with_total_under_two_conditions_and_only_own_tenant(client, demo):
    names = [("pen red", 1), ("pen blue", 5), ("pen green", 9), ("pen black", 12), ("cup", 10)]
    for name, quantity in names:
        envelope(client.post("/api/items", json={"name": name, "quantity": quantity}))
    # rows of another tenant, written straight into the database
    with sqlite3.connect(demo.database("demo")) as c:
        c.executemany(
            "insert into demo_item (id, name, quantity, tenant_id) values (?, ?, ?, 2)",
            [(900000000000000001, "pen foreign", 50), (900000000000000002, "pen other", 60)],
        )
    query = {
        "conditions": [{"field": "name", "op": "like", "val": "pen"}, {"field": "quantity", "op": ">=", "val": 5}],
        "orderby": [{"field": "quantity", "order": "desc"}],
        "page": 1,
        "size": 2,
    }
    page = envelope(client.post("/api/items/query", json=query))["data"]
    assert page["total"] == 3 and (page["page"], page["size"]) == (1, 2)
    assert [row["name"] for row in page["rows"]] == ["pen black", "pen green"]
    second = envelope(client.post("/api/items/query", json={**query, "page": 2}))["data"]
    assert [row["name"] for row in second["rows"]] == ["pen blue"]
    everything = envelope(client.post("/api/items/query", json={"size": 100}))["data"]
    assert all(row["tenant_id"] == "1" for row in everything["rows"])
    assert "pen foreign" not in [row["name"] for row in everything["rows"]]
    # the other tenant's rows can be neither read, changed nor deleted
    for call in (
        lambda: client.get("/api/items/900000000000000001"),
        lambda: client.put("/api/items/900000000000000001", json={"name": "taken"}),
        lambda: client.delete("/api/items/900000000000000001"),
    ):
        answer = envelope(call())
        assert answer["success"] is False and answer["code"] in (403, 404), answer
    assert (900000000000000001, "pen foreign", 50, 2) in items_in_database(demo)


def tokens(demo):
    claims = {"sub": "admin", "tenant": True, "tenant_id": 1}
    later = datetime.now(timezone.utc) + timedelta(minutes=5)
    return {
        "none": None,
        "malformed": "not.a.token",
        "bad signature": jwt.encode({**claims, "exp": later}, "another-key", algorithm="HS256"),
        "alg none": jwt.encode({**claims, "exp": later}, None, algorithm="none"),
        "expired": jwt.encode({**claims, "exp": datetime.now(timezone.utc) - timedelta(minutes=1)}, demo.secret, algorithm="HS256"),
    }


@pytest.mark.parametrize("case", ["none", "malformed", "bad signature", "alg none", "expired"])
def test_token_matrix(demo, case):
    token = tokens(demo)[case]
    headers = {} if token is None else {"Authorization": f"Bearer {token}"}
    before = items_in_database(demo)
    for method, path, body in [
        ("POST", "/api/items/query", {}),
        ("GET", "/api/items/1", None),
        ("POST", "/api/items", {"name": "intruder"}),
    ]:
        answer = envelope(httpx.request(method, demo.url + path, json=body, headers=headers))
        assert (answer["success"], answer["code"]) == (False, 401), (case, path, answer)
    assert items_in_database(demo) == before


def test_a_valid_token_of_the_right_key_passes(demo):
    claims = {"sub": "admin", "tenant": True, "tenant_id": 1, "exp": datetime.now(timezone.utc) + timedelta(minutes=5)}
    token = jwt.encode(claims, demo.secret, algorithm="HS256")
    answer = envelope(httpx.post(demo.url + "/api/items/query", json={}, headers={"Authorization": f"Bearer {token}"}))
    assert answer["success"], answer


@pytest.mark.parametrize(
    "method, path, body, codes",
    [
        ("POST", "/api/items", {"name": ""}, {422}),
        ("POST", "/api/items", {"name": "x" * 101}, {422}),
        ("POST", "/api/items", {"name": "ok", "quantity": -1}, {422}),
        ("POST", "/api/items", {"name": "ok", "quantity": 10**30}, {422}),
        ("POST", "/api/items", {"name": "ok", "unknown": 1}, {422}),
        ("POST", "/api/items", ["not", "an", "object"], {422}),
        ("PUT", "/api/items/FIRST", {"name": None}, {422}),
        ("PUT", "/api/items/FIRST", {"quantity": "many"}, {422}),
        ("PUT", "/api/items/123", {"name": "ghost"}, {404}),
        ("GET", "/api/items/0", None, {422}),
        ("GET", "/api/items/99999999999999999999999", None, {422}),
        ("GET", "/api/items/abc", None, {422}),
        ("DELETE", "/api/items/123", None, {404}),
        ("POST", "/api/items/query", {"conditions": [{"field": "nope", "op": "=", "val": 1}]}, {422}),
        ("POST", "/api/items/query", {"conditions": [{"field": "name", "op": "~", "val": 1}]}, {422}),
        ("POST", "/api/items/query", {"conditions": [{"field": "quantity", "op": "=", "val": "x"}]}, {422}),
        ("POST", "/api/items/query", {"type": "XOR", "conditions": [{"field": "name", "op": "=", "val": "a"}]}, {422}),
        ("POST", "/api/items/query", {"orderby": [{"field": "nope"}]}, {422}),
        ("POST", "/api/items/query", {"fields": ["name as"]}, {422}),
        ("POST", "/api/items/query", {"page": -1}, {422}),
        ("POST", "/api/items/query", {"size": 10**30}, {422}),
        # past what SQLite or PostgreSQL runs: refused before any statement
        ("POST", "/api/items/query", {"conditions": [{"type": "and"}] * 2001}, {422}),
        ("POST", "/api/items/query", {"orderby": [{"field": "name"}] * 2001}, {422}),
        ("POST", "/api/items/query", {"fields": ["name"] * 2001}, {422}),
        ("POST", "/api/items/query", {"conditions": [{"field": "id", "op": "in", "val": list(range(32767))}]}, {422}),
        ("POST", "/api/items/query", {"conditions": [{"field": "name", "op": "like", "val": "x" * 50000}]}, {422}),
        ("POST", "/api/items/query", {"conditions": [{"field": "quantity", "op": "like", "val": "1"}]}, {422}),
        ("POST", "/api/items/query", {"conditions": [{"field": "quantity", "op": "=", "val": 2**31}]}, {422}),
        ("GET", "/api/nothing/here", None, {404}),
    ],
)
def test_bad_input_is_refused_without_writing(client, demo, method, path, body, codes):
    first = envelope(client.post("/api/items", json={"name": "kept", "quantity": 1}))["data"]["id"]
    before = items_in_database(demo)
    answer = envelope(client.request(method, path.replace("FIRST", str(first)), json=body))
    assert answer["success"] is False and answer["code"] in codes, answer
    assert items_in_database(demo) == before


def deep_groups(levels):
    node = {"field": "quantity", "op": ">=", "val": 0}
    for level in range(levels):
        node = {"type": "and" if level % 2 else "or", "conditions": [{"field": "quantity", "op": ">=", "val": 0}, node]}
    return {"conditions": [node]}


S = "\ud800"


@pytest.mark.parametrize(
    "body",
    [
        deep_groups(40),  # SQLite's parser stack
        deep_groups(150),  # the interpreter's recursion limit
        {"conditions": [{"field": S, "op": "=", "val": 1}]},
        {"conditions": [{"field": "name", "op": S, "val": 1}]},
        {"fields": ["name as " + S]},
        {"type": S, "conditions": [{"field": "name", "op": "=", "val": "a"}]},
        {"conditions": [{"field": "quantity", "op": "=", "val": S}]},
    ],
)
def test_queries_no_database_runs_are_refused(client, demo, body):
    before = items_in_database(demo)
    # json.dumps writes a lone surrogate as its escape, as a client's JSON would
    response = client.post("/api/items/query", content=json.dumps(body), headers={"content-type": "application/json"})
    answer = envelope(response)
    assert (answer["success"], answer["code"]) == (False, 422), answer
    assert "[SQL:" not in response.text and S not in response.text
    assert items_in_database(demo) == before


def test_an_or_list_of_a_thousand_ids_is_answered(client):
    made = [envelope(client.post("/api/items", json={"name": f"or {i}"}))["data"]["id"] for i in range(3)]
    ids = [int(i) for i in made] + list(range(1, 998))
    query = {"type": "or", "conditions": [{"field": "id", "op": "=", "val": i} for i in ids], "size": 100}
    page = envelope(client.post("/api/items/query", json=query))["data"]
    assert sorted(row["id"] for row in page["rows"]) == sorted(str(i) for i in made)


def test_stop_runs_the_shutdown_sequence(fresh_demo):
    fresh_demo.start()
    token = fresh_demo.login()
    answer = envelope(
        httpx.post(fresh_demo.url + "/api/items", json={"name": "last"}, headers={"Authorization": f"Bearer {token}"})
    )
    assert answer["success"]
    assert fresh_demo.stop() == 0
    log = fresh_demo.output()
    lines = [line for line in log.splitlines() if "应用正在关闭..." in line or "演示应用已停止" in line
             or "Application shutdown complete" in line or "启动结束" in line or "创建 - admin" in line]
    assert lines == [
        "Welkara:DEBUG  : 创建 - admin [密码与账号相同]",
        "Welkara:DEBUG  : 启动结束: Korvell Demo",
        "Welkara:DEBUG  : 应用正在关闭...",
        "Welkara:INFO   : 演示应用已停止",
        "INFO:     Application shutdown complete.",
    ]
    assert "admin" not in [line for line in log.splitlines() if "密码" in line and "[密码与账号相同]" not in line]


# --- Record bodies, races and 64-bit keys on either database --------------------------------


def admin_client(served):
    return httpx.Client(base_url=served.url, headers={"Authorization": f"Bearer {served.login()}"}, timeout=60)


def total(client, path):
    return envelope(client.post(path, json={"format": "page", "page": 1, "size": 1}))["data"]["total"]


# (method, path, body); ITEM and SCHEMA stand for a fresh item's and enum schema's ids.
HOSTILE_BODIES = [
    ("POST", "/api/items", {"name": "a\x00b"}),
    ("POST", "/api/items", {"name": "ok", "note": "\x00"}),
    ("PUT", "/api/items/ITEM", {"note": "x\x00"}),
    ("POST", "/v1/enums/schema/create", {"schema_code": "c\x00", "schema_label": "l"}),
    ("POST", "/v1/enums/schema/create", {"schema_code": "c", "schema_label": "l", "is_active": None}),
    ("PUT", "/v1/enums/schema/update/SCHEMA", {"schema_label": None}),
    ("PUT", "/v1/enums/schema/update/SCHEMA", {"is_active": None}),
    ("PUT", "/v1/enums/schema/update/SCHEMA", {"description": "\x00"}),
    ("POST", "/hobrek/create", {"schema_id": 2**63, "table_name": "t", "field_name": "f"}),
    ("POST", "/hobrek/create", {"schema_id": -(2**63) - 1, "table_name": "t", "field_name": "f"}),
    ("POST", "/hobrek/create", {"schema_id": 10**30, "table_name": "t", "field_name": "f"}),
    ("POST", "/hobrek/create", {"schema_id": "SCHEMA", "table_name": None, "field_name": "f"}),
]


def test_bodies_the_columns_cannot_hold_are_refused_without_writing(served):
    with admin_client(served) as client:
        item = envelope(client.post("/api/items", json={"name": "kept", "note": "n"}))["data"]
        schema = envelope(client.post("/v1/enums/schema/create", json={"schema_code": f"s{item['id']}", "schema_label": "l"}))["data"]
        counts = lambda: [total(client, path) for path in ("/api/items/query", "/v1/enums/schema/query", "/hobrek/query")]
        before = counts()
        for method, path, body in HOSTILE_BODIES:
            path = path.replace("ITEM", item["id"]).replace("SCHEMA", schema["id"])
            body = {key: schema["id"] if value == "SCHEMA" else value for key, value in body.items()}
            response = client.request(method, path, json=body)
            answer = envelope(response)
            assert (answer["success"], answer["code"]) == (False, 422), (path, body, answer)
            assert "[SQL:" not in response.text
        assert counts() == before
        assert envelope(client.get(f"/api/items/{item['id']}"))["data"]["note"] == "n"
        assert envelope(client.get(f"/v1/enums/schema/read/{schema['id']}"))["data"]["schema_label"] == "l"


def test_64_bit_keys_are_text_on_every_route(served):
    with admin_client(served) as client:
        created = envelope(client.post("/api/items", json={"name": "wide"}))["data"]
        item_id = created["id"]
        assert isinstance(item_id, str) and int(item_id) > 2**53 and created["tenant_id"] == "1"
        assert envelope(client.get(f"/api/items/{item_id}"))["data"]["id"] == item_id
        assert envelope(client.put(f"/api/items/{item_id}", json={"quantity": 2}))["data"]["id"] == item_id
        rows = envelope(client.post("/api/items/query", json={"conditions": [{"field": "id", "op": "=", "val": item_id}]}))
        assert [row["id"] for row in rows["data"]["rows"]] == [item_id]
        schema = envelope(client.post("/v1/enums/schema/create", json={"schema_code": f"w{item_id}", "schema_label": "l"}))
        schema_id = schema["data"]["id"]
        field = envelope(client.post("/hobrek/create", json={"schema_id": schema_id, "table_name": "t", "field_name": f"f{item_id}"}))
        assert isinstance(schema_id, str) and field["data"]["schema_id"] == schema_id
        # a list is 20 rows unless sized: other tests of this server leave schemas behind
        asked = {"format": "list", "conditions": [{"field": "id", "op": "=", "val": schema_id}]}
        listed = envelope(client.post("/v1/enums/schema/query", json=asked))["data"]
        assert [row["id"] for row in listed] == [schema_id]
        documented = client.get("/openapi.json").json()["components"]["schemas"]
        for name, fields in (("ItemOutData", ("id", "tenant_id")), ("TEnumFieldResponseData", ("id", "schema_id"))):
            for field_name in fields:
                shown = documented[name]["properties"][field_name]
                assert "string" in (shown.get("type"), *[kind.get("type") for kind in shown.get("anyOf", [])]), (name, shown)


async def test_racing_writes_of_one_row_answer_not_found(served):
    token = served.login()
    async with httpx.AsyncClient(base_url=served.url, headers={"Authorization": f"Bearer {token}"}, timeout=60) as client:
        for _ in range(3):
            item_id = envelope(await client.post("/api/items", json={"name": "raced"}))["data"]["id"]
            deletes = await asyncio.gather(*[client.delete(f"/api/items/{item_id}") for _ in range(5)])
            codes = sorted(envelope(response)["code"] for response in deletes)
            assert codes == [200, 404, 404, 404, 404], [response.text for response in deletes]
            item_id = envelope(await client.post("/api/items", json={"name": "raced"}))["data"]["id"]
            answers = await asyncio.gather(
                client.put(f"/api/items/{item_id}", json={"name": "a"}),
                client.delete(f"/api/items/{item_id}"),
                client.put(f"/api/items/{item_id}", json={"name": "b"}),
            )
            for response in answers:
                assert envelope(response)["code"] in (200, 404) and "0x" not in response.text, response.text
            # the session of each request was left clean: the row is gone for every later request
            assert envelope(await client.get(f"/api/items/{item_id}"))["code"] == 404
