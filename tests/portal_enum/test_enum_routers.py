"""The three enum dictionary routers: what their modules pass to the table controller factory, and
the routers served by a running application after its core-package scan, on SQLite and PostgreSQL."""

import json

import pytest

from enum_app import postgres_source, serve, sqlite_source
from helpers import run_snippet, throwaway_postgres_database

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
step("value tree", "POST", "/fendrak/query",
     body={"tree": {"field_tag": "member"}, "orderby": [{"field": "value", "order": "desc"}]})
step("value create", "POST", "/fendrak/create", body={"schema_id": sid, "value": 3, "label": "?"})
step("value delete", "DELETE", f"/fendrak/delete/{vid}")
step("field create", "POST", "/hobrek/create",
     body={"schema_id": sid, "table_name": "person", "field_name": "gender", "label_field": "gender_label"})
step("anonymous", "POST", "/v1/enums/schema/query", headers={}, body={})
step("no permission", "POST", "/v1/enums/schema/query", headers=login("guest", "guest-pw"), body={})
step("unknown field", "POST", "/fendrak/query", body={"tree": {"field_tag": "t"}, "orderby": [{"field": "nope"}]})
step("unknown operator", "POST", "/hobrek/query", body={"conditions": [{"field": "table_name", "op": "~~", "val": 1}]})
step("id out of range", "GET", f"/v1/enums/schema/read/{2**63}")
step("invalid body", "POST", "/v1/enums/schema/create", body={"schema_label": "no code"})
unused = step("create unused", "POST", "/v1/enums/schema/create", body={"schema_code": "unused", "schema_label": "-"})
step("delete", "DELETE", f"/v1/enums/schema/delete/{unused['id']}")
step("read deleted", "GET", f"/v1/enums/schema/read/{unused['id']}")
# Declared keys hold on every dialect alike: no field of a missing schema, no delete of a used one.
for name, method, path, body in (
    ("field of a missing schema", "POST", "/hobrek/create", {"schema_id": 12345, "table_name": "t", "field_name": "f"}),
    ("delete a used schema", "DELETE", f"/v1/enums/schema/delete/{sid}", None),
):
    status, answer = send(method, path, admin, body)
    out[name] = [status, answer["code"], [answer["message"], answer["name"].split(" ")[0]]]
step("read used", "GET", f"/v1/enums/schema/read/{sid}")
out["sid"], out["vid"] = sid, vid
print(json.dumps(out, ensure_ascii=False))
""" % (ENUM_PATHS,)


@pytest.fixture
def own_postgres_database(postgres_database):
    """A database of this test's own beside the session's: the application's development start-up
    creates the authentication tables and the administrator, which other tests must not find."""
    with throwaway_postgres_database(postgres_database + "_enum") as name:
        yield name


@pytest.fixture(params=["sqlite", "postgresql"])
def auth_source(request, tmp_path):
    if request.param == "sqlite":
        return sqlite_source(tmp_path)
    return postgres_source(request.getfixturevalue("own_postgres_database"))


# A key naming no row, and a delete a key refuses: both the foreign key's refusal.
INTEGRITY = ["数据库内部错误,违反外键约束", "IntegrityError"]


def test_application_serves_the_enum_routers(auth_source):
    out = serve(auth_source, ROUND_TRIP)
    sid, vid = out.pop("sid"), out.pop("vid")
    assert out.pop("routes") == SERVED
    schema = {"id": sid, "schema_code": "gender", "schema_label": "性别", "description": None, "is_active": True}
    renamed = dict(schema, schema_label="性别 (2)")
    value = {"id": str(vid), "schema_id": sid, "value": 1, "label": "男", "description": None, "sort_order": 1}
    # step: (envelope code, data); None: data not compared. Every answer, error or not, has status 200.
    expected = {
        "create": (200, schema),
        "read": (200, schema),
        "update": (200, renamed),
        "list": (200, [{"schema_code": "gender", "schema_label": "性别 (2)"}]),
        "page": (200, {"page": 1, "size": 10, "rows": [renamed], "total": 1}),
        "value read": (200, value),
        "value query": (200, [{"value": 1, "label": "男"}, {"value": 2, "label": "女"}]),
        "value tree": (200, None),
        # The value router has no create or delete route: the paths are unknown.
        "value create": (404, None),
        "value delete": (404, None),
        "field create": (200, None),
        "anonymous": (401, None),
        "no permission": (403, None),
        "unknown field": (422, None),
        "unknown operator": (422, None),
        "id out of range": (422, None),
        "invalid body": (422, None),
        "create unused": (200, None),
        "delete": (200, True),
        "read deleted": (404, None),
        "field of a missing schema": (500, INTEGRITY),
        "delete a used schema": (500, INTEGRITY),
        "read used": (200, renamed),
    }
    assert {status for status, _, _ in out.values()} == {200}
    assert {name: (code, data if expected[name][1] is not None else None) for name, (_, code, data) in out.items()} == expected
    tree = out["value tree"][2]
    assert [(node["tag"], node["value"], node["label"]) for node in tree] == [("member", 2, "女"), ("member", 1, "男")]
    field = out["field create"][2]
    assert (field["schema_id"], field["table_name"], field["label_field"]) == (sid, "person", "gender_label")


# ---- what the router modules pass to the factory ----

CALL_SITES = """
import json, sys
import korvell_core.portal_enum as package
from korvell_core.controller import router_config, table_controller

