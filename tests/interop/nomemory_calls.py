"""Public operations run while one allocation fails, at every allocation they make.

Each operation is prepared in a forked child, then run with `_testcapi.set_nomemory(k, k + 1)`
(only the k-th allocation after that call fails) for k = 0, 1, 2, ... until a run ends before its
k-th allocation: the allocations made after it (a probe) then fail instead, and the operation has
no further point to try. A child passes when it ends normally: the operation's result, its
MemoryError or any other Python exception. It fails when a signal ends it (a crash, an abort), when
it runs out of time, or when an operation does not succeed with no failure injected at all.

Run as a script: prints one JSON line per failing (operation, k) and a last line with the points
tried per operation; `nomemory_calls.py <text>` runs only the operations whose names contain the text,
and `nomemory_calls.py <text> <k>` runs the first of them once with point k failing, in the foreground
(under gdb or the sanitizer build, say).
"""

import faulthandler
import functools
import gc
import json
import os
import re
import shutil
import subprocess
import signal
import sys
import types
from datetime import datetime
from decimal import Decimal

import hostile_calls as h
from hostile_calls import Q, S, T, Level, cond, group, node, query, rebind, record, tree_query
from sqlalchemy import BigInteger, Boolean, Date, DateTime, Integer, Numeric, String
from sqlalchemy.orm import configure_mappers

from korvell_probes import _async_probe

try:
    import _testcapi
except ImportError:  # a build of Python without its test module
    _testcapi = None

CALL_SECONDS = 20
AT_ONCE = min(8, os.cpu_count() or 1)
# No operation here makes this many allocations; one that does is reported as not exhausted.
MAX_POINTS = 20_000

# An application's mappers are configured at its start; configuring them here, with memory short,
# would sweep SQLAlchemy's code generation (an exec) instead of the operations.
configure_mappers()
# The generator's inspector cache, reachable from its builder's closure only (found before gc.freeze()).
CACHED_INSPECTOR = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "CachedInspector")

# ---- driving results without an event loop ------------------------------------------------------------


def step(awaitable):
    """Awaits `awaitable` as a task would, with nothing but `send(None)`: every awaitable of this table
    suspends only bare (asyncio.sleep(0) and the like)."""
    iterator = awaitable.__await__()
    try:
        while True:
            iterator.send(None)
    except StopIteration as stop:
        return stop.value


def drive(result):
    if hasattr(result, "__anext__") and not hasattr(result, "__await__"):
        try:
            step(result.__anext__())
        finally:
            step(result.aclose())
    elif hasattr(result, "__await__"):
        step(result)


class Suspends:
    """Suspends once, then answers its value: an awaited object that takes what is forwarded into it."""

    def __init__(self, value="v"):
        self.value = value

    def __await__(self):
        yield None
        return self.value


async def python_coroutine(value):
    await Suspends()
    return [value, value]


class Manager:
    """An async context manager written in Python."""

    async def __aenter__(self):
        await Suspends()
        return self

    async def __aexit__(self, *exc):
        await Suspends()
        return False


# ---- the operations, each prepared before the failure is armed ------------------------------------------


def thrown_into_awaited():
    coroutine = _async_probe.await_it(Suspends())
    coroutine.send(None)
    return lambda: coroutine.throw(h.Boom("thrown in"))


def closed_while_awaiting():
    coroutine = _async_probe.await_it(Suspends())
    coroutine.send(None)
    return coroutine.close


def abandoned_while_awaiting():
    """A suspended coroutine dropped: its finaliser closes it while memory is short."""
    held = [_async_probe.await_it(Suspends())]
    held[0].send(None)
    return held.clear


def generator_thrown_into():
    generator = _async_probe.catcher([])
    step(generator.__anext__())
    return lambda: step(generator.athrow(h.Boom("thrown in")))


def permission_table_checked():
    from korvell_core.engine import wimbrel

    class Connection(Manager):
        async def __aenter__(self):
            await Suspends()
            return self

        async def run_sync(self, function):
            await Suspends()
            return function(None)

    rebind(wimbrel, "inspect", lambda sync_conn: types.SimpleNamespace(has_table=lambda *a, **k: True))
    engine = types.SimpleNamespace(engine=types.SimpleNamespace(connect=Connection))
    return lambda: wimbrel.PermissionEngine._check_table_exists(engine)


