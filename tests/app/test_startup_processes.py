"""Workers of the demo starting at once on one database, on a SQLite file and on PostgreSQL: the
start-up steps run one process at a time, so every worker starts, each default administrator has one
row, the rule table holds each rule once, and no log line shows a statement or a password hash."""

import asyncio
import contextlib
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
import uuid

import psycopg2
import pytest
import yaml

from helpers import DEMO, advisory_rows, demo_config, file_lock_holders, throwaway_postgres_database, wait_for
from korvell_core.utils.base.shared_locks import ADVISORY_SPACE

WORKERS = 5

# Builds the demo's application, says so, and on "go" runs its start-up and stop.
WORKER = """
import sys
from fastapi.testclient import TestClient
sys.path.insert(0, ".")
from main import create_app
app = create_app()
print("ready", flush=True)
sys.stdin.readline()
with TestClient(app):
    pass
"""


@pytest.fixture(params=["sqlite", "postgresql"])
def shared_database(request, tmp_path):
    """(configuration file, DB-API connect) of a fresh database both demo entries share."""
    if request.param == "sqlite":
        entries = [{"name": n, "dialect": "sqlite", "path": str(tmp_path / "shared.db")} for n in ("Auth", "Demo")]
        yield demo_config(tmp_path, entries), lambda: sqlite3.connect(tmp_path / "shared.db")
        return
    with throwaway_postgres_database(request.getfixturevalue("postgres_database") + "_start") as name:
        entries = [
            {"name": n, "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres", "database": name}
            for n in ("Auth", "Demo")
        ]
        yield demo_config(tmp_path, entries), lambda: psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name)


def rows(connect, statement):
    connection = connect()
    try:
        cursor = connection.cursor()
        cursor.execute(statement)
        return cursor.fetchall()
    finally:
        connection.close()


def start_together(configs, tmp_path, app="main"):
    """Builds the demo's application (or `app`'s `create_app`) in one process per configuration, then
    starts them at once; each starts, and no log line shows a statement or a password hash."""
    logs = [tmp_path / f"worker-{n}.log" for n in range(len(configs))]
    workers = []
    try:
        for config, log in zip(configs, logs):  # a log file each: a full pipe would stall a worker in its steps
            env = dict(os.environ, KORVELL_CONFIG=str(config), PYTHONIOENCODING="utf-8")
            with log.open("w") as err:
                workers.append(subprocess.Popen([sys.executable, "-c", textwrap.dedent(WORKER).replace("from main ", f"from {app} ")], cwd=DEMO, env=env,
                                                text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err))
        for worker, log in zip(workers, logs):
            assert "ready\n" in iter(worker.stdout.readline, ""), log.read_text()  # after the banner
        for worker in workers:
            worker.stdin.write("go\n")
            worker.stdin.flush()
        for worker, log in zip(workers, logs):
            worker.communicate(timeout=120)
            text = log.read_text()
            assert worker.returncode == 0, text
            assert "启动结束" in text
            for secret in ("$2b$", "CREATE TABLE", "INSERT INTO"):
                assert secret not in text
    finally:
        for worker in workers:
            if worker.poll() is None:
                worker.kill()
                worker.wait()


def test_workers_starting_at_once_leave_one_row_per_administrator_and_rule(shared_database, tmp_path):
    config, connect = shared_database
    start_together([config] * WORKERS, tmp_path)
    assert sorted(rows(connect, "SELECT user_name, count(*) FROM auth_user GROUP BY user_name")) == [
        ("admin", 1), ("ops", 1)]
    (total,), = rows(connect, "SELECT count(*) FROM auth_rule")
    (distinct,), = rows(connect, "SELECT count(*) FROM (SELECT DISTINCT ptype, v0, v1, v2, v3, v4, v5 FROM auth_rule) AS d")
    assert total == distinct > 0


# Starts the demo's application once; prints how the start ended.
START_ONCE = """
import sys
from fastapi.testclient import TestClient
sys.path.insert(0, ".")
from main import create_app
PATCH
try:
    with TestClient(create_app()):
        print("started")
except Exception as error:
    print(f"failed: {type(error).__name__}: {error}")
"""