events, configs, made = [], [], {}

def name_function(name, value):
    def function():
        events.append(name)
        return value
    return function

package.get_engine_name = name_function("get_engine_name", "EngineX")
package.get_schema_name = name_function("get_schema_name", None)

class RouterConfig:
    def __init__(self, **keywords):
        events.append(["RouterConfig", keywords])
        configs.append(self)

def shown(value):
    if isinstance(value, RouterConfig):
        return "config %d" % next(i for i, c in enumerate(configs) if c is value)
    return getattr(value, "__name__", value)

class Watched(type):
    def __getattribute__(cls, name):
        if name == "create":
            events.append("create looked up")
        return super().__getattribute__(name)

class AuthController(metaclass=Watched):
    @staticmethod
    def create(*args, **keywords):
        events.append(["create", len(args), [[k, shown(v)] for k, v in keywords.items()]])
        made[keywords["table_name"]] = result = object()
        return result

router_config.RouterConfig = RouterConfig
table_controller.AuthController = AuthController
out = {}
for module, attribute in (("fendrak", "TEnumValue_Router"), ("gallivor", "TEnumSchema_Router"),
                          ("hobrek", "TEnumField_Router")):
    events.clear()
    loaded = __import__("korvell_core.portal_enum.controller_table." + module, fromlist=["_"])
    out[module] = {"events": events[:], "bound": getattr(loaded, attribute) is made[module],
                   "routers": sorted(k for k in vars(loaded) if k.endswith("_Router"))}
print(json.dumps(out))
"""


def site_call(table, model, *, prefix=None, switches=()):
    keywords = [["prefix", prefix]] if prefix else []
    keywords += [["db_config_name", "EngineX"], ["schema_name", None], ["table_name", table], ["model_class", model]]
    keywords += [[kind + "_schema", model + kind.capitalize()] for kind in ("create", "update", "response")]
    keywords += [[switch + "_router", "config %d" % i] for i, switch in enumerate(switches)]
    return ["create", 0, keywords]


def test_each_module_calls_the_factory_once_by_keyword_in_order():
    done = run_snippet(CALL_SITES)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    names = ["create looked up", "get_engine_name", "get_schema_name"]
    off = ["RouterConfig", {"enabled": False}]
    switches = ("create", "update", "delete")
    assert out == {
        # Three distinct switch objects: config 0, 1 and 2 name them by identity.
        "fendrak": {
            "events": names + [off, off, off, site_call("fendrak", "TEnumValue", switches=switches)],
            "bound": True,
            "routers": ["TEnumValue_Router"],
        },
        "gallivor": {
            "events": names + [site_call("gallivor", "TEnumSchema", prefix="/v1/enums/schema")],
            "bound": True,
            "routers": ["TEnumSchema_Router"],
        },
        "hobrek": {
            "events": names + [site_call("hobrek", "TEnumField")],
            "bound": True,
            "routers": ["TEnumField_Router"],
        },
    }


FAILURES = """
import json, sys
import korvell_core.portal_enum as package
from korvell_core.controller import router_config, table_controller

