"""`async with` written in C++ (the coroutine form and the generator form) against Python's own: the
result, the arguments the exit sees, and the chain of contexts of whatever comes out."""

import asyncio
import contextlib

import pytest

from korvell_probes import _async_probe as probe


class BodyError(Exception):
    pass


class ExitError(Exception):
    pass


def exit_raises(error):
    raise ExitError("exit")


def exit_raises_while_handling(error):
    try:
        raise KeyError("own")
    except KeyError:
        raise ExitError("exit")


def exit_raises_body_context(error):
    raise (error.__context__ if error is not None and error.__context__ else ExitError("exit"))


def exit_reraises(error):
    if error is not None:
        raise error


EXITS = {
    "returns": lambda error: None,
    "suppresses": lambda error: True,
    "raises": exit_raises,
    "raises while handling its own error": exit_raises_while_handling,
    "re-raises the body's error": exit_reraises,
    "raises the context of the body's error": exit_raises_body_context,
}


async def body_returns(entered):
    await asyncio.sleep(0)
    return f"{entered} used"


async def body_raises(entered):
    await asyncio.sleep(0)
    raise BodyError("body")


async def body_raises_while_handling(entered):
    try:
        raise ValueError("first")
    except ValueError:
        await asyncio.sleep(0)
        raise BodyError("body")


BODIES = {"returns": body_returns, "raises": body_raises, "raises while handling": body_raises_while_handling}


class Manager:
    """Enters after an event-loop round trip; its exit records what it got, then behaves as `exit` says."""

    def __init__(self, exit="returns", enter_fails=False):
        self.exit, self.enter_fails, self.seen = exit, enter_fails, []

    async def __aenter__(self):
        await asyncio.sleep(0)
        if self.enter_fails:
            raise OSError("enter")
        return "entered"

    async def __aexit__(self, kind, error, traceback):
        self.seen.append((kind, error, traceback is (error.__traceback__ if error else None)))
        await asyncio.sleep(0)
        return EXITS[self.exit](error)


async def python_with(manager, body):
    async with manager as entered:
        return await body(entered)


async def python_entered(manager):
    async with manager as entered:
        yield entered


def through_generator(factory):
    async def run(manager, body):
        async with contextlib.asynccontextmanager(factory)(manager) as entered:
            return await body(entered)
    return run


# Each C++ form beside the Python code it stands for.
SHAPES = {
    "coroutine": (probe.with_body, python_with),
    "generator": (through_generator(probe.entered), through_generator(python_entered)),
}


def chain(error):
    """The error and its contexts, as labels, up to the end or a loop."""
    labels, seen = [], set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        labels.append(f"{type(error).__name__}({', '.join(map(str, error.args))})")
        error = error.__context__
    return labels


async def outcome(run, manager, body):
    try:
        result = ("returned", await run(manager, body))
    except BaseException as error:  # cancellations too
        result = ("raised", chain(error))
    exits = [(kind and kind.__name__, type(error).__name__, same_traceback) for kind, error, same_traceback in manager.seen]
    return result, exits


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("exit", EXITS)
@pytest.mark.parametrize("body", BODIES)
async def test_outcome_matches_python(shape, exit, body):
    ours, python = SHAPES[shape]
    assert await outcome(ours, Manager(exit), BODIES[body]) == await outcome(python, Manager(exit), BODIES[body])


@pytest.mark.parametrize("shape", SHAPES)
async def test_an_exit_that_raises_carries_the_body_error_as_context(shape):
    manager = Manager("raises")
    with pytest.raises(ExitError) as raised:
        await SHAPES[shape][0](manager, body_raises)
    body_error = raised.value.__context__
    assert type(body_error) is BodyError
    [(kind, error, same_traceback)] = manager.seen
    assert kind is BodyError and error is body_error and same_traceback


@pytest.mark.parametrize(
    "exit, body, expected",
    [
        ("returns", body_returns, (("returned", "entered used"), [(None, "NoneType", True)])),
        ("suppresses", body_raises, (("returned", None), [("BodyError", "BodyError", True)])),
    ],
)
async def test_exit_on_success_and_suppression(exit, body, expected):
    assert await outcome(probe.with_body, Manager(exit), body) == expected


@pytest.mark.parametrize("shape", SHAPES)
async def test_a_failed_enter_never_exits(shape):
    for run in SHAPES[shape]:
        manager = Manager(enter_fails=True)
        with pytest.raises(OSError, match="enter"):
            await run(manager, body_returns)
        assert manager.seen == []


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("exit", ["returns", "suppresses", "raises"])
async def test_cancellation_reaches_the_exit_as_in_python(shape, exit):
    async def cancelled(run):
        manager, started = Manager(exit), asyncio.Event()

        async def body(entered):
            started.set()
            await asyncio.sleep(3600)

        task = asyncio.create_task(outcome(run, manager, body))
        await started.wait()
        task.cancel()
        return await task

    ours, python = SHAPES[shape]
    result = await cancelled(ours)
    assert result == await cancelled(python)
    assert result[1][0][0] == "CancelledError"
