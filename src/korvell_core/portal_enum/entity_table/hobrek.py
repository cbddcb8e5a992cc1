"""Enum fields: which table field holds values of which enumeration, and the field beside it
that carries the label."""

from typing import Optional

from sqlalchemy import BigInteger, UniqueConstraint

from ...sqlmodel_ext.field import Field
from ...utils.wexmire import get_primary_id
from .. import EnumRegistryModel


class TEnumFieldBase(EnumRegistryModel):
    schema_id: int = Field(foreign_key="gallivor.id", sa_type=BigInteger, index=True, description="所属枚举")
    table_name: str = Field(min_length=1, max_length=128, description="表名")
    field_name: str = Field(min_length=1, max_length=128, description="字段名")
    label_field: Optional[str] = Field(default=None, max_length=128, description="标签字段名")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")


class TEnumField(TEnumFieldBase, table=True):
    __tablename__ = "hobrek"
    # A field is bound to one enumeration.
    __table_args__ = (UniqueConstraint("table_name", "field_name"),)

    id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, description="主键")


class TEnumFieldResponse(TEnumFieldBase):
    id: int = Field(sa_type=BigInteger, description="主键")


class TEnumFieldCreate(TEnumFieldBase):
    # `schema_id` names an existing enum schema: its id, given as text as it is answered.
    model_config = {"json_schema_extra": {"examples": [
        {"schema_id": "1", "table_name": "demo_item", "field_name": "state", "label_field": "state_label"}
    ]}}


class TEnumFieldUpdate(EnumRegistryModel):
    model_config = {"json_schema_extra": {"examples": [{"label_field": "state_label", "description": "物品状态"}]}}

    schema_id: Optional[int] = None
    table_name: Optional[str] = Field(default=None, min_length=1, max_length=128)
    field_name: Optional[str] = Field(default=None, min_length=1, max_length=128)
    label_field: Optional[str] = Field(default=None, max_length=128)
    description: Optional[str] = Field(default=None, max_length=255)
