"""Property-based requests against the served demo's OpenAPI document, as the admin: whatever comes
in, no server error (HTTP status or envelope code of 500 and above) and every answer a JSON envelope.
A fixed seed and a bounded number of examples per operation keep the run repeatable and short."""

import itertools

import pytest
import schemathesis
from hypothesis import HealthCheck, Phase, given, seed, settings

EXAMPLES_PER_OPERATION = 60


@pytest.fixture(scope="session")
def admin_token(demo):
    return demo.login()


def check_answer(case, response):
    shown = case.as_curl_command()
    assert response.status_code < 500, (shown, response.text)
    body = response.json()
    assert isinstance(body, dict), (shown, response.text)
    assert {"success", "code", "message", "name"} <= set(body), (shown, body)
    assert "data" in body or "error" in body, (shown, body)
    assert body["code"] < 500, (shown, body)


def operations(demo):
    schema = schemathesis.openapi.from_url(f"{demo.url}/openapi.json")
    found = [result.ok() for result in schema.get_all_operations()]
    return {f"{operation.method.upper()} {operation.path}": operation for operation in found}


def test_every_answer_is_an_envelope_without_server_errors(demo, admin_token):
    found = operations(demo)
    assert {"POST /auth/token", "POST /api/items/query", "GET /api/items/{item_id}", "POST /api/items",
            "PUT /api/items/{item_id}", "DELETE /api/items/{item_id}"} <= set(found)
    headers = {"Authorization": f"Bearer {admin_token}"}
    failures = {}
    for (label, operation), mode in itertools.product(sorted(found.items()), list(schemathesis.GenerationMode)):

        @seed(20240101)
        @settings(
            max_examples=EXAMPLES_PER_OPERATION,
            deadline=None,
            phases=[Phase.explicit, Phase.generate],
            suppress_health_check=list(HealthCheck),
            database=None,
        )
        @given(case=operation.as_strategy(generation_mode=mode))
        def exercise(case):
            check_answer(case, case.call(headers=headers, timeout=30))

        try:
            exercise()
        except AssertionError as failure:
            failures[f"{label} ({mode.value})"] = str(failure)[:2000]
    assert not failures, failures
