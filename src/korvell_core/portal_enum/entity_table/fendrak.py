"""Enum values: the members of an enumeration, each an integer with its label."""

from typing import Optional

from sqlalchemy import BigInteger, UniqueConstraint

from ...sqlmodel_ext.field import Field
from ...utils.wexmire import get_primary_id
from .. import EnumRegistryModel


class TEnumValueBase(EnumRegistryModel):
    schema_id: int = Field(foreign_key="gallivor.id", sa_type=BigInteger, index=True, description="所属枚举")
    value: int = Field(description="枚举值")
    label: str = Field(min_length=1, max_length=128, description="标签")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")
    sort_order: int = Field(default=0, description="排序")


class TEnumValue(TEnumValueBase, table=True):
    __tablename__ = "fendrak"
    # One member per value within an enumeration.
    __table_args__ = (UniqueConstraint("schema_id", "value"),)

    id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, description="主键")


class TEnumValueResponse(TEnumValueBase):
    id: int = Field(sa_type=BigInteger, description="主键")


class TEnumValueCreate(TEnumValueBase):
    pass


class TEnumValueUpdate(EnumRegistryModel):
    schema_id: Optional[int] = None
    value: Optional[int] = None
    label: Optional[str] = Field(default=None, min_length=1, max_length=128)
    description: Optional[str] = Field(default=None, max_length=255)
    sort_order: Optional[int] = None
