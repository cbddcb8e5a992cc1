"""Body models of the response envelope: the data envelope and the error envelope."""

from typing import Any, Optional

from pydantic import BaseModel, ConfigDict
from sqlmodel import SQLModel


class DataResponse(BaseModel):
    """Envelope of `ResponseUtil.success` and `ResponseUtil.failure`."""

    success: bool
    code: int
    message: str
    data: Optional[Any] = None
    name: Optional[str] = None


class ErrorResponse(BaseModel):
    """Envelope of `ResponseUtil.error`; `message` and `error` are reassigned in production."""

    success: bool
    code: int
    message: str
    error: Optional[Any] = None
    name: Optional[str] = None


class BaseResponse(SQLModel):
    """Base of the response models in generated entity modules: read from ORM rows by attribute. Bytes
    are written to JSON as base64 text and read from it, as the JSON Schema says."""

    model_config = ConfigDict(from_attributes=True, ser_json_bytes="base64", val_json_bytes="base64")
