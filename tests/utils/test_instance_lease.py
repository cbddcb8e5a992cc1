"""Snowflake instance numbers held per process among the processes that share a database: spawned
processes drawing in one millisecond get distinct ids, a configured number another live process holds
stops the start, and a crashed holder frees its number. On a SQLite file and on PostgreSQL."""

import contextlib
import json
import os
import sqlite3
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

from helpers import advisory_rows, wait_for
from korvell_core.utils.base.shared_locks import ADVISORY_SPACE, LOCK_CALL_SECONDS

ROOT = Path(__file__).resolve().parents[2]  # the project root: its config/ holds the Casbin model
PROCESSES = 6
DRAWS = 200

# Takes the number, says so, waits for the millisecond named on stdin, then draws at once.
DRAW_AT = """
import json, sys, time
from korvell_core.utils.wexmire import generate_unique_util, get_primary_id
instance = generate_unique_util.generator.claim()
print("ready", flush=True)
target = int(sys.stdin.readline())
while time.time_ns() // 1_000_000 < target:
    pass
print(json.dumps({"instance": instance, "ids": [get_primary_id() for _ in range(DRAWS)]}), flush=True)
"""

# Holds the configured number until its stdin closes.
HOLD = """
import sys
from korvell_core.utils.wexmire import generate_unique_util
print(generate_unique_util.generator.claim(), flush=True)
sys.stdin.read()
"""

# Starts an application whose configured number may be held elsewhere.
START = """
from fastapi.testclient import TestClient
from korvell_core.app.morvish import Application
application = Application()
application.run()
try:
    with TestClient(application.fastapi):
        print("started")
except RuntimeError as error:
    print("refused:", error)
"""


@pytest.fixture(params=["sqlite", "postgresql"])
def config_text(request, tmp_path):
    """Configuration text of one shared database; `instance` fills generate_snowflake.instance_id."""
    if request.param == "sqlite":
        entry = f"{{name: Auth, dialect: sqlite, path: {tmp_path}/auth.db}}"
    else:
        # Advisory locks end with the processes that hold them: the session's database serves every case.
        name = request.getfixturevalue("postgres_database")
        entry = f"{{name: Auth, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {name}}}"

    def make(instance=None):
        snowflake = "{}" if instance is None else f"{{instance_id: {instance}}}"
        return textwrap.dedent(
            f"""
            Welkara:
              environment: {{model: dev}}
              auth: {{rebuild_auth_rule: true}}
              storage: {{database: [{entry}]}}
              generate_snowflake: {snowflake}
            """
        )

    return make


def spawn(code, config, tmp_path):
    path = tmp_path / f"selvath-{uuid.uuid4().hex[:6]}.yaml"
    path.write_text(config, encoding="utf-8")
    env = dict(os.environ, KORVELL_CONFIG=str(path), PYTHONIOENCODING="utf-8")
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=ROOT, text=True,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )


def finish(process):
    out, err = process.communicate(timeout=180)
    assert process.returncode == 0, err
    return out


def test_processes_aimed_at_one_millisecond_draw_distinct_ids(config_text, tmp_path):
    code = DRAW_AT.replace("DRAWS", str(DRAWS))
    processes = [spawn(code, config_text(), tmp_path) for _ in range(PROCESSES)]
    for process in processes:
        assert process.stdout.readline().strip() == "ready", process.stderr.read()
    target = time.time_ns() // 1_000_000 + 300
    for process in processes:
        process.stdin.write(f"{target}\n")
        process.stdin.flush()
    drawn = [json.loads(finish(process)) for process in processes]
    instances = [d["instance"] for d in drawn]
    assert len(set(instances)) == PROCESSES and 1 in instances
    for d in drawn:
        assert {(i >> 12) & 0x3FF for i in d["ids"]} == {d["instance"]}
    ids = [i for d in drawn for i in d["ids"]]
    assert len(set(ids)) == PROCESSES * DRAWS


