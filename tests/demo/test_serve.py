"""The demo's serve as an operator runs it: one process under uvicorn, several under gunicorn. The
address is taken before anything starts (a port in use, also by a serve still starting, is one line),
`--port` is checked, the manager's signals stop or reload the serve cleanly, also while workers wait
in their start-up for the start-up lock (no start-up step runs afterwards), the workers end with their
manager however it ends, a replacement that cannot start is tried again with a growing delay while
the healthy worker serves, and the address served is printed and `webapp.host` honoured."""

import os
import resource
import signal
import socket
import sqlite3
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing, contextmanager
from pathlib import Path

import httpx
import psycopg2
import pytest
import yaml

from demo.served import REPO, Demo
from helpers import throwaway_postgres_database, wait_for

DEMO = REPO / "examples" / "demo"


def children(pid: int) -> list[int]:
    try:
        return sorted(map(int, Path(f"/proc/{pid}/task/{pid}/children").read_text().split()))
    except FileNotFoundError:
        return []


def workers_of(demo) -> list[int]:
    return children(demo.process.pid)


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


def admin():
    connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="postgres", connect_timeout=5)
    connection.autocommit = True
    return connection


@pytest.fixture
def pg_demo(tmp_path, postgres_database):
    """A demo of the test's own whose two data sources are one throwaway PostgreSQL database."""
    with throwaway_postgres_database(postgres_database + "_serve") as name:
        demo = Demo(tmp_path)
        demo.database_name = name
        demo.settings["Welkara"]["storage"]["database"] = [
            {"name": source, "dialect": "postgresql", "user": "postgres", "database": name, "pool_size": 2,
             "max_overflow": 2, "pool_timeout": 10}
            for source in ("Auth", "Demo")
        ]
        save(demo)
        try:
            yield demo
        finally:
            demo.stop()
            demo.end_the_rest()


@contextmanager
def startup_lock_held(database):
    """The start-up lock taken by the test, as another process running its start-up steps holds it."""
    from korvell_core.utils.base.shared_locks import ADVISORY_SPACE, STARTUP_STEPS

    with closing(psycopg2.connect(host="127.0.0.1", user="postgres", dbname=database)) as holder:
        holder.autocommit = True
        with holder.cursor() as cursor:
            cursor.execute("SELECT pg_advisory_lock(%s, %s)", (ADVISORY_SPACE, STARTUP_STEPS))
        yield


def tables(database) -> list[str]:
    with closing(psycopg2.connect(host="127.0.0.1", user="postgres", dbname=database)) as c, c.cursor() as cursor:
        cursor.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")
        return [row[0] for row in cursor.fetchall()]


def well_before_the_lock_timeout(demo) -> float:
    """A bound for a stop during the start-up: a tenth of the start-up lock timeout the demo is
    configured with, which a stop must not wait out."""
    from korvell_core.config.schemas.selvath import WebAppSetting

    return WebAppSetting(**demo.settings["Welkara"]["webapp"]).startup_lock_timeout / 10


def project(directory: Path) -> Path:
    """A scratch directory the serve can start in as its project root (the demo's configuration
    folder linked in)."""
    directory.mkdir()
    (directory / "README.md").write_text("")
    (directory / "config").symlink_to(DEMO / "config")
    return directory


def may_dump_core():
    """In the child before it runs: no limit on core files, so a crash would leave one."""
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def in_start_up(demo, processes):
    """Waits until `processes` servers of the demo have begun their start-up (uvicorn says it before
    the application's start-up)."""
    wait_for(lambda: demo.output().count("Started server process") >= processes, seconds=90)


def serve_process(demo) -> int:
    """The serve's own process (demo.sh execs the entry)."""
    return demo.process.pid


# --- stop signals, also during the start-up --------------------------------------------------------


