"""Numbered locks shared by every process that uses the same databases, held in the databases themselves.

On PostgreSQL a lock is an advisory lock of one dedicated connection per database; on a SQLite file it
is an fcntl lock on one byte of a file beside the database. Both end with the process, also when it
crashes, so a dead process never keeps a number. An advisory lock also ends with its session, which
the server may end while the process lives on (a terminated backend, a restart, an idle-session
timeout): holders that must not share a number check theirs again (`confirm`). An in-memory SQLite
database is private to its process and needs no lock; other dialects have none here.

A PostgreSQL place is keyed by what the server says it is (its system identifier and the database's
oid), so entries that name one database through different host spellings or URL forms share it.
"""

import asyncio
import atexit
import fcntl
import os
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

# Taken shared, for the length of one transaction, by every transaction of the start-up steps on a
# PostgreSQL database (its writes and this lock end together); taken alone, briefly, by a process that
# has just taken the start-up lock, to wait out the transactions of a holder that lost it.
STARTUP_WRITES = 1025

# How often a bounded wait asks for a number again.
POLL_SECONDS = 0.05

_LOCKING = ("sqlite", "postgresql")


class _PostgresLocks:
    # Its session can end under it: the locks go with it, silently.
    vanishes = True

    def __init__(self, url):
        self._engine = create_engine(url, poolclass=NullPool, isolation_level="AUTOCOMMIT")
        self._connection = None
        self.session = None
        self._open()
        self.identity = tuple(self._connection.execute(text(
            "SELECT (SELECT system_identifier FROM pg_control_system()), "
            "(SELECT oid FROM pg_database WHERE datname = current_database())"
        )).one())

    def _open(self) -> None:
        self._connection = self._engine.connect()
        # The session as the server knows it (a pid can be used again by a later backend).
        self.session = tuple(self._connection.execute(text(
            "SELECT pid, (extract(epoch FROM backend_start) * 1000000)::bigint FROM pg_stat_activity "
            "WHERE pid = pg_backend_pid()"
        )).one())

    def try_lock(self, number: int) -> bool:
        return self._call("SELECT pg_try_advisory_lock(:space, :number)", number)

    def unlock(self, number: int) -> None:
        self._call("SELECT pg_advisory_unlock(:space, :number)", number)

    def holds(self, number: int) -> bool:
        # Two-part advisory keys show as (classid, objid) with objsubid 2.
        return self._call(
            "SELECT EXISTS (SELECT FROM pg_locks WHERE locktype = 'advisory' AND classid = :space "
            "AND objid = :number AND objsubid = 2 AND pid = pg_backend_pid() AND granted)",
            number,
        )

    def give_back(self, number: int) -> None:
        """Gives `number` back if the session still holds it; a session that has ended held nothing."""
        try:
            while self.holds(number):  # taken twice in one session, it is held until unlocked twice
                self.unlock(number)
        except SQLAlchemyError:
            pass  # the session is dropped: it holds nothing

    def close(self) -> None:
        self._drop()

    def _drop(self) -> None:
        connection, self._connection, self.session = self._connection, None, None
        if connection is not None:
            try:
                connection.close()
            except SQLAlchemyError:
                pass  # the session is gone already

    def _call(self, statement: str, number: int):
        # After any failure the session is dropped, so what it held is certainly gone; the next call
        # opens a new one.
        try:
            if self._connection is None:
                self._open()
            return self._connection.execute(text(statement), {"space": ADVISORY_SPACE, "number": number}).scalar()
        except SQLAlchemyError:
            self._drop()
            raise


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

    session = None

    def give_back(self, number: int) -> None:
        self.unlock(number)

    def close(self) -> None:
        os.close(self._fd)


def has_locks(url: str) -> bool:
    """Whether a database URL's dialect has shared locks here."""
    return make_url(url).get_backend_name() in _LOCKING


def _target(url: str):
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
        place = _PostgresLocks(url)
        return ("postgresql", *place.identity), place
    return None


