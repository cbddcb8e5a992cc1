import collections.abc
import gc
import http.client
import inspect
import json
import sqlite3
import threading
import weakref
from dataclasses import dataclass
from http import HTTPStatus
from pathlib import Path
from typing import Any, Callable

import httpx
import pytest
import uvicorn
from fastapi import FastAPI, HTTPException
from fastapi.exceptions import RequestValidationError
from fastapi.responses import Response
from fastapi.testclient import TestClient
from pydantic import BaseModel, Field, ValidationError
from sqlalchemy import create_engine, text
from sqlalchemy.pool import NullPool
from sqlalchemy.exc import DataError, IntegrityError, OperationalError
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.requests import Request

from helpers import run_snippet, wait_for
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.exception.ferrisk import (
    AuthException,
    DataNotFoundException,
    KorvellException,
    LoginException,
    PermissionException,
    ServiceErrorException,
    raise_request_validation_error,
)
from korvell_core.utils.gordell import ResponseUtil

TESTS_DIR = Path(__file__).resolve().parents[1]
EXAMPLE_CONFIG = TESTS_DIR.parent / "examples" / "config" / "selvath.yaml"
NOTICE = "生产环境不提供详细错误，请联系管理员解决遇到的问题"


class Item(BaseModel):
    name: str = Field(min_length=3)
    qty: int = Field(gt=0)


class Basket(BaseModel):
    items: list[Item]


def duplicate_insert():
    """A real unique violation in a fresh in-memory SQLite database."""
    engine = create_engine("sqlite://")
    try:
        with engine.connect() as connection:
            connection.execute(text("CREATE TABLE tags (name TEXT UNIQUE)"))
            connection.execute(text("INSERT INTO tags VALUES ('a')"))
            connection.execute(text("INSERT INTO tags VALUES ('a')"))
    finally:
        engine.dispose()


def integrity_error(*args) -> IntegrityError:
    exc = IntegrityError("INSERT INTO tags VALUES (?)", ("a",), sqlite3.IntegrityError("UNIQUE constraint failed"))
    exc.args = args
    return exc


def operational_error() -> OperationalError:
    return OperationalError("SELECT 1", None, sqlite3.OperationalError("disk I/O error"))


def pydantic_error():
    Basket.model_validate({"items": [{"name": "ab", "qty": 1}]})


def with_attrs(exc, **attrs):
    for name, value in attrs.items():
        setattr(exc, name, value)
    return exc


def raising(exc):
    def fail():
        raise exc()

    return fail


class MissingItem(DataNotFoundException):
    """An application's own not-found answer."""


NOT_FOUND = DataNotFoundException(model_class="Item", primary_id=390940527073169409, primary_field=["a", "b"])

# The full text of an integrity error whose first argument is empty: statement and parameters.
INTEGRITY_FULL_TEXT = str(integrity_error(""))


@dataclass
class Case:
    id: str
    code: int
    kind: str
    message: str
    error: Any
    fail: Callable[[], None] | None = None  # run by the route /fail/<id>
    method: str = "GET"
    path: str | None = None  # default: /fail/<id>?trace=<id>
    body: Any = None

    @property
    def url(self) -> str:
        return self.path or f"/fail/{self.id}?trace={self.id}"


CATCH_ALL = ("Exception", "服务器内部错误")