@pytest.mark.parametrize("workers, sig, code", [
    (["--workers", "2"], signal.SIGINT, 0),
    (["--workers", "2"], signal.SIGTERM, 0),
    (["--workers", "2"], signal.SIGQUIT, 0),  # gunicorn's quick stop: the workers get SIGQUIT
    (["--workers", "2"], signal.SIGKILL, -signal.SIGKILL),  # the workers stop on their parent-death signal
    ([], signal.SIGINT, 0),  # uvicorn: Ctrl+C ends the process quietly
    ([], signal.SIGTERM, -signal.SIGTERM),
    ([], signal.SIGHUP, -signal.SIGHUP),  # one process: stopped as by SIGTERM, then ended by the signal
])
def test_a_stop_signal_stops_the_serve_cleanly(fresh_demo, workers, sig, code):
    fresh_demo.start(*workers)
    served = workers_of(fresh_demo) if workers else [fresh_demo.process.pid]
    os.kill(fresh_demo.process.pid, sig)
    assert fresh_demo.process.wait(timeout=60) == code
    wait_for(lambda: not any(alive(pid) for pid in served), seconds=15)
    log = fresh_demo.output()
    assert "Traceback" not in log, log
    assert log.count("Finished server process") == len(served), log
    # a worker that stopped as asked ends with its own exit, not by a signal gunicorn reports
    assert "was sent" not in log, log
    # the port is free again: the next serve starts
    fresh_demo.start(*workers)
    assert query(fresh_demo, fresh_demo.login())["success"]
    assert fresh_demo.stop() == 0


def test_sighup_replaces_the_workers_and_the_serve_goes_on(fresh_demo):
    """gunicorn's reload: new workers start, the old ones stop gracefully; tokens stay valid."""
    fresh_demo.start("--workers", "2")
    token = fresh_demo.login()
    old = workers_of(fresh_demo)
    os.kill(fresh_demo.process.pid, signal.SIGHUP)
    wait_for(lambda: len(workers_of(fresh_demo)) == 2 and not set(old) & set(workers_of(fresh_demo))
             and fresh_demo.output().count("Application startup complete.") == 4, seconds=90)
    assert all(query(fresh_demo, token)["success"] for _ in range(10))
    assert fresh_demo.stop() == 0
    log = fresh_demo.output()
    assert "Traceback" not in log and log.count("Finished server process") == 4, log


def test_sighup_stops_the_old_workers_before_the_new_ones_serve(pg_demo):
    """The reload as the README tells it: gunicorn stops the old workers once the new are forked; a
    request meanwhile waits in the socket's queue for the new workers' start (here held up by the
    start-up lock), then is answered."""
    pg_demo.start("--workers", "2")
    token = pg_demo.login()
    old = workers_of(pg_demo)
    with ThreadPoolExecutor(1) as pool:
        with startup_lock_held(pg_demo.database_name):
            os.kill(pg_demo.process.pid, signal.SIGHUP)
            in_start_up(pg_demo, 4)
            wait_for(lambda: not any(alive(pid) for pid in old), seconds=well_before_the_lock_timeout(pg_demo))
            assert pg_demo.output().count("Application startup complete.") == 2  # no worker serves now
            answer = pool.submit(query, pg_demo, token)
        assert answer.result()["success"]
    assert pg_demo.stop() == 0


@pytest.mark.parametrize("workers, sig, code", [
    (["--workers", "2"], signal.SIGINT, 0),
    (["--workers", "2"], signal.SIGTERM, 0),
    (["--workers", "2"], signal.SIGKILL, -signal.SIGKILL),
    ([], signal.SIGINT, -signal.SIGINT),
    ([], signal.SIGTERM, -signal.SIGTERM),
    ([], signal.SIGHUP, -signal.SIGHUP),
])
def test_a_serve_waiting_for_the_start_up_lock_stops_at_once(pg_demo, workers, sig, code):
    """No process is left well before the lock's timeout, and no start-up step runs afterwards,
    though the lock is given back."""
    bound = well_before_the_lock_timeout(pg_demo)
    with startup_lock_held(pg_demo.database_name):
        pg_demo.process = pg_demo.launch(*workers)
        in_start_up(pg_demo, 2 if workers else 1)
        served = workers_of(pg_demo) if workers else [pg_demo.process.pid]
        assert len(served) == (2 if workers else 1)
        os.kill(pg_demo.process.pid, sig)
        assert pg_demo.process.wait(timeout=bound) == code
        wait_for(lambda: not any(alive(pid) for pid in served), seconds=bound)
    # the lock is free now: a step that would still run would create the tables
    assert tables(pg_demo.database_name) == []
    assert "Traceback" not in pg_demo.output(), pg_demo.output()


