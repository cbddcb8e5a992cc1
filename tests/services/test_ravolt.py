"""Engine and session service: engines by configuration name, one session per generator, FastAPI use."""

import json
import sqlite3

import pytest

from helpers import run_snippet

PRELUDE = """
import asyncio, inspect, json, sqlite3
from sqlalchemy import text
from sqlmodel.ext.asyncio.session import AsyncSession
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.services.ravolt import DBEngineService
"""


def config(tmp_path, names=("Auth", "Demo")):
    entries = [{"name": name, "dialect": "sqlite", "path": str(tmp_path / f"{name}.db")} for name in names]
    entries.append({"name": "Off", "dialect": "sqlite", "path": str(tmp_path / "off.db"), "enabled": False})
    return (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n"
        "  environment: {model: prod, logging_level: error}\n"
        f"  storage:\n    database: {json.dumps(entries)}\n"
    )


def run(code, tmp_path, **config_options):
    proc = run_snippet(PRELUDE + code, config=config(tmp_path, **config_options))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture
def item_tables(tmp_path):
    """An `item` table holding the row 1 in both databases, committed before the snippet runs."""
    for name in ("Auth", "Demo"):
        with sqlite3.connect(tmp_path / f"{name}.db") as connection:
            connection.execute("create table item (n integer)")
            connection.execute("insert into item values (1)")
    return tmp_path


def rows(tmp_path, name):
    """The rows of `item` as a fresh connection sees them: only what was committed."""
    with sqlite3.connect(tmp_path / f"{name}.db") as connection:
        return [n for (n,) in connection.execute("select n from item order by n")]


def test_engines_by_name(tmp_path):
    result = run("""
S = DBEngineService
db = DatabaseEngine()
outcome = {
    "auth_async": S.get_auth_async_engine() is S.get_async_engine("Auth") is db.get_async_engine("Auth"),
    "auth_sync": S.get_auth_engine() is S.get_engine("Auth") is db.get_engine("Auth"),
    "demo_async": S.get_async_engine("Demo") is S.get_async_engine(database_config_name="Demo") is db.get_async_engine("Demo"),
    "demo_sync": S.get_engine("Demo") is S.get_engine(database_config_name="Demo") is db.get_engine("Demo"),
    "apart": S.get_async_engine("Demo") is not S.get_auth_async_engine(),
    "kinds": [type(S.get_async_engine("Demo")).__name__, type(S.get_engine("Demo")).__name__],
    "missing": [],
}
for call in (lambda: S.get_async_engine("Off"), lambda: S.get_engine("Nope"), lambda: S.get_async_engine("")):
    try:
        call()
    except KeyError as exc:
        outcome["missing"].append(exc.args[0])
print(json.dumps(outcome))
""", tmp_path)
    assert result == {
        "auth_async": True, "auth_sync": True, "demo_async": True, "demo_sync": True, "apart": True,
        "kinds": ["AsyncEngine", "Engine"], "missing": ["Off", "Nope", ""],
    }


def test_auth_operations_without_an_auth_entry(tmp_path):
    result = run("""
S = DBEngineService
outcome = []
for call in (S.get_auth_async_engine, S.get_auth_engine):
    try:
        call()
    except KeyError as exc:
        outcome.append(exc.args[0])
session = S.get_auth_async_session()  # the failure waits for the first iteration
try:
    asyncio.run(anext(session))
except KeyError as exc:
    outcome.append(exc.args[0])
print(json.dumps(outcome))
""", tmp_path, names=("Demo",))
    assert result == ["Auth", "Auth", "Auth"]


def test_signatures_and_exact_name_type(tmp_path):
    result = run("""
S = DBEngineService
outcome = {
    "signatures": {name: str(inspect.signature(getattr(S, name))) for name in (
        "get_async_engine", "get_engine", "get_async_session",
        "get_auth_async_engine", "get_auth_engine", "get_auth_async_session")},
    "asyncgen": [inspect.isasyncgenfunction(S.get_async_session), inspect.isasyncgenfunction(S.get_auth_async_session),
                 inspect.isasyncgenfunction(S.get_async_engine)],
    "refused": [],
}
for bad in (None, b"Demo", type("Text", (str,), {})("Demo"), 5):
    for operation in (S.get_async_engine, S.get_engine, S.get_async_session):
        try:
            operation(bad)
        except TypeError as exc:
            outcome["refused"].append(str(exc))
        try:
            operation(database_config_name=bad)
        except TypeError as exc:
            outcome["refused"].append(str(exc))
# Nothing was looked up, so the engines were not even loaded.
outcome["loaded"] = DatabaseEngine._instance is not None
print(json.dumps(outcome))
""", tmp_path)
    assert result["signatures"] == {
        "get_async_engine": "(database_config_name: str)",
        "get_engine": "(database_config_name: str)",
        "get_async_session": "(database_config_name: str)",
        "get_auth_async_engine": "()",
        "get_auth_engine": "()",
        "get_auth_async_session": "()",
    }
    assert result["asyncgen"] == [True, True, False]
    assert len(result["refused"]) == 24
    assert all("'database_config_name'" in text for text in result["refused"])
    assert result["refused"][0] == "Argument 'database_config_name' has incorrect type (expected str, got NoneType)"
    assert result["loaded"] is False


