"""Numbered locks shared by every process that uses the same databases, held in the databases themselves.

On PostgreSQL a lock is an advisory lock of one dedicated connection per database; on a SQLite file it
is an fcntl lock on one byte of a file beside the database. Both belong to the process: they vanish
when it ends, also when it crashes, so a dead process never keeps a number. An in-memory SQLite
database is private to its process and needs no lock.
"""

import atexit
import fcntl
import os
import threading

from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url
from sqlalchemy.pool import NullPool

# The first half of PostgreSQL's two-part advisory key, so our numbers stay apart from other users'.
ADVISORY_SPACE = 0x4B56524C

# Numbers 0 to 1023 are Snowflake instances; this one guards the start-up steps that write shared tables.
STARTUP_STEPS = 1024


class _PostgresLocks:
    def __init__(self, url):
        engine = create_engine(url, poolclass=NullPool, isolation_level="AUTOCOMMIT")
        self._connection = engine.connect()

    def try_lock(self, number: int) -> bool:
        return self._call("pg_try_advisory_lock", number)

    def lock(self, number: int) -> None:
        self._call("pg_advisory_lock", number)

    def unlock(self, number: int) -> None:
        self._call("pg_advisory_unlock", number)

    def close(self) -> None:
        self._connection.close()

    def _call(self, function: str, number: int):
        statement = text(f"SELECT {function}(:space, :number)")
        return self._connection.execute(statement, {"space": ADVISORY_SPACE, "number": number}).scalar()


class _FileLocks:
    # fcntl locks are per process and file: closing any descriptor of the file drops them all,
    # so each lock file is opened once per process and kept open.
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

    def lock(self, number: int) -> None:
        fcntl.lockf(self._fd, fcntl.LOCK_EX, 1, number)

    def unlock(self, number: int) -> None:
        fcntl.lockf(self._fd, fcntl.LOCK_UN, 1, number)

    def close(self) -> None:
        os.close(self._fd)


def _target(url: str):
    """(key, opener) of the lock place of a database URL, or None for a private in-memory database."""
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
    raise ValueError(f"No shared locks for {backend} databases")


class DatabaseLocks:
    """Locks numbered 0 and up, each held at once in every one of the given databases.

    A number held by one process is refused to every other process that names one of the same
    databases; within the holding process taking it again succeeds.
    """

    def __init__(self, urls):
        targets = {}
        for url in urls:
            found = _target(url)
            if found is not None:
                targets.setdefault(*found)
        # A fixed order, so that two processes waiting for the same number never deadlock.
        self._places = [open_place() for _, open_place in sorted(targets.items())]

    def try_acquire(self, number: int) -> bool:
        """Takes `number` in every database, or in none when another process holds it in one."""
        taken = []
        for place in self._places:
            if not place.try_lock(number):
                for held in reversed(taken):
                    held.unlock(number)
                return False
            taken.append(place)
        return True

    def acquire(self, number: int) -> None:
        """Waits until `number` is free in every database and takes it."""
        for place in self._places:
            place.lock(number)

    def release(self, number: int) -> None:
        for place in reversed(self._places):
            place.unlock(number)

    def close(self) -> None:
        """Gives every lock back (ends the connections, closes the files)."""
        for place in self._places:
            place.close()
        self._places = []


_configured = None
_configured_lock = threading.Lock()


def configured_locks() -> DatabaseLocks:
    """The locks of this process over its enabled configured databases, opened on first use."""
    global _configured
    with _configured_lock:
        if _configured is None:
            from korvell_core.config.selvath import AppConfig

            entries = AppConfig.storage.database
            _configured = DatabaseLocks(entry.get_url() for entry in entries if entry.enabled)
            atexit.register(_configured.close)
        return _configured