class DatabaseLocks:
    """Locks numbered 0 and up, each held at once in every one of the given databases.

    A number held by one process is refused to every other process that names one of the same
    databases; within the holding process taking it again succeeds. Safe to use from several threads.
    """

    def __init__(self, urls):
        chosen = {}
        try:
            for url in urls:
                found = _target(url)
                if found is None:
                    continue
                key, place = found
                if key not in chosen:
                    chosen[key] = place
                elif isinstance(place, _PostgresLocks):
                    place.close()  # a second name for a database already opened
            # A fixed order, so that two processes taking the same numbers meet in the same place first.
            self._places = [
                _FileLocks(place + ".locks") if isinstance(place, str) else place for _, place in sorted(chosen.items())
            ]
        except BaseException:
            for place in chosen.values():
                if isinstance(place, _PostgresLocks):
                    place.close()
            raise
        # One connection serves every thread of the process, one statement at a time.
        self._guard = threading.Lock()

    @property
    def can_vanish(self) -> bool:
        """Whether a lock can end while this process lives (so holders must confirm it)."""
        return any(place.vanishes for place in self._places)

    def try_acquire(self, number: int) -> bool:
        """Takes `number` in every database, or in none when another process holds it in one (or a
        database fails to answer: then the error is raised, and what was taken is given back)."""
        with self._guard:
            taken = []
            try:
                for place in self._places:
                    if not place.try_lock(number):
                        break
                    taken.append(place)
                else:
                    return True
            finally:
                if len(taken) < len(self._places):
                    for held in reversed(taken):
                        try:
                            held.unlock(number)
                        except SQLAlchemyError:
                            pass  # its session is dropped, and the lock with it
            return False

    def acquire(self, number: int, timeout: float, stop: threading.Event | None = None) -> bool:
        """Waits until `number` is free in every database and takes it (True), or until `stop` is set
        (False); TimeoutError after `timeout` s. A lock session that ends meanwhile is replaced by a
        new one, and the wait goes on."""
        deadline = time.monotonic() + timeout
        while True:
            failure = None
            try:
                if self.try_acquire(number):
                    return True
            except SQLAlchemyError as error:
                failure = error
            if stop is not None and stop.is_set():
                return False
            if time.monotonic() >= deadline:
                raise TimeoutError(f"Shared lock {number} not taken within {timeout:g} s") from failure
            if stop is not None:
                stop.wait(POLL_SECONDS)
            else:
                time.sleep(POLL_SECONDS)

    def release(self, number: int) -> None:
        with self._guard:
            for place in reversed(self._places):
                place.unlock(number)

    def confirm(self, number: int) -> bool:
        """Whether this process still holds `number` in every database (False when a session is gone)."""
        with self._guard:
            try:
                return all(place.holds(number) for place in self._places)
            except SQLAlchemyError:
                return False

    def give_back(self, number: int) -> None:
        """Gives `number` back wherever it is still held, after a `confirm` that failed; a session that
        has ended is replaced by a new one at its next use."""
        with self._guard:
            for place in reversed(self._places):
                place.give_back(number)

    def sessions(self) -> list[tuple[int, int]]:
        """(pid, start in microseconds) of each open PostgreSQL lock session."""
        return [place.session for place in self._places if place.session is not None]

    def close(self) -> None:
        """Gives every lock back (ends the connections, closes the files)."""
        with self._guard:
            for place in self._places:
                place.close()
            self._places = []


class StartupLockLost(RuntimeError):
    """A start-up step began a transaction after this process had lost the start-up lock."""


