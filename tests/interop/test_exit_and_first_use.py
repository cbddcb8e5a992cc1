"""Threads that ordinary programs have: a daemon thread still inside one of our calls when the
interpreter exits, and two threads that reach a first use together. Each row runs in a fresh
interpreter, bounded by a timeout, so a crash or a hang fails the row instead of the suite."""

import subprocess

import pytest

from helpers import run_snippet

# A daemon thread runs `call()` inside which Python code keeps giving up the GIL (a blocking wait,
# as I/O would); the main thread exits meanwhile. CPython 3.12 ends such a thread, when it wants
# the GIL back, with pthread_exit, whose unwind crosses our frames: the process must end normally.
AT_EXIT = """
import sys, threading

entered = threading.Event()
never = threading.Event()

def give_up_the_gil():
    entered.set()
    while True:
        never.wait(0.001)

{setup}

def run():
    call()
    print("returned", flush=True)

threading.Thread(target=run, daemon=True).start()
if not entered.wait(60):
    sys.exit("the thread never entered the call")
print("exiting", flush=True)
"""

SUCCESS = """
from korvell_core.utils.gordell import ResponseUtil

class Kind(type):
    @property
    def __name__(cls):  # the envelope's name, read from the payload's class
        give_up_the_gil()

class Payload(metaclass=Kind):
    pass

def call():
    ResponseUtil.success(data=Payload())
"""

READ = """
from korvell_core.services.corbish import DataService
from sqlmodel.ext.asyncio.session import AsyncSession

class Service(DataService):
    @classmethod
    async def db_get(cls, db, primary_id, *, db_model_class):
        give_up_the_gil()

def call():
    Service.read(AsyncSession(), 1, model_class=object).send(None)
"""

# Two threads reach the first model built by C++ together (an envelope's first use in the
# process). The first one's look-up of pydantic's BaseModel runs Python code that gives up the
# GIL; the second arrives meanwhile, keeping the GIL for a whole (long) switch interval.
FIRST_USE = """
import sys, threading
import pydantic
from korvell_core.utils.gordell import ResponseUtil

base = pydantic.BaseModel
del pydantic.BaseModel  # found again through the package's lazy attributes
lazy = pydantic.__getattr__
inside, go_on = threading.Event(), threading.Event()

def slow_lazy_attribute(name):
    if name != "BaseModel":
        return lazy(name)
    if not inside.is_set():
        inside.set()
        go_on.wait(30)  # gives up the GIL
    return base

pydantic.__getattr__ = slow_lazy_attribute
sys.setswitchinterval(5)

def first():
    ResponseUtil.success(data=1)

def second():
    inside.wait(30)
    go_on.set()
    ResponseUtil.success(data=2)

threads = [threading.Thread(target=first), threading.Thread(target=second)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("both answered", flush=True)
"""

ROWS = {
    "daemon thread in ResponseUtil.success at exit": (AT_EXIT.format(setup=SUCCESS), "exiting"),
    "daemon thread stepping DataService.read at exit": (AT_EXIT.format(setup=READ), "exiting"),
    "two threads at a model's first use": (FIRST_USE, "both answered"),
}


@pytest.mark.parametrize("code, said", ROWS.values(), ids=ROWS.keys())
def test_threads_end_the_process_normally(code, said):
    try:
        run = run_snippet(code, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung (killed after 60 s)")
    assert (run.returncode, run.stdout.split()) == (0, said.split()), run.stderr[-3000:]
