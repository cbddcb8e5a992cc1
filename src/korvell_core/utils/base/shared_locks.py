"""Numbered locks shared by every process that uses the same databases, held in the databases themselves.

On PostgreSQL a lock is an advisory lock of one dedicated connection per database; on a SQLite file it
is an fcntl lock on one byte of a file beside the database. Both end with the process, also when it
crashes, so a dead process never keeps a number. An advisory lock also ends with its session, which
the server may end while the process lives on (a terminated backend, a restart, an idle-session
timeout): holders that must not share a number check theirs again (`confirm`). An in-memory SQLite
database is private to its process and needs no lock; other dialects have none here.

A lock connection is made on its entry's terms (its `connect_args`). It is a non-blocking libpq
connection whose every call has a deadline (`LOCK_CALL_SECONDS`, or less where the caller's own bound
ends sooner): one that passes no answer in time is dropped, and the next call opens a new one. The
server and the kernel bound the session too, so one whose client hangs or dies ends with its locks.

A PostgreSQL place is keyed by what the server says it is (its system identifier and the database's
oid), so entries that name one database through different host spellings or URL forms share it.
"""

import asyncio
import atexit
import contextlib
import contextvars
import fcntl
import math
import os
import select
import signal
import socket
import threading
import time

from sqlalchemy import event
from sqlalchemy.dialects.postgresql.psycopg2 import PGDialect_psycopg2
from sqlalchemy.engine import make_url
from sqlalchemy.exc import OperationalError, SQLAlchemyError

# The first half of PostgreSQL's two-part advisory key, so our numbers stay apart from other users'.
ADVISORY_SPACE = 0x4B56524C

# Numbers 0 to 1023 are Snowflake instances; this one guards the start-up steps that write shared tables.
STARTUP_STEPS = 1024
# Taken shared by every transaction of the steps, and for a moment exclusively by a process that has
# just taken STARTUP_STEPS: it then waits for the transactions of a holder whose lock session ended.
STEP_TRANSACTIONS = 1025

# How often a bounded wait asks for a number again.
POLL_SECONDS = 0.05

# PostgreSQL's SQLSTATE for a lock wait ended by lock_timeout.
LOCK_NOT_AVAILABLE = "55P03"

# A lock call unanswered this long drops its session: 4x the ids' vouch window (snowflake.VOUCH_SECONDS),
# so an answer that comes seconds late keeps its number, and ids come back well within 20 s of a
# stall that only the lock session suffers.
LOCK_CALL_SECONDS = 8.0

# A monotonic moment no lock call of this thread (or task) outlasts: a start's own bound.
_calls_until = contextvars.ContextVar("calls_until", default=math.inf)


@contextlib.contextmanager
def calls_until(deadline: float):
    """Within the block, lock calls give up at the monotonic `deadline` at the latest."""
    token = _calls_until.set(min(deadline, _calls_until.get()))
    try:
        yield
    finally:
        _calls_until.reset(token)

# How often a backend that waits for the start-up lock looks whether its client is still there
# (PostgreSQL 14+), so a killed process's wait ends with it.
CLIENT_CHECK_MS = 1000

_LOCKING = ("sqlite", "postgresql")

# Drivers built on libpq, which take its keepalive and timeout keywords.
_LIBPQ_DRIVERS = ("psycopg2", "psycopg")


def _libpq_params(url: str, connect_args: dict) -> dict:
    """psycopg2's connect keywords for a database URL: its host, port, user, password, database and
    query, and the entry's `connect_args` where its driver is libpq's too (another driver's keys would
    not be libpq keywords)."""
    parsed = make_url(url)
    _, params = PGDialect_psycopg2().create_connect_args(parsed.set(drivername="postgresql+psycopg2"))
    if parsed.get_driver_name() in _LIBPQ_DRIVERS:
        params.update(connect_args)
    return params


