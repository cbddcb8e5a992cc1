"""Numbered locks shared by every process that uses the same databases, held in the databases themselves.

On PostgreSQL a lock is an advisory lock of one dedicated connection per database; on a SQLite file it
is an fcntl lock on one byte of a file beside the database. Both end with the process, also when it
crashes, so a dead process never keeps a number. An advisory lock also ends with its session, which
the server may end while the process lives on (a terminated backend, a restart, an idle-session
timeout): holders that must not share a number check theirs again (`confirm`). An in-memory SQLite
database is private to its process and needs no lock; other dialects have none here.
"""

import atexit
import fcntl
import os
import threading
import time

from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url
from sqlalchemy.exc import SQLAlchemyError
from sqlalchemy.pool import NullPool

# The first half of PostgreSQL's two-part advisory key, so our numbers stay apart from other users'.
ADVISORY_SPACE = 0x4B56524C

# Numbers 0 to 1023 are Snowflake instances; this one guards the start-up steps that write shared tables.
STARTUP_STEPS = 1024

# How often a bounded wait asks for a number again.
POLL_SECONDS = 0.05

_LOCKING = ("sqlite", "postgresql")


class _PostgresLocks:
    # Its session can end under it: the locks go with it, silently.
    vanishes = True

    def __init__(self, url):
        self._engine = create_engine(url, poolclass=NullPool, isolation_level="AUTOCOMMIT")
        self._connection = self._engine.connect()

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
        """Gives `number` back if the session still holds it; opens a new session if it has ended."""
        try:
            while self.holds(number):  # taken twice in one session, it is held until unlocked twice
                self.unlock(number)
        except SQLAlchemyError:
            self.close()
            self._connection = self._engine.connect()

    def close(self) -> None:
        try:
            self._connection.close()
        except SQLAlchemyError:
            pass  # the session is gone already

    def _call(self, statement: str, number: int):
        return self._connection.execute(text(statement), {"space": ADVISORY_SPACE, "number": number}).scalar()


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


def _target(url: str):
    """(key, opener) of the lock place of a database URL; None for a private in-memory database and
    for a dialect without locks."""
    parsed = make_url(url)
    backend = parsed.get_backend_name()
    if backend == "sqlite":
        if parsed.database in (None, "", ":memory:"):
            return None
        path = os.path.abspath(parsed.database)
        return ("sqlite", path), lambda: _FileLocks(path + ".locks")
    if backend == "postgresql":
        # Advisory locks are per database: one connection per server database, however many entries name it.
        return ("postgresql", parsed.host, parsed.port, parsed.database), lambda: _PostgresLocks(url)
    return None


class DatabaseLocks:
    """Locks numbered 0 and up, each held at once in every one of the given databases.

    A number held by one process is refused to every other process that names one of the same
    databases; within the holding process taking it again succeeds. Safe to use from several threads.
    """

    def __init__(self, urls):
        targets = {}
        for url in urls:
            found = _target(url)
            if found is not None:
                targets.setdefault(*found)
        # A fixed order, so that two processes taking the same numbers meet in the same place first.
        self._places = [open_place() for _, open_place in sorted(targets.items())]
        # One connection serves every thread of the process, one statement at a time.
        self._guard = threading.Lock()

    @property
    def can_vanish(self) -> bool:
        """Whether a lock can end while this process lives (so holders must confirm it)."""
        return any(place.vanishes for place in self._places)

    def try_acquire(self, number: int) -> bool:
        """Takes `number` in every database, or in none when another process holds it in one."""
        with self._guard:
            taken = []
            for place in self._places:
                if not place.try_lock(number):
                    for held in reversed(taken):
                        held.unlock(number)
                    return False
                taken.append(place)
            return True

    def acquire(self, number: int, timeout: float) -> None:
        """Waits until `number` is free in every database and takes it; TimeoutError after `timeout` s."""
        deadline = time.monotonic() + timeout
        while not self.try_acquire(number):
            if time.monotonic() >= deadline:
                raise TimeoutError(f"Shared lock {number} not taken within {timeout:g} s")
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
        has ended is replaced by a new one."""
        with self._guard:
            for place in reversed(self._places):
                place.give_back(number)

    def close(self) -> None:
        """Gives every lock back (ends the connections, closes the files)."""
        with self._guard:
            for place in self._places:
                place.close()
            self._places = []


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
