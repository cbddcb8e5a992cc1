"""The served demo's published contract: its OpenAPI document read by a JSON-Schema validator
agrees with what the server takes and answers, and the docs page's "Authorize" reads the token
envelope."""

import json
import re
import shutil
import subprocess

import httpx
import jsonschema_rs
import pytest

QUERY = "/api/items/query"

# Bodies the item query takes (each answered with a page) and bodies it refuses (code 422).
ACCEPTED = [
    {},
    {"conditions": [{"field": "name", "op": "=", "val": "apple"}]},
    {"conditions": [{"field": "note", "op": "is_null"}, {"field": "quantity", "op": ">=", "val": 0}]},
    {"type": "OR", "conditions": [{"type": "AND", "conditions": [{"field": "name", "op": "like", "val": "ap"}]},
                                  {"conditions": [{"field": "quantity", "op": "in", "val": [1, 2]}]}]},
    {"format": "page", "page": 1, "size": 5, "fields": ["id", "name as title"],
     "orderby": [{"field": "quantity", "order": "desc"}, {"field": "id"}]},
    {"tree": {"field_id": "id", "field_pid": "id"}, "fields": ["id"]},
    {"conditions": [{"type": "or", "conditions": []}, {"type": "AND"}, {"conditions": [{"field": "id", "op": ">", "val": 0}]}]},
]
REFUSED = [
    {"conditions": [{"field": "name"}]},
    {"conditions": [{"op": "=", "val": 1}]},
    {"conditions": ["name = 1"]},
    # groups the query builder cannot read: no AND/OR type and no members to default it
    {"conditions": [{}]},
    {"conditions": [{"conditions": []}]},
    {"conditions": [{"type": "XOR", "conditions": [{"field": "name", "op": "=", "val": "a"}]}]},
    {"format": "list"},
    {"format": "tree"},
    {"orderby": [{"order": "desc"}]},
    {"page": "first"},
]


@pytest.fixture
def contract(served):
    document = httpx.get(f"{served.url}/openapi.json").json()
    client = httpx.Client(base_url=served.url, headers={"Authorization": f"Bearer {served.login()}"})
    yield document, client
    client.close()


def validator(document, schema):
    # The document's own components resolve the references.
    return jsonschema_rs.validator_for({**schema, "components": document["components"]})


def request_schema(document, path, method="post"):
    return document["paths"][path][method]["requestBody"]["content"]["application/json"]["schema"]


def answer_schema(document, path, method):
    return document["paths"][path][method]["responses"]["200"]["content"]["application/json"]["schema"]


def test_query_bodies_validate_as_the_server_reads_them(contract):
    document, client = contract
    body_schema = validator(document, request_schema(document, QUERY))
    answer = validator(document, answer_schema(document, QUERY, "post"))
    for body, taken in [(body, True) for body in ACCEPTED] + [(body, False) for body in REFUSED]:
        envelope = client.post(QUERY, json=body).json()
        assert envelope["success"] is taken and envelope["code"] == (200 if taken else 422), (body, envelope)
        assert body_schema.is_valid(body) is taken, (body, list(body_schema.iter_errors(body)))
        assert answer.is_valid(envelope), (body, envelope)


