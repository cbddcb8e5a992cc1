"""Call overhead of the support library's function type against the same functions written in Python.

Prints, for each kind of call, the best-of-N time per call of both and their ratio (C++ / Python),
all measured in this run. Run: .venv/bin/python bench/bench_function.py [--number N] [--repeat R]
"""

import argparse
import timeit

import example_config  # noqa: F401

from korvell_probes import _probe as p  # noqa: E402


def first(a, b):
    return a


class PyHolder:
    def first(self, b):
        return self


class CxxHolder:
    first = p.first  # the same function type the class builder puts in a namespace


CASES = [
    # name, statement, target ratio (None: reported only)
    ("positional call", "f(1, 2)", 0.9),
    ("keyword call", "f(1, b=2)", None),
    ("method call obj.m(x)", "obj.first(2)", 0.8),
    ("bound method object", "bound(2)", 0.8),
]


def namespace(f, holder):
    obj = holder()
    return {"f": f, "obj": obj, "bound": obj.first}


def best(stmt, ns, number, repeat):
    return min(timeit.repeat(stmt, globals=ns, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    ours, theirs = namespace(p.first, CxxHolder), namespace(first, PyHolder)
    print(f"{'call':24} {'C++ ns':>8} {'Python ns':>10} {'ratio':>6}  target")
    for name, stmt, target in CASES:
        # interleaved so that drift in machine load hits both sides alike
        cxx = py = float("inf")
        for _ in range(3):
            cxx = min(cxx, best(stmt, ours, args.number, args.repeat // 3 or 1))
            py = min(py, best(stmt, theirs, args.number, args.repeat // 3 or 1))
        ratio = cxx / py
        verdict = "" if target is None else f"<= {target} {'ok' if ratio <= target else 'MISSED'}"
        print(f"{name:24} {cxx * 1e9:8.1f} {py * 1e9:10.1f} {ratio:6.2f}  {verdict}")


if __name__ == "__main__":
    main()