def test_configured_number_held_elsewhere_stops_the_start_until_the_holder_dies(config_text, tmp_path):
    holder = spawn(HOLD, config_text(instance=5), tmp_path)
    try:
        assert holder.stdout.readline().strip() == "5", holder.stderr.read()
        refused = finish(spawn(START, config_text(instance=5), tmp_path)).splitlines()[-1]  # after the banner
        assert refused.startswith("refused: Snowflake instance 5 is held by another live process"), refused
        # A free choice steps around the held number.
        other = spawn(HOLD, config_text(), tmp_path)
        assert other.stdout.readline().strip() == "1"
        finish(other)
    finally:
        os.kill(holder.pid, signal.SIGKILL)  # a crash: nothing is released by the process itself
        holder.wait()
    assert finish(spawn(START, config_text(instance=5), tmp_path)).splitlines()[-1] == "started"


# ---- numbers whose lock ends while the process lives (PostgreSQL sessions) ----

# Draws one id per millisecond for SECONDS after its number is held; a refused draw is noted in order.
DRAW_FOR = """
import json, time
from korvell_core.utils.base.snowflake import InstanceNotHeld
from korvell_core.utils.wexmire import generate_unique_util, get_primary_id
print(generate_unique_util.generator.claim(), flush=True)
events, refusals = [], set()
end = time.monotonic() + SECONDS
while time.monotonic() < end:
    try:
        events.append(get_primary_id())
    except InstanceNotHeld as error:
        refusals.add(str(error))
        events.append(None)
    time.sleep(0.001)
print(json.dumps({"events": events, "refusals": sorted(refusals)}), flush=True)
"""

# On a line on stdin takes a number, then draws until its stdin closes.
DRAW_UNTIL_CLOSED = """
import json, sys, threading, time
from korvell_core.utils.wexmire import generate_unique_util, get_primary_id
print("ready", flush=True)
sys.stdin.readline()
print(generate_unique_util.generator.claim(), flush=True)
closed = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
ids = []
while not closed.is_set():
    ids.append(get_primary_id())
    time.sleep(0.001)
print(json.dumps(ids), flush=True)
"""


@pytest.fixture
def lease_database(postgres_database):
    """A throwaway PostgreSQL database of its own per test, and a DB-API connection to run statements on."""
    import psycopg2

    from helpers import throwaway_postgres_database

    admin = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres")
    admin.autocommit = True
    try:
        with throwaway_postgres_database(f"{postgres_database}_lease_{uuid.uuid4().hex[:6]}") as name:
            yield name, admin
    finally:
        admin.close()


def lease_config(name):
    entry = f"{{name: Auth, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {name}}}"
    return f"Welkara:\n  storage: {{database: [{entry}]}}\n"


def holder_pid(admin, name, number):
    granted = [pid for pid, held in advisory_rows(admin, number, name) if held]
    return granted[0] if granted else None


def instance_of(value):
    return (value >> 12) & 0x3FF


def stamp_of(value):
    return value >> 22


@pytest.mark.parametrize("fault", ["terminated", "idle_timeout"])
def test_a_lost_lock_session_never_lets_two_processes_draw_under_one_number(lease_database, tmp_path, fault):
    name, admin = lease_database
    config = lease_config(name)
    if fault == "idle_timeout":
        # Ten of the holder's checks apart, so a loaded machine's late check still keeps it: only a
        # holder that stops checking loses its session.
        with admin.cursor() as cursor:
            cursor.execute(f'ALTER DATABASE "{name}" SET idle_session_timeout = \'5s\'')
    a = spawn(DRAW_FOR.replace("SECONDS", "12"), config, tmp_path)
    b = spawn(DRAW_UNTIL_CLOSED, config, tmp_path)
    try:
        assert a.stdout.readline().strip() == "1"
        assert b.stdout.readline().strip() == "ready"
        session = holder_pid(admin, name, 1)
        # A sleeps through its session's end and B's taking of its number: it wakes still trusting it.
        os.kill(a.pid, signal.SIGSTOP)
        if fault == "terminated":
            with admin.cursor() as cursor:
                cursor.execute("SELECT pg_terminate_backend(%s)", (session,))
        wait_for(lambda: holder_pid(admin, name, 1) != session, seconds=30)
        b.stdin.write("go\n")
        b.stdin.flush()
        wait_for(lambda: holder_pid(admin, name, 1) not in (None, session), seconds=30)
        os.kill(a.pid, signal.SIGCONT)
        assert b.stdout.readline().strip() == "1"  # the number A lost
        drawn_a = json.loads(finish(a))
    finally:
        if a.poll() is None:
            os.kill(a.pid, signal.SIGCONT)
    drawn_b = json.loads(finish(b))  # its stdin closed: it stops

    events = drawn_a["events"]
    ids_a = [i for i in events if i is not None]
    first_refusal = events.index(None)
    assert drawn_a["refusals"] and all("is not held for certain" in r for r in drawn_a["refusals"])
    # A stopped, then went on under the next free number, B holding its own.
    after = [i for i in events[first_refusal:] if i is not None]
    assert after and {instance_of(i) for i in after} == {2}
    assert {instance_of(i) for i in drawn_b} == {1}
    # Every id A drew under number 1 is older than B's first.
    assert max(stamp_of(i) for i in ids_a if instance_of(i) == 1) < min(stamp_of(i) for i in drawn_b)
    assert len(set(ids_a) | set(drawn_b)) == len(ids_a) + len(drawn_b)