def _session_terms(params: dict, seconds: float, idle_bound: bool = True, server: bool = True) -> dict:
    """The connect keywords of a lock session: the entry's own, and the bounds of a session that may
    stall, each after `seconds` (a keyword the entry sets is kept; its `options` gain the server's
    settings). The kernel ends a session whose peer stops acknowledging or answering keepalives, and
    (`server`) the server a statement that runs too long and (`idle_bound`, PostgreSQL 14+) a session
    it hears nothing from: its locks end with it."""
    terms = dict(params)
    quarter = max(1, math.ceil(seconds / 4))
    for key, value in {
        "keepalives": 1,
        "keepalives_idle": quarter,
        "keepalives_interval": quarter,
        "keepalives_count": 3,
        "tcp_user_timeout": int(seconds * 1000),
    }.items():
        terms.setdefault(key, value)
    if server:
        settings = [f"statement_timeout={int(seconds * 1000)}"]
        if idle_bound:
            settings.append(f"idle_session_timeout={int(seconds * 1000)}")
        terms["options"] = " ".join([terms.get("options", ""), *(f"-c {setting}" for setting in settings)]).strip()
    return terms


# What a server before PostgreSQL 14 answers a session that asks for the idle bound.
_NO_IDLE_BOUND = 'unrecognized configuration parameter "idle_session_timeout"'


class _Session:
    """One PostgreSQL session on a non-blocking libpq connection (psycopg2's asynchronous mode): each
    call waits for its answer until a deadline, so one thread can give up a silent session; any thread
    may `interrupt()` it, which ends the call in flight and refuses every later one. A call that fails
    drops the session, so what it held is certainly gone (a server that still has it ends it when it
    sees the client gone); the next call opens a new one. Errors come as SQLAlchemy's OperationalError."""

    def __init__(self, terms: dict):
        self._terms = terms
        self._connection = None
        self._interrupted = False
        self._wake, self._waker = socket.socketpair()

    @property
    def pid(self) -> int:
        """The server process of the open session."""
        return self._connection.info.backend_pid

    @property
    def server_version(self) -> int:
        return self._connection.server_version

    def run(self, statement: str, args=(), seconds: float = LOCK_CALL_SECONDS) -> tuple:
        """The first row of `statement`'s answer, awaited at most `seconds` (less where the caller's
        `calls_until` ends sooner)."""
        import psycopg2  # only where PostgreSQL is configured

        deadline = min(time.monotonic() + seconds, _calls_until.get())
        try:
            if self._connection is None:
                self._connection = psycopg2.connect(**self._terms, async_=1)
                self._answered(deadline)
            cursor = self._connection.cursor()
            cursor.execute(statement, args)
            self._answered(deadline)
            return cursor.fetchone()
        except (psycopg2.Error, TimeoutError, InterruptedError) as error:
            self.close()
            raise OperationalError(statement, args, error) from None
        except BaseException:
            self.close()
            raise

    def _answered(self, deadline: float) -> None:
        from psycopg2.extensions import POLL_OK, POLL_READ

        connection = self._connection
        while (state := connection.poll()) != POLL_OK:
            if self._interrupted:
                raise InterruptedError("lock session interrupted")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("lock session gave no answer in time")
            reading = state == POLL_READ
            select.select([connection, self._wake] if reading else [self._wake], [] if reading else [connection], [], left)

    def interrupt(self) -> None:
        self._interrupted = True
        try:
            self._waker.send(b"\0")
        except OSError:
            pass  # disposed already, or woken before

    def close(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.close()  # never fails: a session gone already is just let go

    def dispose(self) -> None:
        self.close()
        self._wake.close()
        self._waker.close()


class _PostgresLocks:
    # Its session can end under it: the locks go with it, silently.
    vanishes = True

    def __init__(self, url: str, connect_args: dict, seconds: float):
        self._seconds = seconds
        self._params = _libpq_params(url, connect_args)
        for idle_bound in (True, False):
            self._session = _Session(_session_terms(self._params, seconds, idle_bound))
            try:
                self.identity = self._ask(
                    "SELECT (SELECT system_identifier FROM pg_control_system()), "
                    "(SELECT oid FROM pg_database WHERE datname = current_database())"
                )
                return
            except SQLAlchemyError as error:
                self._session.dispose()
                if not idle_bound or _NO_IDLE_BOUND not in str(error):
                    raise
            except BaseException:
                self._session.dispose()
                raise

    def steps_session(self) -> _Session:
        """A session of its own on the same database, for a lock held while the start-up steps run: no
        server bound on its statements or its idle time (it waits, then sits idle while it holds)."""
        return _Session(_session_terms(self._params, self._seconds, server=False))

    def try_lock(self, number: int) -> bool:
        return self._ask("SELECT pg_try_advisory_lock(%s, %s)", number)[0]

    def unlock(self, number: int) -> None:
        self._ask("SELECT pg_advisory_unlock(%s, %s)", number)

    def holds(self, number: int) -> bool:
        # Two-part advisory keys show as (classid, objid) with objsubid 2.
        return self._ask(
            "SELECT EXISTS (SELECT FROM pg_locks WHERE locktype = 'advisory' AND classid = %s "
            "AND objid = %s AND objsubid = 2 AND pid = pg_backend_pid() AND granted)",
            number,
        )[0]

    def give_back(self, number: int) -> None:
        """Gives `number` back if the session still holds it; a session that has ended held nothing."""
        try:
            while self.holds(number):  # taken twice in one session, it is held until unlocked twice
                self.unlock(number)
        except SQLAlchemyError:
            pass  # the session is dropped: it holds nothing

    def interrupt(self) -> None:
        self._session.interrupt()

    def close(self) -> None:
        self._session.dispose()

    def _ask(self, statement: str, number: int | None = None) -> tuple:
        return self._session.run(statement, () if number is None else (ADVISORY_SPACE, number), self._seconds)


class _FileLocks:
    # fcntl locks are per process and file: closing any descriptor of the file drops them all,
    # so each lock file is opened once per process and kept open. They last as long as the process.
    vanishes = False

    def __init__(self, path: str):
        # Ids may be drawn before anything has made the database's directory.
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)

    def try_lock(self, number: int) -> bool:
        try:
            fcntl.lockf(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, number)
        except (BlockingIOError, PermissionError):
            return False
        return True

    def unlock(self, number: int) -> None:
        fcntl.lockf(self._fd, fcntl.LOCK_UN, 1, number)

    def holds(self, number: int) -> bool:
        return True

    def give_back(self, number: int) -> None:
        self.unlock(number)

    def interrupt(self) -> None:
        pass  # its calls never wait

    def close(self) -> None:
        os.close(self._fd)