def service_session():
    from korvell_core.services import ravolt

    class Sessions(ravolt.DBEngineService):
        @classmethod
        def get_async_engine(cls, name):
            return name

    rebind(ravolt, "AsyncSession", lambda engine: Manager())
    return lambda: Sessions.get_async_session("Demo")


def router_session():
    from korvell_core.auth import sindrel

    rebind(sindrel, "DBEngineService", types.SimpleNamespace(get_async_engine=lambda name: name))
    rebind(sindrel, "AsyncSession", lambda engine: Manager())
    router = types.SimpleNamespace(db_config="Demo")
    return lambda: sindrel.AuthRouter.get_async_session(router)


def cached_inspector():
    inspector = types.SimpleNamespace(dialect=types.SimpleNamespace(), bind=None)
    return lambda: CACHED_INSPECTOR(inspector)


def admin_accounts_checked():
    from korvell_core.app import morvish
    from korvell_core.app.morvish import Application

    async def nothing(*args, **kwargs):
        await Suspends()

    class Sessions:
        async def __anext__(self):
            return types.SimpleNamespace(commit=nothing, add=lambda row: None, refresh=nothing)

        async def aclose(self):
            return None

    async def existing(db, *, model_class, condition):
        await Suspends()
        return [1]

    rebind(morvish, "AppConfig", h.FreshAuth())
    rebind(morvish, "DBEngineService", types.SimpleNamespace(get_auth_async_session=Sessions))
    rebind(morvish, "TenantManager", types.SimpleNamespace(set=lambda **kwargs: None))
    rebind(morvish, "DataService", types.SimpleNamespace(query_columns=existing))
    return Application._lifespan_check_admin_user


def permission_rules_seeded():
    from korvell_core.config.selvath import AppConfig
    from korvell_core.services import ormeth

    async def nothing(*args, **kwargs):
        await Suspends()

    AppConfig.auth.rebuild_auth_rule = True
    service = types.SimpleNamespace(engine=types.SimpleNamespace(check_table=nothing), add_permission=nothing,
                                    add_role_for_role=nothing, add_role_for_user=nothing, save_policy=nothing,
                                    _enforcer=types.SimpleNamespace(get_policy=lambda: [], get_grouping_policy=lambda: []))
    rules = {"r": {"obj": ["read", "write"]}, "s": {"obj": ["read"]}}
    return lambda: ormeth.PermissionService.initialize(service, rules)


def tenant_stamped():
    from korvell_core.config.selvath import AppConfig
    from korvell_core.tools.skellan import TenantManager

    AppConfig.auth.tenant.enabled = True
    TenantManager.set(user_name="u", tenant_id=1)
    return lambda: TenantManager.set_field_with_user_and_tenant(h.Tenanted(id=1))


def tenant_condition():
    from korvell_core.config.selvath import AppConfig
    from korvell_core.tools.skellan import TenantManager

    AppConfig.auth.tenant.enabled = True
    TenantManager.set(user_name="u", tenant_id=1)
    return lambda: TenantManager.get_tenant_condition(db_model=h.Tenanted)


def pydantic_error():
    from pydantic import ValidationError

    try:
        h.QueryRequest.model_validate({"page": "x", "size": -1})
    except ValidationError as error:
        return error


def core_util():
    from korvell_core.utils.plimsor import CoreUtil

    return CoreUtil


def described_field():
    from korvell_core.sqlmodel_ext.field import Field

    return Field


def role_checked():
    from korvell_core.services import ormeth

    async def roles(user):
        await Suspends()
        return ["role::admin", "role::reader"]

    service = types.SimpleNamespace(_enforcer=types.SimpleNamespace(get_implicit_roles_for_user=roles))
    return lambda: ormeth.PermissionService.has_role(service, "root", "reader")


def logger():
    from korvell_core.logger.logging_ import logging

    logging.info("ready")  # the set-up, once, before the failure is armed
    return logging


def response_util():
    from korvell_core.utils.gordell import ResponseUtil

    return ResponseUtil


def validation_error():
    from fastapi.exceptions import RequestValidationError

    return RequestValidationError([{"loc": ("body", "f"), "msg": "m", "type": "greater_than", "ctx": {"gt": 1}},
                                   {"loc": ("query", "page"), "msg": "m", "type": "missing"}])


def token():
    from korvell_core.services.corbish import AuthService

    return AuthService.token_encode({"sub": "admin", "tenant_id": 1})


def plain(function, *args, **kwargs):
    """An operation whose arguments are made once, before any child is forked."""
    return lambda: functools.partial(function, *args, **kwargs)