def test_a_refused_id_is_answered_with_the_server_error_envelope(lease_database):
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from korvell_core.exception.falvern import register_exception_handlers
    from korvell_core.utils.base.shared_locks import DatabaseLocks
    from korvell_core.utils.base.snowflake import InstanceNotHeld, SnowflakeGenerator

    name, admin = lease_database
    locks = DatabaseLocks([f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}"])
    generator = SnowflakeGenerator(instance=None, epoch=1704067200000, locks=lambda: locks)
    try:
        assert generator.claim() == 1
        with admin.cursor() as cursor:
            cursor.execute("SELECT pg_terminate_backend(%s)", (holder_pid(admin, name, 1),))
        app = FastAPI()
        register_exception_handlers(app)
        app.get("/id")(lambda: {"id": next(generator)})
        client = TestClient(app, raise_server_exceptions=False)

        def refused():
            try:
                next(generator)
            except InstanceNotHeld:
                return True
            return False

        wait_for(refused, seconds=10)
        body = client.get("/id").json()
        assert (body["success"], body["code"], body["message"]) == (False, 500, "服务器内部错误")
        assert "Snowflake instance 1 is not held for certain" in body["error"]
        # Held again (its own number was free) after the wait a taker owes.
        wait_for(lambda: not refused(), seconds=15)
        assert "id" in client.get("/id").json()
    finally:
        locks.close()


# A configured database of a dialect without locks: nothing connects to it for ids.
OTHER_DIALECT = "{name: Reports, url: 'mysql+pymysql://u:p@127.0.0.1:9/none', async_url: 'mysql+aiomysql://u:p@127.0.0.1:9/none'}"
DRAW_THREE = """
from korvell_core.utils.wexmire import get_primary_id
print(sorted({(get_primary_id() >> 12) & 0x3FF for _ in range(3)}))
"""


@pytest.mark.parametrize(
    "entries, snowflake, instance",
    [
        ([OTHER_DIALECT], "{instance_id: 7}", 7),  # no lockable database: the configured number stands
        ([OTHER_DIALECT], "{}", 1),
        (["{name: Auth, dialect: sqlite, path: TMP/auth.db}", OTHER_DIALECT], "{instance_id: 7}", 7),
    ],
)
def test_entries_without_locks_are_left_out_with_one_warning(tmp_path, entries, snowflake, instance):
    from helpers import run_snippet

    listed = ", ".join(entries).replace("TMP", str(tmp_path))
    config = f"Welkara:\n  storage: {{database: [{listed}]}}\n  generate_snowflake: {snowflake}\n"
    done = run_snippet(DRAW_THREE, config=config, cwd=ROOT)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == f"[{instance}]"
    output = done.stdout + done.stderr
    assert output.count("No shared locks on databases Reports") == 1, output


# ---- draws never wait on the database; a failed lock call keeps nothing ----

class Relay:
    """A TCP relay to PostgreSQL whose traffic can be held, as a stalled network holds it: after
    `stall()` nothing clients send reaches the server; after `stall_open()` nothing the connections
    open at that moment send reaches it, while new ones pass; after `stall_after_login()` connections
    opened from then on log in, and nothing they send after that reaches it. After `hang_open()` the
    connections open at that moment pass nothing either way, and stay open to their clients even when
    the server ends them (a hung proxy), while new ones pass; after `hang_new()` so do the connections
    opened from then on, from their first byte. After `delay(seconds)` every answer of
    the server reaches its client that much later (`delayed` counts them). `held` has the moment each
    message of a client was held up. `resume()` lets all through at once."""

    def __init__(self, target=("127.0.0.1", 5432)):
        import socket

        self._socket, self._target = socket, target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._changed = threading.Condition()
        self._all = False
        self._open_below = 0  # serials below it are held
        self._after_login_from = None  # serials from it on are held once logged in
        # Serials below `_hung_below`, or from `_hung_from` on, pass nothing either way, and are never closed.
        self._hung_below = 0
        self._hung_from = None
        self._delay = 0.0
        self.delayed = 0
        self.held = []
        self._opened = 0
        self._sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def stall(self):
        self._set(_all=True)

    def stall_open(self):
        self._set(_open_below=self._opened)

    def stall_after_login(self):
        self._set(_after_login_from=self._opened)

    def hang_open(self):
        self._set(_hung_below=self._opened)

    def hang_new(self):
        self._set(_hung_from=self._opened)

    def delay(self, seconds):
        self._set(_delay=seconds)

    def resume(self):
        self._set(_all=False, _open_below=0, _after_login_from=None, _hung_below=0, _hung_from=None, _delay=0.0)

    def close(self):
        self.resume()
        for s in [self._listener, *self._sockets]:
            s.close()

    def _set(self, **state):
        with self._changed:
            for key, value in state.items():
                setattr(self, key, value)
            self._changed.notify_all()

    def _holds(self, serial, sent):
        after_login = self._after_login_from is not None and serial >= self._after_login_from and sent
        return self._all or serial < self._open_below or self._hung(serial) or after_login

    def _hung(self, serial):
        return serial < self._hung_below or (self._hung_from is not None and serial >= self._hung_from)

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = self._socket.create_connection(self._target)
            self._sockets += [client, server]
            with self._changed:
                serial, self._opened = self._opened, self._opened + 1
            threading.Thread(target=self._pump, args=(client, server, serial), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, serial, True), daemon=True).start()

    def _pump(self, source, sink, serial, answers=False):
        sent = 0  # messages from a client: the first one logs in (trust, no TLS)
        passes = lambda: not self._hung(serial)  # noqa: E731
        try:
            while chunk := source.recv(65536):
                if not answers:
                    with self._changed:
                        if self._holds(serial, sent):
                            self.held.append(time.monotonic())
                        self._changed.wait_for(lambda: not self._holds(serial, sent))
                    sent += 1
                else:
                    with self._changed:
                        self._changed.wait_for(passes)
                    if self._delay:
                        time.sleep(self._delay)  # what a slow path does to an answer
                        self.delayed += 1
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            if answers:
                with self._changed:  # a hung path does not pass the server's end on either
                    self._changed.wait_for(passes)
            for s in (source, sink):
                try:
                    s.shutdown(self._socket.SHUT_RDWR)
                except OSError:
                    pass


