"""Error envelope: ResponseUtil.error against the same builder written in plain Python.

Run from the repository root: .venv/bin/python bench/bench_envelope.py
"""

import timeit
from typing import Any, Optional

import example_config  # noqa: F401

from fastapi.encoders import jsonable_encoder  # noqa: E402
from fastapi.responses import JSONResponse, Response  # noqa: E402

from korvell_core.config.selvath import AppConfig  # noqa: E402
from korvell_core.schemas.response import ErrorResponse  # noqa: E402
from korvell_core.utils.gordell import ResponseUtil  # noqa: E402

NOTICE = "生产环境不提供详细错误，请联系管理员解决遇到的问题"


class PlainResponseUtil:
    @classmethod
    def error(cls, *, error: Optional[Any], message: str = "服务器异常", code: int = 500,
              name: Optional[str] = None) -> Response:
        # The same exact-type rule as the delivered builder.
        if type(message) is not str:
            raise TypeError("Argument 'message' has incorrect type")
        if type(code) is not int:
            raise TypeError("Argument 'code' has incorrect type")
        if name is not None and type(name) is not str:
            raise TypeError("Argument 'name' has incorrect type")
        if name is None:
            name = type(error).__name__ if error is not None else ""
        body = ErrorResponse(success=False, code=code, message=message, error=error, name=name)
        if AppConfig.environment.is_prod:
            body.message = body.message + NOTICE
            body.error = None
        return JSONResponse(content=jsonable_encoder(body))


CASES = {
    "text error": dict(code=500, name="Exception (http://testserver/items/1)", message="服务器内部错误",
                       error="division by zero"),
    "validation list": dict(code=422, name="RequestValidationError (http://testserver/items)", message="验证失败",
                            error=[{"field": "name", "message": "该字段为必填项"}, {"field": 0, "message": "必须是整数"}]),
    "no error": dict(error=None),
}


def measure(builder, kwargs, number):
    return min(timeit.repeat(lambda: builder(**kwargs), number=number, repeat=7))


def main():
    number = 5000
    print(f"{'case':<18}{'C++ us':>10}{'Python us':>12}{'ratio':>8}")
    for label, kwargs in CASES.items():
        assert ResponseUtil.error(**kwargs).body == PlainResponseUtil.error(**kwargs).body
        measure(ResponseUtil.error, kwargs, number // 10)  # warm-up
        ours = measure(ResponseUtil.error, kwargs, number)
        plain = measure(PlainResponseUtil.error, kwargs, number)
        print(f"{label:<18}{ours / number * 1e6:>10.2f}{plain / number * 1e6:>12.2f}{ours / plain:>7.3f}x")


if __name__ == "__main__":
    main()