INT64 = 2**63
COND = {"field": "id", "op": ">", "val": 0}
# (operation, body, the server's answer code): the published schema takes a body exactly when the
# server does not refuse it as invalid input (422). {item}, {schema} and {field} are live records.
BODIES = [
    # update bodies: a member may be left out, and only a nullable one sent as null
    ("put /api/items/{item_id}", {}, 200),
    ("put /api/items/{item_id}", {"name": "pear", "quantity": 7}, 200),
    ("put /api/items/{item_id}", {"note": None}, 200),
    ("put /api/items/{item_id}", {"name": None}, 422),
    ("put /api/items/{item_id}", {"quantity": None}, 422),
    ("put /api/items/{item_id}", {"name": ""}, 422),
    ("put /api/items/{item_id}", {"quantity": -1}, 422),
    ("put /api/items/{item_id}", {"colour": "red"}, 422),
    ("post /api/items", {"name": "fig"}, 200),
    ("post /api/items", {"name": None}, 422),
    ("post /api/items", {"name": "fig", "quantity": 10**9 + 1}, 422),
    ("put /v1/enums/schema/update/{primary_id}", {"description": None, "is_active": False}, 200),
    ("put /v1/enums/schema/update/{primary_id}", {"schema_code": None}, 422),
    ("put /v1/enums/schema/update/{primary_id}", {"schema_label": None}, 422),
    ("put /v1/enums/schema/update/{primary_id}", {"is_active": None}, 422),
    ("put /hobrek/update/{primary_id}", {"label_field": None, "description": None}, 200),
    ("put /hobrek/update/{primary_id}", {"table_name": None}, 422),
    ("put /hobrek/update/{primary_id}", {"field_name": None}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": None}, 422),
    # 64-bit keys: a number or decimal text within the signed range
    ("put /hobrek/update/{primary_id}", {"schema_id": "{schema}"}, 200),
    ("put /hobrek/update/{primary_id}", {"schema_id": "+{schema}"}, 200),
    ("put /hobrek/update/{primary_id}", {"schema_id": "#schema"}, 200),
    ("put /hobrek/update/{primary_id}", {"schema_id": str(INT64)}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": INT64}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": str(-INT64 - 1)}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": -INT64 - 1}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": "1" + "0" * 30}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": "12a"}, 422),
    ("put /hobrek/update/{primary_id}", {"schema_id": 1.5}, 422),
    ("post /hobrek/create", {"schema_id": str(INT64), "table_name": "demo_item", "field_name": "x"}, 422),
    # stored texts: no NUL (PostgreSQL cannot hold one), any other character
    ("post /api/items", {"name": "a\u0000b"}, 422),
    ("post /api/items", {"name": "fig", "note": "\u0000"}, 422),
    ("post /api/items", {"name": "tab\tand\u0001"}, 200),
    ("put /api/items/{item_id}", {"note": "a\u0000"}, 422),
    ("put /api/items/{item_id}", {"name": "\u0000"}, 422),
    ("put /api/items/{item_id}", {"note": "\u0001"}, 200),
    ("post /v1/enums/schema/create", {"schema_code": "nul\u0000", "schema_label": "s"}, 422),
    ("post /v1/enums/schema/create", {"schema_code": "nul", "schema_label": "s", "description": "\u0000"}, 422),
    ("put /v1/enums/schema/update/{primary_id}", {"schema_label": "a\u0000"}, 422),
    ("put /v1/enums/schema/update/{primary_id}", {"description": "\u0001"}, 200),
    ("post /hobrek/create", {"schema_id": "{schema}", "table_name": "t\u0000", "field_name": "f"}, 422),
    ("put /hobrek/update/{primary_id}", {"label_field": "\u0000"}, 422),
    ("put /hobrek/update/{primary_id}", {"description": "a\u0000b"}, 422),
    # the new password: 1 to 72 bytes (the old one is wrong, so nothing changes)
    ("put /auth/password", {"old_password": "wrong", "new_password": "a" * 72}, 401),
    ("put /auth/password", {"old_password": "wrong", "new_password": "中" * 24}, 401),
    ("put /auth/password", {"old_password": "wrong", "new_password": "é"}, 401),
    ("put /auth/password", {"old_password": "wrong", "new_password": ""}, 422),
    ("put /auth/password", {"old_password": "wrong", "new_password": "a" * 73}, 422),
    ("put /auth/password", {"old_password": "wrong"}, 422),
    # the item query: a page from 1, a size from 0 (20) below 2^63
    ("post /api/items/query", {"page": 1, "size": 0}, 200),
    ("post /api/items/query", {"page": None, "size": INT64 - 1}, 200),
    ("post /api/items/query", {"format": "page"}, 200),
    ("post /api/items/query", {"page": 0}, 422),
    ("post /api/items/query", {"page": -1}, 422),
    ("post /api/items/query", {"size": -1}, 422),
    ("post /api/items/query", {"size": INT64}, 422),
    # the root group's type counts only when it has members
    ("post /api/items/query", {"type": "or", "conditions": [COND]}, 200),
    ("post /api/items/query", {"type": "XOR"}, 200),
    ("post /api/items/query", {"type": "XOR", "conditions": []}, 200),
    ("post /api/items/query", {"type": "XOR", "conditions": [COND]}, 422),
    ("post /api/items/query", {"type": "", "conditions": [COND]}, 422),
    ("post /api/items/query", {"conditions": [{"type": "XOR"}]}, 422),
    # a table router's query: page 0 is no paging, except where format page asks for one
    ("post /v1/enums/schema/query", {"page": 0}, 200),
    ("post /v1/enums/schema/query", {"format": "list", "page": 0, "size": 0}, 200),
    ("post /v1/enums/schema/query", {"format": "page", "page": 1}, 200),
    ("post /v1/enums/schema/query", {"format": "page", "page": 0}, 422),
    ("post /v1/enums/schema/query", {"format": "page", "page": None}, 422),
    ("post /v1/enums/schema/query", {"format": "page"}, 422),
    ("post /v1/enums/schema/query", {"page": -1}, 422),
    ("post /v1/enums/schema/query", {"format": "list", "size": -1}, 422),
    ("post /v1/enums/schema/query", {"format": "list", "size": INT64}, 422),
    ("post /v1/enums/schema/query", {"type": "XOR"}, 200),
    # tree options: a tag; children with theirs; an id with its parent id
    ("post /v1/enums/schema/query", {"tree": {"field_tag": "label"}}, 200),
    ("post /v1/enums/schema/query", {"format": "tree", "tree": {"field_tag": "label", "field_id": "", "field_pid": None}}, 200),
    ("post /v1/enums/schema/query", {"tree": {"field_tag": "label", "field_id": "id", "field_pid": "id"}}, 200),
    ("post /v1/enums/schema/query", {"format": "list", "tree": {}}, 200),
    ("post /v1/enums/schema/query", {"tree": {}}, 422),
    ("post /v1/enums/schema/query", {"format": "tree"}, 422),
    ("post /v1/enums/schema/query", {"format": "tree", "tree": {"field_tag": ""}}, 422),
    ("post /v1/enums/schema/query", {"tree": {"field_tag": "label", "field_children": "kids"}}, 422),
    ("post /v1/enums/schema/query", {"tree": {"field_tag": "label", "field_id": "id"}}, 422),
    ("post /v1/enums/schema/query", {"tree": {"field_tag": "label", "field_pid": "id", "field_id": ""}}, 422),
    ("post /v1/enums/schema/query", {"type": "Xor", "conditions": [COND]}, 422),
]


