"""The development start-up (tables of every registry, default administrator accounts) and the stop
with real engines, each in a fresh interpreter with its own configuration and SQLite files."""

import json
import textwrap

import pytest

from helpers import run_snippet

ROOT = __import__("pathlib").Path(__file__).resolve().parents[2]


def config(tmp_path, auth="", routers="[]", databases="", redis="[]", model="dev"):
    return textwrap.dedent(
        f"""
        Welkara:
          environment: {{model: {model}, logging_level: DEBUG}}
          auth:
            token_jwt_secret_key: test-key
            rebuild_auth_rule: true
            {auth}
          routers: {routers}
          storage:
            database:
              - {{name: Auth, dialect: sqlite, path: {tmp_path}/auth.db}}
              {databases}
            redis: {redis}
        """
    )


def debug_lines(stderr):
    return [line.split(": ", 1)[1] for line in stderr.splitlines() if line.startswith("Welkara:DEBUG")]


def result(done):
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- tables of every registry ----

REGISTRIES = {
    "__init__.py": "",
    "tables.py": """
        from sqlalchemy.orm import registry
        from sqlmodel import Field, SQLModel

        data = registry()
        data.engine_name = "Data"
        class DataModel(SQLModel, registry=data):
            pass
        class Thing(DataModel, table=True):
            __tablename__ = "thing"
            id: int = Field(primary_key=True)

        empty = registry()
        empty.engine_name = "Data"

        broken = registry()
        broken.engine_name = "Broken"
        class BrokenModel(SQLModel, registry=broken):
            pass
        class Lost(BrokenModel, table=True):
            __tablename__ = "lost"
            id: int = Field(primary_key=True)
            name: str = Field(index=True)
        """,
    "again.py": "from .tables import data\n",
}

CHECK_DATABASE = """
import asyncio, json, sqlite3, sys
sys.path.insert(0, TMP)
from korvell_core.app.morvish import Application
from korvell_core.rirora_dera import auth_registry
from korvell_core.portal_enum import enum_registry
import regs.tables as t
# an index of that name already exists: creating the table fails inside the creation step
with sqlite3.connect(TMP + "/broken.db") as c:
    c.executescript("create table other (x); create index ix_lost_name on other (x);")
before = {"auth": auth_registry.metadata, "enum": enum_registry.metadata, "data": t.data.metadata,
          "empty": t.empty.metadata, "broken": t.broken.metadata}
asyncio.run(Application._lifespan_check_database())
after = {"auth": auth_registry.metadata, "enum": enum_registry.metadata, "data": t.data.metadata,
         "empty": t.empty.metadata, "broken": t.broken.metadata}
def tables(path):
    with sqlite3.connect(path) as c:
        return sorted(r[0] for r in c.execute("select name from sqlite_master where type='table'"))
print(json.dumps({"same": {k: before[k] is after[k] for k in before},
                  "auth_tables": tables(TMP + "/auth.db"), "data_tables": tables(TMP + "/data.db"),
                  "copied": sorted(after["data"].tables)}))
"""


def write_package(tmp_path, files, name="regs"):
    for relative, source in files.items():
        path = tmp_path / name / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source), encoding="utf-8")


