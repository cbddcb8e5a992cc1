"""What the README says the served demo answers, on SQLite and on PostgreSQL: the date-time form of
the record routes and of the query routes, the error `name` with the request's URL, LIKE patterns
(`%` and `_` as wildcards, each database's case rule), the defaults of `size` and `order`, and the
tree options a tree query needs."""

import re
import uuid

import httpx
import pytest

RECORD_FORM = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$")
QUERY_FORM = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


@pytest.fixture
def client(served):
    token = served.login()
    with httpx.Client(base_url=served.url, headers={"Authorization": f"Bearer {token}"}, timeout=60) as c:
        c.dialect = next(e["dialect"] for e in served.settings["Welkara"]["storage"]["database"] if e["name"] == "Demo")
        yield c


def ok(response):
    body = response.json()
    assert body["success"], body
    return body["data"]


def query(client, *conditions, **request):
    body = {"page": 1, "size": 100, "conditions": list(conditions), **request}
    return ok(client.post("/api/items/query", json=body))


def test_record_routes_answer_iso_with_t_and_query_routes_the_output_form(client):
    name = uuid.uuid4().hex
    created = ok(client.post("/api/items", json={"name": name, "quantity": 1}))
    read = ok(client.get(f"/api/items/{created['id']}"))
    updated = ok(client.put(f"/api/items/{created['id']}", json={"quantity": 2}))
    for answer in (created, read, updated):
        assert RECORD_FORM.match(answer["update_at"]), answer
    [row] = query(client, {"field": "name", "op": "=", "val": name})["rows"]
    assert QUERY_FORM.match(row["update_at"]), row
    # the same stamp, cut to whole seconds with a blank for the T
    assert row["update_at"] == updated["update_at"][:19].replace("T", " ")


def test_error_name_carries_the_request_url(client):
    answer = client.post("/api/items/query", json={"page": 0}).json()
    assert (answer["code"], answer["error"][0]["field"]) == (422, "page")
    assert answer["name"] == f"RequestValidationError ({client.base_url}/api/items/query)"


NOTES = ["apple", "APPLE pie", "a_b", "axb", "Élan", None]

# (op, value) -> the notes found, per database; `%` and `_` are wildcards, `like`'s case rule is the
# database's own, `ilike` ignores case on both.
LIKE_CASES = [
    ("like", "_", {"sqlite": NOTES[:5], "postgresql": NOTES[:5]}),
    ("like", "%", {"sqlite": NOTES[:5], "postgresql": NOTES[:5]}),
    ("like", "a_b", {"sqlite": ["a_b", "axb"], "postgresql": ["a_b", "axb"]}),
    ("like", "APP", {"sqlite": ["apple", "APPLE pie"], "postgresql": ["APPLE pie"]}),
    ("like", "app", {"sqlite": ["apple", "APPLE pie"], "postgresql": ["apple"]}),
    ("ilike", "APP", {"sqlite": ["apple", "APPLE pie"], "postgresql": ["apple", "APPLE pie"]}),
    ("ILIKE", "a_B", {"sqlite": ["a_b", "axb"], "postgresql": ["a_b", "axb"]}),
    ("ilike", "éLAN", {"sqlite": [], "postgresql": ["Élan"]}),  # SQLite folds ASCII letters only
]


def test_like_and_ilike_patterns(client):
    batch = uuid.uuid4().hex
    for n, note in enumerate(NOTES):
        ok(client.post("/api/items", json={"name": f"{batch}-{n}", "quantity": n, "note": note}))
    found = {}
    for op, value, _ in LIKE_CASES:
        rows = query(client, {"field": "name", "op": "like", "val": batch}, {"field": "note", "op": op, "val": value},
                     orderby=[{"field": "quantity", "order": "asc"}])["rows"]
        found[op, value] = [row["note"] for row in rows]
    assert found == {(op, value): expected[client.dialect] for op, value, expected in LIKE_CASES}


def test_size_zero_is_twenty_and_an_unknown_order_ascends(client):
    batch = uuid.uuid4().hex
    for n in range(22):
        ok(client.post("/api/items", json={"name": f"{batch}-{n}", "quantity": n}))
    mine = {"field": "name", "op": "like", "val": batch}
    page = query(client, mine, size=0)
    assert (page["size"], len(page["rows"]), page["total"]) == (20, 20, 22)
    for order, expected in [("descending", list(range(22))), ("ASC", list(range(22))), ("DeSc", list(range(21, -1, -1)))]:
        rows = query(client, mine, size=50, orderby=[{"field": "quantity", "order": order}])["rows"]
        assert [row["quantity"] for row in rows] == expected, order


TREE_REFUSALS = [
    ({}, "format = tree 时，必须设置 query.tree.field_tag"),
    ({"field_id": "id", "field_pid": "schema_id"}, "format = tree 时，必须设置 query.tree.field_tag"),
    ({"field_tag": "f", "field_children": "values"}, "包含子查询 field_children:values 时，必须设置 query.tree.children_tag"),
    ({"field_tag": "f", "field_id": "id"}, "tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"),
]


@pytest.mark.parametrize("tree, message", TREE_REFUSALS)
def test_tree_options_a_tree_query_needs(client, tree, message):
    answer = client.post("/hobrek/query", json={"format": "tree", "tree": tree}).json()
    assert (answer["code"], answer["error"]) == (422, [{"field": "tree", "message": message}])


def test_tree_with_its_tag_is_answered(client):
    assert isinstance(ok(client.post("/hobrek/query", json={"format": "tree", "tree": {"field_tag": "f"}})), list)


def test_a_list_is_capped_by_size_too(client):
    batch = uuid.uuid4().hex[:20]
    for n in range(21):
        ok(client.post("/v1/enums/schema/create", json={"schema_code": f"{batch}{n:02}", "schema_label": "x"}))
    mine = [{"field": "schema_code", "op": "like", "val": batch}]
    for size, expected in [(0, 20), (None, 20), (21, 21)]:
        body = {"format": "list", "conditions": mine, **({} if size is None else {"size": size})}
        assert len(ok(client.post("/v1/enums/schema/query", json=body))) == expected, size
