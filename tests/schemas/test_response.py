from datetime import datetime

import pytest
from fastapi.encoders import jsonable_encoder
from pydantic import BaseModel

from korvell_core.schemas.response import DataResponse, ErrorResponse


class Point(BaseModel):
    x: int
    at: datetime


@pytest.mark.parametrize(
    "model, payload_key",
    [(DataResponse, "data"), (ErrorResponse, "error")],
)
def test_encodes_every_field_in_declaration_order(model, payload_key):
    body = model(success=False, code=500, message="m", **{payload_key: None}, name=None)
    encoded = jsonable_encoder(body)
    assert list(encoded.items()) == [
        ("success", False), ("code", 500), ("message", "m"), (payload_key, None), ("name", None),
    ]


@pytest.mark.parametrize("model, payload_key", [(DataResponse, "data"), (ErrorResponse, "error")])
def test_payload_takes_any_value_and_encodes_models(model, payload_key):
    point = Point(x=1, at=datetime(2024, 1, 2, 3, 4, 5))
    body = model(success=True, code=200, message="m", **{payload_key: [point, {"k": (1, 2)}]}, name="list")
    assert jsonable_encoder(body)[payload_key] == [{"x": 1, "at": "2024-01-02T03:04:05"}, {"k": [1, 2]}]


def test_error_envelope_fields_are_assignable():
    body = ErrorResponse(success=False, code=500, message="m", error={"detail": 1}, name="dict")
    body.message = body.message + "!"
    body.error = None
    assert jsonable_encoder(body) == {"success": False, "code": 500, "message": "m!", "error": None, "name": "dict"}