# The start-up steps fail, and so does giving the start-up lock back.
FAILING_STEPS_AND_RELEASE = """
from korvell_core.app.morvish import Application
from korvell_core.utils.base.shared_locks import StartupLock
async def failing_step(self):
    raise ValueError("step failed")
def failing_release(self):
    raise OSError("release failed")
Application._lifespan_check_database = failing_step
StartupLock.release = failing_release
"""


def start_once(tmp_path, entries, patch="", **webapp):
    config = demo_config(tmp_path, entries, **webapp)
    env = dict(os.environ, KORVELL_CONFIG=str(config), PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(START_ONCE).replace("PATCH", patch)], cwd=DEMO,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


class HeldLock:
    """The start-up lock of one database (both demo entries), held by another process (this one)."""

    def __init__(self, entries, release, waiting, tables):
        self.entries = entries
        self.release = release  # gives it back
        self.waiting = waiting  # waiting(pid): whether that process now waits for it
        self.tables = tables  # the tables the database holds


@pytest.fixture(params=["sqlite", "postgresql"])
def held_lock(request, tmp_path):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS, DatabaseLocks

    if request.param == "sqlite":
        database = tmp_path / "shared.db"
        holder = DatabaseLocks([f"sqlite:///{database}"])
        assert holder.try_acquire(STARTUP_STEPS)

        def tables():
            if not database.exists():
                return set()
            with contextlib.closing(sqlite3.connect(database)) as connection:
                return {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}

        # Once it holds its instance number, the start-up lock is what it takes next.
        locks_file = tmp_path / "shared.db.locks"
        try:
            yield HeldLock([{"name": n, "dialect": "sqlite", "path": str(database)} for n in ("Auth", "Demo")],
                           lambda: holder.release(STARTUP_STEPS),
                           lambda pid: pid in file_lock_holders(locks_file), tables)
        finally:
            holder.close()
        return
    with throwaway_postgres_database(request.getfixturevalue("postgres_database") + f"_held_{uuid.uuid4().hex[:6]}") as name:
        holder = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name)
        holder.autocommit = True
        try:
            query(holder, "SELECT pg_advisory_lock(%s, %s)", ADVISORY_SPACE, STARTUP_STEPS)
            yield HeldLock(
                [{"name": n, "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
                  "database": name} for n in ("Auth", "Demo")],
                lambda: query(holder, "SELECT pg_advisory_unlock(%s, %s)", ADVISORY_SPACE, STARTUP_STEPS),
                lambda pid: advisory_sessions(holder, STARTUP_STEPS, granted=False),
                lambda: {row[0] for row in query(holder, "SELECT tablename FROM pg_tables WHERE schemaname = 'public'")},
            )
        finally:
            holder.close()


def test_start_up_lock_wait_is_bounded_and_named(held_lock, tmp_path):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS

    # Another process (this one) is in its start-up steps, for longer than the wait.
    ended = start_once(tmp_path, held_lock.entries, startup_lock_timeout=0.5)
    assert ended.startswith(f"failed: TimeoutError: Start-up lock (shared lock {STARTUP_STEPS} on the configured "
                            "databases) not taken within 0.5 s (webapp.startup_lock_timeout)"), ended
    held_lock.release()
    assert start_once(tmp_path, held_lock.entries, startup_lock_timeout=0.5) == "started"


def test_a_failing_release_keeps_the_start_up_steps_own_failure(tmp_path):
    entries = [{"name": n, "dialect": "sqlite", "path": str(tmp_path / "shared.db")} for n in ("Auth", "Demo")]
    assert start_once(tmp_path, entries, patch=FAILING_STEPS_AND_RELEASE) == "failed: ValueError: step failed"


# Long enough that a start which waited it out is told apart from one called off.
LOCK_TIMEOUT = 60


