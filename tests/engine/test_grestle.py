"""Named SQL engines: loading from configuration, lookups, schema support, closing."""

import json

import pytest

from helpers import from_threads, run_snippet

SECRET = "hunter2-p@ss"


def config(database_entries, level="debug"):
    return (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n"
        f"  environment: {{model: prod, logging_level: {level}}}\n"
        f"  storage:\n    database: {json.dumps(database_entries)}\n"
    )


def run(code, entries):
    proc = run_snippet("import json\nfrom korvell_core.engine.grestle import DatabaseEngine\n" + code, config=config(entries))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr.splitlines()


def sqlite(name, path, **extra):
    return {"name": name, "dialect": "sqlite", "path": path, **extra}


def test_load_log_lookups_and_last_entry_wins(tmp_path):
    entries = [
        sqlite("Off", str(tmp_path / "off.db"), enabled=False),
        sqlite("A", str(tmp_path / "first.db"), echo=True),
        sqlite("Secretive", str(tmp_path / "s.db"), connect_args={"password": SECRET, "timeout": 5}),
        sqlite("A", str(tmp_path / "second.db")),
    ]
    result, log = run("""
engine = DatabaseEngine()
outcome = {
    "same": DatabaseEngine() is engine and DatabaseEngine(None, async_engine=False) is engine,
    "async": str(DatabaseEngine("A").url),
    "sync": str(DatabaseEngine("A", async_engine=0).url),
    "by_method": engine.get_engine("A") is DatabaseEngine("A", False),
    "async_kind": type(engine.get_async_engine("A")).__name__,
    "schema": engine.support_schema(name="A"),
    "names": list(engine._pools),
}
for name in ("", "Off"):
    try:
        DatabaseEngine(name)
    except KeyError as exc:
        outcome["missing " + name] = exc.args[0]
print(json.dumps(outcome))
""", entries)
    assert result == {
        "same": True,
        "async": f"sqlite+aiosqlite:///{tmp_path}/second.db",
        "sync": f"sqlite:///{tmp_path}/second.db",
        "by_method": True,
        "async_kind": "AsyncEngine",
        "schema": False,
        "names": ["A", "Secretive"],
        "missing ": "",
        "missing Off": "Off",
    }
    dashes = "Welkara:DEBUG  : " + "-" * 60
    assert log[:8] == [
        dashes,
        "Welkara:DEBUG  : 加载: .yaml - storage - database",
        "Welkara:WARNING: [WARN] database 禁用 name: Off 如需启用，请设置 enabled: true ",
        dashes,
        "Welkara:DEBUG  : 数据源 载入 name: A  - 日志启用",
        f"Welkara:DEBUG  : 异步请求 url: sqlite+aiosqlite:///{tmp_path}/first.db ",
        f"Welkara:DEBUG  : 同步请求 url: sqlite:///{tmp_path}/first.db ",
        "Welkara:DEBUG  : 请求参数 args: {} ",
    ]
    assert "Welkara:DEBUG  : 数据源 载入 name: Secretive  - 日志抑制" in log
    assert "Welkara:DEBUG  : 请求参数 args: {'password': '***', 'timeout': 5} " in log
    assert log[-1] != dashes  # no closing separator


def test_no_entries_every_lookup_fails():
    result, log = run("""
engine = DatabaseEngine()
failures = []
for call in (lambda: DatabaseEngine("Auth"), lambda: engine.get_engine("Auth"), lambda: engine.support_schema("Auth")):
    try:
        call()
    except KeyError as exc:
        failures.append(exc.args[0])
print(json.dumps([engine._pools, engine._async_pools, failures]))
""", [])
    assert result == [{}, {}, ["Auth"] * 3]
    assert len(log) == 2


def test_wrong_name_type_creates_nothing(tmp_path):
    result, _ = run("""
outcome = []
for bad in (5, b"A", type("Text", (str,), {})("A")):
    try:
        DatabaseEngine(bad)
    except TypeError as exc:
        outcome.append(str(exc))
outcome.append(DatabaseEngine._instance is None)
print(json.dumps(outcome))
""", [sqlite("A", str(tmp_path / "a.db"))])
    assert result[-1] is True
    assert result[0] == "Argument 'name' has incorrect type (expected str, got int)"
    assert all("'name'" in text for text in result[:-1])


