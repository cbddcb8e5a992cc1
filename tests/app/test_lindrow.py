import asyncio
import contextvars
import inspect
from typing import Optional

import pytest
from fastapi import HTTPException

from korvell_core.app import lindrow
from korvell_core.app.lindrow import UserInfo, get_current_user_info, set_current_user_info

UNBOUND_DETAIL = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


class Text(str):
    pass


def fresh(fn, *args):
    """Runs fn in an execution context where nothing is bound."""
    return contextvars.Context().run(fn, *args)


# --- UserInfo ------------------------------------------------------------------------

# (configured flag, constructor arguments, the instance dict in its order)
CONSTRUCTIONS = [
    # The flag from the configuration, read at construction.
    (True, dict(user_name="ann", tenant_id=7), dict(user_name="ann", tenant_id=7, tenant_enabled=True)),
    (False, dict(user_name="ann", tenant_id=7), dict(user_name="ann", tenant_id=None, tenant_enabled=False)),
    (True, dict(tenant_id=0), dict(user_name=None, tenant_id=0, tenant_enabled=True)),
    (False, dict(tenant_id=0), dict(user_name=None, tenant_id=None, tenant_enabled=False)),
    (True, dict(), dict(user_name=None, tenant_id=None, tenant_enabled=True)),
    (False, dict(), dict(user_name=None, tenant_id=None, tenant_enabled=False)),
    # The flag given wins over the configuration.
    (False, dict(tenant_id=7, tenant_enabled=True), dict(user_name=None, tenant_id=7, tenant_enabled=True)),
    (True, dict(tenant_id=7, tenant_enabled=False), dict(user_name=None, tenant_id=None, tenant_enabled=False)),
    (False, dict(tenant_id=0, tenant_enabled=True), dict(user_name=None, tenant_id=0, tenant_enabled=True)),
    (True, dict(tenant_id=None, tenant_enabled=True), dict(user_name=None, tenant_id=None, tenant_enabled=True)),
    # Stored unconverted, only tested for truth.
    (True, dict(tenant_id=7, tenant_enabled=0), dict(user_name=None, tenant_id=None, tenant_enabled=0)),
    (True, dict(tenant_id=7, tenant_enabled=""), dict(user_name=None, tenant_id=None, tenant_enabled="")),
    (False, dict(tenant_id=7, tenant_enabled="yes"), dict(user_name=None, tenant_id=7, tenant_enabled="yes")),
    # Positional, in declaration order.
    (False, ("bob", 3, 1), dict(user_name="bob", tenant_id=3, tenant_enabled=1)),
]


@pytest.mark.parametrize("configured, arguments, expected", CONSTRUCTIONS)
def test_construction(tenancy, configured, arguments, expected):
    tenancy(configured)
    info = UserInfo(*arguments) if isinstance(arguments, tuple) else UserInfo(**arguments)
    assert list(vars(info).items()) == list(expected.items())
    # 0 stays 0 and "" stays "": no conversion to bool.
    assert type(info.tenant_enabled) is type(expected["tenant_enabled"])


def test_flag_is_read_at_each_construction(tenancy):
    tenancy(True)
    first = UserInfo(tenant_id=7)
    tenancy(False)
    second = UserInfo(tenant_id=7)
    assert (first.tenant_id, first.tenant_enabled) == (7, True)
    assert (second.tenant_id, second.tenant_enabled) == (None, False)


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(tenant_id=True), "Argument 'tenant_id' has incorrect type (expected int, got bool)"),
        (dict(tenant_id="7"), "Argument 'tenant_id' has incorrect type (expected int, got str)"),
        (dict(tenant_id=7.0), "Argument 'tenant_id' has incorrect type (expected int, got float)"),
        (dict(user_name=7), "Argument 'user_name' has incorrect type (expected str, got int)"),
        (dict(user_name=Text("ann")), "Argument 'user_name' has incorrect type (expected str, got Text)"),
        (dict(user_name=b"ann"), "Argument 'user_name' has incorrect type (expected str, got bytes)"),
        # Both wrong: the user name is reported.
        (dict(user_name=7, tenant_id="7"), "Argument 'user_name' has incorrect type (expected str, got int)"),
    ],
)
def test_refused_types(arguments, message):
    with pytest.raises(TypeError) as info:
        UserInfo(**arguments)
    assert str(info.value) == message


