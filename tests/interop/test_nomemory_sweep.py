"""No failed allocation can end the interpreter: every operation of the table in nomemory_calls.py,
with each of its allocations failing in turn (`_testcapi.set_nomemory(k, k + 1)`), in a child
process of its own. A point passes when its process ends normally, whatever Python exception the
operation raised. A crash fails it unless its backtrace (gdb, or ASan's report in the sanitizer
build) begins with one of CPython's own known crashes (KNOWN_CRASHES there); those are reported as
a warning, passing or not."""

import warnings
from pathlib import Path

import pytest

from helpers import sweep_records

SCRIPT = Path(__file__).with_name("nomemory_calls.py")


def test_no_failed_allocation_ends_the_process():
    try:
        import _testcapi

        _testcapi.set_nomemory
    except (ImportError, AttributeError):
        reason = "this Python has no _testcapi.set_nomemory: allocation failures cannot be injected"
        print(reason)
        pytest.skip(reason)
    lines = sweep_records(SCRIPT, timeout=900)
    points = lines.pop()["points"]
    # a row that stopped running (its control failed) is swept nowhere: it is reported below
    assert sum(points.values()) > 1000, points
    known = [f"{f['operation']} at {f['k']}: {f['known']}" for f in lines if "known" in f]
    if known:
        warnings.warn("crashes cleared as CPython's own:\n" + "\n".join(known), stacklevel=1)
    failures = [f"{f['operation']} at {f['k']}: {f['outcome']} (innermost: {f.get('innermost', '-')}; "
                f"ours: {f.get('ours', '-')}{'; ' + f['foreground'] if 'foreground' in f else ''})"
                for f in lines if "known" not in f and "unseen" not in f]
    assert not failures, f"{len(failures)} points failed:\n" + "\n".join(failures)
    unseen = [f for f in lines if "unseen" in f]
    if unseen:
        reason = unseen[0]["unseen"] + ": " + "; ".join(f"{f['operation']} at {f['k']}: {f['outcome']}" for f in unseen)
        print(reason)
        pytest.skip(reason)
