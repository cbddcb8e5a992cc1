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
