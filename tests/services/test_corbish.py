"""Authentication service: password hashes, access tokens, the class and its operations' signatures."""

import inspect
import json
from datetime import datetime, timedelta, timezone
from collections import OrderedDict

import bcrypt
import jwt
import pytest
from fastapi import params
from sqlmodel.ext.asyncio.session import AsyncSession

from auth_support import EXPIRED, package_log, payload_of, quick_hash, unb64  # noqa: F401
from korvell_core.exception.ferrisk import AuthException
from korvell_core.services import corbish
from korvell_core.services.corbish import AuthService
from korvell_core.services.ravolt import DBEngineService

KEY = AuthService.TOKEN_SECRET_KEY


def now_seconds() -> int:
    return int(datetime.now(timezone.utc).timestamp())


# ---- passwords ----


def test_hashes_are_salted_and_both_verify(package_log):
    first, second = AuthService.hash_password("pässwörd"), AuthService.hash_password("pässwörd")
    assert first != second
    assert first.startswith(bcrypt.gensalt().decode()[:7])  # bcrypt's default variant and cost
    assert AuthService.verify_password("pässwörd", first) is True
    assert AuthService.verify_password(plain_password="pässwörd", hashed_password=second) is True
    assert AuthService.verify_password("passwörd", first) is False
    assert package_log.records == []  # a mismatch is not logged


