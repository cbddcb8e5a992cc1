"""What a process whose ids are refused writes to the log: one warning when the refusals begin, no
line per refused request, and the application's own error lines as it wrote them."""

import os
import subprocess
import sys
import textwrap
import uuid

import psycopg2
import pytest

from helpers import advisory_rows, throwaway_postgres_database

# Takes a number, waits for a line on stdin (its lock session is ended meanwhile), draws until its ids
# are refused, serves three requests that need one, then logs the refusal as an application would.
REFUSED = """
import sys, time
from fastapi import FastAPI
from fastapi.testclient import TestClient
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.logger.logging_ import logging as log
from korvell_core.utils.base.shared_locks import DatabaseLocks
from korvell_core.utils.base.snowflake import InstanceNotHeld, SnowflakeGenerator

locks = DatabaseLocks([sys.argv[1]])
generator = SnowflakeGenerator(instance=None, epoch=1704067200000, locks=lambda: locks)
print(generator.claim(), flush=True)
sys.stdin.readline()
deadline = time.monotonic() + 20
refusal = None
while refusal is None and time.monotonic() < deadline:
    try:
        next(generator)
        time.sleep(0.01)
    except InstanceNotHeld as error:
        refusal = error
app = FastAPI()
register_exception_handlers(app)
app.get("/id")(lambda: {"id": next(generator)})
client = TestClient(app)
print([client.get("/id").json()["code"] for _ in range(3)], flush=True)
log.error("the application's own line", exc_info=refusal)
locks.close()
"""


@pytest.fixture
def database(postgres_database):
    with throwaway_postgres_database(f"{postgres_database}_refused_{uuid.uuid4().hex[:6]}") as name:
        yield name


def test_refusals_warn_once_and_leave_the_applications_lines_alone(database):
    url = f"postgresql+psycopg2://postgres@127.0.0.1:5432/{database}"
    process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(REFUSED), url], text=True,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, PYTHONIOENCODING="utf-8"))
    try:
        assert process.stdout.readline().strip() == "1", process.stderr.read()
        admin = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres")
        admin.autocommit = True
        try:
            with admin.cursor() as cursor:
                for pid, _ in advisory_rows(admin, 1, database):
                    cursor.execute("SELECT pg_terminate_backend(%s)", (pid,))
        finally:
            admin.close()
        out, err = process.communicate("go\n", timeout=60)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert out.splitlines()[-1] == "[500, 500, 500]", out
    # one warning for the run of refusals, no traceback per refused request
    assert err.count("is not held for certain") == 2, err  # the warning, and the application's own line
    assert err.count("Traceback") == 1, err
    lines = err.splitlines()
    own = next(i for i, line in enumerate(lines) if "the application's own line" in line)
    assert lines[own + 1] == "Traceback (most recent call last):", err
    assert lines[-1].startswith("korvell_core.utils.base.snowflake.InstanceNotHeld: Snowflake instance 1 is not held"), err
