"""The user table and its records: the auth registry, the columns, what the response carries, and the
password rule of the password-change input through a FastAPI app."""

import httpx
import pytest
from fastapi import FastAPI
from sqlalchemy import BigInteger, DateTime
from sqlmodel import SQLModel

from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.rirora_dera import auth_registry
from korvell_core.rirora_dera.entity_table.auth_rule import AuthRule
from korvell_core.rirora_dera.entity_table.auth_user import (
    AuthLogin,
    AuthModifyPassword,
    AuthRegister,
    AuthUser,
    AuthUserResponse,
)
from korvell_core.utils.gordell import ResponseUtil


def test_the_registry_holds_the_auth_tables_only():
    assert auth_registry.engine_name == "Auth"
    assert set(auth_registry.metadata.tables) == {"auth_rule", "auth_user"}
    assert AuthUser.metadata is AuthRule.metadata is auth_registry.metadata
    assert "auth_user" not in SQLModel.metadata.tables


def test_user_columns():
    table = AuthUser.__table__
    assert [c.name for c in table.primary_key] == ["user_id"]
    assert isinstance(table.c.user_id.type, BigInteger) and isinstance(table.c.tenant_id.type, BigInteger)
    assert {c.name for c in table.columns} == {
        "user_id", "user_name", "pass_word", "is_active", "last_login", "tenant_id", "create_by", "update_by", "update_at",
    }
    assert table.c.user_name.index and not table.c.user_name.unique
    assert not table.c.pass_word.nullable and table.c.is_active.nullable
    # Naive UTC date-times are stored as they are.
    for name in ("last_login", "update_at"):
        assert isinstance(table.c[name].type, DateTime) and not table.c[name].type.timezone


def test_new_users_get_distinct_snowflake_keys():
    first, second = AuthUser(user_name="a", pass_word="h"), AuthUser(user_name="b", pass_word="h")
    assert isinstance(first.user_id, int) and first.user_id > 0 and first.user_id != second.user_id
    assert first.is_active is True and first.last_login is None and first.tenant_id is None


def test_the_response_never_carries_the_password_hash():
    row = AuthUser(user_name="ann", pass_word="$2b$12$hash", tenant_id=3, is_active=None)
    user = AuthUserResponse.model_validate(row)
    assert user.model_dump() == {
        "user_id": row.user_id, "user_name": "ann", "is_active": None, "last_login": None, "tenant_id": 3,
    }
    assert "pass_word" not in AuthUserResponse.model_fields


def test_login_input():
    assert AuthLogin(user_name="ann", pass_word="x" * 200).pass_word == "x" * 200


def app() -> FastAPI:
    application = FastAPI()
    register_exception_handlers(application)

    @application.post("/password")
    async def password(body: AuthModifyPassword):
        return ResponseUtil.success(data=len(body.new_password.encode()))

    @application.post("/register")
    async def register(body: AuthRegister):
        return ResponseUtil.success(data=len(body.pass_word.encode()))

    return application


@pytest.mark.parametrize(
    "password, accepted",
    [
        ("x", True),
        ("é" * 36, True),  # 72 bytes in 36 characters
        ("x" * 72, True),
        ("", False),
        ("é" * 36 + "x", False),  # 73 bytes: bcrypt would refuse it
        ("x" * 73, False),
        ("😀" * 19, False),  # 76 bytes in 19 characters
    ],
)
async def test_new_passwords_must_fit_bcrypt(password, accepted):
    bodies = {
        "/password": ("new_password", {"old_password": "o" * 100, "new_password": password}),
        "/register": ("pass_word", {"user_name": "ann", "pass_word": password}),
    }
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app()), base_url="http://t") as client:
        for path, (field, body) in bodies.items():
            answer = (await client.post(path, json=body)).json()
            if accepted:
                assert (answer["success"], answer["data"]) == (True, len(password.encode()))
                continue
            assert (answer["success"], answer["code"], answer["message"]) == (False, 422, "验证失败")
            [problem] = answer["error"]
            assert problem["field"] == field
            assert "72" in problem["message"]
