"""C++20 coroutines as Python coroutines: protocol, asyncio, exceptions, cancellation, contexts."""

import asyncio
import collections.abc
import contextvars
import gc
import inspect

import pytest

from korvell_probes import _async_probe as probe


class Recorder:
    """An awaitable that yields once and records what is thrown into it and whether it is closed."""

    def __init__(self, recover=None):
        self.thrown = []
        self.closed = False
        self.recover = recover

    def __await__(self):
        try:
            yield "tick"
        except GeneratorExit:
            self.closed = True
            raise
        except BaseException as e:
            self.thrown.append(e)
            if self.recover is None:
                raise
            return self.recover
        return "sent"


# ---- what Python sees


def test_coroutine_functions_and_objects_are_recognised():
    assert inspect.iscoroutinefunction(probe.immediate)
    assert asyncio.iscoroutinefunction(probe.immediate)
    coro = probe.immediate(1)
    try:
        assert asyncio.iscoroutine(coro)
        assert isinstance(coro, collections.abc.Coroutine)
        assert inspect.isawaitable(coro)
        assert coro.__await__() is coro
    finally:
        coro.close()


def test_nothing_runs_before_the_first_send():
    log = []
    coro = probe.guarded(probe.immediate("value"), log)
    assert log == []
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "value"
    assert log == ["inner done", "inner cleanup"]


def test_send_resumes_the_awaited_object_and_returns_its_result():
    coro = probe.await_it(Recorder())
    assert coro.send(None) == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.send("ignored")
    assert stop.value.value == "sent"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_first_send_must_be_none():
    coro = probe.immediate(1)
    with pytest.raises(TypeError, match="just-started coroutine"):
        coro.send(1)
    coro.close()


@pytest.mark.parametrize("args", [lambda e: (e,), lambda e: (type(e), e), lambda e: (type(e), e, None)],
                         ids=["instance", "type-value", "type-value-traceback"])
def test_throw_is_forwarded_into_the_awaited_object(args):
    recorder = Recorder(recover="recovered")
    coro = probe.await_it(recorder)
    coro.send(None)
    error = ValueError("into the awaitable")
    with pytest.raises(StopIteration) as stop:
        coro.throw(*args(error))
    assert stop.value.value == "recovered"
    assert recorder.thrown == [error]


def test_throw_that_the_awaited_object_does_not_handle_leaves_as_the_same_object():
    log = []
    recorder = Recorder()
    coro = probe.guarded(recorder, log)
    coro.send(None)
    error = KeyError("k")
    with pytest.raises(KeyError) as raised:
        coro.throw(error)
    assert raised.value is error
    assert recorder.thrown == [error]
    assert log == ["inner cleanup"]


def test_throw_into_a_coroutine_that_has_not_started_never_runs_its_body():
    log = []
    coro = probe.guarded(Recorder(), log)
    error = ValueError("early")
    with pytest.raises(ValueError) as raised:
        coro.throw(error)
    assert raised.value is error
    assert log == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_closes_the_awaited_object_and_unwinds_the_frame():
    log = []
    recorder = Recorder()
    coro = probe.guarded(recorder, log)
    coro.send(None)
    assert coro.close() is None
    assert recorder.closed
    assert log == ["inner cleanup"]
    assert coro.close() is None


def test_close_before_start_and_after_the_end_is_a_no_op():
    log = []
    coro = probe.guarded(probe.immediate(1), log)
    coro.close()
    assert log == []
    done = probe.immediate(1)
    with pytest.raises(StopIteration):
        done.send(None)
    assert done.close() is None


def test_an_abandoned_suspended_coroutine_is_closed():
    log = []
    recorder = Recorder()
    coro = probe.guarded(recorder, log)
    coro.send(None)
    del coro
    gc.collect()
    assert recorder.closed
    assert log == ["inner cleanup"]


def test_a_coroutine_cannot_await_itself():
    holder = []

    async def awaits_outer():
        return await holder[0]

    holder.append(probe.await_it(awaits_outer()))
    with pytest.raises(ValueError, match="already executing"):
        holder[0].send(None)


async def test_a_deep_chain_of_cpp_coroutines_fails_with_recursion_error_not_a_crash():
    chain = probe.immediate("bottom")
    for _ in range(5000):
        chain = probe.await_it(chain)
    with pytest.raises(RecursionError):
        await chain
    chain = probe.immediate("bottom")
    for _ in range(100):
        chain = probe.await_it(chain)
    assert await chain == "bottom"


