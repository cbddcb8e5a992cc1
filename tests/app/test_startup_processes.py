"""Workers of the demo starting at once on one database, on a SQLite file and on PostgreSQL: the
start-up steps run one process at a time, so every worker starts, each default administrator has one
row, the rule table holds each rule once, and no log line shows a statement or a password hash."""

import os
import sqlite3
import subprocess
import sys
import textwrap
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
from korvell_core.utils.base.shared_locks import DatabaseLocks
async def failing_step(self):
    raise ValueError("step failed")
def failing_release(self, number):
    raise OSError("release failed")
Application._lifespan_check_database = failing_step
DatabaseLocks.release = failing_release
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