def test_construction_from_many_threads_loads_once(tmp_path):
    result, log = run(from_threads("DatabaseEngine()"), [sqlite("A", str(tmp_path / "a.db"))])
    assert result == 1
    assert sum("加载: .yaml - storage - database" in line for line in log) == 1


def test_close_and_finaliser(tmp_path):
    result, log = run("""
engine = DatabaseEngine()
sync = engine.get_engine("A")
with sync.connect() as connection:
    connection.exec_driver_sql("select 1")
engine.close()
outcome = {"pools": dict(engine._pools), "async_left": list(engine._async_pools)}
class Broken:
    def dispose(self):
        raise RuntimeError("stuck")
engine._pools["B"] = Broken()
engine.__del__()
outcome["kept"] = list(engine._pools)
print(json.dumps(outcome))
""", [sqlite("A", str(tmp_path / "a.db"))])
    assert result == {"pools": {}, "async_left": ["A"], "kept": ["B"]}
    assert log[-1] == "Welkara:WARNING: [WARN] DatabaseEngine.__del__ 同步资源关闭异常: stuck"


def test_sqlite_connections_enforce_foreign_keys(tmp_path):
    # Several connections of each engine (a pool reuses one otherwise), then a reference to a
    # missing row and the delete of a referenced one, on both engines.
    result, _ = run("""
import asyncio
from sqlalchemy.exc import IntegrityError
engine = DatabaseEngine()
sync, many = engine.get_engine("A"), engine.get_async_engine("A")

def refused(connection, statement):
    try:
        connection.exec_driver_sql(statement)
    except IntegrityError as exc:
        return str(exc.orig)
    return "written"

def attempt(statement):
    with sync.begin() as connection:
        return refused(connection, statement)

with sync.begin() as connection:
    connection.exec_driver_sql("create table parent (id integer primary key)")
    connection.exec_driver_sql("create table child (id integer primary key, parent_id integer references parent (id))")
    connection.exec_driver_sql("insert into parent values (1)")
    connection.exec_driver_sql("insert into child values (1, 1)")
with sync.connect() as one, sync.connect() as two:
    flags = [c.exec_driver_sql("pragma foreign_keys").scalar() for c in (one, two)]
outcome = {"sync": flags + [attempt("insert into child values (2, 9)"), attempt("delete from parent")]}

async def attempt_async(statement):
    async with many.begin() as connection:
        return await connection.run_sync(refused, statement)

async def through_async():
    async with many.connect() as one, many.connect() as two:
        flags = [(await c.exec_driver_sql("pragma foreign_keys")).scalar() for c in (one, two)]
    return flags + [await attempt_async("insert into child values (3, 9)"), await attempt_async("delete from parent")]

outcome["async"] = asyncio.run(through_async())
asyncio.run(engine.async_close())
print(json.dumps(outcome))
""", [sqlite("A", str(tmp_path / "keys.db"))])
    refusal = "FOREIGN KEY constraint failed"
    assert result == {kind: [1, 1, refusal, refusal] for kind in ("sync", "async")}


def test_postgresql_entry(postgres_database):
    entry = {"name": "PG", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
             "password": SECRET, "database": postgres_database}
    result, log = run("""
engine = DatabaseEngine()
with engine.get_engine("PG").connect() as connection:
    answer = connection.exec_driver_sql("select 1").scalar()
print(json.dumps([engine.support_schema("PG"), answer]))
""", [entry])
    assert result == [True, 1]
    text = "\n".join(log)
    assert SECRET not in text and "postgres:***@127.0.0.1" in text


