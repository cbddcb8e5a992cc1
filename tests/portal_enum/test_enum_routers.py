"""The three enum dictionary routers: what their modules pass to the table controller factory, and
the routers served by a running application after its core-package scan, on SQLite and PostgreSQL."""

import json

import pytest

from enum_app import postgres_source, serve, sqlite_source
from helpers import run_snippet

ENUM_PATHS = ("/fendrak", "/hobrek", "/v1/enums")

# The served routes, as (method, path), of the three routers.
SERVED = sorted(
    [
        ["GET", "/fendrak/read/{primary_id}"],
        ["POST", "/fendrak/query"],
        ["POST", "/v1/enums/schema/create"],
        ["GET", "/v1/enums/schema/read/{primary_id}"],
        ["PUT", "/v1/enums/schema/update/{primary_id}"],
        ["DELETE", "/v1/enums/schema/delete/{primary_id}"],
        ["POST", "/v1/enums/schema/query"],
        ["POST", "/hobrek/create"],
        ["GET", "/hobrek/read/{primary_id}"],
        ["PUT", "/hobrek/update/{primary_id}"],
        ["DELETE", "/hobrek/delete/{primary_id}"],
        ["POST", "/hobrek/query"],
    ]
)

ROUND_TRIP = """
from sqlmodel import Session
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.portal_enum.entity_table.fendrak import TEnumValue
from korvell_core.rirora_dera.entity_table.auth_user import AuthUser

out = {"routes": sorted([m.upper(), path] for path, item in application.fastapi.openapi()["paths"].items()
                        for m in item if path.startswith(%r))}
admin = login("admin", "admin")
def step(name, method, path, headers=admin, body=None):
    status, answer = send(method, path, headers, body)
    out[name] = [status, answer["code"], answer.get("data")]
    return answer.get("data")

made = step("create", "POST", "/v1/enums/schema/create", body={"schema_code": "gender", "schema_label": "性别"})
sid = made["id"]
step("read", "GET", f"/v1/enums/schema/read/{sid}")
step("update", "PUT", f"/v1/enums/schema/update/{sid}", body={"schema_label": "性别 (2)"})
step("list", "POST", "/v1/enums/schema/query", body={"format": "list", "fields": ["schema_code", "schema_label"]})
step("page", "POST", "/v1/enums/schema/query", body={"format": "page", "page": 1, "size": 10})

# The value router writes nothing: its members come straight from the table.
with Session(DatabaseEngine().get_engine("Auth")) as session:
    members = [TEnumValue(schema_id=sid, value=v, label=l, sort_order=v) for v, l in ((2, "女"), (1, "男"))]
    session.add_all(members)
    other = AuthUser(user_name="guest", pass_word=AuthService.hash_password("guest-pw"))
    session.add(other)
    session.commit()
    vid = members[1].id
step("value read", "GET", f"/fendrak/read/{vid}")
step("value query", "POST", "/fendrak/query",
     body={"conditions": [{"field": "schema_id", "op": "=", "val": sid}], "orderby": [{"field": "value"}],
           "fields": ["value", "label"]})
step("value create", "POST", "/fendrak/create", body={"schema_id": sid, "value": 3, "label": "?"})
step("value delete", "DELETE", f"/fendrak/delete/{vid}")
step("field create", "POST", "/hobrek/create",
     body={"schema_id": sid, "table_name": "person", "field_name": "gender", "label_field": "gender_label"})
step("anonymous", "POST", "/v1/enums/schema/query", headers={}, body={})
step("no permission", "POST", "/v1/enums/schema/query", headers=login("guest", "guest-pw"), body={})
step("invalid body", "POST", "/v1/enums/schema/create", body={"schema_label": "no code"})
unused = step("create unused", "POST", "/v1/enums/schema/create", body={"schema_code": "unused", "schema_label": "-"})
step("delete", "DELETE", f"/v1/enums/schema/delete/{unused['id']}")
step("read deleted", "GET", f"/v1/enums/schema/read/{unused['id']}")
out["sid"], out["vid"] = sid, vid
print(json.dumps(out, ensure_ascii=False))
""" % (ENUM_PATHS,)


@pytest.fixture(params=["sqlite", "postgresql"])
def auth_source(request, tmp_path):
    if request.param == "sqlite":
        return sqlite_source(tmp_path)
    return postgres_source(request.getfixturevalue("postgres_database"))


def test_application_serves_the_enum_routers(auth_source):
    out = serve(auth_source, ROUND_TRIP)
    sid, vid = out.pop("sid"), out.pop("vid")
    assert out.pop("routes") == SERVED
    schema = {"id": sid, "schema_code": "gender", "schema_label": "性别", "description": None, "is_active": True}
    renamed = dict(schema, schema_label="性别 (2)")
    value = {"id": vid, "schema_id": sid, "value": 1, "label": "男", "description": None, "sort_order": 1}
    # step: (envelope code, data); None: data not compared. Every answer, error or not, has status 200.
    expected = {
        "create": (200, schema),
        "read": (200, schema),
        "update": (200, renamed),
        "list": (200, [{"schema_code": "gender", "schema_label": "性别 (2)"}]),
        "page": (200, {"page": 1, "size": 10, "rows": [renamed], "total": 1}),
        "value read": (200, value),
        "value query": (200, [{"value": 1, "label": "男"}, {"value": 2, "label": "女"}]),
        # The value router has no create or delete route: the paths are unknown.
        "value create": (404, None),
        "value delete": (404, None),
        "field create": (200, None),
        "anonymous": (401, None),
        "no permission": (403, None),
        "invalid body": (422, None),
        "create unused": (200, None),
        "delete": (200, True),
        "read deleted": (404, None),
    }
    assert {status for status, _, _ in out.values()} == {200}
    assert {name: (code, data if expected[name][1] is not None else None) for name, (_, code, data) in out.items()} == expected
    field = out["field create"][2]
    assert (field["schema_id"], field["table_name"], field["label_field"]) == (sid, "person", "gender_label")
