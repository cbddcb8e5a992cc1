"""Snowflake instance numbers held per process among the processes that share a database: spawned
processes drawing in one millisecond get distinct ids, a configured number another live process holds
stops the start, and a crashed holder frees its number. On a SQLite file and on PostgreSQL."""

import json
import os
import signal
import subprocess
import sys
import textwrap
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
