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

# Four daemon threads call `work()` over and over, as a program's background workers would; the
# main thread exits once each has done one call, so threads are inside our calls (owning objects
# there) when CPython ends them.
DAEMONS = """
import sys, threading

{setup}

worked = threading.Semaphore(0)

def loop():
    work()
    worked.release()
    while True:
        work()

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(4):
    if not worked.acquire(timeout=60):
        sys.exit("a thread never finished a call")
print("exiting", flush=True)
"""

LOGGING = """
from korvell_core.logger.logging_ import logging

def work():
    logging.warning("background work")
"""

TOKENS = """
from korvell_core.services.corbish import AuthService

def work():
    AuthService.token_encode({"sub": "admin", "tenant_id": 1})
"""

CONDITIONS = """
from typing import Optional
from sqlmodel import Field, SQLModel
from korvell_core.schemas.query_request import QuerySimpleCondition
from korvell_core.tools.tandrel import QueryBuilder

class Item(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None

condition = QuerySimpleCondition(field="name", op="=", val="x")

def work():
    QueryBuilder.get_where(condition, Item)
"""

# Each thread drives DataService.read on its own event loop over a hand-made session, and leaves a
# started read suspended for the collector.
READS_ON_OWN_LOOPS = """
import asyncio
from korvell_core.services.pellorn import DataService
from sqlmodel.ext.asyncio.session import AsyncSession

class Service(DataService):
    @classmethod
    async def db_get(cls, db, primary_id, *, db_model_class):
        await asyncio.sleep(0)
        return {"id": primary_id}

def work():
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(Service.read(AsyncSession(), 1, model_class=object))
    finally:
        loop.close()
    left = Service.read(AsyncSession(), 2, model_class=object)
    left.send(None)
"""

# A legacy subinterpreter turns PyGILState_Check into "always true" for the rest of the process.
AFTER_SUBINTERPRETER = """
import _testcapi
_testcapi.run_in_subinterp("pass")
""" + LOGGING

# Handlers whose own Python code is running (it gives up the GIL) while the error they handle is
# held by the frame: the module's logger, or the refusal it raises, is what waits.
WAITING_LOG = """
class WaitingLog:
    def warning(self, *args, **kwargs):
        give_up_the_gil()
    error = debug = info = warning
"""

PASSWORD_HANDLER = WAITING_LOG + """
from korvell_core.services import corbish
corbish.logging = WaitingLog()

def call():
    corbish.AuthService.verify_password("secret", "not a bcrypt hash")
"""

TOKEN_HANDLER = """
from korvell_core.services import corbish

def refusal(message):
    give_up_the_gil()

corbish.AuthException = refusal

def call():
    corbish.AuthService.token_decode("not a token")
"""

CLOSE_HANDLER = WAITING_LOG + """
import types
from korvell_core.engine import bortish
bortish.logging = WaitingLog()

class FailingPool:
    def disconnect(self):
        raise ConnectionError("gone")

def call():
    bortish.RedisEngine.close(types.SimpleNamespace(_pools={"cache": FailingPool()}))
"""

CONFIG_HANDLER = WAITING_LOG + """
from korvell_core.config import selvath
selvath.logging = WaitingLog()

class BrokenLoader:
    @staticmethod
    def open():
        raise ValueError("broken file")

selvath.ConfigLoader = BrokenLoader
selvath.AppConfigLoader._config_instance = None

def call():
    selvath.AppConfigLoader.load_config()
"""

# A finaliser run by our own release (the last reference, dropped at the end of a call) that gives up
# the GIL at exit.
FINALISER = """
from korvell_core.logger import logging_
logging_.logging.info("set up")

class Call:
    def __call__(self, *args, **kwargs):
        pass

    def __del__(self):
        give_up_the_gil()

class Logger:
    @property
    def warning(self):
        return Call()

logging_.logging.logger = Logger()

def call():
    logging_.logging.warning("the method is freed after the call")
"""

# First uses that run Python code under a once or a lock.
ENGINE_LOAD = """
from korvell_core.engine.bortish import RedisEngine

class Engine(RedisEngine):
    def _load(self):  # a first connection waiting on the network
        give_up_the_gil()

def call():
    Engine()
"""

FIRST_LOG_LINE = """
from korvell_core.logger import logging_

class Settings:
    @property
    def environment(self):
        give_up_the_gil()

logging_.AppConfig = Settings()

def call():
    logging_.logging.warning("first line")
"""

