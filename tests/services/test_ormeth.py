"""Permission service: rebuilding and loading the policies, role and permission checks, refusals."""

import inspect
import json
import sqlite3
from pathlib import Path

import pytest

from helpers import run_snippet

REPO_ROOT = Path(__file__).resolve().parents[2]
MARK = "--- mark ---"

PRELUDE = f"""
import asyncio, json, sys
from korvell_core.services.ormeth import PermissionService
def mark():
    print({MARK!r}, file=sys.stderr, flush=True)
"""

# Two roles share ("/docs", "read"); "editor" is also a default admin role.
RULES = {"editor": {"/docs": ["read", "write"], "/files": ["read"]}, "reader": {"/docs": ["read"]}}
ADMIN_ROLES = ["admin", "editor"]
ADMIN_USERS = ["root", "alice"]
POLICY = {
    ("role::editor", "/docs", "read"),
    ("role::editor", "/docs", "write"),
    ("role::editor", "/files", "read"),
    ("role::reader", "/docs", "read"),
}
GROUPING = {
    ("role::admin", "role::editor"),
    ("role::admin", "role::reader"),
    ("role::editor", "role::editor"),
    ("role::editor", "role::reader"),
    ("user::root", "role::admin"),
    ("user::root", "role::editor"),
    ("user::alice", "role::admin"),
    ("user::alice", "role::editor"),
}


def config(db, rebuild=True, roles=ADMIN_ROLES, users=ADMIN_USERS):
    auth = {"rebuild_auth_rule": rebuild, "default_admin_roles": roles, "default_admin_users": users}
    return (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n"
        "  environment: {model: dev, logging_level: debug}\n"
        f"  auth: {json.dumps(auth)}\n"
        f"  storage:\n    database: {json.dumps([{'name': 'Auth', 'dialect': 'sqlite', 'path': str(db)}])}\n"
    )


def run(code, db, **options):
    """Runs the snippet; returns its last stdout line as JSON and the log lines after the last mark."""
    proc = run_snippet(PRELUDE + code, config=config(db, **options), cwd=REPO_ROOT)
    assert proc.returncode == 0, proc.stderr
    log = proc.stderr.splitlines()
    if MARK in log:
        log = log[len(log) - log[::-1].index(MARK):]
    return json.loads(proc.stdout.splitlines()[-1]), [line.removeprefix("Welkara:DEBUG  : ") for line in log]


def stored(db):
    """(policy rules, grouping rules, rows) as the rule table holds them."""
    with sqlite3.connect(db) as connection:
        rows = [tuple(row) for row in connection.execute("select id, ptype, v0, v1, v2, v3, v4, v5 from auth_rule")]
    policy = [row[2:5] for row in rows if row[1] == "p"]
    grouping = [row[2:4] for row in rows if row[1] == "g"]
    return policy, grouping, rows


def rule_sets(result):
    return {tuple(rule) for rule in result[0]}, {tuple(rule) for rule in result[1]}


REBUILD_TWICE = f"""
async def main():
    service = PermissionService()
    rules = {RULES!r}
    mark()
    first = await service.initialize(rules)
    memory = [service._enforcer.get_policy(), service._enforcer.get_grouping_policy()]
    await PermissionService().initialize(rules)
    again = [service._enforcer.get_policy(), service._enforcer.get_grouping_policy()]
    print(json.dumps([first, memory, again]))
asyncio.run(main())
"""

REBUILD_LOG = [
    "正在创建数据表...",
    "正在初始化规则...",
    "角色权限: role - obj - act  ",
    "角色继承: admin_role  <- role  ",
    "用户授权: admin_user  <- admin_role  ",
    "policy : 4",
    "grouping_policy : 8",
]


def test_rebuild_then_load_in_another_process(tmp_path):
    db = tmp_path / "auth.db"
    (first, memory, again), log = run(REBUILD_TWICE, db)
    assert first is None
    assert rule_sets(memory) == rule_sets(again) == (POLICY, GROUPING)
    assert len(memory[0]) == 4 and len(memory[1]) == 8
    assert log == REBUILD_LOG + ["正在清除规则数据..."] + REBUILD_LOG[1:]
    policy, grouping, rows = stored(db)
    assert (set(policy), set(grouping)) == (POLICY, GROUPING)
    assert len(rows) == 12  # the second rebuild started from an empty table

    loaded, log = run("""
async def main():
    service = PermissionService()
    mark()
    result = await service.initialize({"ignored": {"/x": ["y"]}})
    print(json.dumps([service._enforcer.get_policy(), service._enforcer.get_grouping_policy(), result]))
asyncio.run(main())
""", db, rebuild=False)
    assert rule_sets(loaded) == (POLICY, GROUPING) and loaded[2] is None
    assert log == ["正在载入规则...", "policy : 4", "grouping_policy : 8"]
    assert stored(db)[2] == rows  # loading adds and changes nothing