def expecting(errors, prepare):
    """An operation that ends with one of `errors` when nothing fails: that error is its success."""

    def prepared():
        operation = prepare()

        def run():
            try:
                drive(operation())
            except errors:
                pass

        return run

    return prepared


OPERATIONS = {
    # the query builder
    "build_list rows": plain(Q.build_list, ["id", "name as title", "price"], [(1, "a", Decimal("1.5")), (2, None, None)], T),
    "build_list records": lambda: functools.partial(Q.build_list, [], [record(id=1, name="a"), record(id=2)], T),
    "get_where": plain(Q.get_where, group("AND", [cond(), cond(field="id", op="in", val=[1, "2"]),
                                                  group("OR", [cond(field="price", op=">=", val="1.5"),
                                                               cond(field="name", op="like", val="x"),
                                                               cond(field="pid", op="is_null", val=None)])]), T),
    "get_order_by": plain(Q.get_order_by, query(orderby=[h.SortItem.model_construct(field="id", order="desc")]), T),
    "get_fields": plain(Q.get_fields, query(fields=["id", "name as title"]), T),
    "get_condition_python_value int": plain(Q.get_condition_python_value, "f", BigInteger(), "12"),
    "get_condition_python_value list": plain(Q.get_condition_python_value, "f", Integer(), [1, "2"]),
    "get_condition_python_value decimal": plain(Q.get_condition_python_value, "f", Numeric(10, 2), "1.25"),
    "get_condition_python_value text": plain(Q.get_condition_python_value, "f", String(), "text"),
    "get_condition_python_value bool": plain(Q.get_condition_python_value, "f", Boolean(), "true"),
    "get_condition_python_value datetime": plain(Q.get_condition_python_value, "f", DateTime(),
                                                 "2024-01-02T03:04:05+02:00"),
    "get_condition_python_value date": plain(Q.get_condition_python_value, "f", Date(), "2024-01-02"),
    "get_condition_python_value refused": expecting(ValueError, plain(Q.get_condition_python_value, "id", BigInteger(),
                                                                      object())),
    "check_query_request": plain(Q.check_query_request, query(page=1, size=10, format="page")),
    "build_tree": lambda: functools.partial(Q.build_tree, [record(id=1), record(id=2, pid=1), record(id=3, pid=2)],
                                            query=tree_query(), model_class=T, response_class=None),
    "_build_tree_by_pid": plain(Q._build_tree_by_pid, [node(), node(id=2, pid=1), node(id=3, pid=1)],
                                "id", "pid", "t", ["id", "name"]),
    "_reset_select_fields_with_tag": plain(Q._reset_select_fields_with_tag,
                                           [node(children=[node(id=2, pid=1)])], "t", ["id"]),
    "method_name": plain(Q.method_name, ["id", "name"], node(), "t"),
    "_format_datetime": plain(Q._format_datetime, datetime(2024, 1, 2, 3, 4, 5)),
    "_get_fields_and_alias": plain(Q._get_fields_and_alias, "name as title"),
    "_build_logic_operation": plain(Q._build_logic_operation, group("OR", [cond(), cond(field="id", val=1)]), T),
    "_build_tree_convert_dict": lambda: functools.partial(Q._build_tree_convert_dict, [record(id=1), record(id=2, pid=1)],
                                                          field_children=None, tag="t", model_class=T),
    "_result_select_fields": plain(Q._result_select_fields, node(), ["id", "name"], ["id"], {}),
    "_get_result_fields": plain(Q._get_result_fields, [], ["id", "name"]),
    "_get_response_class_from_items_0": lambda: functools.partial(Q._get_response_class_from_items_0, [record(id=1)]),
    # its helpers
    "get_class_fields_with_sa_type": plain(h.bramock.get_class_fields_with_sa_type, T, BigInteger),
    "convert_datetime_iso_to_standard": plain(h.bramock.convert_datetime_iso_to_standard, "2024-01-02T03:04:05.123"),
    # the data service and tenancy
    "_get_select": plain(S._get_select, query(type="AND", conditions=[cond()], fields=["id", "name"], page=2, size=5,
                                              format="page", orderby=[h.SortItem.model_construct(field="id", order="asc")]),
                         model_class=T),
    "_get_select_count": plain(S._get_select_count, query(type="OR", conditions=[cond(), cond(field="id", val=1)]), T),
    "get_primary_key_name": plain(S.get_primary_key_name, T),
    "get_tenant_condition": tenant_condition,
    "apply_tenant_condition": lambda: (tenant_condition(), functools.partial(
        h.TenantManager.apply_tenant_condition, db_model=h.Tenanted, conditions=h.Tenanted.id == 1))[1],
    "check_permission": lambda: (tenant_condition(), functools.partial(
        h.TenantManager.check_permission, h.Tenanted(id=1, tenant_id=1)))[1],
    "_raise_data_not_found_exception": expecting(h.pellorn.DataNotFoundException, plain(
        S._raise_data_not_found_exception, 1, T, "m")),
    "set_field_with_user_and_tenant": tenant_stamped,
    # enum dictionaries, errors, tokens, the generator's names
    "tessivan_field": plain(h.tessivan.tessivan_field, {"level": 1}, "level", Level),
    "LabelEnum.from_label": plain(Level.from_label, "高"),
    "LabelEnum lookup": plain(Level, 1),
    "format_pydantic_validation_error": lambda: functools.partial(h.dunvane.format_pydantic_validation_error,
                                                                  pydantic_error()),
    "find_classes": plain(h.ClassScanner.find_classes, package_name="korvell_core.schemas", base_class=h.SQLModel,
                          predicate=None),
    "CoreUtil.dict_to_str": lambda: functools.partial(core_util().dict_to_str, {"a": [1, "b"], "c": None}),
    "CoreUtil.str_to_dict": lambda: functools.partial(core_util().str_to_dict, '{"a": [1, "b"], "c": null}'),
    "Field": lambda: functools.partial(described_field(), description="d", default=None),
    "format_request_validation_error": lambda: functools.partial(h.dunvane.format_request_validation_error,
                                                                 validation_error()),
    "raise_request_validation_error": expecting(h.RequestValidationError, plain(
        h.ferrisk.raise_request_validation_error, loc_type="field", msg="message")),
    "raise_permission_exception": expecting(h.ferrisk.PermissionException, plain(
        h.ferrisk.raise_permission_exception, message="message")),
    "token_encode": plain(h.AuthService.token_encode, {"sub": "admin", "tenant_id": 1}),
    "token_decode": lambda: functools.partial(h.AuthService.token_decode, token()),
    "get_property_name": plain(h.strovel.MetaForeignColumn.get_property_name, "parent_item_id"),
    "_make_plural_entity": plain(h.strovel.MetaForeignColumn._make_plural_entity, "category"),
    # the package logger and the response envelope
    "logging.info": lambda: functools.partial(logger().info, "message"),
    "logging.error": lambda: functools.partial(logger().error, "failed"),
    "logging.warning with arguments": lambda: functools.partial(logger().warning, "message %s", 1,
                                                                extra={"k": "v"}),
    "ResponseUtil.success": lambda: functools.partial(response_util().success, data={"id": 1}),
    "ResponseUtil.failure": lambda: functools.partial(response_util().failure, message="m", data=[1]),
    "ResponseUtil.error": lambda: functools.partial(response_util().error, error="detail"),
    # async with, in both forms; the generator's cached inspector; the lifespan's steps
    "PermissionEngine._check_table_exists": permission_table_checked,
    "DBEngineService.get_async_session": service_session,
    "AuthRouter.get_async_session": router_session,
    "CachedInspector": cached_inspector,
    "Application._lifespan_check_admin_user": admin_accounts_checked,
    "PermissionService.initialize": permission_rules_seeded,
    "PermissionService.has_role": role_checked,
    "Application.startup": plain(h.Application.startup, types.SimpleNamespace(_startup_handlers=[]), print),
    # the support library's coroutines, generators and managers
    "coroutine awaiting a Python coroutine": lambda: functools.partial(_async_probe.await_it, python_coroutine(1)),
    "coroutine with an event-loop round trip": plain(_async_probe.round_trip, 1),
    "throw forwarded into an awaited object": expecting(h.Boom, thrown_into_awaited),
    "close forwarded into an awaited object": closed_while_awaiting,
    "suspended coroutine collected": abandoned_while_awaiting,
    "async generator": plain(_async_probe.counter, 2, []),
    "async generator thrown into": generator_thrown_into,
    "async with a Python manager": lambda: functools.partial(_async_probe.with_body, Manager(), python_coroutine),
    "async context manager": plain(_async_probe.managed, []),
}


