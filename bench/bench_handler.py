"""Exception handlers, own share: the handler registered for KorvellException (and the catch-all one)
against the same handlers written in plain Python.

Both sides answer through the same trivial stand-in for ResponseUtil, read from their module at call
time, and are given the same stand-in request, so the ratio shows the handler's own work: looking the
builder up, reading the exception, formatting the kind and URL, the keyword call. Each handler
coroutine is awaited inside one driving coroutine, as the web framework awaits it. Alternating rounds
in each of several fresh processes (see harness.py).
Run: .venv/bin/python bench/bench_handler.py [--processes N]
"""

import sys
import time
from pathlib import Path

import example_config  # noqa: F401
import harness

from fastapi import FastAPI  # noqa: E402

from korvell_core.exception import falvern  # noqa: E402
from korvell_core.exception.ferrisk import KorvellException, PermissionException  # noqa: E402


class StandInResponseUtil:
    # A C callable, as the real ResponseUtil.error is: a Python stand-in would make the C++ side pay
    # an interpreter entry per call that a Python caller does not, which the real builder never costs.
    error = staticmethod(dict)


class StandInRequest:
    url = "http://testserver/items/1"


ResponseUtil = StandInResponseUtil


async def exception_login_handler(request, exc):
    error = ResponseUtil.error
    name = exc.name
    if type(name) is not str:
        name = format(name, "")
    return error(code=exc.code, name=f"{name} ({request.url})", message=exc.message, error=exc.errors)


async def exception_handler(request, exc):
    error = ResponseUtil.error
    return error(code=500, name=f"Exception ({request.url})", message="服务器内部错误", error=str(exc))


def handlers():
    app = FastAPI()
    falvern.register_exception_handlers(app)
    return app.exception_handlers


def drive(handler, request, exc, count):
    async def awaits():
        for _ in range(count):
            await handler(request, exc)

    coroutine = awaits()
    start = time.perf_counter()
    try:
        coroutine.send(None)
    except StopIteration:
        pass
    return time.perf_counter() - start


def measure(args):
    registered = handlers()
    falvern.ResponseUtil = StandInResponseUtil
    request = StandInRequest()
    cases = {
        "KorvellException handler": (registered[KorvellException], exception_login_handler,
                                     PermissionException(message="无权访问")),
        "catch-all handler": (registered[Exception], exception_handler, ZeroDivisionError("division by zero")),
    }
    results = {}
    for name, (ours, python, exc) in cases.items():
        assert sys.modules[__name__].ResponseUtil is StandInResponseUtil
        runs = {who: (lambda f=f: drive(f, request, exc, args.number))
                for who, f in (("ours", ours), ("python", python), ("control", python))}
        results[name] = harness.case_result(harness.rounds(runs, args.repeat), args.number)
    return results


def add_arguments(parser):
    parser.add_argument("--number", type=int, default=50_000)
    parser.add_argument("--repeat", type=int, default=21)


if __name__ == "__main__":
    harness.main(str(Path(__file__).resolve()), __doc__, measure,
                 {"KorvellException handler": 0.8, "catch-all handler": 0.8},
                 quick={"number": 200, "repeat": 1}, add_arguments=add_arguments)