def test_tables_of_every_registry_in_dev(tmp_path):
    write_package(tmp_path, REGISTRIES)
    databases = f"""- {{name: Data, dialect: sqlite, path: {tmp_path}/data.db}}
              - {{name: Broken, dialect: sqlite, path: {tmp_path}/broken.db}}"""
    routers = "[{name: regs}, {name: korvell_core}, {name: off_pkg, enabled: false}]"
    done = run_snippet(
        CHECK_DATABASE.replace("TMP", repr(str(tmp_path))),
        config=config(tmp_path, routers=routers, databases=databases),
        cwd=tmp_path,
    )
    got = result(done)
    # new metadata for registries with tables; the same object without; the former one after a failure
    assert got["same"] == {"auth": False, "enum": False, "data": False, "empty": True, "broken": True}
    assert {"auth_rule", "auth_user", "fendrak", "gallivor", "hobrek"} <= set(got["auth_tables"])
    assert got["data_tables"] == ["thing"] and got["copied"] == ["thing"]
    lines = debug_lines(done.stderr)
    start = lines.index("搜索 korvell_core 的数据源....")
    checks = [line for line in lines[start:] if line.startswith(("检查", "搜索"))]
    # scanner order within the package: again.data, tables.broken, tables.data, tables.empty
    assert checks == [
        "搜索 korvell_core 的数据源....",
        "检查 RegistryModel - Auth 的数据库...",
        "检查 RegistryModel - Auth 的数据库...",
        "搜索 regs 的数据源....",
        "检查 RegistryModel - Data 的数据库...",
        "检查 RegistryModel - Broken 的数据库...",
        "检查 RegistryModel - Data 的数据库...",
        "检查 RegistryModel - Data 的数据库...",
    ]
    assert "创建 Broken 数据库时，发生异常" in done.stderr
    assert "off_pkg" not in done.stderr


# ---- default administrator accounts ----

ADMINS = """
import asyncio, json, sqlite3, threading, bcrypt
from korvell_core.app.morvish import Application
from korvell_core.services.corbish import AuthService
from korvell_core.services.ravolt import DBEngineService

hashing_threads = set()
plain_hash = AuthService.hash_password
def hash_where(password):
    hashing_threads.add(threading.current_thread().name.split("_")[0])
    return plain_hash(password)
AuthService.hash_password = hash_where

closed = []
original = DBEngineService.get_auth_async_session.__func__
async def tracked(cls):
    sessions = original(cls)
    try:
        yield await sessions.__anext__()
    finally:
        await sessions.aclose()
        closed.append(True)
DBEngineService.get_auth_async_session = classmethod(tracked)

async def main():
    await Application._lifespan_check_database()
    with sqlite3.connect(TMP + "/auth.db") as c:
        c.execute("insert into auth_user (user_id, user_name, pass_word, is_active, tenant_id) values (1, 'old', ?, 1, EXISTING)",
                  (bcrypt.hashpw(b"keep", bcrypt.gensalt(4)).decode(),))
    try:
        await Application._lifespan_check_admin_user()
        error = None
    except Exception as e:
        error = type(e).__name__
    with sqlite3.connect(TMP + "/auth.db") as c:
        rows = c.execute("select user_name, pass_word, tenant_id, create_by from auth_user order by user_id").fetchall()
    return error, rows

error, rows = asyncio.run(main())
def matches(password, hashed):
    return bcrypt.checkpw(password.encode(), hashed.encode())
print(json.dumps({"error": error, "closed": closed, "hashing_threads": sorted(hashing_threads),
                  "rows": [[n, t, by, matches(n, h), matches(PASSWORD, h), matches("keep", h)] for n, h, t, by in rows]}))
"""


