"""The served demo's query routes on SQLite and PostgreSQL: a request the client got wrong is refused
as invalid input (code 422) in the query builder's words, lists and trees alike, with rows there to
shape."""

import httpx
import pytest

UNPARSED = "无法解析字段表达式: "
# each expression the builder cannot parse, and the trimmed text its refusal ends with
EXPRESSIONS = [("id as", "id as"), ("", ""), (" ", ""), ("as x", "as x"), ("id as a as b", "id as a as b")]
# the query routes and the table class their refusals name; the item query answers pages only
ROUTES = {"/v1/enums/schema/query": "TEnumSchema", "/hobrek/query": "TEnumField", "/api/items/query": "Item"}
TREES = ("/v1/enums/schema/query", "/hobrek/query")

LIST = {"format": "list"}
TREE = {"format": "tree", "tree": {"field_tag": "t"}}
NOPE = "{}中没有'nope'字段"


def tree(**options):
    return {"format": "tree", "tree": {"field_tag": "t", **options}}


def cases():
    for path, table in ROUTES.items():
        shapes = [("list", {} if path == "/api/items/query" else LIST)]
        if path in TREES:
            shapes.append(("tree", TREE))
        for kind, shape in shapes:
            for expr, shown in EXPRESSIONS:
                yield path, f"{kind} fields [{expr!r}]", {**shape, "fields": [expr]}, UNPARSED + shown
            yield path, f"{kind} unknown condition", {**shape, "conditions": [{"field": "nope", "op": "is_null"}]}, \
                NOPE.format(table)
            yield path, f"{kind} unknown sort key", {**shape, "orderby": [{"field": "nope"}]}, NOPE.format(table)
        yield path, "unknown field", {**shapes[0][1], "fields": ["id", "nope"]}, NOPE.format(table)
        if path in TREES:
            yield path, "unknown tree key", tree(field_id="id", field_pid="nope"), NOPE.format(table)
            yield path, "empty tree keys", tree(field_id="", field_pid=""), f"{table}中没有''字段"


CASES = list(cases())


@pytest.fixture
def client(served):
    """A logged-in client, with a row in each table for the trees to shape; the rows are removed after."""
    http = httpx.Client(base_url=served.url, headers={"Authorization": f"Bearer {served.login()}"})
    item = http.post("/api/items", json={"name": "refusal"}).json()["data"]["id"]
    schema = http.post("/v1/enums/schema/create", json={"schema_code": "refusal_state", "schema_label": "s"}).json()
    schema = schema["data"]["id"]
    field = http.post("/hobrek/create", json={"schema_id": schema, "table_name": "refusal", "field_name": "f"}).json()
    field = field["data"]["id"]
    yield http
    http.delete(f"/hobrek/delete/{field}")
    http.delete(f"/v1/enums/schema/delete/{schema}")
    http.delete(f"/api/items/{item}")
    http.close()


def test_what_the_client_got_wrong_is_refused(client):
    wrong = []
    for path, name, body, message in CASES:
        answer = client.post(path, json=body).json()
        if (answer["code"], answer.get("error")) != (422, [{"field": "body", "message": message}]):
            wrong.append((path, name, answer))
    assert not wrong, wrong