# ---- running ----------------------------------------------------------------------------------------

PASSED, EXHAUSTED, SYSTEM = 0, 4, 5


def probe_allocations():
    """Allocations after the operation: one fails when the armed point lies past the operation's end."""
    try:
        [bytearray(16) for _ in range(64)]
    except MemoryError:
        return True
    return False


def armed(name, k):
    """Runs the operation with point k failing; answers whether the point lay past its end."""
    operation = OPERATIONS[name]()
    gc.collect()
    _testcapi.set_nomemory(k, k + 1)
    try:
        drive(operation())
    except BaseException:
        pass
    operation = None
    gc.collect()
    past = probe_allocations()
    _testcapi.remove_mem_hooks()
    return past


def child(name, k, report):
    signal.alarm(CALL_SECONDS)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    if "KORVELL_HOSTILE_STDERR" not in os.environ:
        os.dup2(devnull, 2)
    faulthandler.enable(file=report, all_threads=False)
    if k is None:  # the control: the operation as it runs with memory to spare
        try:
            drive(OPERATIONS[name]()())
        except BaseException as error:
            os.write(report, f"without a failure injected: {type(error).__name__}: {error}"[:500].encode("utf-8", "replace"))
            os._exit(SYSTEM)
        os._exit(PASSED)
    os._exit(EXHAUSTED if armed(name, k) else PASSED)


