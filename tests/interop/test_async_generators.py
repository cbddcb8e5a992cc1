"""C++20 coroutines as async generators and async context managers, under asyncio and contextlib."""

import asyncio
import collections.abc
import contextlib
import gc
import inspect
import sys
import weakref

import pytest

from korvell_probes import _async_probe as probe

ATHROW_FORMS = pytest.mark.parametrize(
    "athrow_args",
    [lambda e: (e,), lambda e: (type(e), e), lambda e: (type(e), e, None)],
    ids=["instance", "type-value", "type-value-traceback"],
)


async def loop_turns(until, limit=20):
    """Lets the event loop run callbacks until `until()` holds (a bounded number of turns)."""
    for _ in range(limit):
        if until():
            return
        await asyncio.sleep(0)


# ---- what Python sees


async def test_generator_functions_and_objects_are_recognised():
    assert inspect.isasyncgenfunction(probe.counter)
    gen = probe.counter(1, [])
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert gen.__aiter__() is gen
    for step in (gen.__anext__(), gen.asend(None), gen.athrow(ValueError()), gen.aclose()):
        assert asyncio.iscoroutine(step)
        assert isinstance(step, collections.abc.Coroutine)
        step.close()
    await gen.aclose()


# ---- iteration


async def test_async_for_yields_values_with_awaits_between():
    log = []
    assert [value async for value in probe.counter(3, log)] == [0, 1, 2]
    assert log == ["closed"]
    with pytest.raises(StopAsyncIteration):
        await anext(probe.counter(0, []))


async def test_asend_delivers_values_to_co_yield():
    log = []
    gen = probe.counter(3, log)
    assert await gen.asend(None) == 0
    assert await gen.asend("first") == 1
    assert await gen.asend("second") == 2
    with pytest.raises(StopAsyncIteration):
        await gen.asend("last")
    assert log == ["first", "second", "last", "closed"]


async def test_a_step_in_progress_blocks_another():
    log = []
    gen = probe.counter(3, log)
    first = gen.__anext__()
    first.send(None)  # suspended in the body's round trip
    with pytest.raises(RuntimeError, match="already running"):
        gen.__anext__().send(None)
    first.close()
    assert log == ["closed"]
    assert await gen.aclose() is None


async def test_steps_cannot_be_reused():
    gen = probe.counter(2, [])
    step = gen.__anext__()
    assert await step == 0
    with pytest.raises(RuntimeError, match="cannot reuse"):
        await step
    await gen.aclose()


# ---- athrow and aclose


@ATHROW_FORMS
async def test_athrow_not_handled_raises_the_very_exception_given(athrow_args):
    log = []
    gen = probe.counter(3, log)
    assert await anext(gen) == 0
    error = ValueError("thrown in")
    with pytest.raises(ValueError) as raised:
        await gen.athrow(*athrow_args(error))
    assert raised.value is error
    assert log == ["closed"]
    with pytest.raises(StopAsyncIteration):
        await anext(gen)


@ATHROW_FORMS
async def test_athrow_handled_by_the_body_returns_its_next_value(athrow_args):
    log = []
    gen = probe.catcher(log)
    assert await anext(gen) == "ready"
    error = KeyError("handled")
    assert await gen.athrow(*athrow_args(error)) == "handled"
    assert log == [error]
    assert log[0] is error
    await gen.aclose()


async def test_athrow_with_a_class_builds_the_exception():
    log = []
    gen = probe.catcher(log)
    await anext(gen)
    assert await gen.athrow(LookupError) == "handled"
    assert type(log[0]) is LookupError
    await gen.aclose()


async def test_athrow_before_the_start_or_after_the_end_raises_what_it_was_given():
    log = []
    error = ValueError("early")
    fresh = probe.counter(2, log)
    with pytest.raises(ValueError) as raised:
        await fresh.athrow(error)
    assert raised.value is error
    assert log == []  # the body never ran
    with pytest.raises(ValueError) as raised:
        await fresh.athrow(error)
    assert raised.value is error


async def test_aclose_unwinds_a_suspended_generator():
    log = []
    gen = probe.counter(5, log)
    assert await anext(gen) == 0
    assert await gen.aclose() is None
    assert log == ["closed"]
    assert await gen.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await anext(gen)


async def test_aclose_before_the_start_never_runs_the_body():
    log = []
    gen = probe.counter(5, log)
    assert await gen.aclose() is None
    assert log == []
    with pytest.raises(StopAsyncIteration):
        await anext(gen)


async def test_aclose_of_a_generator_that_keeps_yielding_is_an_error():
    gen = probe.stubborn()
    await anext(gen)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        await gen.aclose()


async def test_cancelling_a_task_iterating_the_generator_unwinds_it():
    log = []
    gen = probe.counter(5, log)

    async def consume():
        async for _ in gen:
            await asyncio.Event().wait()

    task = asyncio.create_task(consume())
    await loop_turns(lambda: False, limit=3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert await gen.aclose() is None
    assert log == ["closed"]


# ---- asyncgen hooks


@pytest.fixture
def hooks():
    calls = []
    saved = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=lambda g: calls.append(("firstiter", weakref.ref(g))),
                           finalizer=lambda g: calls.append(("finalizer", g)))
    yield calls
    sys.set_asyncgen_hooks(*saved)


