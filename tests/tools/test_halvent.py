"""Database checker: which declared tables it creates, in which schema, what it logs and returns,
and how a failing creation ends, on SQLite and on PostgreSQL with two schemas.

Every case of a table runs in one fresh interpreter whose configuration names the databases; the
database is emptied before each case."""

import json

import pytest

from helpers import EXIT_WITH, run_snippet

HARNESS = r'''
import asyncio, json, logging, sqlite3, sys
from sqlalchemy import Column, ForeignKey, Index, Integer, MetaData, String, Table, event, inspect, text
from sqlalchemy.ext.asyncio import AsyncEngine
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.logger.logging_ import logging as package_logger
from korvell_core.tools import halvent
from korvell_core.tools.halvent import DatabaseChecker

package_logger._setup_logging()  # its first use replaces the handlers of the logger
lines = []
class Keep(logging.Handler):
    def emit(self, record):
        lines.append(f"{record.levelname} {record.getMessage()}")
logging.getLogger("Welkara").addHandler(Keep())

SCHEMAS = [None, "audit", "reports"]

def metadata(tables):
    source = MetaData()
    for schema, name, extra in tables:
        columns = [Column("id", Integer, primary_key=True)]
        columns += [Column(column, String(20)) for column in extra.get("columns", [])]
        if "fk" in extra:
            columns.append(Column("parent_id", Integer, ForeignKey(extra["fk"])))
        if "index" in extra:
            columns.append(Index(extra["index"], "id"))
        Table(name, source, *columns, schema=schema)
    return source

def reset(engine):
    with engine.begin() as connection:
        if engine.dialect.name == "sqlite":
            for name in inspect(connection).get_table_names():
                connection.exec_driver_sql(f'DROP TABLE "{name}"')
        else:
            for schema in ("public", "audit", "reports"):
                connection.exec_driver_sql(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
                connection.exec_driver_sql(f'CREATE SCHEMA "{schema}"')

def tables_now(engine):
    """{"schema.table" or "table": [columns]} of what the database holds."""
    found = {}
    with engine.connect() as connection:
        inspector = inspect(connection)
        for schema in (SCHEMAS if engine.dialect.name != "sqlite" else [None]):
            for name in inspector.get_table_names(schema=schema):
                key = f"{schema}.{name}" if schema else name
                found[key] = [c["name"] for c in inspector.get_columns(name, schema=schema)]
    return found

class BrokenLogger:
    def __getattr__(self, name):
        def fail(*args, **kwargs):
            raise RuntimeError("log sink gone")
        return fail

def fault_hook(fault):
    def hook(connection, cursor, statement, parameters, context, executemany):
        if not statement.lstrip().upper().startswith("CREATE"):
            return
        if fault == "cancel":
            asyncio.current_task().cancel()  # lands at the next await: a real cancellation
        elif fault == "interrupt":
            raise KeyboardInterrupt
        elif fault == "operational":
            raise sqlite3.OperationalError("driver")  # wrapped with the statement by SQLAlchemy
        elif fault in ("runtime", "log_fails"):
            raise RuntimeError("boom")
    return hook

async def run_case(case):
    engine_name = case.get("engine", ENGINE)
    sync_engine = DatabaseEngine(ENGINE, async_engine=False)
    reset(sync_engine)
    for statement in case.get("existing", []):
        with sync_engine.begin() as connection:
            connection.exec_driver_sql(statement)
    source = metadata(case.get("tables", []))
    async_engine = DatabaseEngine(ENGINE)
    hook = fault_hook(case.get("fault"))
    event.listen(async_engine.sync_engine, "before_cursor_execute", hook)
    saved_logger = halvent.logging
    if case.get("fault") == "log_fails":
        halvent.logging = BrokenLogger()
    del lines[:]
    outcome = {}
    connect, seen = AsyncEngine.connect, []
    if "exit" in case:
        AsyncEngine.connect = lambda engine: ExitWith(connect(engine), case["exit"], seen)
    try:
        result = await DatabaseChecker.metadata_to_database(source, engine_name, **case.get("options", {}))
        outcome["result"] = "source" if result is source else None if result is None else list(result.tables)
    except BaseException as error:  # the table records interrupts and cancellations too
        outcome["raised"] = f"{type(error).__name__}: {error}"
        outcome["context"] = error.__context__ and type(error.__context__).__name__
    finally:
        AsyncEngine.connect = connect
        halvent.logging = saved_logger
        event.remove(async_engine.sync_engine, "before_cursor_execute", hook)
    outcome["log"] = [line for line in lines if "加载" not in line and "载入" not in line and "url:" not in line
                      and "args:" not in line and not line.endswith("-" * 60)]
    outcome["tables"] = tables_now(sync_engine)
    outcome["exit_saw"] = seen
    outcome["connections_out"] = async_engine.pool.checkedout()
    return outcome

async def main(cases):
    return {name: await run_case(case) for name, case in cases.items()}

ENGINE = sys.argv[1]
print(json.dumps(asyncio.run(main(json.loads(sys.argv[2])))))
'''