@pytest.mark.parametrize("stop", ["Ctrl+C in a terminal", "SIGINT", "SIGQUIT"])
def test_a_quick_stop_of_starting_workers_ends_them_quietly(pg_demo, tmp_path, stop):
    """gunicorn's quick stop (Ctrl+C or SIGQUIT on the master) sends SIGQUIT to every worker; a
    terminal's Ctrl+C also sends SIGINT to each. A worker still starting ends at once, with no core
    dump (none allowed to be missed: no limit on core files, in a directory of the test's own), and
    gunicorn reports no worker ended by a signal."""
    directory = project(tmp_path / "cwd")
    bound = well_before_the_lock_timeout(pg_demo)
    with startup_lock_held(pg_demo.database_name):
        pg_demo.process = pg_demo.launch("--workers", "2", cwd=directory, preexec_fn=may_dump_core)
        in_start_up(pg_demo, 2)
        served = workers_of(pg_demo)
        if stop == "Ctrl+C in a terminal":
            os.killpg(pg_demo.process.pid, signal.SIGINT)  # the terminal signals its whole foreground group
        else:
            os.kill(pg_demo.process.pid, getattr(signal, stop))
        assert pg_demo.process.wait(timeout=bound) == 0
        wait_for(lambda: not any(alive(pid) for pid in served), seconds=bound)
    assert sorted(path.name for path in directory.iterdir()) == ["README.md", "config"]
    log = pg_demo.output()
    assert "was sent" not in log and "Traceback" not in log and "exited with code" not in log, log
    assert tables(pg_demo.database_name) == []


def test_sighup_during_the_start_up_starts_new_workers_that_serve(pg_demo):
    with startup_lock_held(pg_demo.database_name):
        pg_demo.process = pg_demo.launch("--workers", "2")
        in_start_up(pg_demo, 2)
        waiting = workers_of(pg_demo)
        os.kill(pg_demo.process.pid, signal.SIGHUP)
        wait_for(lambda: not any(alive(pid) for pid in waiting), seconds=well_before_the_lock_timeout(pg_demo))
        in_start_up(pg_demo, 4)
        assert tables(pg_demo.database_name) == []
    pg_demo.wait_serving()
    assert query(pg_demo, pg_demo.login())["success"]
    assert pg_demo.stop() == 0
    assert "Traceback" not in pg_demo.output()


# --- the address ----------------------------------------------------------------------------------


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


@pytest.mark.parametrize("workers", [[], ["--workers", "2"]], ids=["one worker", "several"])
def test_a_second_serve_on_the_port_of_one_still_starting_is_refused(pg_demo, tmp_path, workers):
    with startup_lock_held(pg_demo.database_name):
        pg_demo.process = pg_demo.launch("--workers", "2")
        in_start_up(pg_demo, 2)
        second = pg_demo.launch(*workers, log=tmp_path / "second.log")
        assert second.wait(timeout=60) == 1
        lines = (tmp_path / "second.log").read_text().splitlines()
        assert lines == [f"cannot serve on http://127.0.0.1:{pg_demo.port}: Address already in use"], lines
    pg_demo.wait_serving()
    token = pg_demo.login()
    assert all(query(pg_demo, token)["success"] for _ in range(10))
    assert pg_demo.stop() == 0


def test_one_process_is_served_without_gunicorn(fresh_demo, tmp_path):
    """An install without the `workers` extra (gunicorn and uvicorn's worker class): uvicorn alone
    serves one process."""
    without = tmp_path / "without-workers-extra"
    without.mkdir()
    for name in ("gunicorn", "uvicorn_worker"):
        (without / f"{name}.py").write_text(f"raise ModuleNotFoundError(\"No module named '{name}'\", name={name!r})\n")
    path = os.pathsep.join(filter(None, [str(without), os.environ.get("PYTHONPATH")]))
    fresh_demo.start(environ={"PYTHONPATH": path})
    assert query(fresh_demo, fresh_demo.login())["success"]
    assert fresh_demo.stop() == 0
    log = fresh_demo.output()
    assert "Traceback" not in log and f"Serving {fresh_demo.url} (Ctrl+C stops it)" in log, log


