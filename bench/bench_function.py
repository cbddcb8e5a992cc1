"""Call overhead of the support library's function type against the same functions written in Python.

For each kind of call: the time per call of both and their ratio (C++ / Python), measured in
alternating rounds in each of several fresh processes (see harness.py).
Run: .venv/bin/python bench/bench_function.py [--processes N] [--number N] [--repeat R]
"""

import timeit
from pathlib import Path

import example_config  # noqa: F401
import harness

from korvell_probes import _probe as p  # noqa: E402


def first(a, b):
    return a


def typed_first(s: str, n: int, tag: str = None):
    # The exact-type rule the C++ binding applies before the body runs.
    if type(s) is not str:
        raise TypeError("Argument 's' has incorrect type")
    if type(n) is not int:
        raise TypeError("Argument 'n' has incorrect type")
    if tag is not None and type(tag) is not str:
        raise TypeError("Argument 'tag' has incorrect type")
    return s


class PyHolder:
    def first(self, b):
        return self


class CxxHolder:
    first = p.first  # the same function type the class builder puts in a namespace


# name, statement, target ratio (None: reported only)
CASES = [
    ("positional call", "f(1, 2)", 0.9),
    ("typed call, default", "typed('s', 1)", 0.9),
    ("typed call, all given", "typed('s', 1, 't')", 0.9),
    ("keyword call", "f(1, b=2)", None),
    ("method call obj.m(x)", "obj.first(2)", 0.9),
    ("bound method object", "bound(2)", 0.9),
]


def namespace(f, typed, holder):
    obj = holder()
    return {"f": f, "typed": typed, "obj": obj, "bound": obj.first}


def measure(args):
    results = {}
    for name, stmt, _ in CASES:
        timers = {
            "ours": timeit.Timer(stmt, globals=namespace(p.first, p.typed_first, CxxHolder)),
            "python": timeit.Timer(stmt, globals=namespace(first, typed_first, PyHolder)),
            "control": timeit.Timer(stmt, globals=namespace(first, typed_first, PyHolder)),
        }
        runs = {who: (lambda t=t: t.timeit(args.number)) for who, t in timers.items()}
        results[name] = harness.case_result(harness.rounds(runs, args.repeat), args.number)
    return results


def add_arguments(parser):
    parser.add_argument("--number", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=21)


if __name__ == "__main__":
    harness.main(str(Path(__file__).resolve()), __doc__, measure, {name: target for name, _, target in CASES},
                 quick={"number": 1000, "repeat": 1}, add_arguments=add_arguments)