def config(entries):
    return (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n"
        "  environment: {model: prod, logging_level: debug}\n"
        f"  storage:\n    database: {json.dumps(entries)}\n"
    )


def run_cases(entries, engine, cases):
    code = f"import sys\nsys.argv[1:] = [{engine!r}, {json.dumps(cases)!r}]\n" + EXIT_WITH + HARNESS
    proc = run_snippet(code, config=config(entries), timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def t(name, schema=None, **extra):
    return [schema, name, extra]


SKIPPED = "DEBUG 所有表已存在，跳过创建"
CREATED = "DEBUG 所有表已创建完成"
FAILED = "WARNING [WARN] 创建 Lite 数据库时，发生异常"

# name: (case, expected outcome); "result" is "source", None or the keys of the returned copy.
SQLITE_CASES = {
    "no tables: the source itself, the database untouched even for an unknown engine": (
        {"engine": "Nowhere"},
        {"result": "source", "log": [], "tables": {}}),
    "only views: an empty copy after one listing": (
        {"tables": [t("v_daily"), t("v_weekly")]},
        {"result": [], "log": [SKIPPED], "tables": {}}),
    "missing tables created, views skipped": (
        {"tables": [t("item", columns=["note"]), t("v_item")]},
        {"result": ["item"], "log": [CREATED], "tables": {"item": ["id", "note"]}}),
    "no schemas on SQLite: a schema ahead of v_ is not a view, copied into no schema": (
        {"tables": [t("v_sum", "reports"), t("item", "reports")]},
        {"result": ["v_sum", "item"], "log": [CREATED], "tables": {"item": ["id"], "v_sum": ["id"]}}),
    "all present: nothing created, an existing table with other columns untouched": (
        {"tables": [t("item", columns=["note"])], "existing": ["CREATE TABLE item (id INTEGER, legacy TEXT)"]},
        {"result": ["item"], "log": [SKIPPED], "tables": {"item": ["id", "legacy"]}}),
    "some present: only the missing one created": (
        {"tables": [t("item", columns=["note"]), t("other")], "existing": ["CREATE TABLE item (id INTEGER)"]},
        {"result": ["item", "other"], "log": [CREATED], "tables": {"item": ["id"], "other": ["id"]}}),
    "auto_create false: nothing created or logged": (
        {"tables": [t("item")], "options": {"auto_create": False}},
        {"result": ["item"], "log": [], "tables": {}}),
    "auto_create only tested for truth": (
        {"tables": [t("item")], "options": {"auto_create": []}},
        {"result": ["item"], "log": [], "tables": {}}),
    "database error: the header and the driver's message, no statement, nothing returned": (
        {"tables": [t("item")], "fault": "operational"},
        {"result": None, "log": [FAILED, "WARNING [WARN] driver"], "tables": {}}),
    "database error from the driver: its message without the CREATE statement": (
        {"tables": [t("item", index="clash")], "existing": ["CREATE TABLE clash (id INTEGER)"]},
        {"result": None, "log": [FAILED, "WARNING [WARN] there is already a table named clash"]}),
    "any other error: the header and its text": (
        {"tables": [t("item")], "fault": "runtime"},
        {"result": None, "log": [FAILED, "WARNING [WARN] boom"], "tables": {}}),
    "a failing log sink while reporting is dropped too": (
        {"tables": [t("item")], "fault": "log_fails"},
        {"result": None, "log": [], "tables": {}}),
    "a cancelled creation propagates": (  # SQLite's driver has already run the statement by then
        {"tables": [t("item")], "fault": "cancel"},
        {"raised": "CancelledError: ", "log": []}),
    "an interrupt during creation propagates": (
        {"tables": [t("item")], "fault": "interrupt"},
        {"raised": "KeyboardInterrupt: ", "log": [], "tables": {}}),
    "an unknown engine fails before any connection": (
        {"tables": [t("item")], "engine": "Nowhere"},
        {"raised": "KeyError: 'Nowhere'", "log": [], "tables": {}}),
    "an engine name that is not text is refused": (
        {"tables": [t("item")], "engine": 5},
        {"raised": "TypeError: Argument 'name' has incorrect type (expected str, got int)", "log": []}),
    # The connection's exit, as `async with` calls it: what it is given, and what comes out.
    "an exit that fails while an interrupt is pending carries the interrupt as its context": (
        {"tables": [t("item")], "fault": "interrupt", "exit": "raises"},
        {"raised": "RuntimeError: exit failed", "context": "KeyboardInterrupt", "exit_saw": ["KeyboardInterrupt"]}),
    "an exit that suppresses the pending interrupt: nothing returned": (
        {"tables": [t("item")], "fault": "interrupt", "exit": "suppresses"},
        {"result": None, "exit_saw": ["KeyboardInterrupt"], "tables": {}}),
    "an exit that fails after a creation: its own error, no context": (
        {"tables": [t("item")], "exit": "raises"},
        {"raised": "RuntimeError: exit failed", "context": None, "exit_saw": [None], "tables": {"item": ["id"]}}),
    "a cancellation passes through the exit": (
        {"tables": [t("item")], "fault": "cancel", "exit": "returns"},
        {"raised": "CancelledError: ", "exit_saw": ["CancelledError"]}),
}


@pytest.fixture(scope="module")
def sqlite_outcomes(tmp_path_factory):
    path = tmp_path_factory.mktemp("checker") / "lite.db"
    entries = [{"name": "Lite", "dialect": "sqlite", "path": str(path)}]
    return run_cases(entries, "Lite", {name: case for name, (case, _) in SQLITE_CASES.items()})


@pytest.mark.parametrize("name", list(SQLITE_CASES))
def test_sqlite(sqlite_outcomes, name):
    outcome = sqlite_outcomes[name]
    expected = SQLITE_CASES[name][1]
    assert {key: outcome.get(key) for key in expected} == expected
    assert outcome["connections_out"] == 0  # the connection is released on every way out


# Two schemas: `reports` and `audit` (and `public`, the default one).
POSTGRES_CASES = {
    "every copy goes to the schema of the first table in dependency order": (
        {"tables": [t("child", "audit", fk="reports.parent.id"), t("parent", "reports"), t("v_daily", "reports"),
                    t("v_public")]},
        {"result": ["reports.child", "reports.parent", "reports.v_public"], "log": [CREATED],
         "tables": {"reports.child": ["id", "parent_id"], "reports.parent": ["id"], "reports.v_public": ["id"]}}),
    "tables of several schemas and none without: each copy keeps its schema, keys across them created": (
        {"tables": [t("child", "audit", fk="reports.parent.id"), t("parent", "reports"), t("a_first", "audit")]},
        {"result": ["audit.child", "reports.parent", "audit.a_first"], "log": [CREATED],
         "tables": {"audit.a_first": ["id"], "audit.child": ["id", "parent_id"], "reports.parent": ["id"]}}),
    "a key into a table of another metadata: the first table added gives the schema, all present": (
        {"tables": [t("child", "audit", fk="reports.elsewhere.id"), t("other", "audit")],
         "existing": ["CREATE TABLE audit.child (id INTEGER)", "CREATE TABLE audit.other (id INTEGER)"]},
        {"result": ["audit.child", "audit.other"], "log": [SKIPPED], "tables": {"audit.child": ["id"], "audit.other": ["id"]}}),
    "a key into a table of another metadata, tables missing: the creation fails, reported": (
        {"tables": [t("child", "audit", fk="reports.elsewhere.id"), t("other", "audit")]},
        {"result": None, "tables": {},
         "log": ["WARNING [WARN] 创建 PG 数据库时，发生异常",
                 "WARNING [WARN] Foreign key associated with column 'child.parent_id' could not find table "
                 "'reports.elsewhere' with which to generate a foreign key to target column 'id'"]}),
    "listing in that schema only: a same-named table elsewhere does not count": (
        {"tables": [t("item", "reports")], "existing": ["CREATE TABLE audit.item (id INTEGER)"]},
        {"result": ["reports.item"], "log": [CREATED], "tables": {"audit.item": ["id"], "reports.item": ["id"]}}),
    "all present in the schema": (
        {"tables": [t("item", "reports", columns=["note"]), t("v_daily", "reports")],
         "existing": ["CREATE TABLE reports.item (id INTEGER)"]},
        {"result": ["reports.item"], "log": [SKIPPED], "tables": {"reports.item": ["id"]}}),
    "first table without a schema: the default schema, plain v_ prefix": (
        {"tables": [t("item"), t("x", "reports"), t("v_public"), t("v_kept", "reports")]},
        {"result": ["item", "x", "v_kept"], "log": [CREATED],
         "tables": {"item": ["id"], "v_kept": ["id"], "x": ["id"]}}),
    "an empty schema text: prefix .v_, copies into schema \"\", a bare listing": (
        {"tables": [t("t", ""), t("v_x", "")]},
        {"result": [".t"], "log": [CREATED], "tables": {"t": ["id"]}}),
    "an empty schema text never matches the listing: creating an existing table fails, the table is spared": (
        {"tables": [t("t", "")], "existing": ["CREATE TABLE t (id INTEGER, legacy TEXT)"]},
        {"result": None, "tables": {"t": ["id", "legacy"]}}),
    "auto_create false on a schema": (
        {"tables": [t("item", "audit")], "options": {"auto_create": False}},
        {"result": ["audit.item"], "log": [], "tables": {}}),
    "a cancelled creation propagates": (
        {"tables": [t("item", "audit")], "fault": "cancel"},
        {"raised": "CancelledError: ", "log": [], "tables": {}}),
}


@pytest.fixture(scope="module")
def postgres_outcomes(postgres_database):
    entries = [{"name": "PG", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
                "database": postgres_database}]
    return run_cases(entries, "PG", {name: case for name, (case, _) in POSTGRES_CASES.items()})


@pytest.mark.parametrize("name", list(POSTGRES_CASES))
def test_postgresql(postgres_outcomes, name):
    outcome = postgres_outcomes[name]
    expected = POSTGRES_CASES[name][1]
    assert {key: outcome.get(key) for key in expected} == expected
    assert outcome["connections_out"] == 0


def test_surface():
    import inspect

    from korvell_core.tools.halvent import DatabaseChecker

    f = DatabaseChecker.metadata_to_database
    assert isinstance(inspect.getattr_static(DatabaseChecker, "metadata_to_database"), staticmethod)
    assert inspect.iscoroutinefunction(f) and f.__doc__ == "安全创建表，手动检查是否存在"
    assert [(p.name, p.default) for p in inspect.signature(f).parameters.values()] == [
        ("source_metadata", inspect.Parameter.empty), ("engine_name", inspect.Parameter.empty), ("auto_create", True)]
    assert [name for name in vars(DatabaseChecker) if not name.startswith("__")] == ["metadata_to_database"]
    for bad_call in (lambda: f(None), lambda: f(None, "A", True, 1), lambda: f(None, "A", create=True)):
        with pytest.raises(TypeError):
            bad_call()
    f(None, None).close()  # no type tests on entry, and nothing runs before it is awaited
