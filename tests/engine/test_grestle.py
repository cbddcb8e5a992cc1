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