def fill(value, live):
    """`value` with the live records' ids in place of their names: "{schema}" as text, "#schema" as a number."""
    if isinstance(value, dict):
        return {key: fill(item, live) for key, item in value.items()}
    if isinstance(value, str) and value.startswith("#"):
        return int(live[value[1:]])
    if isinstance(value, str) and "{" in value:
        return value.format(**live)
    return value


@pytest.fixture
def records(contract):
    """An item, an enum schema and one of its fields, removed afterwards."""
    _, client = contract
    item = client.post("/api/items", json={"name": "plum"}).json()["data"]["id"]
    schema = client.post("/v1/enums/schema/create", json={"schema_code": "contract_state", "schema_label": "s"}).json()
    schema = schema["data"]["id"]
    field = client.post("/hobrek/create", json={"schema_id": schema, "table_name": "contract", "field_name": "f"}).json()
    field = field["data"]["id"]
    yield {"item": item, "schema": schema, "field": field}
    client.delete(f"/hobrek/delete/{field}")
    client.delete(f"/v1/enums/schema/delete/{schema}")
    client.delete(f"/api/items/{item}")


def target(operation, live):
    method, path = operation.split(" ")
    record = live["field"] if path.startswith("/hobrek") else live["schema"] if path.startswith("/v1") else live["item"]
    return method, path.replace("{item_id}", str(record)).replace("{primary_id}", str(record))