def test_captured_state_outlives_the_function():
    add = probe.make_adder(10)
    assert inspect.iscoroutinefunction(add)
    coro = add(5)
    del add
    gc.collect()
    assert asyncio.run(coro) == 15


# ---- asyncio


async def test_awaits_python_awaitables_and_returns_values():
    future = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(future.set_result, "from a future")
    assert await probe.await_it(future) == "from a future"
    assert await probe.immediate((1, 2)) == (1, 2)
    assert await probe.await_it(probe.round_trip("nested")) == "nested"


async def test_gather_interleaves_many_coroutines():
    assert await asyncio.gather(*(probe.round_trip(i) for i in range(50))) == list(range(50))


def test_asyncio_run_and_tasks_accept_the_coroutine():
    async def main():
        task = asyncio.create_task(probe.round_trip("task"))
        return await task, await probe.immediate("direct")

    assert asyncio.run(probe.round_trip("run")) == "run"
    assert asyncio.run(main()) == ("task", "direct")


async def test_wait_for_timeout_cancels_the_running_cpp_frames():
    log = []
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(probe.nested(asyncio.Event().wait(), log), timeout=0.001)
    assert log == ["inner cleanup", "outer cleanup"]


async def test_timeout_reaches_the_cpp_frames_inside_the_awaiting_task():
    log = []
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0):
            await probe.nested(asyncio.Event().wait(), log)
    assert log == ["inner cleanup", "outer cleanup"]


async def test_wait_for_expired_before_the_start_never_runs_the_body():
    log = []
    event_wait = asyncio.Event().wait()
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(probe.nested(event_wait, log), timeout=0)
    event_wait.close()
    assert log == []


async def test_cancellation_unwinds_two_nested_cpp_coroutines():
    log = []
    gate = asyncio.Event()
    task = asyncio.create_task(probe.nested(gate.wait(), log))
    await asyncio.sleep(0)
    assert log == []
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert log == ["inner cleanup", "outer cleanup"]


async def test_cancellation_passes_a_handler_of_ordinary_errors():
    task = asyncio.create_task(probe.catch_ordinary(asyncio.Event().wait()))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()


# ---- exceptions crossing both ways


async def test_python_exception_reaches_cpp_as_the_same_object():
    error = LookupError("from Python")

    async def fails():
        raise error

    assert await probe.catch_ordinary(fails()) is error
    assert await probe.catch_ordinary(probe.immediate(1)) is None


async def test_exception_raised_in_cpp_reaches_python_as_the_same_object():
    error = ValueError("from C++")
    with pytest.raises(ValueError) as raised:
        await probe.raise_after_await(error)
    assert raised.value is error


async def test_exception_passing_through_cpp_keeps_its_identity_and_python_frames():
    error = KeyError("through")

    async def fails():
        raise error

    with pytest.raises(KeyError) as raised:
        await probe.nested(fails(), [])
    assert raised.value is error
    assert "fails" in [entry.name for entry in raised.traceback]


async def test_cpp_exception_becomes_a_python_error():
    with pytest.raises(RuntimeError, match="from C\\+\\+"):
        await probe.raise_cpp()


@pytest.mark.parametrize("error", [StopIteration("stop"), StopAsyncIteration("stop")])
async def test_stop_iteration_leaving_the_body_cannot_end_the_coroutine_silently(error):
    if isinstance(error, StopIteration):
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
            await probe.raise_after_await(error)
        assert raised.value.__cause__ is error
    else:
        with pytest.raises(StopAsyncIteration) as raised:
            await probe.raise_after_await(error)
        assert raised.value is error


async def test_awaiting_a_non_awaitable_raises_type_error():
    with pytest.raises(TypeError, match="int can't be used in 'await' expression"):
        await probe.await_it(42)


# ---- context variables

variable = contextvars.ContextVar("variable", default="unset")


async def test_context_variable_set_after_an_await_is_seen_by_the_awaiting_task():
    await probe.set_after_await(variable, "set in C++")
    assert variable.get() == "set in C++"


async def test_context_variable_set_in_another_task_stays_there():
    variable.set("outer")
    await asyncio.create_task(probe.set_after_await(variable, "inner"))
    assert variable.get() == "outer"