def has_locks(url: str) -> bool:
    """Whether a database URL's dialect has shared locks here."""
    return make_url(url).get_backend_name() in _LOCKING


def _target(url: str, connect_args: dict, seconds: float):
    """(key, place) of the lock place of a database URL: an open place on PostgreSQL, the database
    file's path on SQLite; None for a private in-memory database and for a dialect without locks."""
    parsed = make_url(url)
    backend = parsed.get_backend_name()
    if backend == "sqlite":
        if parsed.database in (None, "", ":memory:"):
            return None
        path = os.path.realpath(parsed.database)
        return ("sqlite", path), path
    if backend == "postgresql":
        # Advisory locks are per database: one connection per server database, however the entries
        # spell its host, port or URL. The server is asked which database it is, once.
        place = _PostgresLocks(url, connect_args, seconds)
        return ("postgresql", *place.identity), place
    return None


class DatabaseLocks:
    """Locks numbered 0 and up, each held at once in every one of the given databases.

    `places` are database URLs, or (URL, connect_args) pairs. A number held by one process is refused
    to every other process that names one of the same databases; within the holding process taking it
    again succeeds. A PostgreSQL call unanswered for `call_seconds` drops its session (see `_Session`).
    Once closed, the locks take nothing and confirm nothing. Safe to use from several threads.
    """

    def __init__(self, places, call_seconds: float = LOCK_CALL_SECONDS):
        chosen, made = {}, []
        try:
            for place in places:
                url, connect_args = (place, {}) if isinstance(place, str) else place
                found = _target(url, connect_args, call_seconds)
                if found is None:
                    continue
                key, target = found
                if key not in chosen:
                    chosen[key] = target
                    if isinstance(target, _PostgresLocks):
                        made.append(target)
                elif isinstance(target, _PostgresLocks):
                    target.close()  # a second name for a database already opened
            # A fixed order, so that two processes taking the same numbers meet in the same place first.
            places = []
            for _, target in sorted(chosen.items()):
                if isinstance(target, str):
                    target = _FileLocks(target + ".locks")
                    made.append(target)
                places.append(target)
        except BaseException:
            for target in made:
                target.close()
            raise
        self._places = places
        # One connection serves every thread of the process, one statement at a time.
        self._guard = threading.Lock()

    @property
    def can_vanish(self) -> bool:
        """Whether a lock can end while this process lives (so holders must confirm it)."""
        return any(place.vanishes for place in self._places or ())

    def _open_places(self, files_only: bool = False) -> list:
        if self._places is None:
            raise RuntimeError("These shared locks are closed: they take no number")
        return [place for place in self._places if not (files_only and place.vanishes)]

    def try_acquire(self, number: int, *, files_only: bool = False) -> bool:
        """Takes `number` in every database (the SQLite files alone with `files_only`), or in none when
        another process holds it in one (or a database fails to answer: then the error is raised, and
        what was taken is given back)."""
        with self._guard:
            places = self._open_places(files_only)
            taken = []
            try:
                for place in places:
                    if not place.try_lock(number):
                        break
                    taken.append(place)
                else:
                    return True
            finally:
                if len(taken) < len(places):
                    for held in reversed(taken):
                        try:
                            held.unlock(number)
                        except SQLAlchemyError:
                            pass  # its session is dropped, and the lock with it
            return False

    def acquire(self, number: int, timeout: float, stop: threading.Event | None = None, *, files_only: bool = False) -> bool:
        """Waits until `number` is free in every database and takes it (True), or until `stop` is set
        (False); TimeoutError after `timeout` s. A lock session that ends meanwhile is replaced by a
        new one, and the wait goes on."""
        deadline = time.monotonic() + timeout
        stop = stop or threading.Event()
        while True:
            failure = None
            try:
                if self.try_acquire(number, files_only=files_only):
                    return True
            except SQLAlchemyError as error:
                failure = error
            if stop.is_set():
                return False
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"Shared lock {number} not taken within {timeout:g} s") from failure
            stop.wait(min(POLL_SECONDS, left))

    def release(self, number: int, *, files_only: bool = False) -> None:
        with self._guard:
            if self._places is not None:
                for place in reversed(self._open_places(files_only)):
                    place.unlock(number)

    def confirm(self, number: int) -> bool:
        """Whether this process still holds `number` in every database (False when a session is gone,
        or the locks are closed)."""
        with self._guard:
            if self._places is None:
                return False
            try:
                return all(place.holds(number) for place in self._places)
            except SQLAlchemyError:
                return False

    def give_back(self, number: int) -> None:
        """Gives `number` back wherever it is still held, after a `confirm` that failed; a session that
        has ended is replaced by a new one at its next use."""
        with self._guard:
            for place in reversed(self._places or ()):
                place.give_back(number)

    def postgres_places(self) -> list:
        """(identity, place) of each PostgreSQL database, in the fixed order."""
        return [(place.identity, place) for place in self._places or () if isinstance(place, _PostgresLocks)]

    def close(self) -> None:
        """Gives every lock back (ends the connections, closes the files). A call in flight is
        interrupted first, so a stop never waits on a silent session."""
        for place in list(self._places or ()):
            place.interrupt()
        with self._guard:
            places, self._places = self._places or (), None
            for place in places:
                place.close()


