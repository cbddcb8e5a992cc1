"""The user accounts of the authentication database, and the inputs of login and password change."""

from datetime import datetime
from typing import Annotated, Optional

from pydantic import AfterValidator, BaseModel, ConfigDict
from pydantic import Field as InputField
from sqlalchemy import BigInteger, DateTime

from ...sqlmodel_ext.field import Field
from ...utils.wexmire import get_primary_id
from .. import AuthRegistryModel

# bcrypt refuses a password longer than this many bytes.
BCRYPT_MAX_BYTES = 72

# JSON Schema counts characters, the limit is in bytes: the schema says what holds for any text (a
# character is at least one byte), the description the whole rule.
PASSWORD_SCHEMA = InputField(
    description=f"1 to {BCRYPT_MAX_BYTES} bytes in UTF-8 (bcrypt's limit): at most {BCRYPT_MAX_BYTES} ASCII "
    "characters, fewer where characters take several bytes",
    json_schema_extra={"minLength": 1, "maxLength": BCRYPT_MAX_BYTES},
)


def _bcrypt_sized(value: str) -> str:
    size = len(value.encode("utf-8"))
    if not 1 <= size <= BCRYPT_MAX_BYTES:
        raise ValueError(f"密码长度须为 1 至 {BCRYPT_MAX_BYTES} 字节 (UTF-8)")
    return value


class AuthUserBase(AuthRegistryModel):
    user_name: str = Field(max_length=64, index=True, description="用户名")
    is_active: Optional[bool] = Field(default=True, description="是否启用")
    last_login: Optional[datetime] = Field(default=None, sa_type=DateTime, description="最后登录时间 (UTC)")
    tenant_id: Optional[int] = Field(default=None, sa_type=BigInteger, index=True, description="租户")


class AuthUser(AuthUserBase, table=True):
    __tablename__ = "auth_user"

    user_id: Optional[int] = Field(
        default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, description="用户ID"
    )
    pass_word: str = Field(max_length=255, description="密码 (bcrypt 哈希)")
    # Written by the tenant manager on every save.
    create_by: Optional[str] = Field(default=None, max_length=64, description="创建人")
    update_by: Optional[str] = Field(default=None, max_length=64, description="更新人")
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime, description="更新时间")


class AuthUserResponse(BaseModel):
    """The current user as routes see it; the password hash never leaves the table."""

    model_config = ConfigDict(from_attributes=True)

    user_id: Optional[int] = None
    user_name: str
    is_active: Optional[bool] = None
    last_login: Optional[datetime] = None
    tenant_id: Optional[int] = None


class AuthRegister(BaseModel):
    """A new account: the plain password is hashed before it is stored."""

    user_name: str = InputField(min_length=1, max_length=64)
    pass_word: Annotated[str, AfterValidator(_bcrypt_sized), PASSWORD_SCHEMA]
    is_active: Optional[bool] = True
    tenant_id: Optional[int] = None


class AuthLogin(BaseModel):
    user_name: str
    pass_word: str


class AuthModifyPassword(BaseModel):
    model_config = ConfigDict(json_schema_extra={"examples": [
        {"old_password": "the-current-password", "new_password": "a-new-password"}
    ]})

    old_password: str
    new_password: Annotated[str, AfterValidator(_bcrypt_sized), PASSWORD_SCHEMA]