FIRST_MODEL = """
import pydantic
from korvell_core.utils.gordell import ResponseUtil

lazy = pydantic.__getattr__
del pydantic.BaseModel  # found again through the package's lazy attributes

def attribute(name):
    if name == "BaseModel":
        give_up_the_gil()
    return lazy(name)

pydantic.__getattr__ = attribute

def call():
    ResponseUtil.success(data=1)
"""

# The first model's look-up reaches ResponseUtil again on its own thread: a signal handler makes
# the first envelope while the thread is making it. Both answer; a look-up that re-enters itself
# without end is refused.
MODEL_REENTERED = """
import signal
import pydantic
from korvell_core.utils.gordell import ResponseUtil

base = pydantic.BaseModel
lazy = pydantic.__getattr__
del pydantic.BaseModel
signalled = []

def on_signal(number, frame):
    ResponseUtil.success(data=1)
    print("inner answered", flush=True)

def attribute(name):
    if name != "BaseModel":
        return lazy(name)
    if not signalled:
        signalled.append(1)
        signal.raise_signal(signal.SIGUSR1)  # its handler runs here, inside the look-up
    return base

signal.signal(signal.SIGUSR1, on_signal)
pydantic.__getattr__ = attribute
ResponseUtil.success(data=2)
print("outer answered", flush=True)
"""

MODEL_REENTERED_WITHOUT_END = """
import pydantic
from korvell_core.utils.gordell import ResponseUtil

lazy = pydantic.__getattr__
del pydantic.BaseModel
depth = []

def attribute(name):
    if name != "BaseModel":
        return lazy(name)
    depth.append(1)
    ResponseUtil.success(data=len(depth))

pydantic.__getattr__ = attribute
try:
    ResponseUtil.success(data=0)
except RuntimeError:
    print("refused", len(depth), flush=True)
"""

# Handlers of ours whose handling runs Python code that calls one of our functions again (the
# package logger, a refusal or a value's text that goes through the package), inside which Python code
# gives up the GIL while the interpreter exits. That inner function's own catch clause meets the
# unwind that ends the thread: if the outer handler were still active, the process would abort.
OUR_CALL_THAT_WAITS = """
from korvell_core.utils.gordell import ResponseUtil

class Kind(type):
    @property
    def __name__(cls):
        give_up_the_gil()

class Payload(metaclass=Kind):
    pass

def our_call_that_waits(*args, **kwargs):
    ResponseUtil.success(data=Payload())
"""

# An application's refusals that record themselves through the package before they are raised.
RECORDED_REFUSALS = OUR_CALL_THAT_WAITS + """
from korvell_core.services import corbish
from korvell_core.exception.ferrisk import AuthException, LoginException

def recorded(base):
    class Recorded(base):
        def __init__(self, *, message, errors=None):
            our_call_that_waits()
            super().__init__(message=message, errors=errors)
    return Recorded

token = corbish.AuthService.token_encode({"sub": "admin"})
corbish.AuthException = recorded(AuthException)
corbish.LoginException = recorded(LoginException)

class Gone:  # a session whose database went away
    def in_transaction(self):
        raise ConnectionError("database gone")
"""

TOKEN_REFUSED = RECORDED_REFUSALS + """
def call():
    corbish.AuthService.token_decode("not a token")
"""

CURRENT_USER_GUARDED = RECORDED_REFUSALS + """
def call():
    corbish.AuthService.get_current_user(token, Gone()).send(None)
"""

LOGIN_GUARDED = RECORDED_REFUSALS + """
import types

def call():
    corbish.AuthService.login(db=Gone(), auth_login=types.SimpleNamespace(user_name="admin", pass_word="admin")).send(None)
"""

# An application whose standard logging filter passes records on through the package (a filter: a
# handler's lock, held by the ended thread, would stop logging's own shutdown at exit).
FORWARDED = OUR_CALL_THAT_WAITS + """
import logging

def forward(record):
    our_call_that_waits()
    return True
"""

CONFIG_RELOAD_FAILS = FORWARDED + """
import os, tempfile
from korvell_core.config.selvath import AppConfigLoader

logging.getLogger().addFilter(forward)
broken = os.path.join(tempfile.mkdtemp(), "selvath.yaml")
with open(broken, "w") as f:
    f.write("Other: 1\\n")
os.environ["KORVELL_CONFIG"] = broken

def call():
    AppConfigLoader._config_instance = None  # a reload of the file, now broken
    AppConfigLoader.load_config()
"""