class _StopSignals:
    """While entered in the main thread: SIGINT, SIGTERM and SIGHUP, where the process handles them (a
    server's handler), call off the lock waits that run meanwhile (`waiting`); the handler that was
    there still sees them, and a step that runs is left to it. A signal left to its default already
    ends the process."""

    def __init__(self):
        self._installed = {}
        self._waiting = set()  # tasks in a lock wait
        self.stopped = False

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self  # only the main thread sets handlers; it then owns the signals, not this loop
        loop = asyncio.get_running_loop()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            previous = signal.getsignal(number)
            if not callable(previous):
                continue

            def handler(signum, frame, previous=previous):
                self.stopped = True
                loop.call_soon_threadsafe(self._call_off)
                previous(signum, frame)

            signal.signal(number, handler)
            self._installed[number] = (handler, previous)
        return self

    def __exit__(self, *failure):
        for number, (handler, previous) in self._installed.items():
            if signal.getsignal(number) is handler:
                signal.signal(number, previous)
        self._installed = {}

    def _call_off(self):
        for task in self._waiting:
            task.cancel()

    @contextlib.contextmanager
    def waiting(self):
        """Around a lock wait of the running task (on its event loop's thread; elsewhere nothing is
        called off): a stop signal cancels the task while the block runs."""
        try:
            task = asyncio.current_task()
        except RuntimeError:
            task = None  # no event loop on this thread
        if task is None:
            yield
            return
        self._waiting.add(task)
        try:
            yield
        finally:
            self._waiting.discard(task)