@pytest.mark.parametrize(
    "rules, roles, users, policy, grouping",
    [
        pytest.param({}, ["admin"], ["root", "ops"], [], [["user::root", "role::admin"], ["user::ops", "role::admin"]],
                     id="no router rules: admin users still get admin roles"),
        pytest.param({"r": {"/o": ["a"]}}, [], ["root"], [["role::r", "/o", "a"]], [], id="no admin roles"),
        pytest.param({"r": {"/o": ["a"]}}, ["admin"], [], [["role::r", "/o", "a"]], [["role::admin", "role::r"]],
                     id="no admin users"),
    ],
)
def test_rebuild_edges(tmp_path, rules, roles, users, policy, grouping):
    db = tmp_path / "auth.db"
    result, log = run(f"""
async def main():
    service = PermissionService()
    mark()
    await service.initialize({rules!r})
    print(json.dumps([service._enforcer.get_policy(), service._enforcer.get_grouping_policy()]))
asyncio.run(main())
""", db, roles=roles, users=users)
    assert result == [policy, grouping]
    assert log[-2:] == [f"policy : {len(policy)}", f"grouping_policy : {len(grouping)}"]
    assert stored(db)[:2] == ([tuple(rule) for rule in policy], [tuple(rule) for rule in grouping])


def test_rebuild_stops_at_a_role_without_object_map(tmp_path):
    db = tmp_path / "auth.db"
    result, log = run("""
async def main():
    service = PermissionService()
    mark()
    try:
        await service.initialize({"a": {"/o": ["x"]}, "b": ["/o"], "c": {"/o": ["y"]}})
    except AttributeError as exc:
        print(json.dumps([service._enforcer.get_policy(), "items" in str(exc)]))
asyncio.run(main())
""", db)
    assert result == [[["role::a", "/o", "x"]], True]
    assert not any(line.startswith("policy : ") for line in log)
    assert stored(db)[0] == [("role::a", "/o", "x")]  # saved when added


CHECKS = f"""
import httpx
from fastapi import FastAPI
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.exception.ferrisk import PermissionException

app = FastAPI()
register_exception_handlers(app)

@app.get("/check/{{user}}/{{act}}")
def check(user: str, act: str):
    return {{"granted": PermissionService().has_permission(user, "/docs", act)}}

@app.get("/role/{{user}}/{{role}}")
async def role(user: str, role: str):
    return {{"granted": await PermissionService().has_role(user, role)}}

# A name given as text is used as it is, never through its own __str__.
class Shown(str):
    def __str__(self):
        return "shown"


async def outcome(call):
    try:
        result = call()
        if asyncio.iscoroutine(result):
            result = await result
        return result
    except PermissionException as exc:
        return [exc.code, exc.name, exc.message, exc.errors]

async def main():
    service = PermissionService()
    await service.initialize({RULES!r})
    await service.add_role_for_user(user=123, role="reader")
    await service.add_role_for_user(user=Shown("carol"), role=Shown("reader"))
    await service.add_permission(role="reader", obj="/docs", act="read")  # already held
    await service.add_role_for_role(parent_role="reader", child_role="guest")
    await service._add_grouping_policy(p_obj="user::bob", c_obj="role::guest")
    await service.save_policy()
    cases = {{
        "direct": lambda: service.has_role("root", "admin"),
        "inherited": lambda: service.has_role("root", "reader"),
        "chain": lambda: service.has_role("bob", "guest"),
        "int user": lambda: service.has_role(123, "reader"),
        "unknown role": lambda: service.has_role("root", "ghost"),
        "doubled prefix": lambda: service.has_role("root", "role::admin"),
        "permitted": lambda: service.has_permission("alice", "/docs", "write"),
        "int permitted": lambda: service.has_permission(123, "/docs", "read"),
        "refused": lambda: service.has_permission(123, "/docs", "write"),
        "other object": lambda: service.has_permission("root", "/docs/", "read"),
        "text subclass user": lambda: service.has_role(Shown("carol"), "reader"),
        "text subclass added": lambda: service.has_role("carol", "reader"),
        "text subclass permitted": lambda: service.has_permission(Shown("carol"), "/docs", "read"),
        "text subclass refused role": lambda: service.has_role(Shown("eve"), Shown("ghost")),
        "text subclass refused": lambda: service.has_permission(Shown("eve"), "/docs", "write"),
    }}
    results = {{name: await outcome(call) for name, call in cases.items()}}
    results["policy"] = service._enforcer.get_policy()
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        for path in ("/check/bob/read", "/role/bob/admin", "/check/root/write"):
            answer = await client.get(path)
            results[path] = [answer.status_code, answer.json()]
    print(json.dumps(results))
asyncio.run(main())
"""