CASES = [
    # Raised by the router.
    Case("unknown-path", 404, "HTTPException", "未找到", "404: Not Found", path="/nowhere?page=2"),
    Case("wrong-method", 405, "HTTPException", "方法不允许", "405: Method Not Allowed", method="DELETE", path="/items?x=1"),
    Case(
        "body-validation", 422, "RequestValidationError", "验证失败",
        [{"field": "name", "message": "长度不能少于 3 个字符"}, {"field": "qty", "message": "值必须大于 0"}],
        method="POST", path="/items?draft=1", body={"name": "ab", "qty": 0},
    ),
    Case(
        "pydantic-validation", 422, "ValidationError", "验证失败",
        [{"field": "items -> 0 -> name", "message": "长度不能少于 3 个字符"}], fail=pydantic_error,
    ),
    # The package's exceptions.
    Case("korvell", 418, "Teapot", "我是茶壶", {"k": [1]}, raising(lambda: KorvellException(418, "Teapot", "我是茶壶", {"k": [1]}))),
    Case("korvell-name-not-text", 400, "7", "m", None, raising(lambda: with_attrs(KorvellException(400, "x", "m"), name=7))),
    Case("login", 401, "LoginError", "登录失败", "密码错误", raising(lambda: LoginException(message="登录失败", errors="密码错误"))),
    Case("auth", 401, "AuthError", "令牌无效", None, raising(lambda: AuthException(message="令牌无效"))),
    Case("permission", 403, "PermissionError", "无权访问", "admin", raising(lambda: PermissionException(message="无权访问", errors="admin"))),
    Case("service", 500, "ServiceError", "服务失败", None, raising(lambda: ServiceErrorException(message="服务失败"))),
    # The exception holds the integer; on the wire a 64-bit key is decimal text, as in rows: a JSON
    # number would lose its last digits in JavaScript.
    Case(
        "data-not-found", 404, "DataNotFoundError", "数据未找到",
        {"model_class": "Item", "primary_field": ["a", "b"], "primary_id": "390940527073169409"},
        raising(lambda: NOT_FOUND),
    ),
    Case(
        "data-not-found-no-key", 404, "DataNotFoundError", "数据未找到",
        {"model_class": None, "primary_field": None, "primary_id": None}, raising(DataNotFoundException),
    ),
    # Only the not-found answer's key is written as text: an application's own details, under the
    # same key included, go as they are.
    Case("korvell-id-not-int", 404, "X", "m", {"primary_id": "7", "other": 7},
         raising(lambda: KorvellException(404, "X", "m", {"primary_id": "7", "other": 7}))),
    Case("korvell-own-primary-id", 409, "Conflict", "m", {"primary_id": 7},
         raising(lambda: KorvellException(409, "Conflict", "m", {"primary_id": 7}))),
    Case("korvell-404-own-primary-id", 404, "DataNotFoundError", "m", {"primary_id": 390940527073169409},
         raising(lambda: KorvellException(404, "DataNotFoundError", "m", {"primary_id": 390940527073169409}))),
    Case("not-found-subclass", 404, "DataNotFoundError", "数据未找到",
         {"model_class": None, "primary_field": None, "primary_id": "12"}, raising(lambda: MissingItem(primary_id=12))),
    # FastAPI's HTTP exception raised by the application.
    Case(
        "http-401-headers", 401, "HTTPException", "请求异常", "未登录",
        raising(lambda: HTTPException(401, detail="未登录", headers={"WWW-Authenticate": "Bearer"})),
    ),
    Case("http-400", 400, "HTTPException", "请求异常", "Bad Request", raising(lambda: HTTPException(400))),
    Case("http-404", 404, "HTTPException", "未找到", "404: no such item", raising(lambda: HTTPException(404, detail="no such item"))),
    Case(
        "http-405", 405, "HTTPException", "方法不允许", "405: Method Not Allowed",
        raising(lambda: HTTPException(405, headers={"Allow": "GET"})),
    ),
    # Starlette's own HTTP error, raised for instance when a JSON body is not valid UTF-8.
    Case(
        "http-starlette-400", 400, "HTTPException", "请求异常", "There was an error parsing the body",
        raising(lambda: StarletteHTTPException(400, detail="There was an error parsing the body")),
    ),
    # An integer enumeration member as status is answered with its number.
    Case("http-enum-404", 404, "HTTPException", "未找到", "404: Not Found", raising(lambda: HTTPException(HTTPStatus.NOT_FOUND))),
    Case(
        "http-enum-401", 401, "HTTPException", "请求异常", {"reason": "expired"},
        raising(lambda: HTTPException(HTTPStatus.UNAUTHORIZED, detail={"reason": "expired"})),
    ),
    # Integrity errors.
    Case(
        "integrity-sqlite", 500, "IntegrityError", "数据库内部错误,不允许重复数据",
        "(sqlite3.IntegrityError) UNIQUE constraint failed: tags.name", duplicate_insert,
    ),
    Case("integrity-empty-text", 500, "IntegrityError", "数据库内部错误,不允许重复数据", INTEGRITY_FULL_TEXT, raising(lambda: integrity_error(""))),
    Case("integrity-no-args", 500, *CATCH_ALL, "tuple index out of range", raising(integrity_error)),
    # A value the database cannot hold is the client's error, told without the statement; a failure
    # of the database itself stays the server's.
    Case(
        "data-error", 422, "DataError", "数据不合法", "string or blob too big",
        raising(lambda: DataError("INSERT INTO tags VALUES (?)", ("a",), sqlite3.DataError("string or blob too big"))),
    ),
    Case("operational-error", 500, *CATCH_ALL, str(operational_error()), raising(operational_error)),
    # Everything else.
    Case("value-error", 500, *CATCH_ALL, "bad", raising(lambda: ValueError("bad"))),
    Case("no-args", 500, *CATCH_ALL, "", raising(RuntimeError)),
    Case("key-error", 500, *CATCH_ALL, "'k'", raising(lambda: KeyError("k"))),
    # A failure inside a handler: the formatter meets a record without a type; the envelope
    # builder refuses a code that is not exactly an integer.
    Case("formatter-fails", 500, *CATCH_ALL, "'type'", raising(lambda: RequestValidationError([{"loc": ("query", "q")}]))),
    Case(
        "envelope-refuses", 500, *CATCH_ALL, "Argument 'code' has incorrect type (expected int, got bool)",
        raising(lambda: with_attrs(KorvellException(400, "x", "m"), code=True)),
    ),
]
BY_ID = {case.id: case for case in CASES}


