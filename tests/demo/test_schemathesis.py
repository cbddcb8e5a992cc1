"""Property-based requests against the served demo's OpenAPI document, as the admin, with its "Demo"
data source on SQLite and on PostgreSQL: whatever comes in, no server error (HTTP status or envelope
code of 500 and above), every answer a JSON envelope, and every answer as the document declares it. A fixed seed and a bounded number of examples
per operation keep the run repeatable and short."""

import itertools

import pytest
import schemathesis
from hypothesis import HealthCheck, Phase, given, seed, settings
from schemathesis.checks import FailureGroup
from schemathesis.specs.openapi.checks import response_schema_conformance

EXAMPLES_PER_OPERATION = 60


# The fixed answer to data the database's integrity rules refuse (a unique rule of the enum dictionary
# tables, or a key naming a row that does not exist): the handlers give it code 500 by design, so it is
# the documented answer to that input, not a server failure -- but only when such a rule was what the
# database refused, named as the rule it is.
INTEGRITY_MESSAGES = ("数据库内部错误,不允许重复数据", "数据库内部错误,违反外键约束")
INTEGRITY_VIOLATIONS = (
    "UNIQUE constraint failed",
    "duplicate key value violates unique constraint",
    "FOREIGN KEY constraint failed",
    "violates foreign key constraint",
)


def check_answer(case, response):
    shown = case.as_curl_command()
    assert response.status_code < 500, (shown, response.text)
    body = response.json()
    assert isinstance(body, dict), (shown, response.text)
    assert {"success", "code", "message", "name"} <= set(body), (shown, body)
    assert "data" in body or "error" in body, (shown, body)
    refused = (
        body["name"].startswith("IntegrityError")
        and body["message"] in INTEGRITY_MESSAGES
        and any(violation in str(body.get("error")) for violation in INTEGRITY_VIOLATIONS)
    )
    assert body["code"] < 500 or refused, (shown, body)


def operations(demo):
    schema = schemathesis.openapi.from_url(f"{demo.url}/openapi.json")
    found = [result.ok() for result in schema.get_all_operations()]
    return {f"{operation.method.upper()} {operation.path}": operation for operation in found}


def test_every_answer_is_an_envelope_without_server_errors(served):
    found = operations(served)
    assert {"POST /auth/token", "POST /api/items/query", "GET /api/items/{item_id}", "POST /api/items",
            "PUT /api/items/{item_id}", "DELETE /api/items/{item_id}"} <= set(found)
    headers = {"Authorization": f"Bearer {served.login()}"}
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
            response = case.call(headers=headers, timeout=30)
            check_answer(case, response)
            case.validate_response(response, checks=[response_schema_conformance])

        try:
            exercise()
        except (AssertionError, FailureGroup) as failure:
            failures[f"{label} ({mode.value})"] = str(failure)[:2000]
    assert not failures, failures
