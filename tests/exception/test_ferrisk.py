import enum
import inspect

import pytest
from fastapi.exceptions import RequestValidationError

from korvell_core.exception import ferrisk
from korvell_core.exception.dunvane import format_request_validation_error
from korvell_core.exception.ferrisk import (
    AuthException,
    DataNotFoundException,
    KorvellException,
    LoginException,
    PermissionException,
    ServiceErrorException,
    raise_permission_exception,
    raise_request_validation_error,
)

FIXED_KINDS = [
    (LoginException, 401, "LoginError", " 自定义 登录异常 "),
    (AuthException, 401, "AuthError", " 自定义 令牌异常 "),
    (PermissionException, 403, "PermissionError", " 自定义 权限异常 "),
    (ServiceErrorException, 500, "ServiceError", " 自定义 服务异常 "),
]


class Text(str):
    pass


class Number(int):
    pass


class Status(enum.IntEnum):
    OK = 200


# --- The family ----------------------------------------------------------------------


@pytest.mark.parametrize("cls, code, name, doc", FIXED_KINDS)
def test_fixed_kind_carries_its_code_and_name(cls, code, name, doc):
    exc = cls(message="出错了")
    assert (exc.code, exc.name, exc.message, exc.errors) == (code, name, "出错了", None)
    assert exc.args == ("出错了",)
    assert str(exc) == "出错了"
    assert repr(exc) == f"{cls.__name__}('出错了')"
    assert cls.__doc__ == doc
    assert cls.__bases__ == (KorvellException,)
    assert cls.__module__ == "korvell_core.exception.ferrisk"
    assert cls(message="m", errors="详情").errors == "详情"


@pytest.mark.parametrize("cls", [kind[0] for kind in FIXED_KINDS] + [DataNotFoundException])
def test_caught_by_base_class(cls):
    with pytest.raises(KorvellException) as info:
        raise cls(message="m")
    assert type(info.value) is cls
    assert isinstance(info.value, Exception)
    # Only a label: unrelated to the built-in exception of that name.
    assert not isinstance(info.value, PermissionError)


def test_base_constructor_positional_and_keyword():
    positional = KorvellException(418, "Teapot", "短而粗", {"k": [1]})
    keyword = KorvellException(code=418, name="Teapot", message="短而粗", errors={"k": [1]})
    for exc in (positional, keyword):
        # Plain instance attributes, set in this order.
        assert vars(exc) == {"code": 418, "name": "Teapot", "errors": {"k": [1]}, "message": "短而粗"}
        assert list(vars(exc)) == ["code", "name", "errors", "message"]
        assert exc.args == ("短而粗",)
    assert KorvellException(500, "E", "m").errors is None
    assert KorvellException.__doc__ is None
    assert KorvellException.__bases__ == (Exception,)


def test_data_not_found_defaults():
    exc = DataNotFoundException()
    assert (exc.code, exc.name, exc.message, str(exc)) == (404, "DataNotFoundError", "数据未找到", "数据未找到")
    assert list(exc.errors.items()) == [("model_class", None), ("primary_field", None), ("primary_id", None)]
    assert DataNotFoundException.__doc__ == "自定义项目未找到异常"


def test_data_not_found_keeps_its_arguments():
    fields = ["tenant_id", "id"]
    exc = DataNotFoundException(message="用户不存在", model_class="User", primary_id=2**63 - 1, primary_field=fields)
    # The integer given: only the envelope writes it as text.
    assert list(exc.errors.items()) == [("model_class", "User"), ("primary_field", fields), ("primary_id", 2**63 - 1)]
    assert exc.errors["primary_field"] is fields
    assert exc.args == ("用户不存在",)


def test_user_subclass_chains_through_the_defining_class():
    # super() inside the package classes must name their own class, not type(self).
    class TokenExpired(AuthException):
        def __init__(self, *, message: str):
            super().__init__(message=message, errors="expired")
            self.extra = True

    class Missing(DataNotFoundException):
        pass

    exc = TokenExpired(message="过期")
    assert (exc.code, exc.name, exc.errors, exc.extra, str(exc)) == (401, "AuthError", "expired", True, "过期")
    assert Missing(primary_id=1).errors["primary_id"] == 1


def test_behaves_like_a_python_exception():
    exc = ServiceErrorException(message="boom")
    exc.message = "changed"
    assert exc.message == "changed"
    with pytest.raises(ServiceErrorException) as info:
        try:
            raise ValueError("inner")
        except ValueError as inner:
            raise exc from inner
    assert isinstance(info.value.__cause__, ValueError)
    assert info.value.__traceback__ is not None


@pytest.mark.parametrize(
    "target, expected",
    [
        (KorvellException, "(code: int, name: str, message: str, errors: Any = None)"),
        (LoginException, "(*, message: str, errors: str = None)"),
        (
            DataNotFoundException,
            "(*, message: str = '数据未找到', model_class: Optional[str] = None, primary_id: Optional[int] = None, "
            "primary_field: Union[str, List[str], NoneType] = None)",
        ),
        (raise_request_validation_error, "(*, loc_type: str, msg: str)"),
        (raise_permission_exception, "(*, message: str, errors: str = None)"),
    ],
)
def test_signatures(target, expected):
    assert str(inspect.signature(target)) == expected


# --- Argument checks -----------------------------------------------------------------

GOOD = {
    KorvellException: dict(code=500, name="E", message="m"),
    LoginException: dict(message="m"),
    AuthException: dict(message="m"),
    PermissionException: dict(message="m"),
    ServiceErrorException: dict(message="m"),
    DataNotFoundException: dict(),
    raise_request_validation_error: dict(loc_type="q", msg="m"),
    raise_permission_exception: dict(message="m"),
}
FIXED = [LoginException, AuthException, PermissionException, ServiceErrorException, raise_permission_exception]