@pytest.mark.parametrize("call", [lambda: UserInfo("a", 1, True, 4), lambda: UserInfo(tenant=1)])
def test_surplus_or_unknown_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_user_info_is_a_plain_class():
    assert UserInfo.__bases__ == (object,)
    own = set(vars(UserInfo)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert own == {"__init__"}
    assert UserInfo.__module__ == "korvell_core.app.lindrow"
    # No equality of its own.
    assert UserInfo("a", 1, True) != UserInfo("a", 1, True)
    # A normal instance dict takes further attributes.
    info = UserInfo()
    info.extra = 1
    assert vars(info)["extra"] == 1


# --- The context variable -------------------------------------------------------------


def test_context_variable_has_no_default():
    var = lindrow._user_info
    assert isinstance(var, contextvars.ContextVar)
    assert var.name == "user_info"
    with pytest.raises(LookupError):
        fresh(var.get)


def test_nothing_bound_is_401_with_the_detail():
    with pytest.raises(HTTPException) as info:
        fresh(get_current_user_info)
    assert info.value.status_code == 401
    assert info.value.detail == UNBOUND_DETAIL


def test_binding_is_read_back_and_replaced():
    def scenario():
        first, second = UserInfo("a", 1, True), UserInfo("b", 2, True)
        assert set_current_user_info(first) is None
        assert get_current_user_info() is first
        set_current_user_info(user_info=second)
        assert get_current_user_info() is second
        assert lindrow._user_info.get() is second
        # Bound as is, whatever it is.
        set_current_user_info(None)
        assert get_current_user_info() is None
        marker = object()
        set_current_user_info(marker)
        assert get_current_user_info() is marker

    fresh(scenario)


async def test_tasks_see_their_own_binding():
    async def bind_then_read(info):
        set_current_user_info(info)
        await asyncio.sleep(0)
        return get_current_user_info()

    async def read():
        return get_current_user_info()

    async def scenario():
        a, b = UserInfo("a", 1, True), UserInfo("b", 2, True)
        first = asyncio.create_task(bind_then_read(a))
        second = asyncio.create_task(bind_then_read(b))
        assert await first is a
        assert await second is b
        # The creator sees neither binding.
        with pytest.raises(HTTPException):
            get_current_user_info()
        # A task started after a binding sees it.
        outer = UserInfo("outer", 3, True)
        set_current_user_info(outer)
        assert await asyncio.create_task(read()) is outer
        assert await asyncio.create_task(bind_then_read(a)) is a
        assert get_current_user_info() is outer

    await asyncio.create_task(scenario(), context=contextvars.Context())


def test_signatures():
    either = inspect.Parameter.POSITIONAL_OR_KEYWORD
    params = inspect.signature(UserInfo).parameters
    assert [(p.name, p.kind, p.default) for p in params.values()] == [
        ("user_name", either, None),
        ("tenant_id", either, None),
        ("tenant_enabled", either, None),
    ]
    assert params["user_name"].annotation == Optional[str]
    assert params["tenant_id"].annotation == Optional[int]
    assert inspect.signature(get_current_user_info).parameters == {}
    (param,) = inspect.signature(set_current_user_info).parameters.values()
    assert (param.name, param.kind, param.default) == ("user_info", either, inspect.Parameter.empty)
    with pytest.raises(TypeError):
        set_current_user_info()
    with pytest.raises(TypeError):
        get_current_user_info(1)