@pytest.fixture
def relay():
    relayed = Relay()
    yield relayed
    relayed.close()


@pytest.mark.parametrize("fault", ["stalled", "ended, then stalled", "stalled, new sessions pass", "hung, new sessions pass"])
def test_draws_fail_at_once_while_the_lock_session_is_stalled_or_ended(lease_database, relay, fault):
    from korvell_core.utils.base.shared_locks import DatabaseLocks
    from korvell_core.utils.base.snowflake import InstanceNotHeld, SnowflakeGenerator

    name, admin = lease_database
    locks = DatabaseLocks([f"postgresql+psycopg2://postgres@127.0.0.1:{relay.port}/{name}?sslmode=disable"])
    generator = SnowflakeGenerator(instance=None, epoch=1704067200000, locks=lambda: locks)
    outcomes, stop = [], threading.Event()

    def draw():
        while not stop.is_set():
            try:
                outcomes.append(next(generator))
            except InstanceNotHeld:
                outcomes.append("refused")
            time.sleep(0.001)

    try:
        assert generator.claim() == 1
        session = holder_pid(admin, name, 1)
        began = time.monotonic()
        if fault == "stalled":
            relay.stall()
        elif fault == "stalled, new sessions pass":
            relay.stall_open()
        elif fault == "hung, new sessions pass":
            relay.hang_open()
        else:
            # The lease's next round trip fails; the session it opens instead logs in and stalls.
            relay.stall_after_login()
            with admin.cursor() as cursor:
                cursor.execute("SELECT pg_terminate_backend(%s)", (session,))
        drawer = threading.Thread(target=draw, daemon=True)
        drawer.start()
        wait_for(lambda: "refused" in outcomes, seconds=15)
        # Refused at once, again and again: no draw waits for the stalled round trip.
        first = outcomes.index("refused")
        wait_for(lambda: len(outcomes) > first + 50, seconds=5)
        assert set(outcomes[first:first + 50]) == {"refused"}
        if fault == "stalled, new sessions pass":
            # The server ends the stalled session, and its lock with it; a new session takes the
            # number again.
            wait_for(lambda: any(o != "refused" for o in outcomes[first:]), seconds=20)
            assert holder_pid(admin, name, 1) not in (None, session)
            back = [o for o in outcomes[first:] if o != "refused"]
            assert {instance_of(i) for i in back} == {1}
        if fault == "hung, new sessions pass":
            # Nothing ends the hung session for the process: it gives the silent session up itself, and
            # draws again within 20 s under a number a new session holds (its own, once the server has
            # ended the old session, or a free one).
            wait_for(lambda: any(o != "refused" for o in outcomes[first:]), seconds=20 - (time.monotonic() - began))
            back = {instance_of(o) for o in outcomes[first:] if o != "refused"}
            assert len(back) == 1 and holder_pid(admin, name, back.pop()) not in (None, session)
        drawn = [o for o in outcomes if o != "refused"]
        assert len(set(drawn)) == len(drawn)
    finally:
        stop.set()
        relay.resume()
        locks.close()


