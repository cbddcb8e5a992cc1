"""Enum schemas: one row per enumeration, named by its code."""

from typing import Optional

from sqlalchemy import BigInteger

from ...sqlmodel_ext.field import Field
from ...utils.wexmire import get_primary_id
from .. import EnumRegistryModel


class TEnumSchemaBase(EnumRegistryModel):
    schema_code: str = Field(min_length=1, max_length=64, unique=True, index=True, description="枚举编码")
    schema_label: str = Field(min_length=1, max_length=128, description="枚举名称")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")
    is_active: bool = Field(default=True, description="是否启用")


class TEnumSchema(TEnumSchemaBase, table=True):
    __tablename__ = "gallivor"

    id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, description="主键")


class TEnumSchemaResponse(TEnumSchemaBase):
    id: int = Field(sa_type=BigInteger, description="主键")


class TEnumSchemaCreate(TEnumSchemaBase):
    model_config = {"json_schema_extra": {"examples": [
        {"schema_code": "item_state", "schema_label": "物品状态", "description": "演示用", "is_active": True}
    ]}}


class TEnumSchemaUpdate(EnumRegistryModel):
    model_config = {"json_schema_extra": {"examples": [{"schema_label": "物品状态", "is_active": False}]}}

    schema_code: Optional[str] = Field(default=None, min_length=1, max_length=64)
    schema_label: Optional[str] = Field(default=None, min_length=1, max_length=128)
    description: Optional[str] = Field(default=None, max_length=255)
    is_active: Optional[bool] = None