def build_app() -> FastAPI:
    app = FastAPI()

    @app.post("/items")
    async def create(item: Item):
        return ResponseUtil.success(data=item)

    @app.get("/fail/{case_id}")
    async def fail(case_id: str):
        BY_ID[case_id].fail()

    register_exception_handlers(app)
    return app


def send(client: TestClient, case: Case):
    return client.request(case.method, case.url, json=case.body)


@pytest.fixture(scope="module")
def client():
    # The catch-all runs in the server error middleware, which re-raises after answering;
    # the test client must not turn that into a test failure.
    return TestClient(build_app(), raise_server_exceptions=False)


def test_a_not_found_key_stays_an_integer_on_the_exception(client):
    before = dict(NOT_FOUND.errors)
    assert send(client, BY_ID["data-not-found"]).json()["error"]["primary_id"] == "390940527073169409"
    assert NOT_FOUND.errors == before and NOT_FOUND.errors["primary_id"] == 390940527073169409


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_each_failure_is_answered_with_the_envelope(client, case):
    response = send(client, case)
    assert response.status_code == 200
    assert response.json() == {
        "success": False,
        "code": case.code,
        "message": case.message,
        "error": case.error,
        "name": f"{case.kind} (http://testserver{case.url})",
    }
    # No header of an HTTP exception (Allow, WWW-Authenticate) reaches the client.
    assert set(response.headers) == {"content-length", "content-type"}


def test_integrity_error_texts_are_what_the_cases_assume():
    with pytest.raises(IntegrityError) as info:
        duplicate_insert()
    assert info.value.args == ("(sqlite3.IntegrityError) UNIQUE constraint failed: tags.name",)
    assert INTEGRITY_FULL_TEXT.startswith("\n[SQL: INSERT INTO tags VALUES (?)]\n[parameters: ('a',)]")


PRODUCTION = EXAMPLE_CONFIG.read_text(encoding="utf-8").replace("model: dev", "model: prod")
PRODUCTION_CASES = [
    "unknown-path", "wrong-method", "body-validation", "auth", "data-not-found",
    "http-401-headers", "http-enum-404", "integrity-sqlite", "integrity-no-args", "value-error",
]