def test_the_document_takes_the_bodies_the_server_takes(contract, records):
    """Each body: valid against its operation's published schema exactly when the server takes it."""
    document, client = contract
    wrong = []
    for operation, body, code in BODIES:
        method, path = operation.split(" ")
        body = fill(body, records)
        check = validator(document, request_schema(document, path, method))
        answer = client.request(*target(operation, records), json=body).json()
        if answer["code"] != code or check.is_valid(body) is not (code != 422):
            wrong.append((operation, body, answer["code"], answer.get("error"), list(check.iter_errors(body))[:1]))
    assert not wrong, wrong


def test_the_byte_limit_of_a_password_is_documented(contract):
    """JSON Schema counts characters: 25 three-byte characters pass the schema's 72 and are refused,
    as the field's description says."""
    document, client = contract
    schema = document["components"]["schemas"]["AuthModifyPassword"]["properties"]["new_password"]
    assert (schema["minLength"], schema["maxLength"]) == (1, 72) and "72 bytes" in schema["description"]
    answer = client.put("/auth/password", json={"old_password": "wrong", "new_password": "中" * 25}).json()
    assert answer["code"] == 422 and answer["error"][0]["field"] == "new_password", answer


def test_every_example_is_taken(contract):
    """Every operation with a body offers an example ("Try it out" starts from it), valid against its
    schema, and the server takes it."""
    document, client = contract
    offered = {}
    for path, operations in document["paths"].items():
        for method, operation in operations.items():
            media = operation.get("requestBody", {}).get("content", {}).get("application/json")
            if media:
                assert "example" in media, (method, path)
                schema = validator(document, media["schema"])
                assert schema.is_valid(media["example"]), (method, path, list(schema.iter_errors(media["example"])))
                offered[f"{method} {path}"] = media["example"]

    def send(operation, body=None, **ids):
        method, path = operation.split(" ")
        answer = client.request(method, path.format(**ids), json=offered[operation] if body is None else body).json()
        answers.setdefault(operation, answer)
        return answer

    def rows(path, field, value):
        return client.post(path, json={"format": "list", "conditions": [{"field": field, "op": "=", "val": value}]}).json()["data"]

    def remove_created():
        # also what an earlier run (or schemathesis, which posts the examples too) left on this server
        for row in rows("/hobrek/query", "field_name", offered["post /hobrek/create"]["field_name"]):
            client.delete(f"/hobrek/delete/{row['id']}")
        for row in rows("/v1/enums/schema/query", "schema_code", offered["post /v1/enums/schema/create"]["schema_code"]):
            client.delete(f"/v1/enums/schema/delete/{row['id']}")

    answers, item = {}, None
    remove_created()
    try:
        item = send("post /api/items")["data"]["id"]
        send("put /api/items/{item_id}", item_id=item)
        schema = send("post /v1/enums/schema/create")["data"]["id"]
        send("put /v1/enums/schema/update/{primary_id}", primary_id=schema)
        # the example's schema_id names no enum schema here: taken as input, refused by the key
        as_offered = send("post /hobrek/create")
        assert as_offered["code"] != 422 and "foreign key" in str(as_offered["error"]).lower(), as_offered
        answers["post /hobrek/create"] = send("post /hobrek/create", {**offered["post /hobrek/create"], "schema_id": schema})
        send("put /hobrek/update/{primary_id}", primary_id=answers["post /hobrek/create"]["data"]["id"])
        for operation in ("post /api/items/query", "post /v1/enums/schema/query", "post /hobrek/query", "post /fendrak/query"):
            send(operation)
        # nobody's current password: the body is taken, the password check refuses it
        password = send("put /auth/password")
        assert (password["code"], password["message"]) == (401, "原始密码不正确"), password
    finally:
        remove_created()
        if item:
            client.delete(f"/api/items/{item}")
    assert set(answers) == set(offered)
    refused = {operation: answer for operation, answer in answers.items()
               if answer["code"] != 200 and operation != "put /auth/password"}
    assert not refused, refused


