"""Answers of the served demo to path values the URL parser would change, and to a missing row."""

import re

import httpx
import pytest

# Each stands alone as a path parameter: URL parsing drops tabs and line breaks, the router does not.
CONTROL = {"tab": "%09", "cr": "%0D", "lf": "%0A"}


def parametrised_routes(client):
    """(method, template) of every route of the OpenAPI document with a path parameter."""
    paths = client.get("/openapi.json").json()["paths"]
    return [(method.upper(), template) for template, operations in paths.items() if "{" in template
            for method in operations]


@pytest.fixture(scope="module")
def admin(demo):
    with httpx.Client(base_url=demo.url, headers={"Authorization": f"Bearer {demo.login()}"}, timeout=30) as client:
        yield client


def test_a_control_character_as_path_parameter_is_the_clients_error(admin):
    routes = parametrised_routes(admin)
    assert len(routes) >= 6, routes  # items, and the enum schema, field and value routes
    for method, template in routes:
        for name, escaped in CONTROL.items():
            path = re.sub(r"\{[^}]+}", escaped, template)
            response = admin.request(method, path, json={} if method in ("POST", "PUT", "PATCH") else None)
            assert response.status_code == 200, (method, path, response.text)
            body = response.json()
            assert body["success"] is False and 400 <= body["code"] < 500, (method, template, name, body)


def test_the_not_found_key_is_decimal_text(admin):
    missing = "390940527073169409"
    for method, path in (("GET", f"/api/items/{missing}"), ("PUT", f"/api/items/{missing}"),
                         ("DELETE", f"/api/items/{missing}"), ("GET", f"/v1/enums/schema/read/{missing}")):
        body = admin.request(method, path, json={"name": "x"} if method == "PUT" else None).json()
        assert (body["code"], body["error"]["primary_id"]) == (404, missing), (method, path, body)