def test_production_strips_the_detail_and_keeps_code_and_name():
    result = run_snippet(
        f"""
        import json, sys
        sys.path[:0] = [{str(TESTS_DIR)!r}, {str(Path(__file__).parent)!r}]
        from fastapi.testclient import TestClient
        import test_falvern as t

        client = TestClient(t.build_app(), raise_server_exceptions=False)
        for case_id in {PRODUCTION_CASES!r}:
            response = t.send(client, t.BY_ID[case_id])
            print(json.dumps([case_id, response.status_code, response.json()]))
        """,
        config=PRODUCTION,
    )
    assert result.returncode == 0, result.stderr
    answers = [json.loads(line) for line in result.stdout.splitlines()]
    assert [case_id for case_id, _, _ in answers] == PRODUCTION_CASES
    for case_id, status, body in answers:
        case = BY_ID[case_id]
        assert (status, body) == (200, {
            "success": False,
            "code": case.code,
            "message": case.message + NOTICE,
            "error": None,
            "name": f"{case.kind} (http://testserver{case.url})",
        }), case_id


# --- The middleware ----------------------------------------------------------------------


def test_application_responses_pass_through_unchanged():
    def app_with_routes(register: bool) -> FastAPI:
        app = FastAPI()

        @app.get("/raw")
        async def raw():
            response = Response(b"\x00raw\xff", status_code=201, media_type="application/octet-stream")
            response.headers["X-Trace"] = "t1"
            response.set_cookie("a", "1")
            response.raw_headers.append((b"set-cookie", b"b=2; Path=/"))
            return response

        @app.get("/ok")
        async def ok():
            return ResponseUtil.success(data={"id": 1})

        if register:
            register_exception_handlers(app)
        return app

    plain, wrapped = TestClient(app_with_routes(False)), TestClient(app_with_routes(True))
    for path in ("/raw", "/ok"):
        expected, got = plain.get(path), wrapped.get(path)
        assert (got.status_code, got.content, got.headers.multi_items()) == (
            expected.status_code, expected.content, expected.headers.multi_items(),
        )
    assert wrapped.get("/raw").status_code == 201
    assert wrapped.get("/ok").json()["data"] == {"id": 1}


# A route fails with a plain error; the package logger is set up and writes beside it.
FAILING_ROUTE = """
from fastapi import FastAPI
from fastapi.testclient import TestClient
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.logger.logging_ import logging as log

app = FastAPI()

@app.get("/fail")
async def fail():
    raise ValueError("the route failed")

register_exception_handlers(app)
log.warning("serving")
print(TestClient(app).get("/fail").json()["error"])
"""


def test_a_failure_answered_by_the_middleware_is_not_logged():
    done = run_snippet(FAILING_ROUTE)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "the route failed"
    assert "serving" in done.stderr
    assert "the route failed" not in done.stderr and "Traceback" not in done.stderr, done.stderr


# --- What is registered ------------------------------------------------------------------

HANDLERS = [
    # key, function name, annotation of exc
    (KorvellException, "exception_login_handler", KorvellException),
    (AuthException, "exception_login_handler", AuthException),
    (RequestValidationError, "exception_request_validation_error_handler", RequestValidationError),
    (ValidationError, "exception_validation_error_handler", ValidationError),
    (StarletteHTTPException, "exception_http_handler", HTTPException),
    (IntegrityError, "exception_integrity_error_handler", IntegrityError),
    (Exception, "exception_handler", Exception),
    (404, "exception_http_404_handler", HTTPException),
    (405, "exception_http_405_handler", HTTPException),
    (DataError, "exception_data_error_handler", DataError),
]


HANDLER_IDS = [getattr(key, "__name__", str(key)) for key, _, _ in HANDLERS]


class RecordingApp(FastAPI):
    """Records the registration calls; refuses the key in `refuse`."""

    def __init__(self, refuse=None):
        super().__init__()
        self.calls = []
        self.refuse = refuse

    def middleware(self, middleware_type):
        self.calls.append(("middleware", middleware_type))
        return super().middleware(middleware_type)

    def exception_handler(self, key):
        if key is self.refuse:
            raise RuntimeError("refused")
        self.calls.append(("exception_handler", key))
        return super().exception_handler(key)


def test_registration_order():
    app = RecordingApp()
    assert register_exception_handlers(app=app) is None
    assert app.calls == [("middleware", "http")] + [("exception_handler", key) for key, _, _ in HANDLERS]


def test_a_failing_registration_propagates_and_keeps_the_earlier_ones():
    app = RecordingApp(refuse=IntegrityError)
    with pytest.raises(RuntimeError, match="refused"):
        register_exception_handlers(app)
    assert [key for _, key in app.calls[1:]] == [key for key, _, _ in HANDLERS[:5]]
    assert Exception not in app.exception_handlers