def uvicorn_serving(folder, entries, app="main:create_app", **webapp):
    """(process, log) of uvicorn serving `app` (the demo's by default) in one process on `entries`."""
    env = dict(os.environ, KORVELL_CONFIG=str(demo_config(folder, entries, **webapp)), PYTHONIOENCODING="utf-8")
    log = folder / "uvicorn.log"
    with log.open("w") as out:
        return subprocess.Popen([sys.executable, "-m", "uvicorn", app, "--factory", "--port", "0", "--app-dir", str(folder)],
                                cwd=DEMO, env=env, stdout=out, stderr=subprocess.STDOUT), log


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_calls_off_a_start_waiting_for_the_lock_in_one_uvicorn_process(held_lock, tmp_path, signum):
    serving, log = uvicorn_serving(tmp_path, held_lock.entries, startup_lock_timeout=LOCK_TIMEOUT)
    try:
        wait_for(lambda: held_lock.waiting(serving.pid) or serving.poll() is not None)
        assert serving.poll() is None, log.read_text()
        signalled = time.monotonic()
        serving.send_signal(signum)
        serving.wait(timeout=LOCK_TIMEOUT)
        assert time.monotonic() - signalled < LOCK_TIMEOUT / 4, log.read_text()  # well before the timeout
    finally:
        if serving.poll() is None:
            serving.kill()
            serving.wait()
    text = log.read_text()
    assert "Application startup failed" in text and "应用正在关闭" in text, text  # the stop ran
    assert "启动结束" not in text
    # No step ran after the lock was given back.
    held_lock.release()
    assert held_lock.tables() == set()


@pytest.mark.parametrize("held_lock", ["postgresql"], indirect=True)
def test_a_killed_start_leaves_no_waiting_session(held_lock, tmp_path):
    from korvell_core.utils.base.shared_locks import CLIENT_CHECK_MS

    serving, log = uvicorn_serving(tmp_path, held_lock.entries, startup_lock_timeout=LOCK_TIMEOUT)
    try:
        waiting = wait_for(lambda: held_lock.waiting(serving.pid) or serving.poll() is not None)
        assert serving.poll() is None, log.read_text()
    finally:
        serving.kill()
        serving.wait()
    # The server sees the client gone at its next check, and ends the wait.
    wait_for(lambda: not (held_lock.waiting(serving.pid) & waiting), seconds=5 * CLIENT_CHECK_MS / 1000)


async def test_after_a_stop_signal_a_step_takes_a_free_lock_but_waits_for_none(postgres_database):
    from sqlalchemy import text
    from sqlalchemy.ext.asyncio import create_async_engine

    from korvell_core.utils.base.shared_locks import STEP_TRANSACTIONS, DatabaseLocks, StartupLock

    with throwaway_postgres_database(f"{postgres_database}_stop_{uuid.uuid4().hex[:6]}") as name:
        engine = create_async_engine(f"postgresql+asyncpg://postgres@127.0.0.1:5432/{name}")
        locks = DatabaseLocks([f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}"])
        holder = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name)
        holder.autocommit = True
        server_handler = signal.signal(signal.SIGTERM, lambda *_: None)  # as a server's, which stops later
        try:
            async with StartupLock(locks, [engine.sync_engine], timeout=LOCK_TIMEOUT):
                os.kill(os.getpid(), signal.SIGTERM)
                async with engine.begin() as connection:  # the lock is free: the step goes on
                    await connection.execute(text("CREATE TABLE after_stop (x integer)"))
                # As a process does that has just taken the lock from one whose session ended.
                query(holder, "SELECT pg_advisory_lock(%s, %s)", ADVISORY_SPACE, STEP_TRANSACTIONS)
                began = time.monotonic()
                with pytest.raises(asyncio.CancelledError):
                    async with engine.begin() as connection:
                        await connection.execute(text("INSERT INTO after_stop VALUES (1)"))
                assert time.monotonic() - began < LOCK_TIMEOUT / 4  # called off, not waited out
        finally:
            signal.signal(signal.SIGTERM, server_handler)
            holder.close()
            locks.close()
            await engine.dispose()
        assert rows(lambda: psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name),
                    "SELECT count(*) FROM after_stop") == [(0,)]


