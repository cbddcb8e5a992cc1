"""The benchmarks that make throwaway PostgreSQL databases name them with KORVELL_TEST_DATABASE_PREFIX,
as the tests do, so that runs sharing the server tell theirs apart."""

import os
import signal
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import psycopg2
import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


def databases_named(token: str) -> set[str]:
    with psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres", connect_timeout=3) as c:
        with c.cursor() as cursor:
            cursor.execute("SELECT datname FROM pg_database WHERE strpos(datname, %s) > 0", (token,))
            return {row[0] for row in cursor.fetchall()}


@pytest.mark.parametrize("script, made", [("bench_generator.py", "korvell_bench_"),
                                          ("bench_scale.py", "korvell_bench_scale_")])
def test_a_benchmarks_database_carries_the_prefix(postgres_database, script, made):
    prefix = f"{os.environ.get('KORVELL_TEST_DATABASE_PREFIX', '')}{uuid.uuid4().hex[:8]}_"
    seen, done = set(), threading.Event()

    def watch():
        # Every database of the run while it runs (the run drops its own at the end).
        with psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres") as connection:
            connection.autocommit = True
            with connection.cursor() as cursor:
                while not done.wait(0.02):
                    cursor.execute("SELECT datname FROM pg_database WHERE strpos(datname, %s) > 0", (prefix,))
                    seen.update(row[0] for row in cursor.fetchall())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        run = subprocess.run([sys.executable, str(BENCH / script), "--quick"], cwd=BENCH.parent, capture_output=True,
                             text=True, timeout=300, env={**os.environ, "KORVELL_TEST_DATABASE_PREFIX": prefix},
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    finally:
        done.set()
        watcher.join()
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-3000:]
    skipped = [line for line in run.stdout.splitlines() if line.startswith("skipped: ")]
    if skipped:
        pytest.skip(f"{script}: {skipped[0].removeprefix('skipped: ')}")
    assert seen and all(name.startswith(prefix + made) for name in seen), seen
    assert not databases_named(prefix), "the run left its database behind"