@pytest.fixture(scope="module")
def app():
    return build_app()


@pytest.mark.parametrize("key, name, annotation", HANDLERS, ids=HANDLER_IDS)
def test_handler_shape(app, key, name, annotation):
    handler = app.exception_handlers[key]
    assert inspect.iscoroutinefunction(handler)
    assert (handler.__name__, handler.__qualname__) == (name, f"register_exception_handlers.<locals>.{name}")
    assert handler.__module__ == "korvell_core.exception.falvern"
    params = inspect.signature(handler).parameters
    assert [(p.name, p.kind, p.annotation) for p in params.values()] == [
        ("request", inspect.Parameter.POSITIONAL_OR_KEYWORD, Request),
        ("exc", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation),
    ]


def test_the_two_login_handlers_are_separate_functions(app):
    assert app.exception_handlers[KorvellException] is not app.exception_handlers[AuthException]


def test_middleware_shape(app):
    (middleware,) = app.user_middleware
    dispatch = middleware.kwargs["dispatch"]
    assert inspect.iscoroutinefunction(dispatch)
    assert dispatch.__qualname__ == "register_exception_handlers.<locals>.log_exceptions_middleware"
    assert str(inspect.signature(dispatch)) == "(request: starlette.requests.Request, call_next)"


def test_register_signature():
    signature = inspect.signature(register_exception_handlers)
    assert str(signature) == "(app: fastapi.applications.FastAPI)"
    assert signature.parameters["app"].annotation is FastAPI
    assert signature.return_annotation is inspect.Signature.empty


def test_the_module_defines_only_its_handlers_registration_and_what_it_imports():
    from korvell_core.exception import falvern

    assert {name for name in vars(falvern) if not name.startswith("__")} == {
        "FastAPI", "Request", "HTTPException", "StarletteHTTPException", "status", "RequestValidationError",
        "ValidationError", "IntegrityError", "DataError", "format_request_validation_error",
        "format_pydantic_validation_error", "KorvellException", "AuthException", "ResponseUtil",
        "register_exception_handlers",
    }


# --- Calling the handlers directly -------------------------------------------------------


def make_request() -> Request:
    return Request({
        "type": "http", "method": "GET", "path": "/x", "query_string": b"a=1", "headers": [],
        "server": ("testserver", 80), "scheme": "http", "root_path": "",
    })


class Custom(ValueError):
    pass


@pytest.mark.parametrize(
    "exc, got",
    [
        ("boom", "str"),
        (None, "NoneType"),
        (ValueError, "type"),
        (KeyboardInterrupt(), "KeyboardInterrupt"),
        (SystemExit(1), "SystemExit"),
        (500, "int"),
    ],
)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_catch_all_enforces_exc(app, exc, got, by_keyword):
    handler = app.exception_handlers[Exception]
    with pytest.raises(TypeError, match=rf"^Argument 'exc' has incorrect type \(expected Exception, got {got}\)$"):
        handler(make_request(), exc=exc) if by_keyword else handler(make_request(), exc)


@pytest.mark.parametrize("exc", [Custom("sub"), AuthException(message="sub"), IntegrityError("sub", None, Exception())])
async def test_catch_all_takes_any_exception(app, exc):
    response = await app.exception_handlers[Exception](request=make_request(), exc=exc)
    assert response.status_code == 200
    assert json.loads(response.body) == {
        "success": False, "code": 500, "message": "服务器内部错误", "error": str(exc), "name": "Exception (http://testserver/x?a=1)",
    }


@pytest.mark.parametrize("key", [key for key, _, _ in HANDLERS if key is not Exception], ids=HANDLER_IDS[:6] + HANDLER_IDS[7:])
def test_other_annotations_are_not_enforced(app, key):
    # The call itself is not refused; the body runs only when awaited.
    coroutine = app.exception_handlers[key](make_request(), "not an exception")
    assert isinstance(coroutine, collections.abc.Coroutine)
    coroutine.close()