# A subclass whose persistence step begins a transaction while its own first one is open on the same
# database, as a step calling a service that opens its own connection does.
NESTING_APP = """
from sqlalchemy import text
from korvell_core.app.morvish import Application
from korvell_core.engine.grestle import DatabaseEngine

class Nesting(Application):
    async def _service_persistence(self):
        engine = DatabaseEngine().get_async_engine("Demo")
        async with engine.begin() as outer:
            await outer.execute(text("CREATE TABLE nested_outer (step text)"))
            async with engine.begin() as inner:
                await inner.execute(text("CREATE TABLE nested_inner (step text)"))
                await inner.execute(text("INSERT INTO nested_inner VALUES ('inner')"))
            await outer.execute(text("INSERT INTO nested_outer VALUES ('outer')"))

def create_app():
    application = Nesting()
    application.run()
    return application.fastapi
"""


def test_a_step_nesting_transactions_on_one_database_does_not_wait_on_itself(shared_database, tmp_path):
    config, connect = shared_database
    entries = yaml.safe_load(config.read_text(encoding="utf-8"))["Welkara"]["storage"]["database"]
    (tmp_path / "nesting.py").write_text(NESTING_APP, encoding="utf-8")
    serving, log = uvicorn_serving(tmp_path, entries, app="nesting:create_app", startup_lock_timeout=LOCK_TIMEOUT)
    try:
        # It serves well before the start-up lock's timeout, which it would otherwise wait out.
        wait_for(lambda: "Application startup complete" in log.read_text() or serving.poll() is not None,
                 seconds=LOCK_TIMEOUT / 2)
        assert serving.poll() is None, log.read_text()
    finally:
        serving.terminate()
        serving.wait(timeout=60)
    assert rows(connect, "SELECT step FROM nested_outer UNION ALL SELECT step FROM nested_inner") == [("outer",), ("inner",)]


def signal_pending(pid, signum) -> bool:
    """Whether signal `signum` waits to be delivered to process `pid` (Linux)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        masks = [int(line.split()[1], 16) for line in status if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask >> (signum - 1) & 1 for mask in masks)


# A subclass whose persistence step writes in one transaction until the file STEP_GATE exists.
SLOW_STEP_APP = """
import asyncio, os
from pathlib import Path
from sqlalchemy import text
from korvell_core.app.morvish import Application
from korvell_core.engine.grestle import DatabaseEngine

class SlowStep(Application):
    async def _service_persistence(self):
        async with DatabaseEngine().get_async_engine("Demo").begin() as connection:
            await connection.execute(text("CREATE TABLE slow_step (part integer)"))
            await connection.execute(text("INSERT INTO slow_step VALUES (1)"))
            print("in the step", flush=True)
            while not Path(os.environ["STEP_GATE"]).exists():
                await asyncio.sleep(0.05)
            await connection.execute(text("INSERT INTO slow_step VALUES (2)"))

def create_app():
    application = SlowStep()
    application.run()
    return application.fastapi
"""


def test_a_signal_during_a_step_lets_it_finish_and_the_process_stop_cleanly(shared_database, tmp_path, monkeypatch):
    config, connect = shared_database
    entries = yaml.safe_load(config.read_text(encoding="utf-8"))["Welkara"]["storage"]["database"]
    (tmp_path / "slow_step.py").write_text(SLOW_STEP_APP, encoding="utf-8")
    gate = tmp_path / "gate"
    monkeypatch.setenv("STEP_GATE", str(gate))
    serving, log = uvicorn_serving(tmp_path, entries, app="slow_step:create_app", startup_lock_timeout=LOCK_TIMEOUT)
    try:
        wait_for(lambda: "in the step" in log.read_text() or serving.poll() is not None)
        assert serving.poll() is None, log.read_text()
        serving.send_signal(signal.SIGINT)
        wait_for(lambda: not signal_pending(serving.pid, signal.SIGINT))  # the process has it
        gate.touch()
        serving.wait(timeout=60)
    finally:
        if serving.poll() is None:
            serving.kill()
            serving.wait()
    text = log.read_text()
    # The step finished whole, the stop ran, and nothing was cancelled or left a traceback.
    assert sorted(rows(connect, "SELECT part FROM slow_step")) == [(1,), (2,)]
    assert serving.returncode == 0 and "应用正在关闭" in text, text
    assert "Traceback" not in text and "CancelledError" not in text, text


# ---- the start-up lock on PostgreSQL when a session ends, and under two roles ----

# Starts the demo's application, then serves one login through it.
SERVE_ONCE = """
import sys
from fastapi.testclient import TestClient
sys.path.insert(0, ".")
from main import create_app
with TestClient(create_app()) as client:
    answer = client.post("/auth/token", data={"username": "admin", "password": "admin"}).json()