REFUSED = (
    [(KorvellException, "code", bad) for bad in (True, "500", 500.0, Number(500), Status.OK, None)]
    + [(KorvellException, arg, bad) for arg in ("name", "message") for bad in (1, b"m", Text("m"), None)]
    + [(target, "message", bad) for target in FIXED for bad in (1, Text("m"), None)]
    + [(target, "errors", bad) for target in FIXED for bad in ({"k": 1}, 1, Text("e"))]
    + [(DataNotFoundException, "message", bad) for bad in (None, 1, Text("m"))]
    + [(DataNotFoundException, "model_class", bad) for bad in (1, Text("User"))]
    + [(DataNotFoundException, "primary_id", bad) for bad in ("7", True, Number(7), 7.0)]
    + [(raise_request_validation_error, arg, bad) for arg in ("loc_type", "msg") for bad in (None, 1, Text("x"))]
)


@pytest.mark.parametrize("target, arg, bad", REFUSED)
def test_exact_types_refused(target, arg, bad):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        target(**{**GOOD[target], arg: bad})


@pytest.mark.parametrize(
    "target, arg, value",
    [
        (KorvellException, "errors", {"k": 1}),
        (KorvellException, "errors", ["x"]),
        *[(target, "errors", None) for target in FIXED],
        (DataNotFoundException, "model_class", None),
        (DataNotFoundException, "primary_id", None),
        (DataNotFoundException, "primary_field", ("a", 1)),
    ],
)
def test_admitted_values(target, arg, value):
    try:
        exc = target(**{**GOOD[target], arg: value})
    except KorvellException as raised:
        exc = raised
    assert isinstance(exc, KorvellException)


@pytest.mark.parametrize(
    "call",
    [
        lambda: LoginException("m"),
        lambda: PermissionException("m", None),
        lambda: DataNotFoundException("m"),
        lambda: AuthException(),
        lambda: AuthException(message="m", code=401),
        lambda: KorvellException(500, "E"),
        lambda: KorvellException(500, "E", "m", None, "surplus"),
        lambda: raise_request_validation_error("q", "m"),
        lambda: raise_request_validation_error(loc_type="q"),
        lambda: raise_permission_exception("m"),
    ],
)
def test_call_shape_refused(call):
    with pytest.raises(TypeError):
        call()


# --- Module functions ----------------------------------------------------------------


def test_raise_request_validation_error():
    with pytest.raises(RequestValidationError) as info:
        raise_request_validation_error(loc_type="order_by", msg="排序字段不存在")
    (record,) = info.value.errors()
    assert record == {"loc": ("query", "order_by"), "msg": "排序字段不存在", "type": "value_error"}
    assert list(record) == ["loc", "msg", "type"]
    # The client sees it as one entry naming the field, with the message as given.
    assert format_request_validation_error(info.value) == [{"field": "order_by", "message": "排序字段不存在"}]


@pytest.mark.parametrize("errors", [None, "no role"])
def test_raise_permission_exception(errors):
    kwargs = {} if errors is None else {"errors": errors}
    with pytest.raises(PermissionException) as info:
        raise_permission_exception(message="无权访问", **kwargs)
    exc = info.value
    assert (exc.code, exc.name, exc.message, exc.errors) == (403, "PermissionError", "无权访问", errors)


def test_functions_look_their_class_up_at_call_time(monkeypatch):
    class Replaced(Exception):
        def __init__(self, **kwargs):
            super().__init__(kwargs)

    monkeypatch.setattr(ferrisk, "PermissionException", Replaced)
    with pytest.raises(Replaced):
        raise_permission_exception(message="m")


# --- Rebinding the module's names ----------------------------------------------------


class AuditedPermission(PermissionException):
    pass


def test_rebound_name_makes_the_raise_function_raise_the_subclass(monkeypatch):
    monkeypatch.setattr(ferrisk, "PermissionException", AuditedPermission)
    with pytest.raises(AuditedPermission) as info:
        raise_permission_exception(message="无权访问", errors="audit")
    exc = info.value
    assert (exc.code, exc.name, exc.message, exc.errors, exc.args) == (403, "PermissionError", "无权访问", "audit",
                                                                      ("无权访问",))
    monkeypatch.undo()
    with pytest.raises(PermissionException) as info:
        raise_permission_exception(message="m")
    assert type(info.value) is PermissionException


@pytest.mark.parametrize("rebound", ["KorvellException", "LoginException", "AuthException", "PermissionException",
                                     "ServiceErrorException", "DataNotFoundException"])
def test_constructors_reach_their_own_base_whatever_the_names_are_bound_to(rebound, monkeypatch):
    # Every name rebound to a subclass of itself with a constructor of another shape.
    original = getattr(ferrisk, rebound)

    class Other(original):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.other = True

    monkeypatch.setattr(ferrisk, rebound, Other)
    built = {
        "plain": KorvellException(418, "Teapot", "m"),
        "fixed": LoginException(message="m"),
        "not found": DataNotFoundException(primary_id=1),
    }
    assert (built["plain"].code, built["plain"].name, built["plain"].args) == (418, "Teapot", ("m",))
    assert (built["fixed"].code, built["fixed"].name) == (401, "LoginError")
    assert (built["not found"].code, built["not found"].errors["primary_id"]) == (404, 1)
    exc = Other(**GOOD[original]) if original is not KorvellException else Other(500, "E", "m")
    assert exc.other and isinstance(exc, original)