class StartupLock:
    """The lock under which a process runs its start-up steps, `STARTUP_STEPS` of `locks`.

    A PostgreSQL lock ends with its session, maybe while the steps run. So, from `take` to
    `give_back`, every transaction begun on one of `engines` (those on PostgreSQL) first takes
    `STARTUP_WRITES` shared for the length of that transaction and confirms that this process's lock
    session still holds the start-up lock; else the transaction is refused (`StartupLockLost`). A process
    that takes the start-up lock first waits until it can take `STARTUP_WRITES` alone: the transactions
    of a holder that lost it have ended by then, and that holder begins none after. The steps' writes
    of two processes never interleave, and one process's transactions may nest.
    """

    def __init__(self, locks: DatabaseLocks, engines=(), ready=None):
        self._locks = locks
        self._engines = [engine for engine in engines if engine.dialect.name == "postgresql"]
        # Called once the lock is taken, before the steps: the steps draw ids, and an ended lock
        # session took this process's id number with it.
        self._ready = ready
        self._lost = False
        self._listener = self._confirm_held  # one object, so the listener can be removed again

    async def take(self, timeout: float) -> None:
        """Waits (in a thread) until the lock is taken; TimeoutError after `timeout` s. Cancelled, it
        takes nothing: a lock the thread takes meanwhile is given back."""
        called_off = threading.Event()
        ending = threading.Lock()
        taken = []

        def wait():
            held = self._locks.acquire(STARTUP_STEPS, timeout, stop=called_off)
            if held:
                try:
                    self._wait_out_writers()
                    if self._ready is not None:
                        self._ready()
                except BaseException:
                    self._locks.give_back(STARTUP_STEPS)
                    raise
            with ending:
                if held and called_off.is_set():
                    self._locks.give_back(STARTUP_STEPS)
                elif held:
                    taken.append(True)

        try:
            await asyncio.get_running_loop().run_in_executor(None, wait)
        except asyncio.CancelledError:
            with ending:
                called_off.set()
                if taken:
                    self._locks.give_back(STARTUP_STEPS)
            raise
        self._lost = False
        for engine in self._engines:
            event.listen(engine, "begin", self._listener)

    def give_back(self) -> bool:
        """Gives the lock back; whether it was held all along (else the steps must run again)."""
        for engine in self._engines:
            event.remove(engine, "begin", self._listener)
        kept = not self._lost and self._locks.confirm(STARTUP_STEPS)
        self._locks.give_back(STARTUP_STEPS)
        return kept

    def _wait_out_writers(self) -> None:
        # Each database through an engine that needs no event loop (every entry has one).
        for engine in self._engines:
            if not engine.dialect.is_async:
                with engine.connect() as connection:
                    connection.exec_driver_sql(f"SELECT pg_advisory_xact_lock({ADVISORY_SPACE}, {STARTUP_WRITES})")
                    connection.rollback()

    def _confirm_held(self, connection) -> None:
        # The transaction is being begun: its first statements go straight to the driver, which
        # opens the transaction with them.
        sessions = self._locks.sessions()
        mine = ", ".join(f"({int(pid)}, {int(started)})" for pid, started in sessions) or "(NULL, NULL)"
        cursor = connection.connection.cursor()
        try:
            cursor.execute(f"SELECT pg_advisory_xact_lock_shared({ADVISORY_SPACE}, {STARTUP_WRITES})")
            cursor.execute(
                "SELECT EXISTS (SELECT FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                f"WHERE l.locktype = 'advisory' AND l.classid = {ADVISORY_SPACE} AND l.objid = {STARTUP_STEPS} "
                "AND l.objsubid = 2 AND l.granted "
                "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                f"AND (a.pid, (extract(epoch FROM a.backend_start) * 1000000)::bigint) IN ({mine}))"
            )
            held = cursor.fetchone()[0]
        finally:
            cursor.close()
        if not held:
            self._lost = True
            connection.connection.rollback()
            raise StartupLockLost(
                f"Start-up lock (shared lock {STARTUP_STEPS} on the configured databases) lost: its database "
                "session ended during the start-up steps"
            )


def startup_lock() -> StartupLock:
    """The start-up lock of this process over its configured databases, guarding their engines."""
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
    return StartupLock(configured_locks(), engines, ready=generate_unique_util.generator.claim)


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
            _configured = DatabaseLocks(entry.get_url() for entry in entries)
            atexit.register(_configured.close)
        return _configured
