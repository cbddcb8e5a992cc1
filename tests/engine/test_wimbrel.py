"""Permission engine: one enforcer per process over the rule table, its load, and the rule-table step."""

import json
import sqlite3
from pathlib import Path

import pytest

from helpers import EXIT_WITH, from_threads, run_snippet

REPO_ROOT = Path(__file__).resolve().parents[2]
MODEL_FILE = REPO_ROOT / "config" / "casbin" / "model.conf"
DASHES = "Welkara:DEBUG  : " + "-" * 60
MARK = "--- mark ---"
SECRET = "s3cret-p@ss"

PRELUDE = f"""
import asyncio, json, sys
from korvell_core.engine.wimbrel import PermissionEngine
from korvell_core.rirora_dera.entity_table.auth_rule import AuthRule
def mark():
    print({MARK!r}, file=sys.stderr, flush=True)
"""


def config(entries, rebuild=True):
    return (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n"
        "  environment: {model: dev, logging_level: debug}\n"
        f"  auth: {{rebuild_auth_rule: {json.dumps(rebuild)}}}\n"
        f"  storage:\n    database: {json.dumps(entries)}\n"
    )


def sqlite_auth(path):
    return [{"name": "Auth", "dialect": "sqlite", "path": str(path)}]


def run(code, entries, rebuild=True, cwd=REPO_ROOT):
    """Runs the snippet; returns its last stdout line as JSON and the log lines after the last mark."""
    proc = run_snippet(PRELUDE + code, config=config(entries, rebuild), cwd=cwd)
    assert proc.returncode == 0, proc.stderr
    log = proc.stderr.splitlines()
    if MARK in log:
        log = log[len(log) - log[::-1].index(MARK):]
    return json.loads(proc.stdout.splitlines()[-1]), log


def tables(path):
    if not path.exists():
        return []
    with sqlite3.connect(path) as connection:
        return [name for (name,) in connection.execute("select name from sqlite_master where type = 'table'")]


def stored_rules(path):
    with sqlite3.connect(path) as connection:
        return [list(row) for row in connection.execute("select ptype, v0, v1, v2 from auth_rule order by id")]


def test_first_construction_loads_once(tmp_path):
    db = tmp_path / "auth.db"
    result, log = run("""
from casbin import AsyncEnforcer
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.services.ravolt import DBEngineService
DatabaseEngine()
before = AuthRule.__table__.schema
mark()
engine = PermissionEngine()
enforcer = engine.get_async_enforcer()
print(json.dumps({
    "same": PermissionEngine() is engine and PermissionEngine._instance is engine,
    "schema": [before, AuthRule.__table__.schema],
    "engine": engine.engine is DBEngineService.get_auth_async_engine(),
    "adapter": engine.adapter._db_class is AuthRule,
    "enforcer": [type(enforcer) is AsyncEnforcer, enforcer is engine.get_async_enforcer(),
                 enforcer.auto_save, enforcer.auto_build_role_links, enforcer.get_policy()],
    "lock": type(PermissionEngine.__dict__["_lock"]).__module__,
}))
""", sqlite_auth(db))
    assert result == {
        "same": True,
        "schema": [None, ""],
        "engine": True,
        "adapter": True,
        "enforcer": [True, True, True, True, []],
        "lock": "_thread",
    }
    assert log == [
        DASHES,
        "Welkara:DEBUG  : 加载: .yaml - auth ",
        DASHES,
        "Welkara:DEBUG  : 验证模型: casbin 「访问控制框架」",
        f"Welkara:DEBUG  : 数据存储: name: Auth - sqlite+aiosqlite:///{db}",
        f"Welkara:DEBUG  : 模型文件: {MODEL_FILE}",
    ]
    assert tables(db) == []  # the load reads and creates nothing


def test_construction_from_many_threads_loads_once(tmp_path):
    result, log = run(from_threads("PermissionEngine()"), sqlite_auth(tmp_path / "auth.db"))
    assert result == 1
    assert sum("验证模型" in line for line in log) == 1


@pytest.mark.parametrize(
    "entries, in_repo, error",
    [
        pytest.param([], True, ["KeyError", "'Auth'"], id="no Auth entry"),
        pytest.param(None, False, ["FileNotFoundError", "model.conf"], id="no model file"),
    ],
)
def test_failed_load_leaves_an_instance_without_enforcer(tmp_path, entries, in_repo, error):
    if entries is None:
        entries = sqlite_auth(tmp_path / "auth.db")
    project = tmp_path / "project"  # a project root without config/casbin/model.conf
    project.mkdir()
    (project / "README.md").write_text("")
    result, log = run("""
from korvell_core.services.ormeth import PermissionService
outcome = {}
try:
    PermissionEngine()
except Exception as exc:
    outcome["first"] = [type(exc).__name__, str(exc)]
mark()
engine = PermissionEngine()
outcome["kept"] = engine is PermissionEngine._instance and engine._enforcer is None
for name, call in (("enforcer", engine.get_async_enforcer), ("service", PermissionService)):
    try:
        call()
    except RuntimeError as exc:
        outcome[name] = str(exc)
print(json.dumps(outcome))
""", entries, cwd=REPO_ROOT if in_repo else project)
    assert result["first"][0] == error[0] and error[1] in result["first"][1]
    assert result["kept"] is True
    assert result["enforcer"] == result["service"] == "PermissionEngine 未正确初始化"
    assert log == []  # later constructions do not load again


CHECK_TABLE = """
from sqlalchemy import inspect
async def main():
    engine = PermissionEngine()
    enforcer = engine.get_async_enforcer()
    if {loaded}:
        await enforcer.load_policy()
    mark()
    outcome = {{"returned": await engine.check_table()}}
    outcome["exists"] = await engine._check_table_exists()
    outcome["memory"] = [enforcer.get_policy(), enforcer.get_grouping_policy()]
    print(json.dumps(outcome))
asyncio.run(main())
"""