print("served", answer["code"], flush=True)
"""

# Starts the demo's application, saying when its start-up steps begin; prints how the start ended.
START_COUNTED = """
import sys
from fastapi.testclient import TestClient
sys.path.insert(0, ".")
from korvell_core.app.morvish import Application
checked = Application._lifespan_check_database
async def counted():
    print("steps", flush=True)
    await checked()
Application._lifespan_check_database = staticmethod(counted)
from main import create_app
try:
    with TestClient(create_app()):
        print("started", flush=True)
except Exception as error:
    print("failed", flush=True)
"""


@pytest.fixture
def postgres_demo(tmp_path, postgres_database):
    """(spawn, admin connection, DB-API connect) of a fresh PostgreSQL database both demo entries
    share; `spawn()` starts a process that serves the demo once on it (`entries(name)` gives other
    entries for that database)."""
    with throwaway_postgres_database(f"{postgres_database}_lost_{uuid.uuid4().hex[:6]}") as name:
        connect = lambda: psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name)  # noqa: E731
        processes = []

        def spawn(entries=None, code=SERVE_ONCE):
            if entries is None:
                entries = [{"name": n, "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
                            "database": name} for n in ("Auth", "Demo")]
            else:
                entries = entries(name)
            folder = tmp_path / f"serve-{len(processes)}"
            folder.mkdir()
            env = dict(os.environ, KORVELL_CONFIG=str(demo_config(folder, entries)), PYTHONIOENCODING="utf-8")
            log = (folder / "serve.log").open("w")
            processes.append(subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=DEMO, env=env,
                                              text=True, stdout=subprocess.PIPE, stderr=log))
            return processes[-1]

        admin = connect()
        admin.autocommit = True
        try:
            yield spawn, admin, connect
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                process.wait()
            admin.close()


def served(process):
    out, _ = process.communicate(timeout=120)
    return process.returncode, out.splitlines()[-1:]


def query(admin, statement, *args):
    with admin.cursor() as cursor:
        cursor.execute(statement, args)
        return cursor.fetchall()


def advisory_sessions(connection, number, granted=True):
    """pids of the sessions that hold (or, not granted, wait for) advisory lock `number` of ours in
    the connection's database."""
    return {pid for pid, held in advisory_rows(connection, number) if held == granted}