def outcome(status, message):
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        where = " ".join(line.strip() for line in message.splitlines()[:4] if line.strip())
        return ("timed out" if sig == signal.SIGALRM else f"killed by {signal.Signals(sig).name}") + (
            f" ({where})" if where else "")
    code = os.WEXITSTATUS(status)
    if code in (PASSED, EXHAUSTED):
        return None
    if code == SYSTEM:
        return message
    return f"exit status {code}"


def run(selected=None):
    """Sweeps every selected operation; answers (failures, points tried per operation)."""
    names = [name for name in OPERATIONS if not selected or selected in name]
    end = {name: MAX_POINTS for name in names}
    exhausted = {name: False for name in names}
    next_k = {name: -1 for name in names}  # -1: the control run
    tried = {name: 0 for name in names}
    failures = []
    running = {}

    def reap():
        pid, status = os.wait()
        name, k, read_end = running.pop(pid)
        message = os.read(read_end, 1000).decode("utf-8", "replace")
        os.close(read_end)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == EXHAUSTED:
            exhausted[name] = True
            end[name] = min(end[name], k)
            return
        problem = outcome(status, message)
        if problem:
            failures.append({"operation": name, "k": k, "outcome": problem})
            if k is None:
                end[name] = 0  # a table row that no longer runs: say so once, sweep nothing

    def pending():
        return [name for name in names if next_k[name] < end[name]]

    while True:
        waiting = pending()
        if not waiting:
            break
        for name in waiting:  # one point per operation per turn: every operation advances together
            if next_k[name] >= end[name]:
                continue
            while len(running) >= AT_ONCE:
                reap()
            k = next_k[name]
            next_k[name] += 1
            tried[name] += 1
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                child(name, None if k < 0 else k, write_end)
            os.close(write_end)
            running[pid] = (name, None if k < 0 else k, read_end)
    while running:
        reap()
    for name in names:
        if not exhausted[name] and end[name] == MAX_POINTS:
            failures.append({"operation": name, "k": MAX_POINTS, "outcome": f"not exhausted after {MAX_POINTS} points"})
    return [classified(failure) for failure in failures], {name: end[name] for name in names}


OURS = ("korvell_core/", "korvell_probes/", "libkorvell_interop")

# CPython's own crashes under one failed allocation, known by the interpreter function where the
# crash is seen and the operation at that point (function, source line), innermost first. Only
# these are cleared, and only on the Python they were seen on: any other crash fails the sweep,
# wherever it happened.
KNOWN_CRASHES = {
    (3, 12, 1): {
        ("dictiter_dealloc Objects/dictobject.c:4000", "dictiter_new Objects/dictobject.c:3985"):
            "dictiter_new: its result tuple's allocation failed, and releasing the half-made iterator "
            "untracks it from the collector, which it never joined",
        ("func_dealloc Objects/funcobject.c:856",):
            "PyFunction_NewWithQualName: after a failed allocation a function's code object has lost a "
            "reference; a later function of that code frees it again when it is released",
        ("PyFunction_NewWithQualName Objects/funcobject.c:164",):
            "PyFunction_NewWithQualName: after a failed allocation a function's code object has lost a "
            "reference; a later function is made from that code after it was freed",
    },
}.get(sys.version_info[:3], {})

