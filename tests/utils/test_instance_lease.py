"""Snowflake instance numbers held per process among the processes that share a database: spawned
processes drawing in one millisecond get distinct ids, a configured number another live process holds
stops the start, and a crashed holder frees its number. On a SQLite file and on PostgreSQL."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from pathlib import Path

import pytest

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

ADVISORY_SPACE = 0x4B56524C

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
    with admin.cursor() as cursor:
        cursor.execute(
            "SELECT l.pid FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE d.datname = %s "
            "AND l.locktype = 'advisory' AND l.classid = %s AND l.objid = %s AND l.granted",
            (name, ADVISORY_SPACE, number),
        )
        found = cursor.fetchall()
    return found[0][0] if found else None


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.05)


def instance_of(value):
    return (value >> 12) & 0x3FF


def stamp_of(value):
    return value >> 22


@pytest.mark.parametrize("fault", ["terminated", "idle_timeout"])
def test_a_lost_lock_session_never_lets_two_processes_draw_under_one_number(lease_database, tmp_path, fault):
    name, admin = lease_database
    config = lease_config(name)
    if fault == "idle_timeout":
        # Longer than the holder's checks apart: only a holder that stops checking loses its session.
        with admin.cursor() as cursor:
            cursor.execute(f'ALTER DATABASE "{name}" SET idle_session_timeout = \'1s\'')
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
        wait_for(lambda: holder_pid(admin, name, 1) != session)
        b.stdin.write("go\n")
        b.stdin.flush()
        wait_for(lambda: holder_pid(admin, name, 1) not in (None, session))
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
    `stall()` nothing clients send reaches the server; after `stall_after_login()` connections opened
    from then on log in, and nothing they send after that reaches it. `resume()` lets all through."""

    def __init__(self, target=("127.0.0.1", 5432)):
        import socket

        self._socket, self._target = socket, target
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._flowing = threading.Event()
        self._flowing.set()
        self._stall_from = None  # the serial of the first connection held after its login
        self._opened = 0
        self._sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def stall(self):
        self._flowing.clear()

    def stall_after_login(self):
        self._stall_from = self._opened

    def resume(self):
        self._stall_from = None
        self._flowing.set()

    def close(self):
        self.resume()
        for s in [self._listener, *self._sockets]:
            s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = self._socket.create_connection(self._target)
            self._sockets += [client, server]
            serial, self._opened = self._opened, self._opened + 1
            threading.Thread(target=self._pump, args=(client, server, serial), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, None), daemon=True).start()

    def _pump(self, source, sink, serial):
        sent = 0  # messages from a client: the first one logs in (trust, no TLS)
        try:
            while chunk := source.recv(65536):
                if serial is not None:
                    if sent and self._stall_from is not None and serial >= self._stall_from:
                        self._flowing.clear()
                    self._flowing.wait()
                    sent += 1
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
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


@pytest.mark.parametrize("fault", ["stalled", "ended, then stalled"])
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
                next(generator)
                outcomes.append("id")
            except InstanceNotHeld:
                outcomes.append("refused")
            time.sleep(0.001)

    try:
        assert generator.claim() == 1
        session = holder_pid(admin, name, 1)
        if fault == "stalled":
            relay.stall()
        else:
            # The lease's next round trip fails; the session it opens instead logs in and stalls.
            relay.stall_after_login()
            with admin.cursor() as cursor:
                cursor.execute("SELECT pg_terminate_backend(%s)", (session,))
        drawer = threading.Thread(target=draw, daemon=True)
        drawer.start()
        wait_for(lambda: "refused" in outcomes, seconds=15)
        # Refused at once, again and again: no draw waits for the stalled round trip.
        seen = len(outcomes)
        wait_for(lambda: len(outcomes) > seen + 50, seconds=5)
        assert set(outcomes[outcomes.index("refused"):]) == {"refused"}
    finally:
        stop.set()
        relay.resume()
        locks.close()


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
    from korvell_core.utils.base.shared_locks import DatabaseLocks

    (first, second), admin = two_databases
    urls = [f"postgresql+psycopg2://postgres@127.0.0.1:5432/{n}" for n in (first, second)]
    mine, other = DatabaseLocks(urls), DatabaseLocks(urls[:1])  # two processes, as the server sees them
    try:
        # The second database's lock session ends: the call takes the number in the first, then fails.
        with admin.cursor() as cursor:
            cursor.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s", (second,))
        with pytest.raises(Exception):
            mine.try_acquire(7)
        assert other.try_acquire(7)  # nothing kept in the first
        other.release(7)
        # The next call opens a new session and takes it everywhere.
        assert mine.try_acquire(7) and mine.confirm(7)
        assert not other.try_acquire(7)
    finally:
        mine.close()
        other.close()


# Enters the application's lifespan while another process holds the start-up lock, and cancels it.
CANCELLED_START = """
import asyncio, sys
from korvell_core.app.morvish import Application
application = Application()
application.run()
app = application.fastapi
async def main():
    entering = asyncio.create_task(app.router.lifespan_context(app).__aenter__())
    await asyncio.sleep(1)  # waiting for the start-up lock
    entering.cancel()
    try:
        await entering
    except asyncio.CancelledError:
        print("cancelled", flush=True)
    await asyncio.to_thread(sys.stdin.readline)  # the other process gave the lock back
    await asyncio.sleep(1)
    print("looked", flush=True)
    await asyncio.to_thread(sys.stdin.read)
asyncio.run(main())
"""


def test_a_cancelled_start_gives_the_start_up_lock_back(tmp_path):
    from korvell_core.utils.base.shared_locks import STARTUP_STEPS, DatabaseLocks

    database = tmp_path / "auth.db"
    holder = DatabaseLocks([f"sqlite:///{database}"])
    config = f"Welkara:\n  storage: {{database: [{{name: Auth, dialect: sqlite, path: {database}}}]}}\n"
    try:
        assert holder.try_acquire(STARTUP_STEPS)
        starting = spawn(CANCELLED_START, config, tmp_path)
        try:
            assert "cancelled\n" in iter(starting.stdout.readline, "")  # after the banner
            holder.release(STARTUP_STEPS)
            starting.stdin.write("released\n")
            starting.stdin.flush()
            assert starting.stdout.readline().strip() == "looked"
            assert holder.try_acquire(STARTUP_STEPS)  # the cancelled start took nothing meanwhile
        finally:
            finish(starting)
    finally:
        holder.close()