def test_async_close_disposes_the_async_engines_only(tmp_path):
    result, _ = run("""
import asyncio, inspect
from sqlalchemy import text
engine = DatabaseEngine()
async_pools = engine._async_pools
async def main():
    pools = []
    for async_engine in async_pools.values():
        async with async_engine.connect() as connection:
            await connection.execute(text("select 1"))
        pools.append(async_engine.pool)
    outcome = {"pooled": [pool.checkedin() for pool in pools]}
    closing = engine.async_close()  # nothing happens before it is awaited
    outcome["before_await"] = list(engine._async_pools)
    outcome["result"] = await closing
    outcome["pooled"] += [pool.checkedin() for pool in pools]
    return outcome
outcome = asyncio.run(main())
outcome["coroutine"] = inspect.iscoroutinefunction(DatabaseEngine.async_close)
outcome["cleared"] = engine._async_pools is async_pools and async_pools == {}
outcome["missing"] = []
for call in (lambda: engine.get_async_engine("A"), lambda: engine.get_async_engine("B"), lambda: DatabaseEngine("A")):
    try:
        call()
    except KeyError as exc:
        outcome["missing"].append(exc.args[0])
with DatabaseEngine("B", async_engine=False).connect() as connection:
    outcome["sync"] = [list(engine._pools), connection.exec_driver_sql("select 2").scalar()]
print(json.dumps(outcome))
""", [sqlite("A", str(tmp_path / "a.db")), sqlite("B", str(tmp_path / "b.db"))])
    assert result == {
        "pooled": [1, 1, 0, 0],
        "before_await": ["A", "B"],
        "result": None,
        "coroutine": True,
        "cleared": True,
        "missing": ["A", "B", "A"],
        "sync": [["A", "B"], 2],
    }


def test_async_close_without_engines():
    result, _ = run("""
import asyncio
engine = DatabaseEngine()
print(json.dumps([asyncio.run(engine.async_close()), engine._async_pools, engine._pools]))
""", [])
    assert result == [None, {}, {}]


def test_async_close_disposes_concurrently_and_a_failure_keeps_the_table():
    result, _ = run("""
import asyncio

def pass_turn():
    # One trip through the event loop.
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(future.set_result, None)
    return future

class Fake:
    def __init__(self, name, fails=False):
        self.name, self.fails = name, fails
    async def dispose(self):
        started.append(self.name)
        overlapped.append(len(started) - len(ended) > 1)
        await pass_turn()
        ended.append(self.name)
        if self.fails:
            raise failure

engine = DatabaseEngine()
failure = RuntimeError("stuck")
outcome = {}
for case, fakes in {"ok": [Fake("A"), Fake("B"), Fake("C")], "failing": [Fake("A"), Fake("B", fails=True)]}.items():
    started, ended, overlapped = [], [], []
    engine._async_pools.update({fake.name: fake for fake in fakes})
    try:
        asyncio.run(engine.async_close())
        outcome[case] = {"left": list(engine._async_pools)}
    except RuntimeError as exc:
        outcome[case] = {"same": exc is failure, "left": list(engine._async_pools)}
    outcome[case]["started"], outcome[case]["overlapped"] = started, overlapped
    engine._async_pools.clear()
print(json.dumps(outcome))
""", [])
    assert result == {
        "ok": {"left": [], "started": ["A", "B", "C"], "overlapped": [False, True, True]},
        "failing": {"same": True, "left": ["A", "B"], "started": ["A", "B"], "overlapped": [False, True]},
    }