async def test_handler_reads_its_values_in_envelope_order(app, monkeypatch):
    from korvell_core.exception import falvern

    reads = []

    def reading(field, value):
        return property(lambda self: reads.append(field) or value)

    class Recording(KorvellException):
        code = reading("code", 418)
        name = reading("name", "Teapot")
        message = reading("message", "m")
        errors = reading("errors", None)

    class Util:
        @staticmethod
        def error(**kwargs):
            reads.append("call")
            return kwargs

    class Lookup:
        def __getattr__(self, name):
            reads.append("lookup")
            return getattr(Util, name)

    monkeypatch.setattr(falvern, "ResponseUtil", Lookup())
    exc = Recording.__new__(Recording)
    answer = await app.exception_handlers[KorvellException](make_request(), exc)
    assert reads == ["lookup", "code", "name", "message", "errors", "call"]
    assert list(answer) == ["code", "name", "message", "error"]


# --- What a failure leaves behind ----------------------------------------------------------


class Payload(BaseModel):
    blob: str


def failing_app(seen: list) -> FastAPI:
    """Routes that keep a weak reference to their parsed body, then fail in each way the handlers meet."""
    app = FastAPI()
    failures = {
        "plain": lambda: ValueError("bad"),
        "korvell": lambda: DataNotFoundException(model_class="Item", primary_id=1, primary_field="id"),
        "validation": lambda: RequestValidationError([{"type": "value_error", "loc": ("body", "blob"), "msg": "bad"}]),
        "refused": lambda: raise_request_validation_error(loc_type="body", msg="bad"),
        "integrity": lambda: integrity_error("(sqlite3.IntegrityError) UNIQUE constraint failed"),
    }

    @app.post("/fail/{kind}")
    async def fail(kind: str, payload: Payload):
        seen.append(weakref.ref(payload))
        try:
            raise KeyError(kind)  # raised while handling another failure, as the query routes do
        except KeyError:
            raise failures[kind]()

    register_exception_handlers(app)
    return app


@pytest.mark.parametrize("kind", ["plain", "korvell", "validation", "refused", "integrity"])
async def test_a_failed_request_is_freed_when_answered(kind):
    seen = []
    transport = httpx.ASGITransport(failing_app(seen), raise_app_exceptions=False)
    gc.collect()
    gc.disable()
    try:
        async with httpx.AsyncClient(transport=transport, base_url="http://testserver") as client:
            answer = (await client.post(f"/fail/{kind}", json={"blob": "x" * 1_000_000})).json()
        assert answer["success"] is False
        assert seen and seen[0]() is None, gc.get_referrers(seen[0]())
    finally:
        gc.enable()


def test_the_connection_stays_usable_after_a_server_error():
    """One client connection to a served application: a route fails with a plain exception, and
    the next request on the same connection is still answered."""
    app = build_app()
    config = uvicorn.Config(app, host="127.0.0.1", port=0, log_level="critical", lifespan="off")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        wait_for(lambda: server.started)
        port = server.servers[0].sockets[0].getsockname()[1]
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        answers = []
        for path in ("/fail/value-error", "/fail/no-args", "/fail/korvell"):
            connection.request("GET", path)
            response = connection.getresponse()
            answers.append((response.status, response.getheader("connection"), json.loads(response.read())["code"]))
            if path == "/fail/value-error":
                first_socket = connection.sock
        assert connection.sock is first_socket
        assert answers == [(200, None, 500), (200, None, 500), (200, None, 418)]
        connection.close()
    finally:
        server.should_exit = True
        thread.join(10)


def test_a_value_error_of_postgresql_is_the_clients(postgres_database):
    """A real class-22 error (division by zero) through a FastAPI route: 422 without the statement."""
    engine = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{postgres_database}", poolclass=NullPool)
    app = FastAPI()

    @app.get("/divide")
    async def divide():
        with engine.connect() as connection:
            connection.execute(text("SELECT 1 / 0"))

    register_exception_handlers(app)
    answer = TestClient(app).get("/divide").json()
    engine.dispose()
    assert (answer["code"], answer["name"], answer["message"]) == (422, "DataError (http://testserver/divide)", "数据不合法")
    assert "division by zero" in answer["error"] and "SELECT" not in answer["error"]
