"""No Python value can end the interpreter: every public operation of the table in
hostile_calls.py, with every hostile value, in a child process of its own. A call passes when its
process ends normally, with a result or with any Python exception but SystemError."""

import subprocess
import sys
from pathlib import Path

from helpers import sweep_records

SCRIPT = Path(__file__).with_name("hostile_calls.py")


def test_no_hostile_value_crashes_or_leaves_a_system_error():
    lines = sweep_records(SCRIPT, timeout=600)
    summary = lines.pop()
    assert summary["calls"] > 1000
    failures = [f"{f['operation']} × {f['value'] or '-'}: {f['outcome']}" for f in lines]
    assert not failures, f"{len(failures)} hostile calls failed:\n" + "\n".join(failures)


# A new thread's first C++ throw is the MemoryError of an exhausted address space: the process must
# survive it (the thread-local state a throw needs was once made only then, and making it failed).
EXHAUST_IN_A_THREAD = """
import resource, threading
from korvell_probes import _async_probe

def exhaust():
    made = []
    try:
        while True:
            made.append(_async_probe.counter(3, []))
            made[-1].__anext__()
    except MemoryError:
        pass
    made.clear()

with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
thread = threading.Thread(target=exhaust)
thread.start()
thread.join()
print("survived")
"""


def test_a_threads_first_throw_under_memory_exhaustion_keeps_the_process():
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", EXHAUST_IN_A_THREAD], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0 and "survived" in run.stdout, (run.returncode, run.stderr[-2000:])
