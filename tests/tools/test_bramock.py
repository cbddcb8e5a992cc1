import inspect
from typing import Optional

import pytest
from pydantic import BaseModel
from sqlalchemy import BigInteger, Column
from sqlmodel import Field, SQLModel

from korvell_core.tools import bramock
from korvell_core.tools.bramock import convert_datetime_iso_to_standard, get_class_fields_with_sa_type


class Stamped:
    """A plain mix-in: no table metadata and no declared fields, so the walk passes it by."""

    stamp = 0


class BaseRecord(SQLModel):
    id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: Optional[str] = None


class Record(BaseRecord, Stamped, table=True):
    __tablename__ = "bramock_record"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    owner_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    # a full column object, or a type instance, is no BigInteger declaration
    total: Optional[int] = Field(default=None, sa_column=Column(BigInteger))
    count: Optional[int] = Field(default=None, sa_type=BigInteger())


class PlainResponse(BaseModel):
    id: int


@pytest.mark.parametrize(
    "model_class, expected",
    [
        (Record, (["id", "name", "owner_id", "total", "count"], ["id", "owner_id"])),
        (BaseRecord, (["id", "name"], ["id"])),
        (SQLModel, ([], [])),
        (PlainResponse, ([], [])),
    ],
)
def test_field_walk(model_class, expected):
    assert get_class_fields_with_sa_type(model_class, BigInteger) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-01-02T03:04:05", "2024-01-02 03:04:05"),
        ("2024-01-02T03:04:05.123+08:00", "2024-01-02 03:04:05"),
        ("0099-12-31T23:59:59Z", "0099-12-31 23:59:59"),
        ("2024-01-02 03:04:05", ValueError("无法解析时间格式: 2024-01-02 03:04:05")),
        ("2024-01-02t03:04:05", ValueError("无法解析时间格式: 2024-01-02t03:04:05")),
        ("", ValueError("无法解析时间格式: ")),
    ],
)
def test_iso_text_to_output_form(text, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as caught:
            convert_datetime_iso_to_standard(text)
        assert str(caught.value) == str(expected)
    else:
        assert convert_datetime_iso_to_standard(text) == expected


def test_signatures_and_imports():
    assert str(inspect.signature(get_class_fields_with_sa_type)) == "(model_class: type, sa_type: type) -> tuple"
    assert str(inspect.signature(convert_datetime_iso_to_standard)) == "(dt_str: str) -> str"
    with pytest.raises(TypeError, match="dt_str"):
        convert_datetime_iso_to_standard(None)
    modules = {name for name, value in vars(bramock).items() if inspect.ismodule(value)}
    assert modules == {"re"}