@pytest.mark.parametrize(
    "case",
    [
        dict(
            id="default password: the user name; an existing account is left; a repeated name is created once",
            users="[admin, old, admin]", password=None, tenancy="{enabled: false}", existing="NULL",
            rows=[["old", None, None, False, False, True], ["admin", None, "系统初始化", True, False, False]],
            lines=["创建 - admin [密码与账号相同]", "old 已存在", "admin 已存在"],
        ),
        dict(
            id="configured password, never logged",
            users="[admin]", password="S3cret-initial", tenancy="{enabled: false}", existing="NULL",
            rows=[["old", None, None, False, False, True], ["admin", None, "系统初始化", False, True, False]],
            lines=["创建 - admin"],
        ),
        dict(
            id="tenancy: an account of another tenant is not found; the new one gets the default tenant",
            users="[old]", password=None, tenancy="{enabled: true, default_tenant_id: 7}", existing="3",
            rows=[["old", 3, None, False, False, True], ["old", 7, "系统初始化", True, False, False]],
            lines=["创建 - old [密码与账号相同]"],
        ),
        dict(
            id="no users: the check line, an empty commit",
            users="[]", password=None, tenancy="{enabled: false}", existing="NULL",
            rows=[["old", None, None, False, False, True]], lines=[],
        ),
        dict(
            id="a failure on the third account stores none of them",
            users="[a1, a2, " + "x" * 80 + "]", password=None, tenancy="{enabled: false}", existing="NULL",
            rows=[["old", None, None, False, False, True]], lines=["创建 - a1 [密码与账号相同]", "创建 - a2 [密码与账号相同]"],
            error="ValueError",
        ),
    ],
    ids=lambda case: case["id"],
)
def test_default_administrators(tmp_path, case):
    password = f"default_admin_password: {case['password']}" if case["password"] else ""
    auth = f"default_admin_users: {case['users']}\n            tenant: {case['tenancy']}\n            {password}"
    code = (
        ADMINS.replace("TMP", repr(str(tmp_path)))
        .replace("EXISTING", case["existing"])
        .replace("PASSWORD", repr(case["password"] or "-"))
    )
    done = run_snippet(code, config=config(tmp_path, auth=auth), cwd=tmp_path)
    got = result(done)
    assert got["error"] == case.get("error")
    assert got["closed"] == [True]  # the session's generator is closed right after the step
    # bcrypt runs on login's password workers, never on the event loop's thread
    assert got["hashing_threads"] == (["korvell-password"] if any(line.startswith("创建") for line in case["lines"]) else [])
    assert got["rows"] == case["rows"]
    lines = debug_lines(done.stderr)
    start = lines.index("检查默认管理员账户...")
    assert lines[start - 1] == "-" * 60
    assert [line for line in lines[start + 1 :] if "已存在" in line or line.startswith("创建 -")] == case["lines"]
    if case["password"]:
        assert case["password"] not in done.stderr + done.stdout


# ---- the stop with real engines ----

STOP = """
import asyncio, json, time
from fastapi import FastAPI
from korvell_core.app.morvish import Application
from korvell_core.engine.bortish import RedisEngine
from korvell_core.engine.grestle import DatabaseEngine
import redis

application = Application()
calls = []
application.shutdown(lambda: calls.append("plain"))
async def closing():
    calls.append(("async", len(DatabaseEngine()._async_pools)))
application.shutdown(closing)
application.run()

def listed(client, client_id):
    return any(int(c["id"]) == client_id for c in client.client_list())

async def main():
    async with application._lifespan(application.fastapi):
        client = RedisEngine().get_connection("main")
        held = client.client_id()
        assert listed(client, held), "the server lists the open connection"
    return client, held

client, held = asyncio.run(main())
# A closed socket reaches the server a moment later; asked over a connection of its own.
observer, deadline = redis.Redis(host=HOST, port=PORT), time.monotonic() + 5
while listed(observer, held) and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"calls": calls, "async_engines": len(DatabaseEngine()._async_pools),
                  "sync_engines": len(DatabaseEngine()._pools), "still_listed": listed(observer, held),
                  "pool_reconnects": client.client_id() != held}))
"""


def test_stop_runs_callbacks_then_closes_redis_and_disposes_database_engines(tmp_path, redis_server):
    host, port = redis_server
    redis = f"[{{name: main, host: {host}, port: {port}, db: 14}}]"
    code = STOP.replace("HOST", repr(host)).replace("PORT", str(port))
    done = run_snippet(code, config=config(tmp_path, redis=redis, auth="default_admin_users: [admin]"), cwd=ROOT)
    got = result(done)
    assert got["calls"] == [["async", 1], "plain"]
    assert got["async_engines"] == 0 and got["sync_engines"] == 1
    assert not got["still_listed"] and got["pool_reconnects"]
    lines = debug_lines(done.stderr)
    stop = lines.index("应用正在关闭...")
    assert lines[stop - 1] == lines[stop + 1] == "-" * 60
    assert lines.index("启动结束: Korvell") < stop