def lock_waiters(admin):
    """pids of this database's sessions that wait for a heavyweight lock (a table or an advisory lock)."""
    return {pid for (pid,) in query(
        admin, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'")}


def one_row_each(connect):
    assert sorted(rows(connect, "SELECT user_name, count(*) FROM auth_user GROUP BY user_name")) == [("admin", 1), ("ops", 1)]
    (total,), = rows(connect, "SELECT count(*) FROM auth_rule")
    (distinct,), = rows(connect, "SELECT count(*) FROM (SELECT DISTINCT ptype, v0, v1, v2, v3, v4, v5 FROM auth_rule) AS d")
    assert total == distinct > 0
    return total


@pytest.mark.parametrize("where", ["waiting for the lock", "auth_user", "auth_rule", "the lock's session"])
def test_a_start_whose_session_ends_in_its_steps_ends_once_and_the_next_one_writes(postgres_demo, where):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS, STEP_TRANSACTIONS

    spawn, admin, connect = postgres_demo
    assert served(spawn()) == (0, ["served 200"])  # the tables, the accounts and the rules
    rules = one_row_each(connect)
    locker = connect()
    try:
        with locker.cursor() as cursor:
            if where == "waiting for the lock":
                cursor.execute("SELECT pg_advisory_lock(%s, %s)", (ADVISORY_SPACE, STARTUP_STEPS))  # another's steps
            else:
                table = "auth_user" if where == "the lock's session" else where
                cursor.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
        first = spawn(code=START_COUNTED)
        # Its lock session waits for the start-up lock; or a step's session waits for the table while
        # the lock is held (and that session, or the lock's, ends).
        if where == "waiting for the lock":
            session, = wait_for(lambda: advisory_sessions(admin, STARTUP_STEPS, granted=False))
        else:
            step, = wait_for(lambda: advisory_sessions(admin, STEP_TRANSACTIONS) & lock_waiters(admin))
            session = step if where != "the lock's session" else advisory_sessions(admin, STARTUP_STEPS).pop()
        query(admin, "SELECT pg_terminate_backend(%s)", session)
        if where == "the lock's session":
            locker.commit()  # the step's transaction ends as begun; the next one finds the lock gone
        out, _ = first.communicate(timeout=120)
        # Its start ended with that error, and its steps never began (again): the lock comes first.
        lines = out.splitlines()
        assert lines[-1] == "failed" and lines.count("steps") == (where != "waiting for the lock"), out
        second = spawn()
        if where == "waiting for the lock":
            query(locker, "SELECT pg_advisory_unlock(%s, %s)", ADVISORY_SPACE, STARTUP_STEPS)
        else:
            locker.commit()
    finally:
        locker.close()
    assert served(second) == (0, ["served 200"])
    assert one_row_each(connect) == rules


# A subclass whose persistence step runs a look-then-write seed in a transaction that another one of
# the step holds the lock for, then commits before the seed ends: at once (`gather`) or nested with the
# outer one committed early. Two starts whose steps interleave both write.
SEEDING_APP = """
import asyncio, os
from sqlalchemy import text
from korvell_core.app.morvish import Application
from korvell_core.engine.grestle import DatabaseEngine

async def quick(engine):
    async with engine.begin() as connection:
        await connection.execute(text("SELECT 1"))
        await asyncio.sleep(0.5)  # open when the slow one begins, ended long before it

async def seed(connection):
    found = (await connection.execute(text("SELECT count(*) FROM seed"))).scalar()
    await asyncio.sleep(2)
    if not found:
        await connection.execute(text("INSERT INTO seed VALUES (:pid)"), {"pid": os.getpid()})

async def slow(engine):
    await asyncio.sleep(0.2)
    async with engine.begin() as connection:
        await seed(connection)

class Seeding(Application):
    async def _service_persistence(self):
        engine = DatabaseEngine().get_async_engine("Demo")
        if os.environ["SEED_SHAPE"] == "gather":
            await asyncio.gather(quick(engine), slow(engine))
            return
        async with engine.connect() as outer, engine.connect() as inner:
            await outer.begin()
            await outer.execute(text("SELECT 1"))
            await inner.begin()
            await outer.commit()
            await seed(inner)
            await inner.commit()

def create_app():
    application = Seeding()
    application.run()
    return application.fastapi
"""


@pytest.mark.parametrize("shape", ["gather", "outer committed early"])
@pytest.mark.parametrize("shared_database", ["postgresql"], indirect=True)
def test_step_transactions_that_outlive_the_one_holding_the_lock_stay_under_it(shared_database, tmp_path, monkeypatch, shape):
    config, connect = shared_database
    connection = connect()
    try:
        connection.cursor().execute("CREATE TABLE seed (pid integer)")
        connection.commit()
    finally:
        connection.close()
    (tmp_path / "seeding.py").write_text(SEEDING_APP, encoding="utf-8")
    monkeypatch.setenv("SEED_SHAPE", shape)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    start_together([config] * 2, tmp_path, app="seeding")
    assert rows(connect, "SELECT count(*) FROM seed") == [(1,)]


# Starts the demo's application while a job thread of its own begins transactions on its database;
# prints how the start ended, how many job transactions ran and the most advisory locks one held.
JOB_BESIDE_START = """
import sys, threading
from fastapi.testclient import TestClient
from sqlalchemy import text
sys.path.insert(0, ".")
from main import create_app
from korvell_core.engine.grestle import DatabaseEngine
app = create_app()
engine, held, stop = DatabaseEngine().get_engine("Demo"), [], threading.Event()

def job():
    while not stop.is_set():
        with engine.begin() as connection:
            held.append(connection.execute(text(
                "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()")).scalar())
            stop.wait(0.05)

worker = threading.Thread(target=job)
worker.start()
try:
    with TestClient(app):
        print("started", flush=True)
except Exception as error:
    print(f"failed: {type(error).__name__}: {error}", flush=True)
finally:
    stop.set()
    worker.join()
print(len(held), max(held), flush=True)
"""


def test_transactions_of_a_job_beside_the_steps_take_no_start_up_lock(postgres_demo):
    spawn, _, connect = postgres_demo
    assert served(spawn()) == (0, ["served 200"])  # the tables exist before the job looks
    started = spawn(code=JOB_BESIDE_START)
    out, _ = started.communicate(timeout=120)
    assert started.returncode == 0
    said, counts = out.splitlines()[-2:]
    transactions, most = map(int, counts.split())
    assert said == "started" and transactions > 1 and most == 0, out
    one_row_each(connect)


def execute(connection, statement, *args):
    with connection.cursor() as cursor:
        cursor.execute(statement, args)


@pytest.fixture
def two_roles(postgres_database):
    """(database, [role, role]): a throwaway database and two login roles of their own, each of which
    may use the tables the other makes there."""
    prefix = os.environ.get("KORVELL_TEST_DATABASE_PREFIX", "")
    roles = [f"{prefix}korvell_role_{uuid.uuid4().hex[:8]}" for _ in range(2)]
    server = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="postgres")
    server.autocommit = True
    try:
        for role in roles:
            execute(server, f'CREATE ROLE "{role}" LOGIN')
        with throwaway_postgres_database(f"{postgres_database}_roles_{uuid.uuid4().hex[:6]}") as name:
            admin = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name)
            admin.autocommit = True
            try:
                for owner, other in (roles, roles[::-1]):
                    execute(admin, f'GRANT ALL ON SCHEMA public TO "{owner}"')
                    for kind in ("TABLES", "SEQUENCES"):
                        execute(admin, f'ALTER DEFAULT PRIVILEGES FOR ROLE "{owner}" IN SCHEMA public GRANT ALL ON {kind} TO "{other}"')
                yield name, roles
            finally:
                admin.close()
    finally:
        for role in roles:  # what they own went with the database
            execute(server, f'DROP ROLE IF EXISTS "{role}"')
        server.close()


