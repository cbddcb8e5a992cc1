"""Numbered locks shared by every process that uses the same databases, held in the databases themselves.

On PostgreSQL a lock is an advisory lock of one dedicated connection per database; on a SQLite file it
is an fcntl lock on one byte of a file beside the database. Both end with the process, also when it
crashes, so a dead process never keeps a number. An advisory lock also ends with its session, which
the server may end while the process lives on (a terminated backend, a restart, an idle-session
timeout): holders that must not share a number check theirs again (`confirm`). An in-memory SQLite
database is private to its process and needs no lock; other dialects have none here.

A lock connection is made on its entry's terms (its `connect_args`), and every call on it is bounded:
a session that stalls is given up within seconds, and the next call opens a new one.

A PostgreSQL place is keyed by what the server says it is (its system identifier and the database's
oid), so entries that name one database through different host spellings or URL forms share it.
"""

import asyncio
import atexit
import contextlib
import fcntl
import math
import os
import signal
import socket
import threading
import time

from sqlalchemy import create_engine, event, text
from sqlalchemy.engine import make_url
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.pool import NullPool

# The first half of PostgreSQL's two-part advisory key, so our numbers stay apart from other users'.
ADVISORY_SPACE = 0x4B56524C

# Numbers 0 to 1023 are Snowflake instances; this one guards the start-up steps that write shared tables.
STARTUP_STEPS = 1024

# How often a bounded wait asks for a number again.
POLL_SECONDS = 0.05

# PostgreSQL's SQLSTATE for a lock wait ended by lock_timeout.
LOCK_NOT_AVAILABLE = "55P03"

_LOCKING = ("sqlite", "postgresql")

# Drivers built on libpq, which take its keepalive and timeout keywords.
_LIBPQ_DRIVERS = ("psycopg2", "psycopg")


def _session_terms(url: str, connect_args: dict, seconds: float) -> dict:
    """The connect arguments of a lock session: the entry's own, and on libpq drivers the bounds of a
    session that may stall (a keyword the entry sets is kept; its `options` gain the statement timeout)."""
    terms = dict(connect_args)
    if make_url(url).get_driver_name() in _LIBPQ_DRIVERS:
        whole = max(1, math.ceil(seconds))
        for key, value in {
            "keepalives": 1,
            "keepalives_idle": whole,
            "keepalives_interval": 1,
            "keepalives_count": whole,
            "tcp_user_timeout": int(seconds * 1000),
            "connect_timeout": max(2, whole),  # libpq's least
        }.items():
            terms.setdefault(key, value)
        terms["options"] = f"{terms.get('options', '')} -c statement_timeout={int(seconds * 1000)}".strip()
    return terms