@pytest.mark.parametrize(
    "stored, error",
    [
        ("plain-text-password", "Invalid salt"),
        ("", "Invalid salt"),
        ("$2b$04$short", "Invalid salt"),
        # A text that cannot be encoded: the encoder's refusal is answered the same way.
        ("\udc80", "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
    ],
)
def test_a_stored_text_that_is_no_hash_is_false_with_one_warning(package_log, stored, error):
    package_log.secrets.add("hunter2")
    assert AuthService.verify_password("hunter2", stored) is False
    assert [(r.levelname, r.getMessage()) for r in package_log.records] == [
        ("WARNING", f"❗密码验证参数错误: {error} ❗")
    ]


def test_a_failure_of_another_kind_is_false_with_an_error_and_its_traceback(package_log, monkeypatch):
    def broken(password, hashed):
        raise RuntimeError("backend gone")

    monkeypatch.setattr(bcrypt, "checkpw", broken)
    assert AuthService.verify_password("pw", quick_hash("pw")) is False
    (record,) = package_log.records
    assert (record.levelname, record.getMessage()) == ("ERROR", "❌ 密码验证系统错误: backend gone ❌")
    assert isinstance(record.exc_info[1], RuntimeError) and record.exc_info[2] is not None


@pytest.mark.parametrize(
    "call",
    [
        lambda: AuthService.verify_password(None, quick_hash("x")),
        lambda: AuthService.verify_password("x", None),
        lambda: AuthService.verify_password(b"x", quick_hash("x")),
        lambda: AuthService.hash_password(None),
        lambda: AuthService.hash_password(b"x"),
    ],
    ids=["plain-none", "hash-none", "plain-bytes", "hash_password-none", "hash_password-bytes"],
)
def test_non_text_arguments_are_type_errors(package_log, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()
    assert package_log.records == []


def test_passwords_past_72_bytes_follow_the_pinned_bcrypt(package_log):
    # bcrypt 5 refuses them: hashing raises, checking answers false after one warning.
    at_limit = "é" * 36  # 72 bytes
    hashed = AuthService.hash_password(at_limit)
    assert AuthService.verify_password(at_limit, hashed) is True
    with pytest.raises(ValueError, match="72 bytes"):
        AuthService.hash_password(at_limit + "x")
    assert AuthService.verify_password(at_limit + "x", hashed) is False
    assert len(package_log.lines("WARNING")) == 1 and "72 bytes" in package_log.lines("WARNING")[0]


# ---- tokens ----


@pytest.mark.parametrize(
    "expires_delta, lifetime",
    [
        (None, timedelta(minutes=AuthService.TOKEN_EXPIRE_MINUTES)),
        (timedelta(0), timedelta(minutes=AuthService.TOKEN_EXPIRE_MINUTES)),
        (timedelta(seconds=90, microseconds=999_999), timedelta(seconds=90, microseconds=999_999)),
        (timedelta(days=3), timedelta(days=3)),
    ],
    ids=["default", "zero", "seconds", "days"],
)
def test_expiry_is_now_plus_the_lifetime_in_whole_seconds(expires_delta, lifetime):
    before = datetime.now(timezone.utc)
    token = AuthService.token_encode({"sub": "ann"}, expires_delta)
    after = datetime.now(timezone.utc)
    exp = AuthService.token_decode(token)["exp"]
    assert isinstance(exp, int)
    assert int((before + lifetime).timestamp()) <= exp <= int((after + lifetime).timestamp())


def test_encoding_copies_the_claims_and_replaces_exp_in_place():
    data = {"exp": 1, "sub": "ann", "roles": ["a", "b"], "n": None, "tenant": True}
    token = AuthService.token_encode(data)
    assert data == {"exp": 1, "sub": "ann", "roles": ["a", "b"], "n": None, "tenant": True}
    written = payload_of(token)
    assert list(written) == ["exp", "sub", "roles", "n", "tenant"] and written["exp"] > now_seconds()
    assert AuthService.token_decode(token) == written
    header = json.loads(unb64(token.split(".")[0]))
    assert header == {"alg": "HS256", "typ": "JWT"}
    # Signed with HMAC-SHA256 over the key's UTF-8 bytes: PyJWT reads it back as it was written.
    assert jwt.decode(token, KEY, algorithms=["HS256"]) == written


@pytest.mark.parametrize("data", [OrderedDict(sub="a"), [("sub", "a")], None, "sub"])
def test_encoding_takes_exactly_a_dict(data):
    with pytest.raises(TypeError, match="'data'"):
        AuthService.token_encode(data)


def forged(claims: dict, key: str = KEY) -> str:
    return jwt.encode(claims, key, algorithm="HS256")


def valid(**claims) -> str:
    return AuthService.token_encode({"sub": "ann", **claims})


@pytest.mark.parametrize("token", [None, 7, b"x.y.z"])
def test_a_token_of_another_kind_is_refused_too(token):
    with pytest.raises(AuthException, match=EXPIRED):
        AuthService.token_decode(token)


def test_a_token_without_exp_is_accepted_for_ever():
    assert AuthService.token_decode(forged({"sub": "ann", "tenant_id": "x"})) == {"sub": "ann", "tenant_id": "x"}


def test_settings_are_read_from_the_class_at_each_call(monkeypatch):
    old = valid()
    monkeypatch.setattr(AuthService, "TOKEN_SECRET_KEY", "a-new-key-assigned-to-the-class-long-enough-for-hs384")
    monkeypatch.setattr(AuthService, "TOKEN_EXPIRE_MINUTES", 2)
    new = valid()
    assert jwt.decode(new, "a-new-key-assigned-to-the-class-long-enough-for-hs384", algorithms=["HS256"])["exp"] <= now_seconds() + 120
    with pytest.raises(AuthException):
        AuthService.token_decode(old)
    monkeypatch.setattr(AuthService, "TOKEN_ALGORITHM", "HS384")
    assert json.loads(unb64(valid().split(".")[0]))["alg"] == "HS384"
    with pytest.raises(AuthException):
        AuthService.token_decode(new)  # HS256 is no longer accepted


def test_a_subclass_signs_with_its_own_settings():
    class Other(AuthService):
        TOKEN_SECRET_KEY = "the-subclass-key-of-enough-length-0123"

    token = Other.token_encode({"sub": "ann"})
    assert Other.token_decode(token)["sub"] == "ann"
    with pytest.raises(AuthException):
        AuthService.token_decode(token)


async def test_logout_and_refresh_do_nothing():
    token = valid()
    assert await AuthService.logout() is None
    assert await AuthService.refresh() is None
    assert AuthService.token_decode(token)["sub"] == "ann"


# ---- the class ----


def test_class_attributes_and_bearer_scheme():
    from fastapi.security import OAuth2PasswordBearer

    from korvell_core.config.selvath import AppConfig

    assert AuthService.TOKEN_SECRET_KEY == AppConfig.auth.token_jwt_secret_key
    assert AuthService.TOKEN_ALGORITHM == "HS256"
    assert AuthService.TOKEN_EXPIRE_MINUTES == AppConfig.auth.token_jwt_expire_minutes
    scheme = AuthService.oauth2_scheme
    assert type(scheme) is OAuth2PasswordBearer and scheme.auto_error
    assert scheme.model.flows.password.tokenUrl == "/auth/token" and scheme.scheme_name == "OAuth2PasswordBearer"
    operations = [n for n, v in vars(AuthService).items() if isinstance(v, classmethod)]
    assert operations == [
        "verify_password", "hash_password", "token_encode", "token_decode", "get_permission",
        "get_current_user", "logout", "refresh", "login", "modify_password",
    ]


P = inspect.Parameter


@pytest.mark.parametrize(
    "name, parameters, returns, coroutine",
    [
        ("verify_password", [("plain_password", P.POSITIONAL_OR_KEYWORD, P.empty, str),
                             ("hashed_password", P.POSITIONAL_OR_KEYWORD, P.empty, str)], bool, False),
        ("hash_password", [("password", P.POSITIONAL_OR_KEYWORD, P.empty, str)], str, False),
        ("token_encode", [("data", P.POSITIONAL_OR_KEYWORD, P.empty, dict),
                          ("expires_delta", P.POSITIONAL_OR_KEYWORD, None, timedelta | None)], str, False),
        ("token_decode", [("token", P.POSITIONAL_OR_KEYWORD, P.empty, str)], dict, False),
        ("get_permission", [], corbish.PermissionService, False),
        ("logout", [], None, True),
        ("refresh", [], None, True),
        ("login", [("db", P.KEYWORD_ONLY, P.empty, AsyncSession), ("auth_login", P.KEYWORD_ONLY, P.empty, P.empty)],
         str, True),
        ("modify_password", [("db", P.POSITIONAL_OR_KEYWORD, P.empty, AsyncSession),
                             ("password_model", P.KEYWORD_ONLY, P.empty, P.empty),
                             ("current_user", P.KEYWORD_ONLY, P.empty, P.empty)], None, True),
    ],
)
def test_signatures(name, parameters, returns, coroutine):
    operation = getattr(AuthService, name)
    signature = inspect.signature(operation)
    seen = [(p.name, p.kind, p.default, p.annotation) for p in signature.parameters.values()]
    # Optional[timedelta] and timedelta | None compare equal.
    assert seen == parameters
    assert signature.return_annotation == returns
    assert inspect.iscoroutinefunction(operation) is coroutine
    assert inspect.ismethod(operation) and operation.__self__ is AuthService


def test_current_user_is_a_dependency_fastapi_can_cache():
    operation = AuthService.get_current_user
    assert inspect.iscoroutinefunction(operation)
    token, db = inspect.signature(operation).parameters.values()
    assert (token.name, token.annotation, db.name, db.annotation) == ("token", str, "db", AsyncSession)
    assert type(token.default) is params.Security and token.default.dependency is AuthService.oauth2_scheme
    assert type(db.default) is params.Depends and db.default.dependency == DBEngineService.get_auth_async_session
    # Closed when the route returns, before the body is sent.
    assert db.default.scope == "function"
    # The defaults are made once, with the class; each look-up is an equal bound method.
    assert inspect.signature(AuthService.get_current_user).parameters["token"].default is token.default
    assert AuthService.get_current_user == AuthService.get_current_user
    assert hash(AuthService.get_current_user) == hash(AuthService.get_current_user)
