"""The demo's serve as a service manager runs it: a replacement worker that cannot start is tried
again while the healthy worker serves, the workers end with their supervisor however it ends, SIGHUP
stops the serve cleanly, a port already in use is one line before anything touches a database, the
address served is printed and `webapp.host` honoured."""

import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import httpx
import psycopg2
import pytest
import yaml

from demo.served import REPO, Demo
from helpers import throwaway_postgres_database


def wait_for(condition, seconds=60, step=0.2):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(step)


def workers_of(demo) -> list[int]:
    pid = demo.process.pid
    return sorted(map(int, Path(f"/proc/{pid}/task/{pid}/children").read_text().split()))


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def save(demo):
    demo.config.write_text(yaml.safe_dump(demo.settings, allow_unicode=True), encoding="utf-8")


def query(demo, token):
    return httpx.post(f"{demo.url}/api/items/query", json={}, headers={"Authorization": f"Bearer {token}"},
                      timeout=30).json()


# --- the supervisor's end -----------------------------------------------------------------------


@pytest.mark.parametrize("workers, sig, code", [
    (["--workers", "2"], signal.SIGKILL, -signal.SIGKILL),
    (["--workers", "2"], signal.SIGHUP, 0),
    ([], signal.SIGHUP, -signal.SIGHUP),  # one process: stopped as by SIGTERM, then ended by the signal
])
def test_no_worker_outlives_its_supervisor(fresh_demo, workers, sig, code):
    fresh_demo.start(*workers)
    served = workers_of(fresh_demo) if workers else [fresh_demo.process.pid]
    os.kill(fresh_demo.process.pid, sig)
    assert fresh_demo.process.wait(timeout=30) == code
    wait_for(lambda: not any(alive(pid) for pid in served), seconds=15)
    log = fresh_demo.output()
    if sig == signal.SIGHUP:  # a clean stop: every worker ran its shut-down
        assert log.count("Finished server process") == len(served), log
        assert log.count("演示应用已停止") == len(served), log
    # the port is free again: the next serve starts
    fresh_demo.start(*workers)
    assert query(fresh_demo, fresh_demo.login())["success"]
    assert fresh_demo.stop() in (0, -signal.SIGINT)


# --- a port already in use ----------------------------------------------------------------------


@pytest.mark.parametrize("workers", [[], ["--workers", "2"]], ids=["one worker", "several"])
def test_port_in_use_is_one_line_and_touches_no_database(fresh_demo, workers):
    fresh_demo.start()
    assert fresh_demo.stop() == 0
    with sqlite3.connect(fresh_demo.database("auth")) as c:
        c.execute("insert into auth_rule (ptype, v0, v1, v2) values ('p', 'marker', '/marker', 'read')")
        rules = c.execute("select * from auth_rule order by id").fetchall()
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", fresh_demo.port))
        holder.listen()
        with pytest.raises(RuntimeError, match="exited at start-up"):
            fresh_demo.start(*workers)
    assert fresh_demo.process.returncode == 1
    lines = fresh_demo.output().splitlines()
    assert lines == [f"cannot serve on http://127.0.0.1:{fresh_demo.port}: Address already in use"], lines
    # the rule table was not rebuilt: the marker row is still there, every row as it was
    with sqlite3.connect(fresh_demo.database("auth")) as c:
        assert c.execute("select * from auth_rule order by id").fetchall() == rules


# --- the address ----------------------------------------------------------------------------------


@pytest.mark.parametrize("workers, served", [([], ""), (["--workers", "2"], " with 2 worker processes")])
def test_the_configured_host_is_served_and_printed(fresh_demo, workers, served):
    fresh_demo.settings["Welkara"]["webapp"]["host"] = "127.0.0.2"
    save(fresh_demo)
    fresh_demo.url = f"http://127.0.0.2:{fresh_demo.port}"
    fresh_demo.start(*workers)
    assert query(fresh_demo, fresh_demo.login())["success"]
    with pytest.raises(httpx.ConnectError):
        httpx.get(f"http://127.0.0.1:{fresh_demo.port}/openapi.json")
    assert fresh_demo.stop() == 0
    printed = [line for line in fresh_demo.output().splitlines() if line.startswith("Serving ")]
    assert printed == [f"Serving http://127.0.0.2:{fresh_demo.port}{served} (Ctrl+C stops it)"], printed


def test_worker_script_help():
    done = subprocess.run([sys.executable, str(REPO / "examples" / "demo" / "serve.py"), "--help"],
                          capture_output=True, text=True, timeout=60,
                          env={k: v for k, v in os.environ.items() if k != "KORVELL_CONFIG"}
                          | {"KORVELL_CONFIG": str(REPO / "examples" / "demo" / "config" / "selvath.yaml")})
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: serve.py") and "supervisor" in done.stdout


# --- a replacement that cannot start --------------------------------------------------------------


def allow_connections(database, allowed):
    admin = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="postgres")
    admin.autocommit = True
    try:
        with admin.cursor() as cursor:
            cursor.execute(f'ALTER DATABASE "{database}" ALLOW_CONNECTIONS {"true" if allowed else "false"}')
    finally:
        admin.close()


def test_replacement_is_retried_while_the_healthy_worker_serves(tmp_path, postgres_database):
    with throwaway_postgres_database(postgres_database + "_retry") as name:
        demo = Demo(tmp_path)
        demo.settings["Welkara"]["webapp"]["startup_lock_timeout"] = 2
        demo.settings["Welkara"]["storage"]["database"] = [
            {"name": source, "dialect": "postgresql", "user": "postgres", "database": name, "pool_size": 2,
             "max_overflow": 2, "pool_timeout": 10}
            for source in ("Auth", "Demo")
        ]
        save(demo)
        demo.start("--workers", "2")
        try:
            token = demo.login()
            # every worker opens its connections before the database closes its doors
            assert all(query(demo, token)["success"] for _ in range(30))
            healthy, killed = workers_of(demo)
            allow_connections(name, False)
            try:
                os.kill(killed, signal.SIGKILL)
                answers = []

                def retried_twice():
                    answers.append(query(demo, token))
                    return demo.output().count("did not start") >= 2

                wait_for(retried_twice, seconds=90, step=0.5)
                assert healthy in workers_of(demo) and alive(healthy)
            finally:
                allow_connections(name, True)
            wait_for(lambda: demo.output().count("Application startup complete.") == 3, seconds=90)
            replacement = [pid for pid in workers_of(demo) if pid != healthy]
            assert len(replacement) == 1 and replacement[0] != killed
            # the healthy worker answered throughout; the serve never stopped
            assert answers and all(answer["success"] for answer in answers), [a for a in answers if not a["success"]][:2]
            assert "stopping" not in demo.output()
            log = demo.output()
            assert "trying again in 1 s" in log and "trying again in 2 s" in log, log
            assert all(query(demo, token)["success"] for _ in range(10))
        finally:
            assert demo.stop() == 0