UNKNOWN_LOG_LEVEL = FORWARDED + """
import os, tempfile
from korvell_core.config.selvath import AppConfig
from korvell_core.logger import logging_

logging.getLogger("Welkara").addFilter(forward)
logging_.AppConfig = AppConfig.model_copy(
    update={"environment": AppConfig.environment.model_copy(update={"logging_level": "verbose"})})

def call():
    logging_.logging.warning("first line")
"""

VALUE_TEXT_IN_MESSAGE = OUR_CALL_THAT_WAITS + """
from korvell_core.utils.plimsor import CoreUtil

class Point:  # no JSON form; its text goes through the package
    def __repr__(self):
        our_call_that_waits()

def call():
    CoreUtil.dict_to_str({"at": Point()})
"""

ENUM_LABELS_IN_MESSAGE = OUR_CALL_THAT_WAITS + """
from korvell_core.enum.nixwell import LabelEnum
from korvell_core.enum.tessivan import tessivan_field

class Status(LabelEnum):
    OPEN = 1, "open", ""

class Shown:  # no member's value; its text goes through the package
    def __format__(self, spec):
        our_call_that_waits()

def call():
    tessivan_field({"status": Shown()}, "status", Status)
"""

# An error one of our functions keeps while Python code runs, then sets on the thread again. That code
# changed the error meanwhile, so setting it runs Python code once more (CPython releases the traceback
# that replaced the kept one, with its frames, or calls the kept class on a value of another class),
# and that code gives up the GIL while the interpreter exits: no handler of ours may be active there.
CHANGED_ERROR = """
class Waits:  # held only by a frame of the newer traceback
    def __del__(self):
        give_up_the_gil()

def traceback_holding(held):
    try:
        raise RuntimeError("elsewhere")
    except RuntimeError as e:
        return e.__traceback__

class Other(ValueError):
    pass

class Raised(ValueError):
    def __init__(self, *args):
        if args and isinstance(args[0], Other):  # the kept class, called on the changed error
            give_up_the_gil()
        super().__init__(*args)

def change(error):
    {change}
"""

CHANGES = {
    "traceback": "error.__traceback__ = traceback_holding(Waits())",
    "class": "error.__class__ = Other",
}

# An ordinary function: the configuration loader logs the error's text before raising it again.
LOADER_CHANGES_ERROR = """
from korvell_core.config import selvath

class Unreadable(Raised):
    def __str__(self):
        change(self)
        return "unreadable file"

class BrokenLoader:
    @staticmethod
    def open():
        raise Unreadable()

selvath.ConfigLoader = BrokenLoader
selvath.AppConfigLoader._config_instance = None

def call():
    selvath.AppConfigLoader.load_config()
"""

# A coroutine: an update puts the record back as it was before raising its write's error again.
RECORD_CHANGES_ERROR = """
from typing import Optional
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession
from korvell_core.services.pellorn import DataService

class Item(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None

failed = []

class Record:  # a write fails; writing the old value back changes that error
    name = "old"

    def __setattr__(self, name, value):
        if failed:
            change(failed[0])
            return
        failed.append(Raised("read-only record"))
        raise failed[0]

class Service(DataService):
    @classmethod
    async def db_get(cls, db, primary_id, *, db_model_class):
        return Record()

def call():
    Service.update(AsyncSession(), 1, model_class=Item, update_model={"name": "new"}).send(None)
"""