@pytest.mark.parametrize("port", ["70000", "0", "-1"])
def test_a_port_outside_the_range_is_one_line(port):
    env = dict(os.environ, KORVELL_CONFIG=str(DEMO / "config" / "selvath.yaml"))
    done = subprocess.run([sys.executable, "main.py", "--port", port, "--workers", "2"], cwd=DEMO, env=env,
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [f"--port must be from 1 to 65535, got {port}"]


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


@pytest.mark.parametrize("host, reached, printed", [
    ("[::1]", "[::1]", "http://[::1]"),  # the address as a URL writes it
    ("::1", "[::1]", "http://[::1]"),
    ("::ffff:127.0.0.1", "127.0.0.1", "http://[::ffff:127.0.0.1]"),  # loopback, mapped into IPv6
])
def test_loopback_addresses_are_served_without_a_warning(fresh_demo, host, reached, printed):
    """The demo's configuration has the guessable credentials that are warned about beyond loopback."""
    fresh_demo.url = f"http://{reached}:{fresh_demo.port}"
    fresh_demo.start("--host", host)
    assert query(fresh_demo, fresh_demo.login())["success"]
    assert fresh_demo.stop() == 0
    log = fresh_demo.output()
    assert "guessable credentials" not in log, log
    assert [line for line in log.splitlines() if line.startswith("Serving ")] == [
        f"Serving {printed}:{fresh_demo.port} (Ctrl+C stops it)"]


# --- workers that cannot start --------------------------------------------------------------------


def allow_connections(database, allowed):
    with closing(admin()) as connection, connection.cursor() as cursor:
        cursor.execute(f'ALTER DATABASE "{database}" ALLOW_CONNECTIONS {"true" if allowed else "false"}')


@pytest.mark.parametrize("together", [False, True], ids=["as they fail", "failed together"])
def test_a_failure_of_the_first_start_stops_the_serve(pg_demo, together):
    """`together`: the master is paused until both workers have failed, so it finds both ended at
    once, as a busy machine has it."""
    allow_connections(pg_demo.database_name, False)
    try:
        pg_demo.process = pg_demo.launch("--workers", "2")
        if together:
            wait_for(lambda: len(workers_of(pg_demo)) == 2, seconds=60)
            os.kill(pg_demo.process.pid, signal.SIGSTOP)
            try:
                workers = workers_of(pg_demo)
                wait_for(lambda: not any(alive(pid) for pid in workers), seconds=60)
            finally:
                os.kill(pg_demo.process.pid, signal.SIGCONT)
        assert pg_demo.process.wait(timeout=120) == 3, pg_demo.output()
    finally:
        allow_connections(pg_demo.database_name, True)
    log = pg_demo.output()
    assert "Worker failed to boot." in log
    assert "Serving " not in log and "HaltServer" not in log, log


def test_replacement_is_retried_with_a_growing_delay_while_the_healthy_worker_serves(pg_demo):
    pg_demo.settings["Welkara"]["webapp"]["startup_lock_timeout"] = 2
    save(pg_demo)
    demo, name = pg_demo, pg_demo.database_name
    demo.start("--workers", "2")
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
            return demo.output().count("did not start;") >= 2

        wait_for(retried_twice, seconds=120, step=0.5)
        assert healthy in workers_of(demo) and alive(healthy)
    finally:
        allow_connections(name, True)
    wait_for(lambda: demo.output().count("Application startup complete.") == 3, seconds=120)
    replacement = [pid for pid in workers_of(demo) if pid != healthy]
    assert len(replacement) == 1 and replacement[0] != killed
    # the healthy worker answered throughout; the serve never stopped
    assert answers and all(answer["success"] for answer in answers), [a for a in answers if not a["success"]][:2]
    log = demo.output()
    assert "Worker failed to boot." not in log
    assert f"worker process {killed} ended; starting another in 1 s" in log, log
    assert "did not start; starting another in 2 s" in log and "did not start; starting another in 4 s" in log, log
    assert all(query(demo, token)["success"] for _ in range(10))
    assert demo.stop() == 0
