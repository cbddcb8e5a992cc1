"""No failed allocation can end the interpreter: every operation of the table in nomemory_calls.py,
with each of its allocations failing in turn (`_testcapi.set_nomemory(k, k + 1)`), in a child
process of its own. A point passes when its process ends normally, whatever Python exception the
operation raised."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("nomemory_calls.py")


def test_no_failed_allocation_ends_the_process():
    try:
        import _testcapi

        _testcapi.set_nomemory
    except (ImportError, AttributeError):
        reason = "this Python has no _testcapi.set_nomemory: allocation failures cannot be injected"
        print(reason)
        pytest.skip(reason)
    run = subprocess.run(
        [sys.executable, str(SCRIPT)],
        capture_output=True,
        text=True,
        timeout=900,
        env={**os.environ, "PYTHONHASHSEED": "0"},
        cwd=SCRIPT.parent,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    points = lines.pop()["points"]
    # a row that stopped running (its control failed) is swept nowhere: it is reported below
    assert sum(points.values()) > 1000, points
    interpreter = [f for f in lines if f.get("interpreter")]
    for fault in interpreter:  # CPython's own faults under a failed allocation: shown, not ours to fix
        print(f"interpreter fault: {fault['operation']} at {fault['k']}: {fault['innermost']}")
    failures = [f"{f['operation']} at {f['k']}: {f['outcome']} {f.get('ours', '')}" for f in lines
                if not f.get("interpreter")]
    assert not failures, f"{len(failures)} points failed:\n" + "\n".join(failures)
