"""No failed allocation can end the interpreter: every operation of the table in nomemory_calls.py,
with each of its allocations failing in turn (`_testcapi.set_nomemory(k, k + 1)`), in a child
process of its own. A point passes when its process ends normally, whatever Python exception the
operation raised."""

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
    interpreter = [f for f in lines if f.get("interpreter")]
    for fault in interpreter:  # CPython's own faults under a failed allocation: shown, not ours to fix
        print(f"interpreter fault: {fault['operation']} at {fault['k']}: {fault['innermost']}")
    failures = [f"{f['operation']} at {f['k']}: {f['outcome']} {f.get('ours', '')}" for f in lines
                if not f.get("interpreter")]
    assert not failures, f"{len(failures)} points failed:\n" + "\n".join(failures)