class _PostgresLocks:
    # Its session can end under it: the locks go with it, silently.
    vanishes = True

    def __init__(self, url: str, connect_args: dict, seconds: float):
        self._engine = create_engine(
            url, poolclass=NullPool, isolation_level="AUTOCOMMIT", connect_args=_session_terms(url, connect_args, seconds)
        )
        event.listen(self._engine, "do_connect", self._connect)
        self._seconds = seconds
        self._connection = None
        self._descriptor = None  # the session's socket, once the driver has connected
        try:
            self.identity = self._ask(
                "SELECT (SELECT system_identifier FROM pg_control_system()), "
                "(SELECT oid FROM pg_database WHERE datname = current_database())"
            )
        except BaseException:
            self.close()
            raise

    def _connect(self, dialect, record, cargs, cparams):
        connection = dialect.connect(*cargs, **cparams)
        fileno = getattr(connection, "fileno", None)
        self._descriptor = fileno() if fileno is not None else None
        return connection

    def try_lock(self, number: int) -> bool:
        return self._ask("SELECT pg_try_advisory_lock(:space, :number)", number)[0]

    def unlock(self, number: int) -> None:
        self._ask("SELECT pg_advisory_unlock(:space, :number)", number)

    def holds(self, number: int) -> bool:
        # Two-part advisory keys show as (classid, objid) with objsubid 2.
        return self._ask(
            "SELECT EXISTS (SELECT FROM pg_locks WHERE locktype = 'advisory' AND classid = :space "
            "AND objid = :number AND objsubid = 2 AND pid = pg_backend_pid() AND granted)",
            number,
        )[0]

    def give_back(self, number: int) -> None:
        """Gives `number` back if the session still holds it; a session that has ended held nothing."""
        try:
            while self.holds(number):  # taken twice in one session, it is held until unlocked twice
                self.unlock(number)
        except SQLAlchemyError:
            pass  # the session is dropped: it holds nothing

    def close(self) -> None:
        connection, self._connection, self._descriptor = self._connection, None, None
        if connection is not None:
            try:
                connection.close()
            except SQLAlchemyError:
                pass  # the session is gone already

    def _ask(self, statement: str, number: int | None = None) -> tuple:
        # After any failure the session is dropped, so what it held is certainly gone; the next call
        # opens a new one.
        try:
            with self._bounded():
                if self._connection is None:
                    self._connection = self._engine.connect()
                return tuple(self._connection.execute(text(statement), {"space": ADVISORY_SPACE, "number": number}).one())
        except SQLAlchemyError:
            self.close()
            raise

    @contextlib.contextmanager
    def _bounded(self):
        """Shuts the session's socket down when the block outlasts the bound, so that a driver call
        blocked on a stalled session (connecting included) fails at once. statement_timeout is the
        server's (it never sees a statement the network holds back) and keepalives are answered by
        any live peer on the way."""
        guard, running = threading.Lock(), [True]

        def cut():
            with guard:  # the block may just have ended: the descriptor is then closed, maybe reused
                if running[0] and self._descriptor is not None:
                    with socket.socket(fileno=os.dup(self._descriptor)) as copy:
                        copy.shutdown(socket.SHUT_RDWR)

        timer = threading.Timer(self._seconds, cut)
        timer.daemon = True
        timer.start()
        try:
            yield
        finally:
            with guard:
                running[0] = False
            timer.cancel()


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
    again succeeds. A PostgreSQL call that takes longer than `call_seconds` gives its session up.
    Once closed, the locks take nothing and confirm nothing. Safe to use from several threads.
    """

    def __init__(self, places, call_seconds: float | None = None):
        if call_seconds is None:
            from .snowflake import LOCK_CALL_SECONDS as call_seconds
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

    def close(self) -> None:
        """Gives every lock back (ends the connections, closes the files)."""
        with self._guard:
            places, self._places = self._places or (), None
            for place in places:
                place.close()


class _SignalsCancel:
    """While entered in the main thread: SIGINT, SIGTERM and SIGHUP, where the process handles them
    (a server's handler), also cancel `task`; the handler that was there still sees them. A signal left
    to its default already ends the process."""

    def __init__(self, task: asyncio.Task):
        self._task = task
        self._installed = {}

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self  # only the main thread sets handlers; it then owns the signals, not this loop
        loop = asyncio.get_running_loop()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            previous = signal.getsignal(number)
            if not callable(previous):
                continue

            def handler(signum, frame, previous=previous):
                loop.call_soon_threadsafe(self._task.cancel)
                previous(signum, frame)

            signal.signal(number, handler)
            self._installed[number] = (handler, previous)
        return self

    def __exit__(self, *failure):
        for number, (handler, previous) in self._installed.items():
            if signal.getsignal(number) is handler:
                signal.signal(number, previous)
        self._installed = {}


class StartupLock:
    """The lock under which a process runs its start-up steps (`STARTUP_STEPS`), entered around them
    with `async with`.

    Entering claims this process's instance number first (`claim`, in a thread). On SQLite files the
    lock is the files' lock, held from entering to leaving. On PostgreSQL every transaction begun on one
    of `engines` first takes it at transaction level: the steps' transactions of two processes never
    interleave, and each step's last transaction leaves its table whole, so the last to run leaves one
    row each. A transaction whose session ends rolls back with its writes and the lock; its step fails,
    and so does the start. The waits of one start together last at most `timeout` s, then TimeoutError names the
    lock; a cancelled wait holds nothing, and signals cancel the start while it is entered
    (`_SignalsCancel`).
    """

    def __init__(self, locks: DatabaseLocks, engines=(), claim=None, timeout: float = 120):
        self._locks = locks
        self._engines = [engine for engine in engines if engine.dialect.name == "postgresql"]
        self._claim = claim
        self._timeout = timeout
        self._waited = 0.0
        self._refused = None
        self._files_held = False
        self._signals = None

    def _not_taken(self) -> TimeoutError:
        return TimeoutError(
            f"Start-up lock (shared lock {STARTUP_STEPS} on the configured databases) not taken within "
            f"{self._timeout} s (webapp.startup_lock_timeout): another process is in its start-up steps, or stuck there"
        )

    async def __aenter__(self):
        self._signals = _SignalsCancel(asyncio.current_task())
        self._signals.__enter__()
        try:
            loop = asyncio.get_running_loop()
            if self._claim is not None:
                # A configured instance number that another live process holds stops the start here.
                await loop.run_in_executor(None, self._claim)
            await self._take_files(loop)
        except BaseException:
            self._signals.__exit__()
            raise
        for engine in self._engines:
            event.listen(engine, "begin", self._lock_transaction)
        return self

    async def __aexit__(self, kind, failure, traceback):
        try:
            for engine in self._engines:
                event.remove(engine, "begin", self._lock_transaction)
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
        if self._files_held:
            self._files_held = False
            self._locks.release(STARTUP_STEPS, files_only=True)

    async def _take_files(self, loop) -> None:
        # The wait runs in a thread; cancelled, it takes nothing: a lock the thread takes meanwhile is
        # given back.
        called_off, ending, began = threading.Event(), threading.Lock(), time.monotonic()

        def wait():
            held = self._locks.acquire(STARTUP_STEPS, self._timeout, stop=called_off, files_only=True)
            with ending:
                if held and called_off.is_set():
                    self._locks.release(STARTUP_STEPS, files_only=True)
                elif held:
                    self._files_held = True

        try:
            await loop.run_in_executor(None, wait)
        except TimeoutError:
            raise self._not_taken() from None
        except asyncio.CancelledError:
            with ending:
                called_off.set()
                self.release()
            raise
        finally:
            self._waited += time.monotonic() - began

    def _lock_transaction(self, connection) -> None:
        # The transaction is being begun: these statements go straight to the driver, which opens the
        # transaction with them. lock_timeout bounds this one wait and is then set back, so the step's
        # own statements wait as they would without the lock.
        left = self._timeout - self._waited
        if left <= 0:
            self._refused = self._refused or self._not_taken()
            raise self._refused
        began = time.monotonic()
        cursor = connection.connection.cursor()
        try:
            cursor.execute(f"SELECT set_config('lock_timeout', '{max(1, math.ceil(left * 1000))}', true)")
            cursor.execute(f"SELECT pg_advisory_xact_lock({ADVISORY_SPACE}, {STARTUP_STEPS})")
            cursor.execute("SELECT set_config('lock_timeout', reset_val, true) FROM pg_settings WHERE name = 'lock_timeout'")
        except Exception as error:
            if getattr(error, "pgcode", None) != LOCK_NOT_AVAILABLE:
                raise
            connection.connection.rollback()
            self._refused = self._not_taken()
            raise self._refused from None
        finally:
            cursor.close()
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
    return StartupLock(configured_locks(), engines, claim=generate_unique_util.generator.claim,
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