# Set around the start-up steps to the lock they run under: transactions begun in this context (and in
# the tasks and threads it is copied to) are the steps'; any other takes nothing.
_steps = contextvars.ContextVar("startup_steps", default=None)


class StartupLock:
    """The lock under which a process runs its start-up steps (`STARTUP_STEPS`), entered around them
    with `async with`.

    Entering claims this process's instance number first (`claim`, in a thread), then takes the lock
    in every configured database and holds it until leaving: on SQLite files the files' lock, on
    PostgreSQL a session-level advisory lock of a session of its own per database. So the steps of
    two processes never interleave, however a step spreads its transactions (at once, nested, one
    committed before another ends). Each transaction of the steps on one of `engines` (those begun
    in the steps' context) shares STEP_TRANSACTIONS as it begins and checks that the lock's session
    still holds the lock; a process that takes the lock waits for those transactions to end. A lock
    session that ends during the steps therefore fails the next transaction, and the start; a
    transaction whose own session ends rolls back with its writes. Other transactions of the process
    take and wait for nothing. The waits of one start together last at most `timeout` s, then
    TimeoutError names the lock; a waiting backend polls its client (`client_connection_check_interval`,
    PostgreSQL 14+), so a wait ends with its process, and a lock session that gives no answer is given
    up at the same bound. A stop signal calls off a wait (and a wait that would begin after it takes a
    free lock but waits for none), not a step; a cancelled wait holds nothing.
    """

    def __init__(self, locks, engines=(), claim=None, timeout: float = 120):
        # The locks, or a callable that opens them (in a thread, within the start's bound).
        self._locks = locks
        self._engines = [engine for engine in engines if engine.dialect.name == "postgresql"]
        self._claim = claim
        self._timeout = timeout
        self._waited = 0.0
        self._refused = None
        self._files_held = False
        self._signals = _StopSignals()
        self._entered = None
        # Per database (as the server says which it is): the session holding the lock, and its
        # backend's pid; and the database each engine names.
        self._sessions = {}
        self._holders = {}
        self._databases = {}

    def _not_taken(self) -> TimeoutError:
        return TimeoutError(
            f"Start-up lock (shared lock {STARTUP_STEPS} on the configured databases) not taken within "
            f"{self._timeout} s (webapp.startup_lock_timeout): another process is in its start-up steps, or stuck there"
        )

    async def __aenter__(self):
        self._signals.__enter__()
        try:
            loop = asyncio.get_running_loop()
            # A configured instance number that another live process holds stops the start here; a
            # silent lock session stops it at the start's bound.
            with self._signals.waiting():
                await loop.run_in_executor(None, self._open_and_claim, time.monotonic() + self._timeout)
            await self._take(loop)
        except BaseException:
            self._signals.__exit__()
            raise
        for engine in self._engines:
            event.listen(engine, "begin", self._join_steps)
        self._entered = _steps.set(self)
        return self

    async def __aexit__(self, kind, failure, traceback):
        try:
            _steps.reset(self._entered)
            for engine in self._engines:
                event.remove(engine, "begin", self._join_steps)
            try:
                self.release()
            except Exception:
                if kind is None:
                    raise  # else the steps' own failure is the one to see
        finally:
            self._signals.__exit__()
        # A step may have caught the refusal and gone on without its writes.
        if kind is None and self._refused is not None:
            raise self._refused
        return False

    def release(self) -> None:
        sessions, self._sessions = self._sessions, {}
        for session in sessions.values():
            session.dispose()  # its lock ends with it
        if self._files_held:
            self._files_held = False
            self._locks.release(STARTUP_STEPS, files_only=True)

    def _open_and_claim(self, deadline: float) -> None:
        with calls_until(deadline):
            if not isinstance(self._locks, DatabaseLocks):
                self._locks = self._locks()
            if self._claim is not None:
                self._claim()

    async def _take(self, loop) -> None:
        # The waits run in a thread, which gives back what it took when they are called off.
        called_off, ending, began = threading.Event(), threading.Lock(), time.monotonic()
        deadline = began + max(0.0, self._timeout - self._waited)
        waiting = [(identity, place.steps_session()) for identity, place in self._locks.postgres_places()]
        settled = False

        def wait():
            nonlocal settled
            # After a stop signal a wait still takes a free lock, so the start goes on, but waits for none.
            stopped = self._signals.stopped
            files = held = False
            try:
                files = self._locks.acquire(STARTUP_STEPS, 0.0 if stopped else max(0.0, deadline - time.monotonic()),
                                            stop=called_off, files_only=True)
                for identity, session in waiting:
                    if called_off.is_set():
                        break
                    self._hold(session, max(0.0, deadline - time.monotonic()), stopped)
                    self._holders[identity] = session.pid
                else:
                    held = files
            finally:
                with ending:
                    if held and not called_off.is_set():
                        self._files_held, self._sessions, settled = True, dict(waiting), True
                    else:
                        for _, session in waiting:
                            session.dispose()
                        if files:
                            self._locks.release(STARTUP_STEPS, files_only=True)

        try:
            with self._signals.waiting():
                await loop.run_in_executor(None, wait)
        except TimeoutError:
            if self._signals.stopped:
                raise asyncio.CancelledError("start-up lock wait called off by a stop signal") from None
            raise self._not_taken() from None
        except asyncio.CancelledError:
            with ending:
                called_off.set()
                for _, session in waiting:
                    session.interrupt()
                if settled:
                    self.release()
            raise
        finally:
            self._waited += time.monotonic() - began

    def _hold(self, session: _Session, seconds: float, free_only: bool = False) -> None:
        """Takes the lock on `session` within `seconds` (`free_only`: only if it is free now), then waits
        for the transactions of a holder whose session ended (TimeoutError when not done in time)."""
        deadline = time.monotonic() + seconds
        waits = 1 if free_only else max(1, math.ceil(seconds * 1000))
        try:
            with calls_until(deadline):
                # The session sits idle while it holds: no server bound may end it meanwhile; a wait is
                # bounded by lock_timeout.
                session.run("SELECT set_config('lock_timeout', %s, false), set_config('statement_timeout', '0', false)",
                            (str(waits),))
                if session.server_version >= 140000:
                    session.run("SELECT set_config('client_connection_check_interval', %s, false), "
                                "set_config('idle_session_timeout', '0', false)", (str(CLIENT_CHECK_MS),))
                session.run("SELECT pg_advisory_lock(%s, %s)", (ADVISORY_SPACE, STARTUP_STEPS), seconds)
                # Outside a transaction the lock of a transaction ends with the statement: a barrier.
                session.run("SELECT pg_advisory_xact_lock(%s, %s)", (ADVISORY_SPACE, STEP_TRANSACTIONS), seconds)
        except OperationalError as error:
            cause = error.orig
            if isinstance(cause, TimeoutError) or getattr(cause, "pgcode", None) == LOCK_NOT_AVAILABLE:
                raise TimeoutError from error
            raise

    def _database_of(self, connection, cursor) -> tuple:
        engine = connection.engine
        if engine not in self._databases:
            cursor.execute("SELECT (SELECT system_identifier FROM pg_control_system()), "
                           "(SELECT oid FROM pg_database WHERE datname = current_database())")
            self._databases[engine] = tuple(cursor.fetchone())
        return self._databases[engine]

    def _join_steps(self, connection) -> None:
        # The transaction is being begun: these statements go straight to the driver, which opens the
        # transaction with them. lock_timeout bounds this one wait and is then set back, so the step's
        # own statements wait as they would without the lock; so is the client check.
        if _steps.get() is not self:
            return  # not a step's: it takes nothing
        cursor = connection.connection.cursor()
        try:
            holder = self._holders.get(self._database_of(connection, cursor))
            if holder is not None:
                self._share(connection, cursor)
                cursor.execute(
                    f"SELECT EXISTS (SELECT FROM pg_locks WHERE locktype = 'advisory' AND classid = {ADVISORY_SPACE} "
                    f"AND objid = {STARTUP_STEPS} AND objsubid = 2 AND pid = {holder} AND granted)"
                )
                if cursor.fetchone()[0]:
                    return
            connection.connection.rollback()
            why = "its session ended during the steps" if holder is not None else "its database is not among the locked ones"
            self._refused = RuntimeError(f"Start-up lock (shared lock {STARTUP_STEPS}) not held for a start-up step's transaction: {why}")
            raise self._refused
        finally:
            cursor.close()

    def _share(self, connection, cursor) -> None:
        left = self._timeout - self._waited
        if left <= 0:
            self._refused = self._refused or self._not_taken()
            raise self._refused
        milliseconds = 1 if self._signals.stopped else max(1, math.ceil(left * 1000))
        settings = {"lock_timeout": milliseconds}
        if connection.dialect.server_version_info >= (14,):
            settings["client_connection_check_interval"] = CLIENT_CHECK_MS
        began = time.monotonic()
        try:
            with self._signals.waiting():
                cursor.execute("SELECT " + ", ".join(f"set_config('{name}', '{value}', true)" for name, value in settings.items()))
                cursor.execute(f"SELECT pg_advisory_xact_lock_shared({ADVISORY_SPACE}, {STEP_TRANSACTIONS})")
            cursor.execute("SELECT set_config(name, reset_val, true) FROM pg_settings WHERE name IN ("
                           + ", ".join(f"'{name}'" for name in settings) + ")")
        except Exception as error:
            if getattr(error, "pgcode", None) != LOCK_NOT_AVAILABLE:
                raise
            connection.connection.rollback()
            if self._signals.stopped:
                raise asyncio.CancelledError("start-up lock wait called off by a stop signal") from None
            self._refused = self._not_taken()
            raise self._refused from None
        finally:
            self._waited += time.monotonic() - began


