"""Odd condition values on the served demo's query routes, on SQLite and PostgreSQL: every shape is
read the same way on both databases or refused as the client's error, never answered 500; truth
values select the same rows on both."""

import uuid

import httpx
import pytest

COMPARISONS = ["=", "!="]
ORDERINGS = [">", ">=", "<", "<="]
OPS = COMPARISONS + ORDERINGS + ["like", "ilike", "in", "not_in"]
VALUES = {"null": None, "true": True, "false": False, "list": ["a", "b"], "mapping": {"a": "b"}}

# (route, column, kind) over the demo's item table and two enum tables
COLUMNS = [
    ("/api/items/query", "name", "text"),
    ("/api/items/query", "quantity", "int"),
    ("/api/items/query", "id", "bigint"),
    ("/api/items/query", "update_at", "datetime"),
    ("/v1/enums/schema/query", "schema_code", "text"),
    ("/v1/enums/schema/query", "is_active", "bool"),
    ("/hobrek/query", "schema_id", "bigint"),
]


# The answer to each odd value on each kind of column, one code per operator in the order of OPS: 200
# where one reading is plain on both databases, 422 where it is refused as the client's. Under IN and
# NOT_IN the value is the list's one member.
#                    =   !=   >    >=   <    <=   like ilike in  not_in
ANSWERS = {
    # a text column takes any value as its text; a list is one only under IN and NOT_IN; nothing has
    # no order and is no pattern (= and != read it as IS (NOT) NULL, an IN member null matches nothing)
    "text": {
        "null":    "200 200 422 422 422 422 422 422 200 200",
        "true":    "200 200 200 200 200 200 200 200 200 200",
        "false":   "200 200 200 200 200 200 200 200 200 200",
        "list":    "422 422 422 422 422 422 422 422 200 200",
        "mapping": "200 200 200 200 200 200 200 200 200 200",
    },
    # a truth value stays one for an integer column, compared as 1/0 but never ordered; LIKE is for
    # text columns; no integer from a list or a mapping
    "int": {
        "null":    "200 200 422 422 422 422 422 422 200 200",
        "true":    "200 200 422 422 422 422 422 422 200 200",
        "false":   "200 200 422 422 422 422 422 422 200 200",
        "list":    "422 422 422 422 422 422 422 422 422 422",
        "mapping": "422 422 422 422 422 422 422 422 422 422",
    },
    "bigint": {
        "null":    "200 200 422 422 422 422 422 422 200 200",
        "true":    "200 200 422 422 422 422 422 422 200 200",
        "false":   "200 200 422 422 422 422 422 422 200 200",
        "list":    "422 422 422 422 422 422 422 422 422 422",
        "mapping": "422 422 422 422 422 422 422 422 422 422",
    },
    # no date-time from a truth value, a list or a mapping
    "datetime": {
        "null":    "200 200 422 422 422 422 422 422 200 200",
        "true":    "422 422 422 422 422 422 422 422 422 422",
        "false":   "422 422 422 422 422 422 422 422 422 422",
        "list":    "422 422 422 422 422 422 422 422 422 422",
        "mapping": "422 422 422 422 422 422 422 422 422 422",
    },
    # any value gives its truth for a truth column, and a truth value has no order
    "bool": {
        "null":    "200 200 422 422 422 422 422 422 200 200",
        "true":    "200 200 422 422 422 422 422 422 200 200",
        "false":   "200 200 422 422 422 422 422 422 200 200",
        "list":    "422 422 422 422 422 422 422 422 200 200",
        "mapping": "200 200 422 422 422 422 422 422 200 200",
    },
}


@pytest.fixture
def client(served):
    token = served.login()
    with httpx.Client(base_url=served.url, headers={"Authorization": f"Bearer {token}"}, timeout=60) as c:
        yield c


@pytest.mark.parametrize("route, column, kind", COLUMNS, ids=lambda v: v if isinstance(v, str) else None)
def test_odd_values_are_read_alike_or_refused(client, route, column, kind):
    wrong = []
    for op in OPS:
        for name, value in VALUES.items():
            val = [value] if op in ("in", "not_in") else value
            body = {"conditions": [{"field": column, "op": op, "val": val}]}
            response = client.post(route, json=body)
            assert response.status_code == 200, response.text
            answer = response.json()
            got = 200 if answer["success"] else answer["code"]
            if got != int(ANSWERS[kind][name].split()[OPS.index(op)]):
                wrong.append((op, name, got, answer.get("message")))
    assert not wrong, wrong


def test_truth_values_select_the_same_rows_on_both_databases(client):
    # PostgreSQL compares no integer with a boolean: against an integer column true/false are 1/0, as
    # SQLite reads them; against a text column they are the texts "True" and "False".
    marker = uuid.uuid4().hex
    for name, quantity in (("True", 1), ("False", 0), ("two", 2)):
        made = client.post("/api/items", json={"name": name, "quantity": quantity, "note": marker}).json()
        assert made["success"], made
    cases = [
        ({"field": "quantity", "op": "=", "val": True}, ["True"]),
        ({"field": "quantity", "op": "!=", "val": True}, ["False", "two"]),
        ({"field": "quantity", "op": "in", "val": [True, False]}, ["False", "True"]),
        ({"field": "quantity", "op": "not_in", "val": [False, 2]}, ["True"]),
        ({"field": "name", "op": "=", "val": False}, ["False"]),
        ({"field": "name", "op": "in", "val": [True, "two"]}, ["True", "two"]),
        ({"field": "name", "op": "like", "val": True}, ["True"]),
        ({"field": "quantity", "op": "is_null", "val": True}, []),
    ]
    wrong = []
    for condition, names in cases:
        body = {"page": 1, "size": 10, "conditions": [condition, {"field": "note", "op": "=", "val": marker}]}
        answer = client.post("/api/items/query", json=body).json()
        got = sorted(row["name"] for row in answer["data"]["rows"]) if answer["success"] else answer
        if got != names:
            wrong.append((condition, got))
    assert not wrong, wrong


NUL = "文本不能包含 NUL 字符"


@pytest.mark.parametrize("route, condition", [
    ("/api/items/query", {"field": "name", "op": "=", "val": "a\x00b"}),
    ("/api/items/query", {"field": "note", "op": "like", "val": "\x00"}),
    ("/api/items/query", {"field": "name", "op": "not_in", "val": ["a", "b\x00"]}),
    ("/v1/enums/schema/query", {"field": "schema_code", "op": "!=", "val": "x\x00"}),
])
def test_nul_in_a_value_is_refused_as_a_body_text_is(client, route, condition):
    answer = client.post(route, json={"conditions": [condition]}).json()
    assert (answer["code"], answer["error"]) == (422, [{"field": "body", "message": NUL}]), answer
    record = client.post("/api/items", json={"name": "a\x00b"}).json()
    assert (record["code"], record["error"]) == (422, [{"field": "name", "message": f"Value error, {NUL}"}]), record


def test_a_malformed_body_names_the_position_of_its_fault(client):
    """The location of a JSON decode error ends in the character offset: the field is that integer."""
    body = b'{"name": "a", '
    answer = client.post("/api/items", content=body, headers={"Content-Type": "application/json"}).json()
    assert (answer["code"], answer["error"]) == (422, [{"field": len(body), "message": "JSON decode error"}]), answer