def test_role_and_permission_checks(tmp_path):
    results, _ = run(CHECKS, tmp_path / "auth.db")
    role_refusal = [403, "PermissionError", "非法访问，没有角色授权"]
    permission_refusal = [403, "PermissionError", "非法访问，没有权限授权"]
    assert results.pop("policy").count(["role::reader", "/docs", "read"]) == 1
    assert results == {
        "direct": True,
        "inherited": True,
        "chain": True,
        "int user": True,
        "unknown role": role_refusal + ["拒绝 root - ghost "],
        "doubled prefix": role_refusal + ["拒绝 root - role::admin "],
        "permitted": True,
        "int permitted": True,
        "refused": permission_refusal + ["拒绝 -> 123 - /docs - write"],
        "other object": permission_refusal + ["拒绝 -> root - /docs/ - read"],
        "text subclass user": True,
        "text subclass added": True,
        "text subclass permitted": True,
        "text subclass refused role": role_refusal + ["拒绝 eve - ghost "],
        "text subclass refused": permission_refusal + ["拒绝 -> eve - /docs - write"],
        "/check/bob/read": [200, {"success": False, "code": 403, "message": "非法访问，没有权限授权",
                                  "error": "拒绝 -> bob - /docs - read",
                                  "name": "PermissionError (http://test/check/bob/read)"}],
        "/role/bob/admin": [200, {"success": False, "code": 403, "message": "非法访问，没有角色授权",
                                  "error": "拒绝 bob - admin ",
                                  "name": "PermissionError (http://test/role/bob/admin)"}],
        "/check/root/write": [200, {"granted": True}],
    }


def test_operation_forms():
    from korvell_core.engine.wimbrel import PermissionEngine
    from korvell_core.services.ormeth import PermissionService

    forms = {
        (PermissionEngine, "__new__"): ("(cls)", False),
        (PermissionEngine, "_load"): ("(self)", False),
        (PermissionEngine, "get_async_enforcer"): ("(self)", False),
        (PermissionEngine, "check_table"): ("(self)", True),
        (PermissionEngine, "_check_table_exists"): ("(self)", True),
        (PermissionService, "__init__"): ("(self)", False),
        (PermissionService, "initialize"): ("(self, permission_rules)", True),
        (PermissionService, "has_role"): ("(self, user, role)", True),
        (PermissionService, "has_permission"): ("(self, user, obj, act)", False),
        (PermissionService, "add_permission"): ("(self, *, role, obj, act)", True),
        (PermissionService, "add_role_for_user"): ("(self, *, user, role)", True),
        (PermissionService, "add_role_for_role"): ("(self, *, parent_role, child_role)", True),
        (PermissionService, "_add_grouping_policy"): ("(self, *, p_obj, c_obj)", True),
        (PermissionService, "save_policy"): ("(self)", True),
    }
    for (cls, name), (parameters, coroutine) in forms.items():
        function = inspect.getattr_static(cls, name)
        if isinstance(function, staticmethod):
            function = function.__func__
        signature = inspect.signature(function).replace(return_annotation=inspect.Signature.empty)
        assert (str(signature), inspect.iscoroutinefunction(function)) == (parameters, coroutine), name
    assert PermissionEngine.__bases__ == PermissionService.__bases__ == (object,)
    assert PermissionEngine.__init__ is object.__init__
    assert [name for name in vars(PermissionService) if not name.startswith("__")] == [
        "initialize", "has_role", "has_permission", "add_permission", "add_role_for_user",
        "add_role_for_role", "_add_grouping_policy", "save_policy",
    ]