def test_only_the_envelope_is_declared(contract):
    document, _ = contract
    text = json.dumps(document)
    assert "HTTPValidationError" not in text and '"date-time"' not in text
    for path, operations in document["paths"].items():
        for method, operation in operations.items():
            assert set(operation["responses"]) == {"200"}, (method, path)
            refs = [branch.get("$ref") for branch in answer_schema(document, path, method)["anyOf"]]
            assert "#/components/schemas/ErrorResponse" in refs, (method, path)


def test_answers_validate_against_their_operation(contract):
    document, client = contract
    created = client.post("/api/items", json={"name": "pear", "quantity": 2}).json()
    item = created["data"]["id"]
    # the stamps are answered without an offset, as stored
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?", created["data"]["update_at"]), created
    answers = [
        ("/api/items", "post", created),
        ("/api/items/{item_id}", "get", client.get(f"/api/items/{item}").json()),
        ("/api/items/{item_id}", "put", client.put(f"/api/items/{item}", json={"quantity": 3}).json()),
        ("/api/items/{item_id}", "delete", client.delete(f"/api/items/{item}").json()),
        ("/api/items/{item_id}", "get", client.get(f"/api/items/{item}").json()),  # gone: 404 envelope
        ("/api/items", "post", client.post("/api/items", json={"name": ""}).json()),  # refused: 422 envelope
        ("/auth/token", "post", httpx.post(f"{client.base_url}/auth/token", data={"username": "admin", "password": "no"}).json()),
    ]
    assert [answer["code"] for _, _, answer in answers] == [200, 200, 200, 200, 404, 422, 401], answers
    for path, method, answer in answers:
        check = validator(document, answer_schema(document, path, method))
        assert check.is_valid(answer), (method, path, answer, list(check.iter_errors(answer)))


INTERCEPT = """
const window = {location: {href: %(origin)s}};
const intercept = (%(function)s);
const answers = %(answers)s;
const seen = answers.map(([url, body]) => {
    const response = {url, body, data: JSON.stringify(body), text: JSON.stringify(body)};
    const out = intercept(response);
    return {body: out.body, data: JSON.parse(out.data)};
});
console.log(JSON.stringify(seen));
"""


def test_docs_page_reads_the_token_envelope(contract, served):
    """The docs page's Swagger UI gets the token where its password flow looks for it, and a refused
    login is an authorisation error there; other answers and API clients see the envelope as sent."""
    node = shutil.which("node")
    page = httpx.get(f"{served.url}/docs")
    assert page.status_code == 200 and "SwaggerUIBundle" in page.text
    match = re.search(r"responseInterceptor: (\(response\) => \{.*?\n    \}),", page.text, re.S)
    assert match and '["/auth/token"]' in match.group(1), page.text
    if node is None:
        pytest.skip("node is not installed: the interceptor is not run")
    token_url = f"{served.url}/auth/token"
    good = httpx.post(token_url, data={"username": "admin", "password": "admin"}).json()
    bad = httpx.post(token_url, data={"username": "admin", "password": "wrong"}).json()
    other = contract[1].get("/api/items/1").json()
    script = INTERCEPT % {"origin": json.dumps(served.url + "/docs"), "function": match.group(1),
                          "answers": json.dumps([[token_url, good], [token_url, bad], [f"{served.url}/api/items/1", other]])}
    run = subprocess.run([node, "-e", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    authorised, refused, untouched = json.loads(run.stdout)
    assert authorised["data"] == good["data"] and authorised["data"]["access_token"]
    assert "access_token" not in refused["data"] and refused["data"]["error"], refused
    assert refused["data"]["error_description"] == bad["message"]
    assert untouched == {"body": other, "data": other}
    # an API client still gets the envelope
    assert good["success"] is True and "access_token" in good["data"]
