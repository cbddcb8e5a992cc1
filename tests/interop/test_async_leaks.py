"""Many mixed awaits, errors and cancellations leave no bridge objects, references or memory behind."""

import asyncio
import collections
import contextlib
import gc
import tracemalloc
import weakref

import pytest

from korvell_probes import _async_probe as probe

BRIDGE_TYPES = (probe.coroutine_type, probe.async_generator_type, probe.async_context_manager_type)
resource = contextlib.asynccontextmanager(probe.resource)


async def mixed(iterations):
    gate = asyncio.Event()
    for i in range(iterations):
        kind = i % 6
        if kind == 0:
            assert await probe.immediate(i) == i
            assert await probe.round_trip(i) == i
        elif kind == 1:
            error = ValueError(i)
            try:
                await probe.raise_after_await(error)
            except ValueError as e:
                assert e is error
        elif kind == 2:
            task = asyncio.create_task(probe.nested(gate.wait(), []))
            await asyncio.sleep(0)
            task.cancel()
            with contextlib.suppress(asyncio.CancelledError):
                await task
        elif kind == 3:
            assert [v async for v in probe.counter(2, [])] == [0, 1]
            gen = probe.counter(3, [])
            await anext(gen)
            await gen.aclose()
        elif kind == 4:
            with contextlib.suppress(KeyError):
                async with resource([]):
                    raise KeyError(i)
            async with probe.managed([], True):
                raise KeyError(i)
        else:
            waiter = gate.wait()
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(probe.nested(waiter, []), timeout=0)
            waiter.close()
            abandoned = probe.counter(3, [])
            await anext(abandoned)
            del abandoned  # asyncio's finalizer closes it


def live_objects():
    gc.collect()
    return collections.Counter(type(o) for o in gc.get_objects())


def test_ten_thousand_mixed_steps_leave_objects_and_memory_flat():
    asyncio.run(mixed(600))  # warm caches
    before = live_objects()
    tracemalloc.start()
    try:
        gc.collect()
        memory_before = tracemalloc.get_traced_memory()[0]
        asyncio.run(mixed(10_000))
        gc.collect()
        memory_growth = tracemalloc.get_traced_memory()[0] - memory_before
    finally:
        tracemalloc.stop()
    after = live_objects()
    assert not [o for o in gc.get_objects() if type(o) in BRIDGE_TYPES]
    # each path runs over 1,600 times: a leak on any of them shows far above this
    grown = {t.__name__: after[t] - before[t] for t in after if after[t] - before[t] > 100}
    assert grown == {}
    assert memory_growth < 200_000, memory_growth


class Result:
    pass


def test_result_dies_once_the_awaiting_code_drops_it():
    # The StopIteration that carries a result to Python's `await` is reused; it must not hold the
    # result after the await, nor change under code that caught it.
    async def main():
        result = Result()
        alive = weakref.ref(result)
        assert await probe.immediate(result) is result
        assert await probe.round_trip(result) is result
        del result
        return alive

    assert asyncio.run(main())() is None


# A finished coroutine raises StopIteration from send() and from __next__, which `await` uses.
DRIVERS = [pytest.param(lambda c: c.send(None), id="send"), pytest.param(lambda c: next(c.__await__()), id="next")]


def stop_of(drive, coroutine):
    try:
        drive(coroutine)
    except StopIteration as caught:
        return caught


@pytest.mark.parametrize("drive", DRIVERS)
def test_caught_stop_iteration_keeps_its_own_result(drive):
    first, second = Result(), Result()
    alive = weakref.ref(first)
    held = stop_of(drive, probe.immediate(first))
    assert asyncio.run(probe.immediate(second)) is second
    assert held.value is first and held.args == (first,)
    del first, held
    assert alive() is None


@pytest.mark.parametrize("by_next", [False, True], ids=["send", "next"])
def test_result_dies_with_a_stop_iteration_that_passed_through_python(by_next):
    result = Result()
    alive = weakref.ref(result)
    coroutine = probe.immediate(result)
    with contextlib.suppress(StopIteration):
        if by_next:
            next(coroutine.__await__())
        else:
            coroutine.send(None)
    del coroutine, result
    assert alive() is None
