"""No Python value can end the interpreter: every public operation of the table in
hostile_calls.py, with every hostile value, in a child process of its own. A call passes when its
process ends normally, with a result or with any Python exception but SystemError."""

import json
import os
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).with_name("hostile_calls.py")


def test_no_hostile_value_crashes_or_leaves_a_system_error():
    run = subprocess.run(
        [sys.executable, str(SCRIPT)],
        capture_output=True,
        text=True,
        timeout=600,
        env={**os.environ, "PYTHONHASHSEED": "0"},
        cwd=SCRIPT.parent,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    summary = lines.pop()
    assert summary["calls"] > 1000
    failures = [f"{f['operation']} × {f['value'] or '-'}: {f['outcome']}" for f in lines]
    assert not failures, f"{len(failures)} hostile calls failed:\n" + "\n".join(failures)