HELD = [["p", "role::a", "/docs", "read"], ["g", "user::u", "role::a", None]]


@pytest.mark.parametrize(
    "rebuild, holding, lines, exists, rules_after",
    [
        pytest.param(False, False, [], False, None, id="off, no table"),
        pytest.param(False, True, [], True, HELD, id="off, rules kept"),
        pytest.param(True, False, ["正在创建数据表..."], True, [], id="on, created"),
        pytest.param(True, True, ["正在清除规则数据..."], True, [], id="on, emptied"),
    ],
)
def test_check_table(tmp_path, rebuild, holding, lines, exists, rules_after):
    db = tmp_path / "auth.db"
    if holding:
        with sqlite3.connect(db) as connection:
            connection.execute(
                "create table auth_rule (id integer primary key, ptype varchar(255), v0 varchar(255), "
                "v1 varchar(255), v2 varchar(255), v3 varchar(255), v4 varchar(255), v5 varchar(255))"
            )
            connection.executemany("insert into auth_rule (ptype, v0, v1, v2) values (?, ?, ?, ?)", HELD)
    result, log = run(CHECK_TABLE.format(loaded=holding), sqlite_auth(db), rebuild=rebuild)
    assert log == [f"Welkara:DEBUG  : {line}" for line in lines]
    assert result["returned"] is None
    assert result["exists"] is exists
    in_memory = [[rule[1:] for rule in HELD if rule[0] == "p"], [rule[1:3] for rule in HELD if rule[0] == "g"]]
    assert result["memory"] == (in_memory if holding and not rebuild else [[], []])
    if rules_after is None:
        assert tables(db) == []
    else:
        assert stored_rules(db) == rules_after


EXIT_CHECK = """
def name(error):
    return error and type(error).__name__
class Engine:
    def __init__(self, real, exit, seen):
        self.real, self.exit, self.seen = real, exit, seen
    def connect(self):
        return ExitWith(self.real.connect(), self.exit, self.seen)
from sqlalchemy import event
failing = [False]
def fail(*args):
    if failing[0]:
        raise LookupError("inspection failed")
async def main():
    engine = PermissionEngine()
    real = engine.engine
    event.listen(real.sync_engine, "before_cursor_execute", fail)
    outcome = {{}}
    references = sys.getrefcount(AuthRule)
    for exit, fails in {cases}:
        failing[0] = fails
        seen = []
        engine.engine = Engine(real, exit, seen)
        try:
            found = ["returned", await engine._check_table_exists()]
        except BaseException as error:
            found = ["raised", name(error), name(error.__context__)]
        outcome[f"{{exit}}{{' after a failure' if fails else ''}}"] = [found, seen, real.pool.checkedout()]
    outcome["references kept"] = sys.getrefcount(AuthRule) == references
    print(json.dumps(outcome))
asyncio.run(main())
"""


def test_table_check_leaves_its_connection_as_async_with_does(tmp_path):
    cases = [["returns", False], ["suppresses", True], ["returns", True], ["raises", True], ["raises", False]]
    result, _ = run(EXIT_WITH + EXIT_CHECK.format(cases=cases), sqlite_auth(tmp_path / "auth.db"), rebuild=False)
    failed = "LookupError"
    assert result == {
        "returns": [["returned", False], [None], 0],
        "suppresses after a failure": [["returned", None], [failed], 0],
        "returns after a failure": [["raised", failed, None], [failed], 0],
        # The exit's own error keeps the pending failure as its context, as Python's `async with` does.
        "raises after a failure": [["raised", "RuntimeError", failed], [failed], 0],
        "raises": [["raised", "RuntimeError", None], [None], 0],
        "references kept": True,  # what the check captures is released once per call
    }


@pytest.mark.parametrize("schema", ["authz", None])
def test_postgresql_auth_database(postgres_database, schema):
    import psycopg2

    entry = {"name": "Auth", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
             "password": SECRET, "database": postgres_database}
    with psycopg2.connect(host="127.0.0.1", user="postgres", dbname=postgres_database) as connection:
        connection.autocommit = True
        with connection.cursor() as cursor:
            cursor.execute("create schema if not exists authz")
            cursor.execute("drop table if exists authz.auth_rule")
            cursor.execute("drop table if exists public.auth_rule")
    result, log = run(f"""
from korvell_core.services.ormeth import PermissionService
AuthRule.__table__.schema = {schema!r}
async def main():
    engine = PermissionEngine()
    outcome = {{"before": await engine._check_table_exists(), "schema": AuthRule.__table__.schema}}
    await engine.check_table()
    outcome["after"] = await engine._check_table_exists()
    await PermissionService().add_permission(role="a", obj="/docs", act="read")
    print(json.dumps(outcome))
asyncio.run(main())
""", [entry])
    assert result == {"before": False, "schema": schema, "after": True}
    text = "\n".join(log)
    assert SECRET not in text
    assert f"Welkara:DEBUG  : 数据存储: name: Auth - postgresql+asyncpg://postgres:***@127.0.0.1:5432/{postgres_database}" in log
    assert "Welkara:DEBUG  : 正在创建数据表..." in log
    with psycopg2.connect(host="127.0.0.1", user="postgres", dbname=postgres_database) as connection:
        with connection.cursor() as cursor:
            cursor.execute("select table_schema from information_schema.tables where table_name = 'auth_rule'")
            assert [row[0] for row in cursor.fetchall()] == [schema or "public"]
            cursor.execute(f"select ptype, v0, v1, v2 from {schema or 'public'}.auth_rule")
            assert cursor.fetchall() == [("p", "role::a", "/docs", "read")]