def fail(*args, **kwargs):
    raise LookupError("refused")

cases = {
    "engine name": (package, "get_engine_name", fail),
    "schema name": (package, "get_schema_name", fail),
    "switch": (router_config, "RouterConfig", fail),
    "factory": (table_controller.AuthController, "create", staticmethod(fail)),
    "missing name": (package, "get_schema_name", None),
}
out = {}
for case, (owner, name, replacement) in cases.items():
    kept = owner.__dict__[name]
    if replacement is None:
        delattr(owner, name)
    else:
        setattr(owner, name, replacement)
    try:
        import korvell_core.portal_enum.controller_table.fendrak
        out[case] = "imported"
    except Exception as error:
        out[case] = [type(error).__name__, str(error).split(" (")[0],
                     "korvell_core.portal_enum.controller_table.fendrak" in sys.modules]
    setattr(owner, name, kept)
from korvell_core.portal_enum.controller_table import fendrak
out["afterwards"] = type(fendrak.TEnumValue_Router).__name__
print(json.dumps(out))
"""


def test_a_failing_step_ends_the_import_without_a_router():
    done = run_snippet(FAILURES)
    assert done.returncode == 0, done.stderr[-3000:]
    refused = ["LookupError", "refused", False]
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "engine name": refused,
        "schema name": refused,
        "switch": refused,
        "factory": refused,
        "missing name": ["ImportError", "cannot import name 'get_schema_name' from 'korvell_core.portal_enum'", False],
        # A failed import leaves nothing behind: the next one builds the router.
        "afterwards": "AuthRouter",
    }


# ---- the application's core-package scan ----

FAILING_FACTORY = """
from korvell_core.controller import table_controller
_create = table_controller.AuthController.create

def _failing(**keywords):
    if keywords["table_name"] == "gallivor":
        raise RuntimeError("factory down")
    return _create(**keywords)

table_controller.AuthController.create = staticmethod(_failing)
"""


def test_a_failing_factory_leaves_its_router_out(tmp_path):
    out = serve(
        sqlite_source(tmp_path),
        """
        import sys
        paths = application.fastapi.openapi()["paths"]
        print(json.dumps({
            "errors": errors,
            "module": "korvell_core.portal_enum.controller_table.gallivor" in sys.modules,
            "prefixes": sorted({"/" + p.split("/")[1] for p in paths if p.startswith(%r)}),
            "hobrek query": send("POST", "/hobrek/query", login("admin", "admin"), {})[1]["code"],
        }))
        """
        % (ENUM_PATHS,),
        before=FAILING_FACTORY,
    )
    errors = out.pop("errors")
    assert len(errors) == 1 and "导入模块 korvell_core.portal_enum.controller_table.gallivor 失败: factory down" in errors[0]
    assert out == {"module": False, "prefixes": ["/fendrak", "/hobrek"], "hobrek query": 200}


EARLY_IMPORT = """
from korvell_core.controller import table_controller
built = []
_create = table_controller.AuthController.create

def _counting(**keywords):
    built.append(keywords["table_name"])
    return _create(**keywords)

table_controller.AuthController.create = staticmethod(_counting)
from korvell_core.portal_enum.controller_table import hobrek as early

@early.TEnumField_Router.get("/marker", auth=False)
async def marker():
    return {"router": "early"}
"""


def test_a_router_imported_before_the_scan_is_the_one_served(tmp_path):
    out = serve(
        sqlite_source(tmp_path),
        """
        import sys
        same = sys.modules["korvell_core.portal_enum.controller_table.hobrek"].TEnumField_Router is early.TEnumField_Router
        print(json.dumps({"built": sorted(built), "same": same, "marker": client.get("/hobrek/marker").json()}))
        """,
        before=EARLY_IMPORT,
    )
    assert out == {"built": ["fendrak", "gallivor", "hobrek"], "same": True, "marker": {"router": "early"}}
