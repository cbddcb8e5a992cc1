"""Every benchmark runs to its end: each script once with --quick, in a fresh interpreter. A script that
needs a missing tool or server (wrk, PostgreSQL, the bench requirements) prints why, ends well, and
its test is skipped with that reason."""

import signal
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
SCRIPTS = sorted(p.name for p in BENCH.glob("bench_*.py"))


@pytest.mark.parametrize("script", SCRIPTS)
def test_runs_to_its_end(script):
    # Started with SIGINT ignored, as a job started in the background is: a script must stop its own
    # children all the same.
    done = subprocess.run([sys.executable, str(BENCH / script), "--quick"], cwd=BENCH.parent, capture_output=True,
                          text=True, timeout=300, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    skipped = [line for line in done.stdout.splitlines() if line.startswith("skipped: ")]
    if skipped:
        pytest.skip(f"{script}: {skipped[0].removeprefix('skipped: ')}")