def test_two_roles_on_one_database_start_at_once_with_one_row_each(two_roles, tmp_path):
    # Each process names the database under both roles, one per entry: neither role sees when the
    # other's sessions began (pg_stat_activity hides it), while pg_locks shows every role's locks.
    name, roles = two_roles
    configs = []
    for order in (roles, roles[::-1]):
        folder = tmp_path / order[0]
        folder.mkdir()
        configs.append(demo_config(folder, [
            {"name": entry, "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": role, "database": name}
            for entry, role in zip(("Auth", "Demo"), order)]))
    start_together(configs, tmp_path)
    one_row_each(lambda: psycopg2.connect(host="127.0.0.1", user="postgres", dbname=name))


# Serves a login and a create through the demo's application; prints the instance number of the id.
SERVE_AND_CREATE = """
import sys
from fastapi.testclient import TestClient
sys.path.insert(0, ".")
from main import create_app
with TestClient(create_app()) as client:
    token = client.post("/auth/token", data={"username": "admin", "password": "admin"}).json()["data"]["access_token"]
    created = client.post("/api/items", json={"name": "apple", "quantity": 3},
                          headers={"Authorization": f"Bearer {token}"}).json()
print("created", created["code"], (int(created["data"]["id"]) >> 12) & 0x3FF, flush=True)
"""


def test_one_database_named_two_ways_is_one_lock_place(postgres_demo):
    spawn, _, connect = postgres_demo

    def two_spellings(name):
        return [
            {"name": "Auth", "dialect": "postgresql", "host": "localhost", "port": 5432, "user": "postgres", "database": name},
            {"name": "Demo", "url": f"postgresql+psycopg2://postgres@127.0.0.1/{name}",
             "async_url": f"postgresql+asyncpg://postgres@127.0.0.1/{name}"},
        ]

    assert served(spawn(two_spellings, SERVE_AND_CREATE)) == (0, ["created 200 1"])
    one_row_each(connect)


def test_the_application_module_keeps_its_start_up_lock_private():
    from korvell_core.app import morvish

    assert "startup_lock" not in vars(morvish) and callable(morvish._startup_lock)