# One failed look-up shared by two requests on a daemon thread's event loop. The first throws the
# error into its session dependency, as the web framework does with a route's error; while the session
# closes, the second raises the same error (the traceback is now the second's) and finishes, holding
# open files whose buffered writes wait for a reader. Setting the first one's error again releases that
# traceback: the files are closed there, and their writes give up the GIL.
SHARED_FAILED_LOOKUP = """
import asyncio, io
from sqlalchemy import text
from sqlalchemy.ext.asyncio import create_async_engine
from korvell_core.services.ravolt import DBEngineService

class Sessions(DBEngineService):
    @classmethod
    def get_async_engine(cls, database_config_name):
        return engine

class Stalled(io.RawIOBase):  # a pipe whose reader stopped reading
    def writable(self):
        return True

    def write(self, data):
        give_up_the_gil()

async def with_session(lookup, waiting):
    sessions = Sessions.get_async_session("Reports")
    session = await sessions.__anext__()
    await session.exec(text("select 1"))
    waiting.set()
    try:
        await lookup
    except LookupError as error:
        await sessions.athrow(error)

async def with_files(lookup, waiting):
    files = [io.BufferedWriter(Stalled()) for _ in range(5)]
    for file in files:
        file.write(b"pending")
    waiting.set()
    try:
        await lookup
    except LookupError:
        return "not found"

async def serve():
    lookup = asyncio.get_running_loop().create_future()
    waiting = [asyncio.Event(), asyncio.Event()]
    first = asyncio.create_task(with_session(lookup, waiting[0]))
    await waiting[0].wait()
    second = asyncio.create_task(with_files(lookup, waiting[1]))
    await waiting[1].wait()
    lookup.set_exception(LookupError("no such record"))
    await asyncio.gather(first, second, return_exceptions=True)

engine = create_async_engine("{url}")

def call():
    asyncio.new_event_loop().run_until_complete(serve())
"""

ROWS = {
    "daemon thread in ResponseUtil.success at exit": (AT_EXIT.format(setup=SUCCESS), "exiting"),
    "daemon thread stepping DataService.read at exit": (AT_EXIT.format(setup=READ), "exiting"),
    "two threads at a model's first use": (FIRST_USE, "both answered"),
    "password check's handler logging at exit": (AT_EXIT.format(setup=PASSWORD_HANDLER), "exiting"),
    "token_decode's handler refusing at exit": (AT_EXIT.format(setup=TOKEN_HANDLER), "exiting"),
    "pool close's handler logging at exit": (AT_EXIT.format(setup=CLOSE_HANDLER), "exiting"),
    "configuration load's handler logging at exit": (AT_EXIT.format(setup=CONFIG_HANDLER), "exiting"),
    "finaliser of a reference we drop at exit": (AT_EXIT.format(setup=FINALISER), "exiting"),
    "first engine load at exit": (AT_EXIT.format(setup=ENGINE_LOAD), "exiting"),
    "first log line at exit": (AT_EXIT.format(setup=FIRST_LOG_LINE), "exiting"),
    "first model at exit": (AT_EXIT.format(setup=FIRST_MODEL), "exiting"),
    "first model re-entered by a signal handler": (MODEL_REENTERED, "inner answered outer answered"),
    "first model re-entered without end": (MODEL_REENTERED_WITHOUT_END, "refused 8"),
}

# Each handler's own Python code, running while the interpreter exits, reaches our functions again.
HANDLERS = {
    "token_decode's refusal at exit": TOKEN_REFUSED,
    "current user's guarded refusal at exit": CURRENT_USER_GUARDED,
    "login's guarded refusal at exit": LOGIN_GUARDED,
    "configuration reload's error log at exit": CONFIG_RELOAD_FAILS,
    "logger set-up's fallback warning at exit": UNKNOWN_LOG_LEVEL,
    "dict_to_str's message at exit": VALUE_TEXT_IN_MESSAGE,
    "tessivan_field's message at exit": ENUM_LABELS_IN_MESSAGE,
}

# Handlers that log through the package logger, as they are: the log line's write gives up the GIL.
BAD_HASH = """
from korvell_core.services.corbish import AuthService

def work():
    AuthService.verify_password("secret", "not a bcrypt hash")
"""

POOL_CLOSE_FAILS = """
import types
from korvell_core.engine.bortish import RedisEngine

class FailingPool:
    def disconnect(self):
        raise ConnectionError("gone")

def work():
    RedisEngine.close(types.SimpleNamespace(_pools={"cache": FailingPool()}))
"""

MISSING_PACKAGE = """
from korvell_core.tools.tulvane import ClassScanner

def work():
    ClassScanner.find_classes("no_such_package_here", object)
"""

# Where timing decides what the threads own when they are ended: several runs.
RACES = {
    "logging from 4 daemon threads at exit": DAEMONS.format(setup=LOGGING),
    "tokens from 4 daemon threads at exit": DAEMONS.format(setup=TOKENS),
    "conditions from 4 daemon threads at exit": DAEMONS.format(setup=CONDITIONS),
    "reads on their own event loops from 4 daemon threads at exit": DAEMONS.format(setup=READS_ON_OWN_LOOPS),
    "logging from 4 daemon threads at exit after a subinterpreter": DAEMONS.format(setup=AFTER_SUBINTERPRETER),
    "password checks logging a bad hash from 4 daemon threads at exit": DAEMONS.format(setup=BAD_HASH),
    "pool closes logging a failure from 4 daemon threads at exit": DAEMONS.format(setup=POOL_CLOSE_FAILS),
    "class scans logging a missing package from 4 daemon threads at exit": DAEMONS.format(setup=MISSING_PACKAGE),
}

