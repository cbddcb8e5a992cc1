"""Runs Python snippets in a fresh interpreter, for behaviour fixed at import time; throwaway
PostgreSQL databases."""

import contextlib
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path


def run_snippet(
    code: str,
    config: str | Path | None = None,
    cwd: str | Path | None = None,
    env: dict[str, str | None] | None = None,
    timeout: float = 60,
) -> subprocess.CompletedProcess:
    """Run ``code`` (dedented) with ``sys.executable -c``; stdout and stderr are captured as text.

    ``config``: a ``Path`` is used as the configuration file, a ``str`` is YAML
    text written to a temporary file; either is exported as KORVELL_CONFIG.
    None keeps the KORVELL_CONFIG of this process. ``env`` entries are laid
    over this process's environment; a None value removes the variable.
    """
    child_env = dict(os.environ)
    child_env.setdefault("PYTHONIOENCODING", "utf-8")
    with tempfile.TemporaryDirectory(prefix="korvell-snippet-") as tmp:
        if isinstance(config, Path):
            child_env["KORVELL_CONFIG"] = str(config.resolve())
        elif config is not None:
            config_file = Path(tmp) / "selvath.yaml"
            config_file.write_text(config, encoding="utf-8")
            child_env["KORVELL_CONFIG"] = str(config_file)
        for name, value in (env or {}).items():
            if value is None:
                child_env.pop(name, None)
            else:
                child_env[name] = value
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=cwd,
            env=child_env,
            capture_output=True,
            text=True,
            encoding="utf-8",
            errors="replace",
            timeout=timeout,
        )


# For snippets: an async context manager around a real one (a connection, say) whose exit releases
# it and then returns, suppresses or raises, recording the kind of error it was given in `seen`.
EXIT_WITH = """
class ExitWith:
    def __init__(self, inner, exit, seen):
        self.inner, self.exit, self.seen = inner, exit, seen
    async def __aenter__(self):
        return await self.inner.__aenter__()
    async def __aexit__(self, kind, error, traceback):
        self.seen.append(kind and kind.__name__)
        await self.inner.__aexit__(kind, error, traceback)
        if self.exit == "raises":
            raise RuntimeError("exit failed")
        return self.exit == "suppresses"
"""


def from_threads(expression: str, threads: int = 8) -> str:
    """Snippet code that evaluates `expression` in `threads` threads released at once, then prints
    the number of distinct objects they got as a JSON line."""
    return f"""
import json, threading
_barrier = threading.Barrier({threads})
_seen = []
def _construct():
    _barrier.wait()
    _seen.append({expression})
_threads = [threading.Thread(target=_construct) for _ in range({threads})]
for _t in _threads: _t.start()
for _t in _threads: _t.join()
print(json.dumps(len({{id(e) for e in _seen}})))
"""


def sweep_records(script: Path, timeout: float) -> list:
    """Runs a sweep script beside it (hash seed 0, so its points repeat) and answers the JSON records
    it printed, one a line, the summary last; a failed run fails the test with its error output."""
    import json

    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=timeout,
                         env={**os.environ, "PYTHONHASHSEED": "0"}, cwd=script.parent)
    assert run.returncode == 0, run.stderr[-3000:]
    return [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]

@contextlib.contextmanager
def throwaway_postgres_database(name: str, host: str = "127.0.0.1", port: int = 5432):
    """Creates the PostgreSQL database `name` (user postgres, trust auth) and drops it on leaving.
    KORVELL_TEST_DATABASE_PREFIX goes in front of the name, so runs sharing a server tell theirs apart."""
    import psycopg2

    name = os.environ.get("KORVELL_TEST_DATABASE_PREFIX", "") + name

    admin = psycopg2.connect(host=host, port=port, user="postgres", dbname="postgres")
    admin.autocommit = True
    try:
        with admin.cursor() as cursor:
            cursor.execute(f'CREATE DATABASE "{name}"')
        try:
            yield name
        finally:
            with admin.cursor() as cursor:
                cursor.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    finally:
        admin.close()


def wait_for(condition, seconds: float = 60, step: float = 0.05):
    """Polls `condition` until it answers something true, and answers that; fails the test after
    `seconds`."""
    deadline = time.monotonic() + seconds
    while not (found := condition()):
        assert time.monotonic() < deadline, "timed out"
        time.sleep(step)
    return found


def file_lock_holders(path) -> set[int]:
    """pids of the processes that hold an fcntl lock on the file at `path` (/proc/locks names the file
    by its inode; a process waiting for a lock is not among them)."""
    inode = os.stat(path).st_ino
    holders = set()
    with open("/proc/locks", encoding="ascii") as locks:
        for line in locks:
            fields = line.split()
            if fields[1] == "POSIX" and int(fields[5].rsplit(":", 1)[1]) == inode:
                holders.add(int(fields[4]))
    return holders


def dialect_url(request, tmp_path_factory, name: str) -> str:
    """The async URL of a fixture parametrised by dialect: a SQLite file of its own, or the run's
    throwaway PostgreSQL database."""
    if request.param == "sqlite":
        return f"sqlite+aiosqlite:///{tmp_path_factory.mktemp(name) / (name + '.db')}"
    return f"postgresql+asyncpg://postgres@127.0.0.1:5432/{request.getfixturevalue('postgres_database')}"


def advisory_rows(connection, number: int, database: str | None = None) -> set[tuple[int, bool]]:
    """(pid, granted) of the sessions that hold (granted) or wait for advisory lock `number` of ours in
    the PostgreSQL database `database`, the connection's own by default."""
    from korvell_core.utils.base.shared_locks import ADVISORY_SPACE

    with connection.cursor() as cursor:
        cursor.execute(
            "SELECT l.pid, l.granted FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
            "WHERE d.datname = coalesce(%s, current_database()) AND l.locktype = 'advisory' "
            "AND l.classid = %s AND l.objid = %s AND l.objsubid = 2",
            (database, ADVISORY_SPACE, number),
        )
        return set(cursor.fetchall())


DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo"


def demo_config(folder: Path, databases: list[dict], **webapp) -> Path:
    """The demo's configuration with two default administrators, the given database entries and
    webapp settings, written to `folder`/selvath.yaml."""
    import yaml

    settings = yaml.safe_load((DEMO / "config" / "selvath.yaml").read_text(encoding="utf-8"))
    settings["Welkara"]["auth"]["default_admin_users"] = ["admin", "ops"]
    settings["Welkara"]["storage"]["database"] = databases
    settings["Welkara"]["webapp"].update(webapp)
    path = folder / "selvath.yaml"
    path.write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    return path


def thread_count(pid: int) -> int:
    """The number of threads of process `pid` (Linux)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
