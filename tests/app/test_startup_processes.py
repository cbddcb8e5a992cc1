"""Workers of the demo starting at once on one database, on a SQLite file and on PostgreSQL: the
start-up steps run one process at a time, so every worker starts, each default administrator has one
row, the rule table holds each rule once, and no log line shows a statement or a password hash."""

import os
import sqlite3
import subprocess
import sys
import textwrap
import time
import uuid
from pathlib import Path

import psycopg2
import pytest
import yaml

from helpers import throwaway_postgres_database

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo"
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


def demo_config(tmp_path, databases):
    settings = yaml.safe_load((DEMO / "config" / "selvath.yaml").read_text(encoding="utf-8"))
    settings["Welkara"]["auth"]["default_admin_users"] = ["admin", "ops"]
    settings["Welkara"]["storage"]["database"] = databases
    path = tmp_path / "selvath.yaml"
    path.write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    return path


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


def test_workers_starting_at_once_leave_one_row_per_administrator_and_rule(shared_database, tmp_path):
    config, connect = shared_database
    env = dict(os.environ, KORVELL_CONFIG=str(config), PYTHONIOENCODING="utf-8")
    logs = [tmp_path / f"worker-{n}.log" for n in range(WORKERS)]
    workers = []
    for log in logs:  # a log file each: a full pipe would stall a worker that holds the start-up lock
        with log.open("w") as err:
            workers.append(subprocess.Popen([sys.executable, "-c", textwrap.dedent(WORKER)], cwd=DEMO, env=env,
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


def start_once(tmp_path, patch="", **webapp):
    entries = [{"name": n, "dialect": "sqlite", "path": str(tmp_path / "shared.db")} for n in ("Auth", "Demo")]
    config = demo_config(tmp_path, entries)
    settings = yaml.safe_load(config.read_text(encoding="utf-8"))
    settings["Welkara"]["webapp"].update(webapp)
    config.write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    env = dict(os.environ, KORVELL_CONFIG=str(config), PYTHONIOENCODING="utf-8")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(START_ONCE).replace("PATCH", patch)], cwd=DEMO,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


def test_start_up_lock_wait_is_bounded_and_named(tmp_path):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS, DatabaseLocks

    # Another process (this one) is in its start-up steps, for longer than the wait.
    stuck = DatabaseLocks([f"sqlite:///{tmp_path / 'shared.db'}"])
    try:
        assert stuck.try_acquire(STARTUP_STEPS)
        ended = start_once(tmp_path, startup_lock_timeout=0.5)
        assert ended.startswith(f"failed: TimeoutError: Start-up lock (shared lock {STARTUP_STEPS} on the configured "
                                "databases) not taken within 0.5 s (webapp.startup_lock_timeout)"), ended
    finally:
        stuck.close()
    assert start_once(tmp_path, startup_lock_timeout=0.5) == "started"


def test_a_failing_release_keeps_the_start_up_steps_own_failure(tmp_path):
    assert start_once(tmp_path, patch=FAILING_STEPS_AND_RELEASE) == "failed: ValueError: step failed"


# ---- the start-up lock on PostgreSQL when a lock session ends ----

ADVISORY_SPACE = 0x4B56524C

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


def advisory_holders(admin, low, high):
    """pids of the sessions that hold an advisory lock of ours numbered low..high in this database."""
    return {pid for (pid,) in query(
        admin, "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND classid = %s AND objid BETWEEN %s AND %s "
        "AND granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
        ADVISORY_SPACE, low, high)}


def lock_waiters(admin):
    """pids of this database's sessions that wait for a heavyweight lock (a table or an advisory lock)."""
    return {pid for (pid,) in query(
        admin, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'")}


def wait_for(condition, seconds=60):
    deadline = time.monotonic() + seconds
    while not (found := condition()):
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)
    return found


def one_row_each(connect):
    assert sorted(rows(connect, "SELECT user_name, count(*) FROM auth_user GROUP BY user_name")) == [("admin", 1), ("ops", 1)]
    (total,), = rows(connect, "SELECT count(*) FROM auth_rule")
    (distinct,), = rows(connect, "SELECT count(*) FROM (SELECT DISTINCT ptype, v0, v1, v2, v3, v4, v5 FROM auth_rule) AS d")
    assert total == distinct > 0
    return total


def test_a_waiting_process_whose_lock_session_ends_waits_on_and_starts(postgres_demo):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS

    spawn, admin, connect = postgres_demo
    query(admin, "SELECT pg_advisory_lock(%s, %s)", ADVISORY_SPACE, STARTUP_STEPS)  # another process's steps
    worker = spawn()
    # Its lock session holds its id number and asks for the start-up lock again and again.
    session, = wait_for(lambda: advisory_holders(admin, 0, STARTUP_STEPS - 1))
    wait_for(lambda: query(admin, "SELECT 1 FROM pg_stat_activity WHERE pid = %s AND query LIKE %s",
                           session, f"%pg_try_advisory_lock(%, {STARTUP_STEPS})%"))
    query(admin, "SELECT pg_terminate_backend(%s)", session)
    # It waits on, from a session of its own.
    wait_for(lambda: advisory_holders(admin, 0, STARTUP_STEPS - 1) - {session})
    query(admin, "SELECT pg_advisory_unlock(%s, %s)", ADVISORY_SPACE, STARTUP_STEPS)
    assert served(worker) == (0, ["served 200"])
    one_row_each(connect)


@pytest.mark.parametrize("table", ["auth_rule", "auth_user"])
def test_a_holder_whose_lock_session_ends_inside_a_step_never_writes_beside_the_next(postgres_demo, table):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS

    spawn, admin, connect = postgres_demo
    assert served(spawn()) == (0, ["served 200"])  # the tables, the accounts and the rules
    rules = one_row_each(connect)
    locker = connect()
    try:
        with locker.cursor() as cursor:
            cursor.execute(f"LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE")
        workers = [spawn(), spawn()]
        # One worker holds the start-up lock and waits for the table inside its steps.
        holder, = wait_for(lambda: advisory_holders(admin, STARTUP_STEPS, STARTUP_STEPS))
        wait_for(lambda: lock_waiters(admin))
        query(admin, "SELECT pg_terminate_backend(%s)", holder)
        # The other takes it, and goes as far as it may while the first one's statement waits.
        wait_for(lambda: advisory_holders(admin, STARTUP_STEPS, STARTUP_STEPS) - {holder})
        wait_for(lambda: len(lock_waiters(admin)) == 2)
        locker.commit()
    finally:
        locker.close()
    assert [served(worker) for worker in workers] == [(0, ["served 200"])] * 2
    assert one_row_each(connect) == rules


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
