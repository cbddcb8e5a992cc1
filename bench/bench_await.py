"""Await overhead of C++ coroutines against the same coroutines written in Python, as ratios.

Immediate return: `await f(i)` where f returns at once. Event-loop round trip: f awaits
`sleep(0)` once; both sides call a `sleep` looked up beforehand. Measured in alternating rounds in
each of several fresh processes (see harness.py).
Run: .venv/bin/python bench/bench_await.py [--processes N] [--repeat R]
"""

import asyncio
import time
from pathlib import Path

import example_config  # noqa: F401
import harness

from korvell_probes import _async_probe as probe  # noqa: E402


def python_coroutines(sleep=asyncio.sleep):
    async def immediate(value):
        return value

    async def round_trip(value):
        await sleep(0)
        return value

    return immediate, round_trip


# name, C++ function, index of the Python one, awaits per run, target
CASES = [
    ("immediate return", probe.immediate, 0, 100_000, 1.5),
    ("event-loop round trip", probe.round_trip, 1, 20_000, 1.05),
]


async def awaits(coroutine_function, count):
    for i in range(count):
        await coroutine_function(i)


def measure(args):
    async def run_all():
        results = {}
        for name, cpp, index, count, _ in CASES:
            contestants = {"ours": cpp, "python": python_coroutines()[index], "control": python_coroutines()[index]}
            best = {who: float("inf") for who in contestants}
            for r in range(args.repeat):
                order = list(contestants) if r % 2 == 0 else list(reversed(contestants))
                for who in order:
                    start = time.perf_counter()
                    await awaits(contestants[who], count)
                    best[who] = min(best[who], time.perf_counter() - start)
            results[name] = harness.case_result(best, count)
        return results

    return asyncio.run(run_all())


def add_arguments(parser):
    parser.add_argument("--repeat", type=int, default=21)


if __name__ == "__main__":
    harness.main(str(Path(__file__).resolve()), __doc__, measure, {name: target for name, *_, target in CASES},
                 quick={"repeat": 1}, add_arguments=add_arguments)
