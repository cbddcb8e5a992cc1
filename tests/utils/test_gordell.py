import enum
import inspect
import json
from pathlib import Path

import pytest
from fastapi import FastAPI
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from pydantic import BaseModel
from pydantic_core import PydanticSerializationError

from helpers import run_snippet
from korvell_core.exception.ferrisk import AuthException, DataNotFoundException, KorvellException
from korvell_core.utils import gordell
from korvell_core.utils.gordell import ResponseUtil

EXAMPLE_CONFIG = Path(__file__).resolve().parents[2] / "examples" / "config" / "selvath.yaml"
NOTICE = "生产环境不提供详细错误，请联系管理员解决遇到的问题"


class Item(BaseModel):
    id: int
    title: str


class Text(str):
    pass


class Status(enum.IntEnum):
    BAD = 400


def envelope(response) -> dict:
    assert isinstance(response, JSONResponse)
    assert response.status_code == 200
    return json.loads(response.body)


# --- The three builders ----------------------------------------------------------------


def test_success_defaults():
    response = ResponseUtil.success()
    assert response.body == '{"success":true,"code":200,"message":"操作成功","data":null,"name":null}'.encode()
    assert envelope(response) == {"success": True, "code": 200, "message": "操作成功", "data": None, "name": None}


def test_failure_defaults():
    assert envelope(ResponseUtil.failure()) == {
        "success": False, "code": 500, "message": "操作失败", "data": None, "name": "",
    }


def test_error_defaults_outside_production():
    response = ResponseUtil.error(error=None)
    assert response.body == '{"success":false,"code":500,"message":"服务器异常","error":null,"name":""}'.encode()


def test_builders_carry_their_arguments():
    assert envelope(ResponseUtil.failure(code=400, data="bad input", message="参数错误")) == {
        "success": False, "code": 400, "message": "参数错误", "data": "bad input", "name": "str",
    }
    assert envelope(ResponseUtil.error(error=["e1"], message="出错", code=409, name="Conflict")) == {
        "success": False, "code": 409, "message": "出错", "error": ["e1"], "name": "Conflict",
    }


def test_model_payload_is_encoded_as_an_object():
    body = envelope(ResponseUtil.success(data=Item(id=1, title="书"), message="好"))
    assert body == {"success": True, "code": 200, "message": "好", "data": {"id": 1, "title": "书"}, "name": "Item"}


@pytest.mark.parametrize(
    "payload, name, expected",
    [
        ({}, None, "dict"),
        ([], None, "list"),
        ("", None, "str"),
        (0, None, "int"),
        (False, None, "bool"),
        ({"a": 1}, "", ""),
        ({"a": 1}, "Mine", "Mine"),
    ],
)
def test_name_rule(payload, name, expected):
    # Tests against None, never truth tests: empty payloads and "" still count.
    assert envelope(ResponseUtil.success(data=payload, name=name))["name"] == expected
    assert envelope(ResponseUtil.failure(data=payload, name=name))["name"] == expected
    assert envelope(ResponseUtil.error(error=payload, name=name))["name"] == expected


def test_no_payload_and_no_name():
    assert envelope(ResponseUtil.success())["name"] is None
    assert envelope(ResponseUtil.failure())["name"] == ""
    assert envelope(ResponseUtil.error(error=None))["name"] == ""


def test_only_the_class_is_positional():
    for builder in (ResponseUtil.success, ResponseUtil.failure, ResponseUtil.error):
        params = list(inspect.signature(builder).parameters.values())
        assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params)
    assert str(inspect.signature(ResponseUtil.error)) == (
        "(*, error: Optional[Any], message: str = '服务器异常', code: int = 500, name: Optional[str] = None)"
        " -> starlette.responses.Response"
    )
    assert ResponseUtil.__bases__ == (object,)


# --- Argument checks -------------------------------------------------------------------

BUILDERS = {"success": {}, "failure": {}, "error": {"error": None}}

REFUSED = (
    [(b, "message", bad) for b in BUILDERS for bad in (None, 1, b"m", Text("m"))]
    + [(b, "code", bad) for b in ("failure", "error") for bad in (True, "500", 500.0, Status.BAD, None)]
    + [(b, "name", bad) for b in BUILDERS for bad in (1, b"n", Text("n"))]
)


