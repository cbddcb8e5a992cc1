"""Await overhead of C++ coroutines against the same coroutines written in Python, as ratios."""

import asyncio
import time

import example_config  # noqa: F401

from korvell_probes import _async_probe as probe


async def immediate(value):
    return value


async def round_trip(value):
    await asyncio.sleep(0)
    return value


def per_await(coroutine_function, count):
    """Time per `await coroutine_function(i)` in a Python loop."""

    async def loop():
        for i in range(count):
            await coroutine_function(i)

    start = time.perf_counter()
    asyncio.run(loop())
    return (time.perf_counter() - start) / count


def ratio(cpp, python, count, repeats=9):
    """Best C++ time over best Python time, the runs alternating so that drift affects both."""
    best_cpp = best_python = float("inf")
    for _ in range(repeats):
        best_cpp = min(best_cpp, per_await(cpp, count))
        best_python = min(best_python, per_await(python, count))
    return best_cpp / best_python


def main():
    cases = [
        ("immediate return", probe.immediate, immediate, 300_000, 1.5),
        ("event-loop round trip", probe.round_trip, round_trip, 100_000, 1.05),
    ]
    for name, cpp, python, count, target in cases:
        print(f"{name:24s} C++/Python = {ratio(cpp, python, count):.2f}x (target <= {target}x)")


if __name__ == "__main__":
    main()