def test_async_close_releases_postgresql_connections(postgres_database):
    entry = {"name": "PG", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
             "database": postgres_database}
    result, _ = run(f"""
import asyncio
import psycopg2
from sqlalchemy import text
from sqlmodel.ext.asyncio.session import AsyncSession

observer = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres")
observer.autocommit = True  # a fresh activity snapshot per query

def connections_left():
    with observer.cursor() as cursor:
        cursor.execute("select count(*) from pg_stat_activity where datname = %s and pid <> pg_backend_pid()",
                       ({postgres_database!r},))
        return cursor.fetchone()[0]

def connections_left_once_gone(limit=5.0):
    # A server process leaves pg_stat_activity shortly after its client hung up, not at once.
    import time
    deadline = time.monotonic() + limit
    while (left := connections_left()) and time.monotonic() < deadline:
        time.sleep(0.02)
    return left

engine = DatabaseEngine()
async def main():
    together = asyncio.Barrier(3)
    async def query():
        async with AsyncSession(engine.get_async_engine("PG")) as session:
            answer = (await session.exec(text("select 1"))).scalar()
            await together.wait()  # all three hold a connection at once
            return answer
    answers = await asyncio.gather(*(query() for _ in range(3)))
    before = connections_left()
    await engine.async_close()
    return [answers, before, connections_left_once_gone()]
print(json.dumps(asyncio.run(main())))
""", [entry])
    assert result == [[1, 1, 1], 3, 0]


def test_engines_take_the_pool_of_their_entry(tmp_path):
    entries = [
        {"name": "Server", "dialect": "postgresql", "database": "never_connected", "pool_size": 3, "max_overflow": 1,
         "pool_timeout": 4, "pool_recycle": 600},
        sqlite("File", str(tmp_path / "f.db")),
        sqlite("Memory", ":memory:", pool_pre_ping=True),
    ]
    # Size and timeout as the pool reports them; the settings a pool does not report, as the engine
    # was asked for them at SQLAlchemy's public constructors.
    proc = run_snippet("""
import json
import sqlmodel
from sqlalchemy.ext import asyncio as sa_asyncio
from sqlalchemy.pool import QueuePool

asked = {}
def recording(create):
    def made(url, **options):
        engine = create(url, **options)
        asked[str(engine.url)] = options
        return engine
    return made
sqlmodel.create_engine = recording(sqlmodel.create_engine)
sa_asyncio.create_async_engine = recording(sa_asyncio.create_async_engine)

from korvell_core.engine.grestle import DatabaseEngine
engine = DatabaseEngine()
def pool(e):
    p, options = e.pool, asked[str(e.url)]
    queue = isinstance(p, QueuePool)
    return [type(p).__name__, p.size() if queue else None, options.get("max_overflow"), p.timeout() if queue else None,
            options["pool_recycle"], options["pool_pre_ping"]]
print(json.dumps({name: [pool(engine.get_async_engine(name)), pool(engine.get_engine(name))]
                  for name in ("Server", "File", "Memory")}))
""", config=config(entries))
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result == {
        "Server": [["AsyncAdaptedQueuePool", 3, 1, 4, 600, True], ["QueuePool", 3, 1, 4, 600, True]],
        "File": [["AsyncAdaptedQueuePool", 15, 0, 30, -1, False], ["QueuePool", 15, 0, 30, -1, False]],
        "Memory": [["StaticPool", None, None, None, -1, True], ["SingletonThreadPool", None, None, None, -1, True]],
    }


def test_sqlite_file_keeps_the_connections_a_burst_opened(tmp_path):
    # Each aiosqlite connection is a thread of its own: closing the ones past pool_size as they
    # come back would start a thread and set a connection up again at every later burst.
    entry = sqlite("File", str(tmp_path / "burst.db"), pool_size=2, max_overflow=4)
    result, _ = run("""
import asyncio
from sqlalchemy import event, text
from sqlmodel.ext.asyncio.session import AsyncSession

engine = DatabaseEngine().get_async_engine("File")
opened = []
event.listen(engine.sync_engine, "connect", lambda *_: opened.append(1))

async def burst(width):
    together = asyncio.Barrier(width)
    async def query():
        async with AsyncSession(engine) as session:
            answer = (await session.exec(text("select 1"))).scalar()
            await together.wait()  # every session holds its connection at once
            return answer
    return sum(await asyncio.gather(*(query() for _ in range(width))))

async def main():
    first = await burst(6)
    after_first = len(opened)
    second = await burst(6)
    outcome = [first, after_first, second, len(opened), engine.pool.checkedin()]
    await engine.dispose()
    return outcome
print(json.dumps(asyncio.run(main())))
""", [entry])
    assert result == [6, 6, 6, 6, 6]