# Starts the application whose lock connection goes through the relay (the engines do not).
START_TIMED = """
import time
from fastapi.testclient import TestClient
from korvell_core.app.morvish import Application
application = Application()
application.run()
began = time.monotonic()
try:
    with TestClient(application.fastapi):
        print("started", flush=True)
except Exception as error:
    print(f"failed after {time.monotonic() - began:.1f} s: {type(error).__name__}", flush=True)
"""


@pytest.mark.parametrize("fault", ["stalled", "hung"])
def test_a_start_whose_lock_session_stalls_fails_within_the_timeout(lease_database, relay, tmp_path, fault):
    name, _ = lease_database
    direct = f"postgres@127.0.0.1:5432/{name}"
    entry = (f"{{name: Auth, url: 'postgresql+psycopg2://postgres@127.0.0.1:{relay.port}/{name}?sslmode=disable', "
             f"async_url: 'postgresql+asyncpg://{direct}'}}")
    timeout = 5  # shorter than the bounds of a lock call, so the start's own bound is the one seen
    config = f"Welkara:\n  webapp: {{startup_lock_timeout: {timeout}}}\n  storage: {{database: [{entry}]}}\n"
    if fault == "stalled":
        relay.stall_after_login()
    else:
        relay.hang_new()  # the lock session passes nothing either way, and stays open
    starting = spawn(START_TIMED, config, tmp_path)
    try:
        out, err = starting.communicate(timeout=60)
    finally:
        starting.kill()
    ended = out.splitlines()[-1]
    assert ended.startswith("failed after ") and ended.endswith("s: OperationalError"), err
    assert float(ended.split()[2]) < timeout + 1


@pytest.fixture
def relayed_demo(lease_database, relay, tmp_path):
    """(client, served, admin, name, log): the demo served by uvicorn on a PostgreSQL database whose lock
    session goes through the relay (the pools do not), an httpx client logged in as the administrator."""
    import httpx

    from helpers import DEMO, demo_config

    name, admin = lease_database
    entries = [{"name": n, "url": f"postgresql+psycopg2://postgres@127.0.0.1:{relay.port}/{name}?sslmode=disable",
                "async_url": f"postgresql+asyncpg://postgres@127.0.0.1:5432/{name}"} for n in ("Auth", "Demo")]
    env = dict(os.environ, KORVELL_CONFIG=str(demo_config(tmp_path, entries)), PYTHONIOENCODING="utf-8")
    with socket.socket() as probe:  # a free port, for uvicorn to bind at once
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = tmp_path / "serve.log"
    with log.open("w") as out:
        served = subprocess.Popen([sys.executable, "-m", "uvicorn", "main:create_app", "--factory", "--port", str(port)],
                                  cwd=DEMO, env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=30) as client:
            def logged_in():
                assert served.poll() is None, log.read_text()
                try:
                    answer = client.post("/auth/token", data={"username": "admin", "password": "admin"})
                except httpx.TransportError:
                    return None
                return answer.json()["data"]["access_token"]

            client.headers["Authorization"] = f"Bearer {wait_for(logged_in)}"
            yield client, served, admin, name, log
    finally:
        served.terminate()
        served.wait(timeout=60)