def startup_lock() -> StartupLock:
    """The start-up lock of this process over its configured databases, on their engines."""
    from korvell_core.config.selvath import AppConfig
    from korvell_core.engine.grestle import DatabaseEngine
    from korvell_core.utils.wexmire import generate_unique_util

    databases = DatabaseEngine()
    engines = []
    for entry in AppConfig.storage.database:
        if not entry.enabled:
            continue
        try:
            engines += [databases.get_async_engine(entry.name).sync_engine, databases.get_engine(entry.name)]
        except KeyError:
            pass  # closed by an earlier stop: no step runs on it
    return StartupLock(configured_locks, engines, claim=generate_unique_util.generator.claim,
                       timeout=AppConfig.webapp.startup_lock_timeout)


_configured = None
_configured_lock = threading.Lock()


def configured_locks() -> DatabaseLocks:
    """The locks of this process over its enabled configured databases, opened on first use.

    Entries whose dialect has no locks here are left out, with one warning.
    """
    global _configured
    with _configured_lock:
        if _configured is None:
            from korvell_core.config.selvath import AppConfig

            entries = [entry for entry in AppConfig.storage.database if entry.enabled]
            left_out = [entry.name for entry in entries if not has_locks(entry.get_url())]
            if left_out:
                from korvell_core.logger.logging_ import logging

                logging.warning(
                    f"No shared locks on databases {', '.join(left_out)} (dialect without locks): the Snowflake "
                    "instance numbers and the start-up lock are kept on the other databases only (with none, a configured "
                    "generate_snowflake.instance_id is used as it is)"
                )
            _configured = DatabaseLocks((entry.get_url(), entry.connect_args) for entry in entries)
            atexit.register(_configured.close)
        return _configured