# Eight daemon threads going round the package's functions, their failures included, when the
# main thread exits: handlers of ours are running in some of them as they are ended.
MIXED = """
import sys, threading, types
from typing import Optional
import pydantic
from sqlmodel import Field, SQLModel
from korvell_core.enum.nixwell import LabelEnum
from korvell_core.enum.tessivan import tessivan_field
from korvell_core.engine.bortish import RedisEngine
from korvell_core.exception.dunvane import format_pydantic_validation_error
from korvell_core.logger.logging_ import logging
from korvell_core.schemas.query_request import QuerySimpleCondition
from korvell_core.services.corbish import AuthService
from korvell_core.tools.tandrel import QueryBuilder
from korvell_core.tools.tulvane import ClassScanner
from korvell_core.utils.gordell import ResponseUtil
from korvell_core.utils.plimsor import CoreUtil
from korvell_core.utils.wexmire import get_primary_id

class Item(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None

class Status(LabelEnum):
    OPEN = 1, "open", ""

class Shape(pydantic.BaseModel):
    size: int

class FailingPool:
    def disconnect(self):
        raise ConnectionError("gone")

class Gone:
    def in_transaction(self):
        raise ConnectionError("database gone")

try:
    Shape(size="big")
except pydantic.ValidationError as e:
    invalid = e
condition = QuerySimpleCondition(field="name", op="=", val="x")
token = AuthService.token_encode({"sub": "admin"})
calls = [
    lambda: AuthService.verify_password("secret", "not a bcrypt hash"),
    lambda: AuthService.token_encode({"sub": "admin"}),
    lambda: AuthService.token_decode(token),
    lambda: AuthService.token_decode("not a token"),
    lambda: AuthService.get_current_user(token, Gone()).send(None),
    lambda: AuthService.login(db=Gone(), auth_login=types.SimpleNamespace(user_name="a", pass_word="b")).send(None),
    lambda: logging.warning("background work"),
    lambda: logging.error("background failure"),
    lambda: QueryBuilder.get_where(condition, Item),
    lambda: ResponseUtil.success(data={"n": 1}),
    lambda: CoreUtil.dict_to_str({"at": object()}),
    lambda: CoreUtil.dict_to_bytes({"n": 1}),
    lambda: CoreUtil.str_to_dict("not json"),
    lambda: RedisEngine().get_connection("nope"),
    lambda: RedisEngine.close(types.SimpleNamespace(_pools={"cache": FailingPool()})),
    lambda: tessivan_field({"status_label": "nope"}, "status", Status),
    lambda: Status.from_label("open"),
    lambda: ClassScanner.find_classes("no_such_package_here", object),
    lambda: format_pydantic_validation_error(invalid),
    lambda: get_primary_id(),
]
rounds = threading.Semaphore(0)

def loop():
    while True:
        for call in calls:
            try:
                call()
            except (Exception, StopIteration):
                pass
        rounds.release()

for _ in range(8):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(8):
    if not rounds.acquire(timeout=60):
        sys.exit("a thread never finished a round")
print("exiting", flush=True)
"""

# Programs that already end well and must go on doing so.
WORK = """
import sys
from typing import Optional
from sqlmodel import Field, SQLModel
from korvell_core.schemas.query_request import QuerySimpleCondition
from korvell_core.services.corbish import AuthService
from korvell_core.tools.tandrel import QueryBuilder
from korvell_core.utils.gordell import ResponseUtil

class Item(SQLModel, table=True):
    id: Optional[int] = Field(default=None, primary_key=True)
    name: Optional[str] = None

condition = QuerySimpleCondition(field="name", op="=", val="x")

def work(_=None):
    QueryBuilder.get_where(condition, Item)
    ResponseUtil.success(data={"n": 1})
    return AuthService.token_encode({"sub": "admin"}).count(".")
"""

