"""Items: a tenant-scoped table whose only unique column is its key."""

from datetime import datetime
from typing import Optional

from pydantic import BaseModel, ConfigDict, field_validator
from pydantic import Field as InputField
from sqlalchemy import BigInteger, DateTime
from sqlmodel import SQLModel

from korvell_core import Field, get_primary_id
from korvell_core.schemas.openapi import non_null, non_null_text, stored_text
from korvell_core.tools.column_rules import holds_nul

from . import DemoModel

# Quantities stay well inside a 64-bit column.
MAX_QUANTITY = 1_000_000_000


class Item(DemoModel, table=True):
    __tablename__ = "demo_item"

    id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, description="编号")
    name: str = Field(max_length=100, description="名称")
    quantity: int = Field(default=0, description="数量")
    note: Optional[str] = Field(default=None, max_length=500, description="备注")
    # Written by the tenant manager on every save.
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True, description="租户")
    create_by: Optional[str] = Field(default=None, max_length=64, description="创建人")
    update_by: Optional[str] = Field(default=None, max_length=64, description="更新人")
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime, description="更新时间")


def _no_nul(value):
    # PostgreSQL text cannot hold NUL: refused on either database, as the query builder refuses it.
    if holds_nul(value):
        raise ValueError("文本不能包含 NUL 字符")
    return value


class ItemCreate(BaseModel):
    model_config = ConfigDict(extra="forbid", json_schema_extra={"examples": [{"name": "apple", "quantity": 3}]})

    name: str = InputField(min_length=1, max_length=100, json_schema_extra=stored_text)
    quantity: int = InputField(default=0, ge=0, le=MAX_QUANTITY)
    note: Optional[str] = InputField(default=None, max_length=500, json_schema_extra=stored_text)

    _text = field_validator("name", "note")(_no_nul)


class ItemUpdate(BaseModel):
    model_config = ConfigDict(extra="forbid", json_schema_extra={"examples": [{"quantity": 5, "note": "restocked"}]})

    # May be left out, never null: the schema says so too.
    name: Optional[str] = InputField(default=None, min_length=1, max_length=100, json_schema_extra=non_null_text)
    quantity: Optional[int] = InputField(default=None, ge=0, le=MAX_QUANTITY, json_schema_extra=non_null)
    note: Optional[str] = InputField(default=None, max_length=500, json_schema_extra=stored_text)

    @field_validator("name", "quantity")
    @classmethod
    def _not_null(cls, value):
        # Left out, a field keeps its value; sent as null it would empty a required column.
        if value is None:
            raise ValueError("不能为 null")
        return value

    _text = field_validator("name", "note")(_no_nul)


class ItemOut(SQLModel):
    """What clients see of an item; 64-bit keys are listed as text."""

    id: int = Field(sa_type=BigInteger)
    name: str
    quantity: int
    note: Optional[str] = None
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None