@pytest.mark.parametrize("builder, arg, bad", REFUSED)
def test_exact_types_refused_before_anything_is_built(builder, arg, bad, monkeypatch):
    built = []
    for model in ("DataResponse", "ErrorResponse"):
        original = getattr(gordell, model)
        monkeypatch.setattr(gordell, model, lambda _original=original, **kw: built.append(kw) or _original(**kw))
    with pytest.raises(TypeError, match=f"'{arg}'"):
        getattr(ResponseUtil, builder)(**{**BUILDERS[builder], arg: bad})
    assert built == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: ResponseUtil.error(),
        lambda: ResponseUtil.error(None),
        lambda: ResponseUtil.success("ok"),
        lambda: ResponseUtil.failure("bad", 400),
        lambda: ResponseUtil.success(code=201),
        lambda: ResponseUtil.success(error=None),
        lambda: ResponseUtil.error(error=None, data=None),
    ],
)
def test_call_shape_refused(call):
    with pytest.raises(TypeError):
        call()


def test_body_models_are_passed_the_fields_in_order(monkeypatch):
    seen = []
    for model in ("DataResponse", "ErrorResponse"):
        original = getattr(gordell, model)
        monkeypatch.setattr(gordell, model, lambda _original=original, **kw: seen.append(list(kw)) or _original(**kw))
    ResponseUtil.success()
    ResponseUtil.failure()
    ResponseUtil.error(error=None)
    assert seen == [["success", "code", "message", "data", "name"]] * 2 + [["success", "code", "message", "error", "name"]]


def test_encoder_failures_propagate_unchanged():
    with pytest.raises(PydanticSerializationError, match="Unable to serialize unknown type"):
        ResponseUtil.success(data=object())


# --- Production --------------------------------------------------------------------------

PRODUCTION = EXAMPLE_CONFIG.read_text(encoding="utf-8").replace("model: dev", "model: prod")


def test_production_strips_the_detail():
    result = run_snippet(
        """
        from korvell_core.utils.gordell import ResponseUtil
        for kwargs in ({"error": {"sql": "SELECT"}}, {"error": "x", "message": "", "code": 401, "name": "AuthError"}):
            print(ResponseUtil.error(**kwargs).body.decode())
        print(ResponseUtil.failure(data="kept").body.decode())
        """,
        config=PRODUCTION,
    )
    assert result.returncode == 0, result.stderr
    first, second, failure_data = result.stdout.splitlines()
    assert json.loads(first) == {
        "success": False, "code": 500, "message": "服务器异常" + NOTICE, "error": None, "name": "dict",
    }
    assert json.loads(second) == {"success": False, "code": 401, "message": NOTICE, "error": None, "name": "AuthError"}
    # Only the error envelope is stripped.
    assert json.loads(failure_data)["data"] == "kept"


def test_production_flag_is_read_on_every_call(monkeypatch):
    class Environment:
        is_prod = True

    class Config:
        environment = Environment()

    monkeypatch.setattr(gordell, "AppConfig", Config())
    assert envelope(ResponseUtil.error(error="detail", message="坏了"))["message"] == "坏了" + NOTICE
    Environment.is_prod = False
    assert envelope(ResponseUtil.error(error="detail", message="坏了"))["error"] == "detail"


# --- With a web application ------------------------------------------------------------


def test_envelopes_served_by_an_application():
    app = FastAPI()

    # An application's own handler: the envelope carries the details as given.
    @app.exception_handler(KorvellException)
    async def package_error(request, exc):
        return ResponseUtil.error(code=exc.code, name=f"{exc.name} ({request.url})", message=exc.message, error=exc.errors)

    @app.get("/items/{item_id}")
    async def read(item_id: int):
        if item_id == 0:
            raise DataNotFoundException(model_class="Item", primary_id=item_id, primary_field="id")
        if item_id < 0:
            raise AuthException(message="令牌无效")
        return ResponseUtil.success(data=Item(id=item_id, title="t"))

    client = TestClient(app)
    ok = client.get("/items/3")
    assert (ok.status_code, ok.json()["data"], ok.json()["name"]) == (200, {"id": 3, "title": "t"}, "Item")
    missing = client.get("/items/0?x=1")
    assert missing.status_code == 200
    assert missing.json() == {
        "success": False,
        "code": 404,
        "message": "数据未找到",
        "error": {"model_class": "Item", "primary_field": "id", "primary_id": 0},
        "name": "DataNotFoundError (http://testserver/items/0?x=1)",
    }
    denied = client.get("/items/-1").json()
    assert (denied["code"], denied["message"], denied["error"]) == (401, "令牌无效", None)