def create(client):
    """(code, instance number of the new row's id, or None) of one create."""
    answer = client.post("/api/items", json={"name": "apple", "quantity": 3}).json()
    return answer["code"], instance_of(int(answer["data"]["id"])) if answer["code"] == 200 else None


@pytest.mark.parametrize("fault", ["answers 0.9 s late", "answers 2.5 s late", "stalled"])
def test_creates_through_a_slow_or_stalled_lock_session(relayed_demo, relay, fault):
    from helpers import thread_count

    client, served, admin, name, log = relayed_demo
    assert create(client) == (200, 1)
    session = holder_pid(admin, name, 1)
    threads = thread_count(served.pid)
    answers, holders, counts = [], set(), set()

    def creating_until(condition, seconds):
        def done():
            answers.append(create(client))
            holders.add(holder_pid(admin, name, 1))
            counts.add(thread_count(served.pid))
            return condition()
        wait_for(done, seconds=seconds)

    if fault == "answers 0.9 s late":
        # Checks paced to the window: an answer this late still comes within the last one's vouch.
        relay.delay(0.9)
        creating_until(lambda: relay.delayed >= 10, seconds=60)
        relay.resume()
        assert {code for code, _ in answers} == {200} and holders == {session}
        assert counts == {threads} and "is not held for certain" not in log.read_text()
        return
    if fault == "answers 2.5 s late":
        relay.delay(2.5)
        creating_until(lambda: relay.delayed >= 4, seconds=60)
        relay.resume()
        creating_until(lambda: answers[-1][0] == 200, seconds=10)
        # The session was never given up: its number stayed with it, and no other took it.
        assert holders == {session}
    else:
        relay.stall_open()
        creating_until(lambda: answers[-1][0] == 500, seconds=10)
        # The server ends the stalled session, its lock with it; a new session takes the number again.
        creating_until(lambda: answers[-1][0] == 200, seconds=20)
        assert holder_pid(admin, name, 1) not in (None, session)
    assert {instance for code, instance in answers if code == 200} <= {1}
    assert {code for code, _ in answers} <= {200, 500}
    # No thread per lock call.
    assert counts == {threads}
    # Refused ids are warned about once per run of refusals (one per late answer at most), with no
    # traceback per request.
    text = log.read_text()
    warned = text.count("is not held for certain")
    assert 1 <= warned <= (relay.delayed if fault == "answers 2.5 s late" else 1), text
    assert "Traceback" not in text and warned < sum(code == 500 for code, _ in answers), text


# Holds a number through the relay; ends (running its exit handlers) on a line on stdin.
HOLD_UNTIL_LINE = """
import sys
from korvell_core.utils.wexmire import generate_unique_util
print(generate_unique_util.generator.claim(), flush=True)
sys.stdin.readline()
"""


def test_a_stop_is_not_held_up_by_a_check_on_a_hung_lease_session(lease_database, relay, tmp_path):
    name, _ = lease_database
    entry = (f"{{name: Auth, url: 'postgresql+psycopg2://postgres@127.0.0.1:{relay.port}/{name}?sslmode=disable', "
             f"async_url: 'postgresql+asyncpg://postgres@127.0.0.1:5432/{name}'}}")
    holder = spawn(HOLD_UNTIL_LINE, f"Welkara:\n  storage: {{database: [{entry}]}}\n", tmp_path)
    try:
        assert holder.stdout.readline().strip() == "1", holder.stderr.read()
        relay.hang_open()
        asked = wait_for(lambda: relay.held)[0]  # its next check, which waits for an answer
        holder.stdin.write("stop\n")
        holder.stdin.flush()
        holder.wait(timeout=60)
        # well before the check is given up, LOCK_CALL_SECONDS after it was asked
        assert time.monotonic() - asked < LOCK_CALL_SECONDS / 2 and holder.returncode == 0, holder.stderr.read()
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