def test_unconfigured_name_fails_at_the_first_iteration(tmp_path):
    result = run("""
async def main():
    session = DBEngineService.get_async_session("Nope")
    outcome = {"loaded_at_call": DatabaseEngine._instance is not None}
    try:
        await anext(session)
    except KeyError as exc:
        outcome["error"] = exc.args[0]
    try:
        await anext(session)
    except StopAsyncIteration:
        outcome["finished"] = True
    return outcome
print(json.dumps(asyncio.run(main())))
""", tmp_path)
    assert result == {"loaded_at_call": False, "error": "Nope", "finished": True}


def test_sessions_are_distinct_over_one_engine_and_closed_on_the_next_iteration(tmp_path):
    result = run("""
S = DBEngineService
async def main():
    engine = S.get_async_engine("Demo")
    first, second = S.get_async_session("Demo"), S.get_async_session(database_config_name="Demo")
    a, b = await anext(first), await anext(second)
    auth = await anext(S.get_auth_async_session())
    outcome = {
        "types": [type(s) is AsyncSession for s in (a, b, auth)],
        "distinct": a is not b,
        "binds": [a.bind is engine, b.bind is engine, auth.bind is S.get_auth_async_engine()],
    }
    await a.exec(text("select 1"))
    await b.exec(text("select 1"))
    outcome["checked_out"] = [engine.pool.checkedout()]
    try:
        await anext(first)
    except StopAsyncIteration:
        outcome["ended"] = True
    outcome["checked_out"].append(engine.pool.checkedout())
    await second.aclose()
    outcome["checked_out"].append(engine.pool.checkedout())
    outcome["active"] = [a.in_transaction(), b.in_transaction()]
    return outcome
print(json.dumps(asyncio.run(main())))
""", tmp_path)
    assert result == {
        "types": [True, True, True], "distinct": True, "binds": [True, True, True],
        "checked_out": [2, 1, 0], "ended": True, "active": [False, False],
    }


def test_leaving_the_session_commits_nothing(item_tables):
    # Every way out of the generator closes the session; what the consumer did not commit is gone.
    result = run("""
async def main():
    engine = DBEngineService.get_async_engine("Demo")
    outcome = {}
    for n, ending in enumerate(("next", "athrow", "aclose"), start=10):
        generator = DBEngineService.get_async_session("Demo")
        session = await anext(generator)
        await session.exec(text("insert into item values (:n)"), params={"n": n})
        await session.commit()
        await session.exec(text("insert into item values (:n)"), params={"n": -n})
        seen = {"open": engine.pool.checkedout()}
        if ending == "next":
            try:
                await anext(generator)
            except StopAsyncIteration:
                seen["ended"] = True
        elif ending == "athrow":
            failure = RuntimeError("handler failed")
            try:
                await generator.athrow(failure)
            except RuntimeError as exc:
                seen["same"] = exc is failure
        else:
            await generator.aclose()
        seen["closed"] = engine.pool.checkedout()
        try:
            await anext(generator)
        except StopAsyncIteration:
            seen["finished"] = True
        outcome[ending] = seen
    return outcome
print(json.dumps(asyncio.run(main())))
""", item_tables)
    assert result == {
        "next": {"open": 1, "ended": True, "closed": 0, "finished": True},
        "athrow": {"open": 1, "same": True, "closed": 0, "finished": True},
        "aclose": {"open": 1, "closed": 0, "finished": True},
    }
    assert rows(item_tables, "Demo") == [1, 10, 11, 12]


def test_session_left_open_is_closed_when_the_loop_shuts_down(tmp_path):
    # As at start-up, where one session is drawn and its generator is never resumed.
    result = run("""
kept = []
async def draw():
    generator = DBEngineService.get_auth_async_session()
    kept.append(generator)
    await (await anext(generator)).exec(text("select 1"))
    return DBEngineService.get_auth_async_engine().pool.checkedout()
outcome = [asyncio.run(draw()), DBEngineService.get_auth_async_engine().pool.checkedout()]
print(json.dumps(outcome))
""", tmp_path)
    assert result == [1, 0]