def test_firstiter_runs_on_the_first_step_and_finalizer_takes_an_abandoned_generator(hooks):
    gen = probe.counter(3, [])
    assert hooks == []
    step = gen.__anext__()
    assert [(name, ref()) for name, ref in hooks] == [("firstiter", gen)]
    with pytest.raises(StopIteration):
        while True:
            step.send(None)
    gen.__anext__()
    assert len(hooks) == 1
    del step, gen
    gc.collect()
    assert [name for name, _ in hooks] == ["firstiter", "finalizer"]
    assert hooks[1][1] is hooks[0][1]()  # resurrected by the finalizer, which would schedule aclose()


def test_without_a_finalizer_an_abandoned_generator_is_closed_at_once():
    saved = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=None, finalizer=None)
    try:
        log = []
        gen = probe.counter(3, log)
        step = gen.__anext__()
        with pytest.raises(StopIteration):
            while True:
                step.send(None)
        del step, gen
        gc.collect()
        assert log == ["closed"]
    finally:
        sys.set_asyncgen_hooks(*saved)


async def test_asyncio_closes_an_abandoned_generator():
    log = []
    gen = probe.counter(5, log)
    assert await anext(gen) == 0
    del gen
    await loop_turns(lambda: log)
    assert log == ["closed"]


def test_asyncio_run_closes_a_generator_left_open():
    log = []
    kept = []

    async def main():
        kept.append(probe.counter(5, log))
        assert await anext(kept[0]) == 0

    asyncio.run(main())
    assert log == ["closed"]


# ---- contextlib.asynccontextmanager over a C++ async generator

resource = contextlib.asynccontextmanager(probe.resource)


async def test_asynccontextmanager_runs_setup_and_teardown():
    log = []
    async with resource(log) as value:
        assert value == "resource"
        assert log == ["setup"]
    assert log == ["setup", "teardown"]


async def test_asynccontextmanager_teardown_after_the_body_raises():
    log = []
    error = ValueError("in the block")
    with pytest.raises(ValueError) as raised:
        async with resource(log):
            raise error
    assert raised.value is error
    assert log == ["setup", error, "teardown"]


async def test_asynccontextmanager_can_suppress_an_error():
    log = []
    error = ValueError("suppressed")
    async with resource(log, True):
        raise error
    assert log == ["setup", error, "teardown"]


async def test_async_exit_stack_unwinds_in_reverse_even_after_an_error():
    outer, inner = [], []
    error = KeyError("stack")
    with pytest.raises(KeyError) as raised:
        async with contextlib.AsyncExitStack() as stack:
            assert await stack.enter_async_context(resource(outer)) == "resource"
            await stack.enter_async_context(resource(inner))
            outer.append("body")
            raise error
    assert raised.value is error
    assert inner == ["setup", error, "teardown"]
    assert outer == ["setup", "body", error, "teardown"]


async def test_cancellation_inside_the_block_is_never_suppressed():
    log = []
    with pytest.raises(asyncio.CancelledError):
        async with resource(log, True):
            raise asyncio.CancelledError()
    assert log[-1] == "teardown"


# ---- the C++ async context manager


def test_context_manager_function_is_a_plain_function():
    assert not inspect.iscoroutinefunction(probe.managed)
    assert not inspect.isasyncgenfunction(probe.managed)
    manager = probe.managed([])
    assert type(manager) is probe.async_context_manager_type
    assert isinstance(manager, contextlib.AbstractAsyncContextManager)
    enter = manager.__aenter__()
    assert asyncio.iscoroutine(enter)
    enter.close()


async def test_context_manager_setup_and_teardown():
    log = []
    async with probe.managed(log) as value:
        assert value == "resource"
        assert log == ["setup"]
    assert log == ["setup", "teardown"]


@pytest.mark.parametrize("swallow", [False, True])
async def test_context_manager_teardown_after_the_body_raises(swallow):
    log = []
    error = ValueError("in the block")
    with contextlib.suppress(ValueError) as _:
        async with probe.managed(log, swallow):
            raise error
        assert swallow, "the error must propagate unless the body swallows it"
    assert log == ["setup", error, "teardown"]


async def test_context_manager_lets_the_same_exception_propagate():
    error = LookupError("same")
    with pytest.raises(LookupError) as raised:
        async with probe.managed([]):
            raise error
    assert raised.value is error


async def test_context_manager_does_not_suppress_cancellation():
    log = []
    with pytest.raises(asyncio.CancelledError):
        async with probe.managed(log, True):
            raise asyncio.CancelledError()
    assert log[-1] == "teardown"


@pytest.mark.parametrize("factory, message", [(probe.yields_twice, "didn't stop"), (probe.yields_never, "didn't yield")])
async def test_context_manager_body_must_yield_exactly_once(factory, message):
    with pytest.raises(RuntimeError, match=message):
        async with factory():
            pass