def test_the_lock_session_is_made_on_the_entry_s_connect_args(lease_database, tmp_path):
    name, admin = lease_database
    entry = (f"{{name: Auth, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {name}, "
             "connect_args: {application_name: korvell-lease-test}}")
    holder = spawn(HOLD, f"Welkara:\n  storage: {{database: [{entry}]}}\n", tmp_path)
    try:
        assert holder.stdout.readline().strip() == "1", holder.stderr.read()
        with admin.cursor() as cursor:
            cursor.execute("SELECT application_name FROM pg_stat_activity WHERE pid = %s", (holder_pid(admin, name, 1),))
            assert cursor.fetchone() == ("korvell-lease-test",)
    finally:
        finish(holder)  # its stdin closed: it ends


@pytest.fixture
def two_databases(postgres_database):
    """Names of two throwaway databases, in the order of their oids, and an admin connection."""
    import psycopg2

    from helpers import throwaway_postgres_database

    admin = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres")
    admin.autocommit = True
    suffix = uuid.uuid4().hex[:6]
    try:
        with throwaway_postgres_database(f"{postgres_database}_one_{suffix}") as one, \
                throwaway_postgres_database(f"{postgres_database}_two_{suffix}") as two:
            with admin.cursor() as cursor:
                cursor.execute("SELECT datname FROM pg_database WHERE datname IN (%s, %s) ORDER BY oid", (one, two))
                yield [row[0] for row in cursor.fetchall()], admin
    finally:
        admin.close()


def test_a_lock_call_that_fails_midway_gives_back_what_it_took(two_databases):
    from sqlalchemy.exc import OperationalError

    from korvell_core.utils.base.shared_locks import DatabaseLocks

    (first, second), admin = two_databases
    urls = [f"postgresql+psycopg2://postgres@127.0.0.1:5432/{n}" for n in (first, second)]
    mine, other = DatabaseLocks(urls), DatabaseLocks(urls[:1])  # two processes, as the server sees them
    try:
        # The second database's lock session ends: the call takes the number in the first, then fails.
        with admin.cursor() as cursor:
            cursor.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s", (second,))
        with pytest.raises(OperationalError):
            mine.try_acquire(7)
        assert other.try_acquire(7)  # nothing kept in the first
        other.release(7)
        # The next call opens a new session and takes it everywhere.
        assert mine.try_acquire(7) and mine.confirm(7)
        assert not other.try_acquire(7)
    finally:
        mine.close()
        other.close()


@pytest.fixture(params=["sqlite", "postgresql"])
def lock_url(request, tmp_path):
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'auth.db'}"
    name, _ = request.getfixturevalue("lease_database")
    return f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}"


def test_closed_locks_refuse_and_hold_nothing(lock_url):
    from korvell_core.utils.base.shared_locks import DatabaseLocks

    mine, other = DatabaseLocks([lock_url]), DatabaseLocks([lock_url])
    try:
        assert mine.try_acquire(7) and mine.confirm(7)
        mine.close()
        with pytest.raises(RuntimeError, match="closed"):
            mine.try_acquire(7)
        with pytest.raises(RuntimeError, match="closed"):
            mine.acquire(8, timeout=5)
        assert not mine.confirm(7) and not mine.can_vanish
        mine.release(7)
        mine.give_back(7)
        assert other.try_acquire(7)  # what it held ended with it
    finally:
        other.close()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def backends_of(admin, name):
    with admin.cursor() as cursor:
        cursor.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND pid <> pg_backend_pid()", (name,))
        return cursor.fetchone()[0]


def test_a_failing_constructor_leaves_no_descriptor_or_connection(lease_database, tmp_path):
    from korvell_core.utils.base.shared_locks import DatabaseLocks

    name, admin = lease_database
    (tmp_path / "b").write_text("a file where the next database's directory would be")
    places = [f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}", f"sqlite:///{tmp_path / 'a.db'}",
              f"sqlite:///{tmp_path / 'b' / 'c.db'}"]  # opened in this order, the last one failing
    before = open_descriptors()
    with pytest.raises(OSError):
        DatabaseLocks(places)
    assert open_descriptors() == before
    wait_for(lambda: backends_of(admin, name) == 0, seconds=5)  # a closed session leaves at once