# Frames that only say how the crash was reached: the inline helpers of the C API's headers and
# the generic deallocation call.
HELPER_FRAME = re.compile(r"Include/|^_Py_Dealloc ")
LOCATION = re.compile(r"((?:Include|Objects|Python|Modules|Parser)/[\w/.-]+:\d+)")


def under_asan():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def backtrace(operation, k):
    """The frames of the point's crash, seen again in the foreground, innermost first, as
    "function location" texts; None without a tool to see them. Under the sanitizer build ASan reports
    the crash (and ends the process with status 1); otherwise gdb does."""
    command = [sys.executable, os.path.abspath(__file__), operation, str(k)]
    if under_asan():
        options = {name: os.environ.get(name, "") + ":log_path=stderr" for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
        run = subprocess.run(command, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL,
                             env={**os.environ, **options})
        report = run.stderr.split("ERROR: AddressSanitizer", 1)[1:] or run.stderr.split("runtime error:", 1)[1:]
        lines = report[0].splitlines() if report else []
        pattern = r"\s+#\d+ 0x[0-9a-f]+ in (\S+) (.*)"
    else:
        gdb = shutil.which("gdb")
        if not gdb:
            return None
        run = subprocess.run([gdb, "-batch", "-nx", "-ex", "run", "-ex", "bt", "--args", *command],
                             capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        lines = run.stdout.splitlines()
        pattern = r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) (.*)"
    frames = []
    for line in lines:
        found = re.match(pattern, line)
        if found:
            where = LOCATION.search(found.group(2))
            frames.append(f"{found.group(1)} {where.group(1) if where else found.group(2)[:160]}")
    # faulthandler raises the signal again from its handler: the crash is where the handler was entered
    raised = next((i for i, frame in enumerate(frames) if frame.startswith(("raise ", "__GI_raise "))), None)
    return frames[raised + 1:] if raised is not None else frames


def classified(failure):
    """A crash is seen again in the foreground and matched against KNOWN_CRASHES: the innermost
    frames of the interpreter, helpers left out, up to the bytecode being run or the first frame of
    ours, must begin with a known signature. A match is marked `known` (reported, failing nothing);
    without gdb (and outside the sanitizer build) a crash is marked `unseen`."""
    crashed = failure["outcome"].startswith("killed by SIG") and not failure["outcome"].startswith("killed by SIGALRM")
    if under_asan():
        crashed = failure["outcome"] == "exit status 1"
    if failure["k"] is None or not crashed:
        return failure
    try:
        frames = backtrace(failure["operation"], failure["k"])
    except subprocess.TimeoutExpired:
        return {**failure, "foreground": "timed out in the foreground"}
    if frames is None:
        return {**failure, "unseen": "gdb is not installed: the crash cannot be matched against CPython's known ones"}
    if not frames:
        return {**failure, "foreground": "not seen again in the foreground"}
    chain = []
    for frame in frames:
        if any(mark in frame for mark in OURS) or frame.startswith("_PyEval_EvalFrameDefault "):
            break
        if not HELPER_FRAME.search(frame) and (not chain or chain[-1] != frame):
            chain.append(frame)
    for signature, explanation in KNOWN_CRASHES.items():
        if tuple(chain[:len(signature)]) == signature:
            return {**failure, "known": explanation, "innermost": frames[0]}
    ours = next((frame for frame in frames if any(mark in frame for mark in OURS)), None)
    return {**failure, "innermost": frames[0], "ours": ours or "no frame of ours"}


if __name__ == "__main__":
    if _testcapi is None:
        print(json.dumps({"skipped": "this Python has no _testcapi (set_nomemory)"}))
        sys.exit(0)
    if len(sys.argv) > 2:  # one point, in this process: for a debugger, a sanitizer, faulthandler
        import faulthandler

        faulthandler.enable()
        name = sys.argv[1] if sys.argv[1] in OPERATIONS else next(name for name in OPERATIONS if sys.argv[1] in name)
        gc.collect()
        gc.freeze()
        print(f"{name} at {sys.argv[2]}: " + ("past its end" if armed(name, int(sys.argv[2])) else "ended normally"))
        sys.exit(0)
    gc.collect()
    gc.freeze()
    failures, points = run(sys.argv[1] if len(sys.argv) > 1 else None)
    for failure in failures:
        print(json.dumps(failure, ensure_ascii=False))
    print(json.dumps({"points": points}, ensure_ascii=False))