HELD = {
    "fork while other threads are inside our calls": WORK + """
import os, threading
worked = threading.Semaphore(0)

def loop():
    while True:
        work()
        worked.release()

for _ in range(3):
    threading.Thread(target=loop, daemon=True).start()
for _ in range(3):
    worked.acquire()
for _ in range(3):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if work() == 2 else 1)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
print("done", flush=True)
""",
    "process pools of every start method": WORK + """
import multiprocessing
from concurrent.futures import ProcessPoolExecutor

if __name__ == "__main__":
    for method in ("fork", "spawn", "forkserver"):
        with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method)) as pool:
            assert list(pool.map(work, range(4))) == [2] * 4, method
    print("done", flush=True)
""",
    "KeyboardInterrupt inside a call running Python code": """
import _thread, threading
from korvell_core.utils.gordell import ResponseUtil

inside = threading.Event()

class Kind(type):
    @property
    def __name__(cls):
        inside.set()
        while True:
            threading.Event().wait(0.001)

class Payload(metaclass=Kind):
    pass

threading.Thread(target=lambda: (inside.wait(60), _thread.interrupt_main())).start()
try:
    ResponseUtil.success(data=Payload())
except KeyboardInterrupt:
    print("done", flush=True)
""",
    "no references kept over 200,000 calls": WORK + """
import gc
for _ in range(20_000):
    work()
gc.collect()
before = sys.getallocatedblocks()
for _ in range(200_000):
    QueryBuilder.get_where(condition, Item)
    ResponseUtil.success(data={"n": 1})
for _ in range(20_000):
    work()
gc.collect()
grown = sys.getallocatedblocks() - before
print("done" if grown < 20_000 else f"grew by {grown} blocks", flush=True)
""",
}


def run_fresh(code):
    # Long enough for a busy machine: the 200,000 calls row has taken 41 s on two loaded CPUs.
    try:
        return run_snippet(code, timeout=180)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung (killed after 180 s)")


@pytest.mark.parametrize("code, said", ROWS.values(), ids=ROWS.keys())
def test_threads_end_the_process_normally(code, said):
    run = run_fresh(code)
    assert (run.returncode, run.stdout.split()) == (0, said.split()), run.stderr[-3000:]


@pytest.mark.parametrize("code", RACES.values(), ids=RACES.keys())
def test_daemon_workers_at_exit(code):
    for _ in range(5):
        run = run_fresh(code)
        assert (run.returncode, run.stdout.split()) == (0, ["exiting"]), run.stderr[-3000:]


@pytest.mark.parametrize("code", HELD.values(), ids=HELD.keys())
def test_held_programs(code, tmp_path):
    script = tmp_path / "program.py"  # a file: spawned workers import the main module again
    script.write_text(code)
    run = run_fresh(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')")
    assert (run.returncode, run.stdout.split()) == (0, ["done"]), run.stderr[-3000:]


@pytest.mark.parametrize("code", HANDLERS.values(), ids=HANDLERS.keys())
def test_handlers_reaching_our_functions_at_exit(code):
    for _ in range(3):
        run = run_fresh(AT_EXIT.format(setup=code))
        assert (run.returncode, run.stdout.split()) == (0, ["exiting"]), run.stderr[-3000:]


ERRORS_CHANGED_BEFORE_SET = {
    f"{through}: error's {what} changed before it is set at exit": CHANGED_ERROR.format(change=change) + code
    for through, code in (("guarded configuration load", LOADER_CHANGES_ERROR), ("DataService.update", RECORD_CHANGES_ERROR))
    for what, change in CHANGES.items()
}


@pytest.mark.parametrize("code", ERRORS_CHANGED_BEFORE_SET.values(), ids=ERRORS_CHANGED_BEFORE_SET.keys())
def test_errors_set_again_after_python_code_at_exit(code):
    for _ in range(3):
        run = run_fresh(AT_EXIT.format(setup=code))
        assert (run.returncode, run.stdout.split()) == (0, ["exiting"]), run.stderr[-3000:]


def test_shared_failed_lookup_thrown_into_a_session_at_exit(postgres_database):
    url = f"postgresql+asyncpg://postgres@127.0.0.1:5432/{postgres_database}"
    for _ in range(3):
        run = run_fresh(AT_EXIT.format(setup=SHARED_FAILED_LOOKUP.format(url=url)))
        assert (run.returncode, run.stdout.split()) == (0, ["exiting"]), run.stderr[-3000:]


def test_mixed_program_at_exit():
    for _ in range(50):
        run = run_fresh(MIXED)
        assert (run.returncode, run.stdout.split()) == (0, ["exiting"]), run.stderr[-3000:]