# Enters the application's lifespan while another process holds the start-up lock, and cancels it on
# "cancel"; on "released" waits until its worker threads have ended (a wait that went on would take
# the lock meanwhile).
CANCELLED_START = """
import asyncio, sys, time
from korvell_core.app.morvish import Application
application = Application()
application.run()
app = application.fastapi
async def main():
    entering = asyncio.create_task(app.router.lifespan_context(app).__aenter__())
    await asyncio.to_thread(sys.stdin.readline)
    began = time.monotonic()
    entering.cancel()
    try:
        await entering
    except asyncio.CancelledError:
        print(f"cancelled in {time.monotonic() - began:.2f} s", flush=True)
    await asyncio.to_thread(sys.stdin.readline)
    await asyncio.get_running_loop().shutdown_default_executor()
    print("looked", flush=True)
asyncio.run(main())
sys.stdin.read()  # alive, with whatever it holds, until the test has looked
"""


def tables_of(name):
    import psycopg2

    with psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=name) as connection:
        with connection.cursor() as cursor:
            cursor.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")
            return {row[0] for row in cursor.fetchall()}


@pytest.mark.parametrize("dialect", ["sqlite", "postgresql"])
def test_a_cancelled_start_is_called_off_at_once_and_takes_nothing(tmp_path, request, dialect):
    from helpers import file_lock_holders
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS, DatabaseLocks

    sqlite = dialect == "sqlite"
    if sqlite:
        database = tmp_path / "auth.db"
        entry = f"{{name: Auth, dialect: sqlite, path: {database}}}"
        holder = DatabaseLocks([f"sqlite:///{database}"])
        assert holder.try_acquire(STARTUP_STEPS)
        release = lambda: holder.release(STARTUP_STEPS)  # noqa: E731
    else:
        import psycopg2

        name, admin = request.getfixturevalue("lease_database")
        entry = f"{{name: Auth, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {name}}}"
        holder = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=name)
        holder.autocommit = True

        def advisory(call):
            with holder.cursor() as cursor:
                cursor.execute(f"SELECT {call}(%s, %s)", (ADVISORY_SPACE, STARTUP_STEPS))

        advisory("pg_advisory_lock")
        release = lambda: advisory("pg_advisory_unlock")  # noqa: E731
    timeout = 60  # the start-up lock's, long enough that a wait called off is told apart from one timed out
    config = (f"Welkara:\n  environment: {{model: dev}}\n  webapp: {{startup_lock_timeout: {timeout}}}\n"
              f"  storage: {{database: [{entry}]}}\n")
    starting = spawn(CANCELLED_START, config, tmp_path)
    try:
        # It waits: on SQLite once it holds its instance number (the start-up lock comes next), on
        # PostgreSQL as a waiting row of the lock.
        if sqlite:
            wait_for(lambda: (database.parent / "auth.db.locks").exists()
                     and starting.pid in file_lock_holders(database.parent / "auth.db.locks"), seconds=30)
        else:
            wait_for(lambda: any(not granted for _, granted in advisory_rows(admin, STARTUP_STEPS, name)), seconds=30)
        starting.stdin.write("cancel\n")
        starting.stdin.flush()
        said = next(line for line in iter(starting.stdout.readline, "") if line.startswith(("cancelled", "Traceback")))
        assert said.startswith("cancelled in "), starting.stderr.read()
        assert float(said.split()[2]) < timeout / 4  # well before the timeout
        if not sqlite:
            # Neither held nor waited for by it any more: only this test's session is left.
            wait_for(lambda: len(advisory_rows(admin, STARTUP_STEPS, name)) == 1, seconds=5)
        release()
        starting.stdin.write("released\n")
        starting.stdin.flush()
        assert starting.stdout.readline().strip() == "looked"
        # It took nothing meanwhile, and ran no step.
        if sqlite:
            assert holder.try_acquire(STARTUP_STEPS)
            if database.exists():
                with contextlib.closing(sqlite3.connect(database)) as connection:
                    assert not connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
        else:
            assert advisory_rows(admin, STARTUP_STEPS, name) == set()
            assert tables_of(name) == set()
    finally:
        finish(starting)
        holder.close()
