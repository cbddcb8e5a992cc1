"""Error envelope: ResponseUtil.error against the same builder written in plain Python.

Three tables. "whole": the builders as they run in a request. "own share": `jsonable_encoder` and
`JSONResponse`, which both builders call and which dominate the whole, are replaced in both by the
same trivial stand-in. Even then, most of what is left is pydantic validating the envelope model,
which both builders must do: "beyond validation" subtracts that validation, timed alone in the same
rounds, from both sides, so the ratio shows the part our C++ replaces. Alternating rounds in each of
several fresh processes (see harness.py).
Run from the repository root: .venv/bin/python bench/bench_envelope.py [--processes N]
"""

import sys
import timeit
from pathlib import Path
from typing import Any, Optional

import example_config  # noqa: F401
import harness

from fastapi.encoders import jsonable_encoder  # noqa: E402
from fastapi.responses import JSONResponse, Response  # noqa: E402

from korvell_core.config.selvath import AppConfig  # noqa: E402
from korvell_core.schemas.response import ErrorResponse  # noqa: E402
from korvell_core.utils import gordell  # noqa: E402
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


# C callables: a Python stand-in would make the C++ side pay an interpreter entry per call that a
# Python caller does not (one re-entry per call; see the report), which is not part of the glue.
stand_in_encoder = id
stand_in_response = dict


def use(encoder, response):
    """Both builders read these two names from their module at call time."""
    module = sys.modules[__name__]
    for target in (module, gordell):
        target.jsonable_encoder = encoder
        target.JSONResponse = response


CASES = {
    "text error": dict(code=500, name="Exception (http://testserver/items/1)", message="服务器内部错误",
                       error="division by zero"),
    "validation list": dict(code=422, name="RequestValidationError (http://testserver/items)", message="验证失败",
                            error=[{"field": "name", "message": "该字段为必填项"}, {"field": 0, "message": "必须是整数"}]),
    "no error": dict(error=None),
}
TABLES = ("whole", "own share", "beyond validation")
TARGETS = {f"{table}: {label}": 1.0 if table == "whole" else 0.8 for table in TABLES for label in CASES}


def envelope_fields(error, message="服务器异常", code=500, name=None):
    """The fields both builders hand to the model's validation."""
    if name is None:
        name = type(error).__name__ if error is not None else ""
    return dict(success=False, code=code, message=message, error=error, name=name)


def measure(args):
    results = {}
    for table, parts in (("whole", (jsonable_encoder, JSONResponse)),
                         ("own share", (stand_in_encoder, stand_in_response))):
        use(*parts)
        number = args.number if table == "whole" else args.number * 4
        for label, kwargs in CASES.items():
            ours = ResponseUtil.error(**kwargs)
            plain = PlainResponseUtil.error(**kwargs)
            # The stand-in encoder returns the id of each builder's own body: only the shape compares
            # (equal ids held only where the allocator handed the freed body's memory straight back).
            assert (ours.body == plain.body) if table == "whole" else (ours.keys() == plain.keys())
            runs = {
                "ours": timeit.Timer(lambda: ResponseUtil.error(**kwargs)),
                "python": timeit.Timer(lambda: PlainResponseUtil.error(**kwargs)),
                "control": timeit.Timer(lambda: PlainResponseUtil.error(**kwargs)),
            }
            if table == "own share":
                fields = envelope_fields(**kwargs)
                runs["shared"] = timeit.Timer(lambda: ErrorResponse.__pydantic_validator__.validate_python(fields))
            runs = {who: (lambda t=t: t.timeit(number)) for who, t in runs.items()}
            best = harness.rounds(runs, args.repeat)
            results[f"{table}: {label}"] = harness.case_result(best, number)
            if table == "own share":
                beyond = {who: best[who] - best["shared"] for who in ("ours", "python", "control")}
                results[f"beyond validation: {label}"] = harness.case_result(beyond, number)
    use(jsonable_encoder, JSONResponse)
    return results


def add_arguments(parser):
    parser.add_argument("--number", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=21)


if __name__ == "__main__":
    harness.main(str(Path(__file__).resolve()), __doc__, measure, TARGETS, quick={"number": 20, "repeat": 1}, processes=5,
                 add_arguments=add_arguments)