def test_subclass_overrides_reach_the_auth_operations_and_sessions(tmp_path):
    result = run("""
calls = []
class Routed(DBEngineService):
    @classmethod
    def get_async_engine(cls, database_config_name):
        calls.append(database_config_name)
        return super().get_async_engine("Demo")
    @classmethod
    def get_engine(cls, database_config_name):
        return super().get_engine("Demo")
class AuthOnly(DBEngineService):
    @classmethod
    def get_auth_async_engine(cls):
        return DBEngineService.get_async_engine("Demo")
async def main():
    demo = DBEngineService.get_async_engine("Demo")
    outcome = {
        "engines": [Routed.get_auth_async_engine() is demo, Routed.get_auth_engine() is DBEngineService.get_engine("Demo")],
    }
    calls.clear()
    generator = Routed.get_async_session("Auth")
    outcome["looked_up_at_call"] = list(calls)
    outcome["sessions"] = [
        (await anext(generator)).bind is demo,
        (await anext(Routed.get_auth_async_session())).bind is demo,
        (await anext(AuthOnly.get_auth_async_session())).bind is demo,
        (await anext(AuthOnly.get_async_session("Auth"))).bind is DBEngineService.get_auth_async_engine(),
    ]
    outcome["calls"] = calls
    # The engine is taken through the class as it is at the first iteration.
    pending = Routed.get_auth_async_session()
    Routed.get_auth_async_engine = classmethod(lambda cls: DBEngineService.get_auth_async_engine())
    outcome["late"] = (await anext(pending)).bind is DBEngineService.get_auth_async_engine()
    return outcome
print(json.dumps(asyncio.run(main())))
""", tmp_path)
    assert result == {
        "engines": [True, True],
        "looked_up_at_call": [],
        "sessions": [True, True, True, True],
        "calls": ["Auth", "Auth"],
        "late": True,
    }


def test_fastapi_dependency(item_tables):
    result = run("""
import functools
import httpx
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient

app = FastAPI()
sessions = []

def route(path, dependency, engine_name):
    @app.post(path)
    async def add(n: int, fail: bool = False, session: AsyncSession = Depends(dependency)):
        sessions.append(session)
        await session.exec(text("insert into item values (:n)"), params={"n": n})
        checked_out = DBEngineService.get_async_engine(engine_name).pool.checkedout()
        if fail:
            raise RuntimeError("after the write")
        await session.commit()
        return {"bound": session.bind is DBEngineService.get_async_engine(engine_name), "checked_out": checked_out}

route("/auth", DBEngineService.get_auth_async_session, "Auth")
route("/demo", functools.partial(DBEngineService.get_async_session, "Demo"), "Demo")

def pools():
    return [DBEngineService.get_async_engine(name).pool.checkedout() for name in ("Auth", "Demo")]

outcome = {}
with TestClient(app, raise_server_exceptions=False) as client:
    for path in ("/auth", "/demo"):
        outcome[path] = [client.post(path, params={"n": 2}).json(), client.post(path, params={"n": 3, "fail": True}).status_code, pools()]

async def concurrent():
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        responses = await asyncio.gather(*(client.post("/auth", params={"n": n}) for n in range(4, 8)))
    return [r.status_code for r in responses]
outcome["concurrent"] = asyncio.run(concurrent())
outcome["after"] = pools()
outcome["sessions"] = [len(sessions), len({id(s) for s in sessions}), any(s.in_transaction() for s in sessions)]
print(json.dumps(outcome))
""", item_tables)
    served = [{"bound": True, "checked_out": 1}, 500, [0, 0]]
    assert result == {
        "/auth": served, "/demo": served, "concurrent": [200] * 4, "after": [0, 0], "sessions": [8, 8, False],
    }
    assert rows(item_tables, "Auth") == [1, 2, 4, 5, 6, 7]
    assert rows(item_tables, "Demo") == [1, 2]


def test_a_session_that_fails_to_close_is_logged_and_the_request_goes_on(tmp_path):
    # A lost connection makes the close's rollback fail: logged, the generator ends as it would have,
    # an error thrown in comes out as it went in, and cancellation is never held back.
    result = run("""
import logging as std_logging
from korvell_core.logger.logging_ import logging as package_logger
from korvell_core.services import ravolt

package_logger._setup_logging()
lines = []
class Keep(std_logging.Handler):
    def emit(self, record):
        lines.append((record.levelname, record.getMessage()))
std_logging.getLogger("Welkara").addHandler(Keep(level=0))
std_logging.getLogger("Welkara").setLevel(0)

failure = RuntimeError("connection lost")
class FailingExit(AsyncSession):
    async def __aexit__(self, *exc_info):
        await super().__aexit__(*exc_info)
        raise failure

ravolt.AsyncSession = FailingExit

async def ending(thrown):
    generator = ravolt.DBEngineService.get_auth_async_session()
    await generator.__anext__()
    try:
        if thrown is None:
            await generator.__anext__()
        else:
            await generator.athrow(thrown)
    except StopAsyncIteration:
        return "ended"
    except BaseException as exc:
        return [type(exc).__name__, exc is thrown]

async def main():
    outcome = {"plain": await ending(None), "thrown": await ending(ValueError("handler failed"))}
    global failure
    failure = asyncio.CancelledError()
    outcome["cancelled"] = await ending(None)
    outcome["lines"] = [line for line in lines if "会话" in line[1]]
    return outcome

print(json.dumps(asyncio.run(main())))
""", tmp_path)
    closing = ["WARNING", "[WARN] 数据库会话关闭失败: connection lost"]
    assert result == {
        "plain": "ended", "thrown": ["ValueError", True], "cancelled": ["CancelledError", False],
        "lines": [closing, closing],
    }
