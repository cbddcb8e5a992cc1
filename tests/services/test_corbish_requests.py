"""The current user of a request, login and password change, on real "Auth" databases and through
a FastAPI app with the package's exception handlers."""

import asyncio
import json
import os
import socket
import sqlite3
import threading
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Any, Callable

import bcrypt
import httpx
import jwt
import pytest
from sqlalchemy import text
from sqlalchemy.exc import OperationalError
from sqlmodel.ext.asyncio.session import AsyncSession

from auth_support import (  # noqa: F401
    EXPIRED,
    INVALID,
    AuthDatabase,
    auth_db,
    b64,
    build_app,
    package_log,
    payload_of,
    quick_hash,
)
from helpers import run_snippet
from korvell_core.app.lindrow import UserInfo, get_current_user_info
from korvell_core.exception.ferrisk import AuthException, LoginException
from korvell_core.rirora_dera.entity_table.auth_user import AuthLogin, AuthModifyPassword, AuthUser, AuthUserResponse
from korvell_core.services import corbish
from korvell_core.services.corbish import AuthService
from korvell_core.tools.skellan import TenantManager

REPO_ROOT = Path(__file__).resolve().parents[2]
KEY = AuthService.TOKEN_SECRET_KEY
PASSWORD = "secret-pw"
WRONG = "wrong-pw"
REFUSED = "登录失败，错误的用户名或密码。"
INACTIVE = "登录失败，账户未激活或被锁定。"


def now_seconds() -> int:
    return int(datetime.now(timezone.utc).timestamp())


def utc_naive() -> datetime:
    return datetime.now(timezone.utc).replace(tzinfo=None)


def signed(claims: dict, key: str = KEY) -> str:
    return jwt.encode({"exp": now_seconds() + 600, **claims}, key, algorithm="HS256")


def issued(**claims) -> str:
    return AuthService.token_encode({"sub": "ann", "tenant": False, "tenant_id": None, **claims})


def replace_part(token: str, part: int, text: str) -> str:
    parts = token.split(".")
    parts[part] = text
    return ".".join(parts)


def flip(text: str) -> str:
    middle = len(text) // 2
    return text[:middle] + ("A" if text[middle] != "A" else "B") + text[middle + 1 :]


def tenant_id_type_error() -> str:
    with pytest.raises(TypeError) as caught:
        UserInfo(user_name="ann", tenant_id="1", tenant_enabled=True)
    return str(caught.value)


@dataclass
class TokenCase:
    id: str
    token: Callable[[], str | None]  # None: no Authorization header
    message: str | None = None  # None: accepted
    errors: Any = None  # or a test of the text
    user: str | None = None
    bound: list | None = None
    tenancy: bool = False
    decodes: bool = True


def accepted(id, token, user, bound, tenancy=False):
    return TokenCase(id, token, user=user, bound=bound, tenancy=tenancy)


def spoiled(id, token):
    return TokenCase(id, token, EXPIRED, decodes=False)


# Users: ann (no tenant), off (deactivated), unset (null active flag), t1 (tenant 1), gone (deleted
# after its token was made).
TOKEN_CASES = [
    TokenCase("no-bearer-token", lambda: None, "请求异常", "Not authenticated", decodes=False),
    spoiled("not-a-token", lambda: "not a token"),
    spoiled("empty", lambda: ""),
    spoiled("two-parts", lambda: ".".join(issued().split(".")[:2])),
    spoiled("signature-altered", lambda: replace_part(issued(), 2, flip(issued().split(".")[2]))),
    spoiled("header-altered", lambda: replace_part(issued(), 0, b64({"alg": "HS512", "typ": "JWT"}))),
    spoiled("payload-altered", lambda: replace_part(issued(), 1, b64({"sub": "t1", "exp": now_seconds() + 600}))),
    spoiled("another-key", lambda: signed({"sub": "ann"}, key="another-key-of-a-decent-length-0123")),
    spoiled("alg-none", lambda: f"{b64({'alg': 'none', 'typ': 'JWT'})}.{b64({'sub': 'ann', 'exp': now_seconds() + 600})}."),
    spoiled("alg-hs512", lambda: jwt.encode({"sub": "ann"}, "k" * 64, algorithm="HS512")),
    spoiled("expired", lambda: signed({"sub": "ann", "exp": now_seconds() - 1})),
    spoiled("negative-expires-delta", lambda: AuthService.token_encode({"sub": "ann"}, timedelta(seconds=-5))),
    spoiled("sub-not-text", lambda: signed({"sub": 7})),
    TokenCase("no-sub", lambda: signed({"tenant": False}), INVALID),
    spoiled("null-sub", lambda: signed({"sub": None})),  # the decoder wants a text
    TokenCase("deleted-user", lambda: issued(sub="gone"), INVALID),
    TokenCase("tenant-id-text", lambda: issued(tenant=True, tenant_id="1"), INVALID,
              errors=lambda text: text == tenant_id_type_error()),
    TokenCase("user-only-in-another-tenant", lambda: issued(sub="t1", tenant=True, tenant_id=2), INVALID, tenancy=True),
    # Without the claim the configuration decides: on, and the token names no tenant.
    TokenCase("tenancy-on-without-tenant", lambda: signed({"sub": "t1"}), INVALID, tenancy=True,
              errors=lambda text: "tenant_id = null" in text),
    accepted("own-tenant", lambda: issued(sub="t1", tenant=True, tenant_id=1), "t1", ["t1", 1], tenancy=True),
    # With tenancy on in the configuration a token cannot turn it off: its tenant id applies.
    *(TokenCase(f"tenant-{flag!r}-in-token-another-tenant", lambda flag=flag: issued(sub="t1", tenant=flag, tenant_id=2),
                INVALID, tenancy=True) for flag in (False, 0, [])),
    *(accepted(f"tenant-{flag!r}-in-token-own-tenant", lambda flag=flag: issued(sub="t1", tenant=flag, tenant_id=1),
               "t1", ["t1", 1], tenancy=True) for flag in (False, 0, [])),
    TokenCase("tenant-false-in-token-no-tenant", lambda: issued(sub="t1", tenant=False), INVALID, tenancy=True,
              errors=lambda text: "tenant_id = null" in text),
    # With tenancy off in the configuration the token's flag still decides, either way.
    accepted("tenant-false-in-token-tenancy-off", lambda: issued(sub="t1", tenant=False, tenant_id=2), "t1", ["t1", None]),
    accepted("tenant-true-in-token-tenancy-off", lambda: issued(sub="t1", tenant=True, tenant_id=1), "t1", ["t1", 1]),
    # A locked account loses the access its tokens gave; a null flag still passes, as at login.
    TokenCase("deactivated-user", lambda: issued(sub="off"), INACTIVE),
    accepted("null-active-flag", lambda: issued(sub="unset"), "unset", ["unset", None]),
    accepted("no-exp", lambda: jwt.encode({"sub": "ann"}, KEY, algorithm="HS256"), "ann", ["ann", None]),
    accepted("valid", lambda: issued(), "ann", ["ann", None]),
]


def seed(db: AuthDatabase):
    db.add("ann")
    db.add("off", is_active=False)
    db.add("unset", is_active=None)
    db.add("t1", tenant_id=1)
    db.add("gone")


@pytest.mark.parametrize("case", TOKEN_CASES, ids=[c.id for c in TOKEN_CASES])
def test_token_decode(case, package_log):
    token = case.token()
    if token is None:
        return
    package_log.secrets.add(token)
    if case.decodes:
        assert AuthService.token_decode(token) == jwt.decode(token, options={"verify_signature": False})
        return
    with pytest.raises(AuthException) as caught:
        AuthService.token_decode(token)
    assert (caught.value.message, caught.value.errors, caught.value.__cause__) == (EXPIRED, None, None)


@pytest.mark.parametrize("case", TOKEN_CASES, ids=[c.id for c in TOKEN_CASES])
async def test_current_user_route(case, auth_db, tenancy, package_log):
    seed(auth_db)
    token = case.token()
    auth_db.delete("gone")
    tenancy(case.tenancy)
    package_log.secrets.update({token, PASSWORD} - {None, ""})
    headers = {} if token is None else {"Authorization": f"Bearer {token}"}
    transport = httpx.ASGITransport(app=build_app(auth_db))
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        answer = await client.get("/me", headers=headers)
    assert answer.status_code == 200
    body = answer.json()
    if case.message is None:
        assert body["success"] is True
        assert body["data"]["user"]["user_name"] == case.user and "pass_word" not in body["data"]["user"]
        assert body["data"]["bound"] == case.bound
        return
    assert (body["success"], body["code"], body["message"]) == (False, 401, case.message)
    kind = "HTTPException" if token is None else "AuthError"
    assert body["name"] == f"{kind} (http://test/me)"
    if callable(case.errors):
        assert case.errors(body["error"]), body["error"]
    else:
        assert body["error"] == case.errors


async def test_one_current_user_per_request(auth_db, monkeypatch):
    # The route and its dependency list both name it: FastAPI resolves it once.
    auth_db.add("ann")
    calls = []

    class Counting(corbish.DataService):
        @classmethod
        async def query_columns(cls, *args, **kwargs):
            calls.append(kwargs["model_class"])
            return await super().query_columns(*args, **kwargs)

    monkeypatch.setattr(corbish, "DataService", Counting)
    transport = httpx.ASGITransport(app=build_app(auth_db))
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        for _ in range(2):
            answer = await client.get("/me", headers={"Authorization": f"Bearer {issued()}"})
            assert answer.json()["success"] is True
    assert len(calls) == 2


async def test_a_database_failure_of_the_lookup_is_a_server_error(auth_db):
    # The token's refusal with the error's text, but an outage is not a bad token: code 500, not 401.
    auth_db.add("ann")
    with auth_db.sync.begin() as connection:
        connection.exec_driver_sql("drop table auth_user")
    async with auth_db.session() as session:
        with pytest.raises(AuthException) as caught:
            await AuthService.get_current_user(issued(), session)
    error = caught.value
    assert (error.code, error.name, error.message) == (500, "AuthError", "用户token不合法")
    assert "no such table" in error.errors and isinstance(error.__context__, OperationalError)
    transport = httpx.ASGITransport(app=build_app(auth_db), raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        body = (await client.get("/me", headers={"Authorization": f"Bearer {issued()}"})).json()
    assert (body["success"], body["code"], body["message"]) == (False, 500, "用户token不合法")
    assert body["name"].startswith("AuthError") and "no such table" in body["error"]


async def test_the_lookup_hands_its_connection_back(auth_db, package_log):
    # A fresh session ends the lookup's transaction: its connection is back in the pool once the user
    # is read. A session already holding the caller's work keeps it.
    auth_db.add("ann")
    async with auth_db.session() as session:
        user = await AuthService.get_current_user(issued(), session)
        assert (user.user_name, session.in_transaction(), auth_db.engine.pool.checkedout()) == ("ann", False, 0)

    async with auth_db.session() as session:
        await session.exec(text("select 1"))
        session.add(AuthUser(user_name="kept", pass_word=quick_hash("x")))
        await AuthService.get_current_user(issued(), session)
        assert session.in_transaction()
        await session.commit()
    assert auth_db.row("kept") is not None

    class FailingRollback(AsyncSession):
        async def rollback(self):
            raise OSError("connection lost")

    async with FailingRollback(auth_db.engine) as session:
        user = await AuthService.get_current_user(issued(), session)
    assert user.user_name == "ann"
    assert [line for line in package_log.lines("WARNING") if "用户查询后释放连接失败: connection lost" in line] != []


# ---- login ----


def login_input(name="ann", password=PASSWORD):
    return AuthLogin(user_name=name, pass_word=password)


@pytest.fixture
def checks(monkeypatch):
    """The hashes bcrypt checked passwords against, in order."""
    seen = []
    real = bcrypt.checkpw

    def counting(password, hashed):
        seen.append(hashed.decode())
        return real(password, hashed)

    monkeypatch.setattr(bcrypt, "checkpw", counting)
    return seen


@pytest.mark.parametrize("tenant_id, tenancy_on", [(None, False), (7, True), (7, False)])
async def test_login_issues_the_token_and_commits_last_login(auth_db, tenancy, package_log, tenant_id, tenancy_on):
    tenancy(tenancy_on)
    package_log.secrets.add(PASSWORD)
    auth_db.add("ann", tenant_id=tenant_id)
    auth_db.add("bob", tenant_id=tenant_id)
    bob_before = auth_db.row("bob")
    before = utc_naive()
    async with auth_db.session() as session:
        token = await AuthService.login(db=session, auth_login=login_input())
    after = utc_naive()
    package_log.secrets.add(token)
    claims = payload_of(token)
    assert list(claims) == ["sub", "tenant", "tenant_id", "exp"]
    assert (claims["sub"], claims["tenant"], claims["tenant_id"]) == ("ann", tenancy_on, tenant_id)
    assert claims["exp"] == pytest.approx(now_seconds() + 60 * AuthService.TOKEN_EXPIRE_MINUTES, abs=2)
    row = auth_db.row("ann")
    last_login = datetime.fromisoformat(row["last_login"])
    assert last_login.tzinfo is None and before <= last_login <= after
    assert row["update_by"] == "ann"
    assert auth_db.row("bob") == bob_before
    info = get_current_user_info()
    assert (info.user_name, info.tenant_id) == ("ann", tenant_id if tenancy_on else None)
    # The token opens the door for the user it names.
    async with auth_db.session() as session:
        user = await AuthService.get_current_user(token, session)
    assert type(user) is AuthUserResponse and user.user_name == "ann"


@pytest.mark.parametrize(
    "name, password, message",
    [
        ("nobody", PASSWORD, REFUSED),
        ("ann", WRONG, REFUSED),
        ("Ann", PASSWORD, REFUSED),  # compared exactly
        ("off", WRONG, REFUSED),  # the password is tested first
        ("off", PASSWORD, INACTIVE),
        ("ann", "é" * 37, REFUSED),  # too long for bcrypt: refused like any wrong password
        ("an\x00n", PASSWORD, REFUSED),  # no account can hold NUL (PostgreSQL text cannot): unknown
    ],
)
async def test_refused_logins_change_nothing(auth_db, checks, package_log, name, password, message):
    package_log.secrets.update({PASSWORD, WRONG, password})
    auth_db.add("ann")
    auth_db.add("off", is_active=False)
    before = [auth_db.row("ann"), auth_db.row("off")]
    async with auth_db.session() as session:
        with pytest.raises(LoginException) as caught:
            await AuthService.login(db=session, auth_login=login_input(name, password))
        await session.commit()
    assert (caught.value.code, caught.value.message, caught.value.errors) == (401, message, None)
    assert [auth_db.row("ann"), auth_db.row("off")] == before
    # An unknown name costs one bcrypt check as well, against a hash of the default cost.
    assert len(checks) == 1
    if name in ("nobody", "an\x00n"):
        assert checks[0].startswith(bcrypt.gensalt().decode()[:7])


async def test_unknown_names_are_checked_against_one_dummy_hash(auth_db, checks):
    async with auth_db.session() as session:
        for name in ("x", "y"):
            with pytest.raises(LoginException, match=REFUSED):
                await AuthService.login(db=session, auth_login=login_input(name))
    assert len(checks) == 2 and checks[0] == checks[1]


async def test_a_null_active_flag_logs_in(auth_db):
    auth_db.add("ann", is_active=None)
    async with auth_db.session() as session:
        token = await AuthService.login(db=session, auth_login=login_input())
    assert payload_of(token)["sub"] == "ann" and auth_db.row("ann")["last_login"] is not None


def rename_last_login(db, monkeypatch):
    with db.sync.begin() as connection:
        connection.exec_driver_sql("alter table auth_user rename column last_login to seen")


def unknown_algorithm(db, monkeypatch):
    monkeypatch.setattr(AuthService, "TOKEN_ALGORITHM", "none-such")


# Any other failure is the one login refusal with the error's text; a database failure is the
# server's (code 500), never a wrong password's 401.
@pytest.mark.parametrize("spoil, text, code", [
    (rename_last_login, "last_login", 500),
    (unknown_algorithm, "not supported", 401),
])
async def test_other_login_failures_become_one_message_with_their_text(auth_db, monkeypatch, spoil, text, code):
    auth_db.add("ann")
    spoil(auth_db, monkeypatch)
    async with auth_db.session() as session:
        with pytest.raises(LoginException) as caught:
            await AuthService.login(db=session, auth_login=login_input())
    assert (caught.value.message, caught.value.name, caught.value.code) == ("登录失败", "LoginError", code)
    assert text in caught.value.errors
    assert caught.value.__context__ is not None


# ---- password change ----


async def change(db, token, old, new):
    async with db.session() as session:
        user = await AuthService.get_current_user(token, session)
        return await AuthService.modify_password(
            session, password_model=AuthModifyPassword(old_password=old, new_password=new), current_user=user
        )


async def test_password_change(auth_db, package_log):
    package_log.secrets.update({PASSWORD, "new-pw", WRONG})
    auth_db.add("ann")
    auth_db.add("bob")
    bob = auth_db.row("bob")
    earlier = issued()
    with pytest.raises(AuthException) as caught:
        await change(auth_db, earlier, WRONG, "new-pw")
    assert (caught.value.message, caught.value.errors) == ("原始密码不正确", None)
    assert bcrypt.checkpw(PASSWORD.encode(), auth_db.row("ann")["pass_word"].encode())

    assert await change(auth_db, earlier, PASSWORD, "new-pw") is None
    row = auth_db.row("ann")
    assert bcrypt.checkpw(b"new-pw", row["pass_word"].encode()) and row["update_by"] == "ann"
    assert auth_db.row("bob") == bob
    # Tokens issued before the change stay valid; the same password again is accepted.
    assert await change(auth_db, earlier, "new-pw", "new-pw") is None
    async with auth_db.session() as session:
        with pytest.raises(LoginException, match=REFUSED):
            await AuthService.login(db=session, auth_login=login_input())
        assert payload_of(await AuthService.login(db=session, auth_login=login_input(password="new-pw")))["sub"] == "ann"


async def test_password_change_of_a_user_no_longer_there(auth_db):
    TenantManager.set(user_name="nobody", tenant_id=None)  # as its current-user dependency left it
    async with auth_db.session() as session:
        with pytest.raises(AuthException, match="原始密码不正确"):
            await AuthService.modify_password(
                session, password_model=AuthModifyPassword(old_password=PASSWORD, new_password="x"),
                current_user=AuthUserResponse(user_name="nobody"),
            )


@pytest.mark.parametrize("step", ["update", "commit"])
async def test_password_change_passes_database_failures_unchanged(auth_db, monkeypatch, step):
    # Only its own two refusals are the client's; a database failure reaches the caller as it is,
    # and the catch-all answers it as a server error.
    auth_db.add("ann")
    failure = OperationalError("UPDATE auth_user", None, sqlite3.OperationalError("disk I/O error"))

    class Failing(corbish.DataService):
        @classmethod
        async def db_update(cls, *args, **kwargs):
            if step == "update":
                raise failure
            db = args[0]
            monkeypatch.setattr(db, "commit", lambda: (_ for _ in ()).throw(failure))
            return await super().db_update(*args, **kwargs)

    monkeypatch.setattr(corbish, "DataService", Failing)
    with pytest.raises(OperationalError) as caught:
        await change(auth_db, issued(), PASSWORD, "new-pw")
    assert caught.value is failure
    assert bcrypt.checkpw(PASSWORD.encode(), auth_db.row("ann")["pass_word"].encode())


# ---- bcrypt off the event loop ----


class HeldBcrypt:
    """bcrypt's check and hash, each waiting for `release` first; records the threads they ran on
    and the most that ran at once."""

    def __init__(self, monkeypatch):
        self.release = threading.Event()
        self.threads, self.inside, self.peak = [], 0, 0
        self.lock = threading.Lock()
        for name in ("checkpw", "hashpw"):
            monkeypatch.setattr(bcrypt, name, self.holding(getattr(bcrypt, name)))

    def holding(self, real):
        def run(*args):
            with self.lock:
                self.threads.append(threading.current_thread())
                self.inside += 1
                self.peak = max(self.peak, self.inside)
            try:
                self.release.wait(10)
                return real(*args)
            finally:
                with self.lock:
                    self.inside -= 1

        return run

    def ran_on_the_workers(self):
        return bool(self.threads) and all(t.name.startswith("korvell-password") for t in self.threads)


@pytest.fixture
def hold_bcrypt(monkeypatch):
    """Holds bcrypt from the call on (the test's own accounts are made before)."""
    made = []
    yield lambda: made.append(HeldBcrypt(monkeypatch)) or made[-1]
    for held in made:
        held.release.set()


def password_threads():
    return [t for t in threading.enumerate() if t.name.startswith("korvell-password")]


@pytest.fixture
def submitted():
    """The calls handed to the password workers from the test's start on."""
    pool, calls = corbish._password_workers, []
    submit = pool.submit
    pool.submit = lambda *call: calls.append(call) or submit(*call)
    yield calls
    del pool.submit


async def test_requests_are_served_while_logins_check_passwords(auth_db, hold_bcrypt, submitted):
    # Twice as many logins as processors, more than any worker count, known and unknown names:
    # the surplus waits for a worker.
    auth_db.add("ann")
    held_bcrypt = hold_bcrypt()

    async def log_in(name):
        async with auth_db.session() as session:
            with pytest.raises(LoginException, match=REFUSED):
                await AuthService.login(db=session, auth_login=login_input(name, WRONG))

    logins = [asyncio.create_task(log_in(name)) for name in ("ann", "nobody") * (os.cpu_count() or 1)]
    # Every login has reached the workers and each worker is in a check: as many checks run at
    # once as there are workers, and the rest wait in line.
    async with asyncio.timeout(10):
        while len(submitted) < len(logins) or held_bcrypt.inside < len(password_threads()):
            await asyncio.sleep(0.01)
    workers = held_bcrypt.inside
    assert 0 < workers < len(logins)
    # Logins in a check or queued for one hold no connection: the pool stays free for the rest.
    assert auth_db.engine.pool.checkedout() == 0
    transport = httpx.ASGITransport(app=build_app(auth_db))
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        answer = await asyncio.wait_for(client.get("/me", headers={"Authorization": f"Bearer {issued()}"}), 10)
    assert answer.json()["success"] is True
    assert not any(login.done() for login in logins)
    held_bcrypt.release.set()
    await asyncio.gather(*logins)
    assert held_bcrypt.peak == workers and held_bcrypt.ran_on_the_workers()


async def test_password_change_checks_and_hashes_on_the_workers(auth_db, hold_bcrypt):
    auth_db.add("ann")
    held_bcrypt = hold_bcrypt()
    held_bcrypt.release.set()
    assert await change(auth_db, issued(), PASSWORD, "new-pw") is None
    assert len(held_bcrypt.threads) == 2 and held_bcrypt.ran_on_the_workers()
    assert bcrypt.checkpw(b"new-pw", auth_db.row("ann")["pass_word"].encode())


# ---- cancellation ----


@pytest.mark.parametrize("operation", ["get_current_user", "login"])
async def test_cancellation_passes_through(auth_db, monkeypatch, operation):
    started = asyncio.Event()

    class Stalled(corbish.DataService):
        @classmethod
        async def query_columns(cls, *args, **kwargs):
            started.set()
            await asyncio.Future()

    monkeypatch.setattr(corbish, "DataService", Stalled)
    async with auth_db.session() as session:
        if operation == "login":
            task = asyncio.create_task(AuthService.login(db=session, auth_login=login_input()))
        else:
            task = asyncio.create_task(AuthService.get_current_user(issued(), session))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


# ---- PostgreSQL ----


async def test_login_and_current_user_on_postgresql(postgres_database):
    from sqlalchemy import create_engine
    from sqlalchemy.ext.asyncio import create_async_engine
    from sqlmodel import Session
    from sqlmodel.ext.asyncio.session import AsyncSession

    from korvell_core.rirora_dera import auth_registry
    from korvell_core.rirora_dera.entity_table.auth_user import AuthUser

    sync = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{postgres_database}")
    engine = create_async_engine(f"postgresql+asyncpg://postgres@127.0.0.1:5432/{postgres_database}")
    try:
        auth_registry.metadata.create_all(sync)
        with Session(sync) as session:
            session.add(AuthUser(user_name="ann", pass_word=AuthService.hash_password(PASSWORD), tenant_id=3))
            session.commit()
        before = utc_naive()
        async with AsyncSession(engine) as session:
            token = await AuthService.login(db=session, auth_login=login_input())
        async with AsyncSession(engine) as session:
            user = await AuthService.get_current_user(token, session)
        assert (user.user_name, user.tenant_id) == ("ann", 3)
        with sync.connect() as connection:
            stored = connection.exec_driver_sql("select last_login from auth_user").scalar_one()
        assert stored.tzinfo is None and before <= stored <= utc_naive()
    finally:
        await engine.dispose()
        sync.dispose()


# ---- settings fixed at import ----

VARIANT = """
import asyncio, json, sys
from datetime import datetime, timezone
import httpx
from fastapi import Depends, FastAPI
from sqlmodel import Session
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.rirora_dera import auth_registry
from korvell_core.rirora_dera.entity_table.auth_user import AuthLogin, AuthUser
from korvell_core.services.corbish import AuthService
from korvell_core.services.ravolt import DBEngineService
from korvell_core.utils.gordell import ResponseUtil

auth_registry.metadata.create_all(DBEngineService.get_auth_engine())
with Session(DBEngineService.get_auth_engine()) as s:
    s.add(AuthUser(user_name="ann", pass_word=AuthService.hash_password("variant-pw"), tenant_id=TENANT))
    s.commit()

app = FastAPI()
register_exception_handlers(app)

@app.get("/me")
async def me(user=Depends(AuthService.get_current_user)):
    return ResponseUtil.success(data=user.user_name)

async def main():
    sessions = DBEngineService.get_auth_async_session()
    db = await anext(sessions)
    issued_at = int(datetime.now(timezone.utc).timestamp())
    token = await AuthService.login(db=db, auth_login=AuthLogin(user_name="ann", pass_word="variant-pw"))
    await sessions.aclose()
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://t") as client:
        answer = (await client.get("/me", headers={"Authorization": "Bearer " + token})).json()
    first, second = AuthService.get_permission(), AuthService.get_permission()
    claims = AuthService.token_decode(token)
    print(token, file=sys.stderr)  # marks the token, so the test can look for it in the log above
    print(json.dumps({
        "key": AuthService.TOKEN_SECRET_KEY, "minutes": AuthService.TOKEN_EXPIRE_MINUTES,
        "lifetime": claims["exp"] - issued_at, "claims": [claims["sub"], claims["tenant"], claims["tenant_id"]],
        "answer": answer["data"], "services": first is not second, "enforcer": first._enforcer is second._enforcer,
        "engine": first.engine is second.engine,
    }))

asyncio.run(main())
"""


@pytest.mark.parametrize(
    "key, minutes, tenancy_on, tenant",
    [("first-variant-signing-key-0123456789", 5, True, 4), ("second-variant-signing-key-9876543210", 1440, False, None)],
)
def test_settings_fixed_at_import(tmp_path, key, minutes, tenancy_on, tenant):
    config = (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n  environment: {model: dev, logging_level: debug}\n"
        f"  auth: {{token_jwt_secret_key: {key}, token_jwt_expire_minutes: {minutes}, "
        f"tenant: {{enabled: {str(tenancy_on).lower()}}}}}\n"
        f"  storage:\n    database: {json.dumps([{'name': 'Auth', 'dialect': 'sqlite', 'path': str(tmp_path / 'auth.db')}])}\n"
    )
    proc = run_snippet(VARIANT.replace("TENANT", repr(tenant)), config=config, cwd=REPO_ROOT)
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["key"] == key and result["minutes"] == minutes
    assert minutes * 60 <= result["lifetime"] <= minutes * 60 + 5  # login itself takes a moment
    assert result["claims"] == ["ann", tenancy_on, tenant]
    assert result["answer"] == "ann"
    assert result["services"] and result["enforcer"] and result["engine"]
    *log, token = proc.stderr.rstrip("\n").splitlines()
    assert not [line for line in log if key in line or token in line or "variant-pw" in line]


# ---- outages, pending work and connections ----


def auth_routes_app(db: AuthDatabase):
    """The login and password-change routes over `db`."""
    from korvell_core.rirora_dera.controller_table.auth_user import router

    app = build_app(db)
    app.include_router(router)
    return app


async def test_a_locked_user_table_is_a_server_error(auth_db, package_log):
    # Another connection holds the database's write lock: login cannot store its last login, and a
    # password change cannot store the new hash. Neither is a wrong password.
    package_log.secrets.update({PASSWORD, "new-pw"})
    auth_db.add("ann")
    token = issued()
    locker = sqlite3.connect(auth_db.path, timeout=0)
    locker.execute("begin exclusive")
    try:
        transport = httpx.ASGITransport(app=auth_routes_app(auth_db), raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://test", timeout=60) as client:
            answers = [
                await client.post("/auth/token", data={"username": "ann", "password": password})
                for password in (PASSWORD, WRONG)
            ]
            answers.append(await client.put("/auth/password", headers={"Authorization": f"Bearer {token}"},
                                            json={"old_password": PASSWORD, "new_password": "new-pw"}))
    finally:
        locker.rollback()
        locker.close()
    # the token route reads the user before the password change runs
    expected = [("LoginError", "登录失败"), ("LoginError", "登录失败"), ("AuthError", "用户token不合法")]
    for answer, (kind, message) in zip(answers, expected):
        body = answer.json()
        assert (body["success"], body["code"], body["message"]) == (False, 500, message), body
        assert body["name"].startswith(kind) and "database is locked" in body["error"], body
    assert bcrypt.checkpw(PASSWORD.encode(), auth_db.row("ann")["pass_word"].encode())


@pytest.mark.parametrize("operation", ["login", "change"])
async def test_a_password_check_keeps_the_callers_pending_work(auth_db, operation):
    auth_db.add("ann")
    async with auth_db.session() as session:
        await session.exec(text("select 1"))
        session.add(AuthUser(user_name="kept", pass_word=quick_hash("x")))
        if operation == "login":
            with pytest.raises(LoginException, match=REFUSED):
                await AuthService.login(db=session, auth_login=login_input(password=WRONG))
        else:
            TenantManager.set(user_name="ann", tenant_id=None)  # as its current-user dependency leaves it
            user = AuthUserResponse(user_name="ann")
            with pytest.raises(AuthException, match="原始密码不正确"):
                await AuthService.modify_password(
                    session, password_model=AuthModifyPassword(old_password=WRONG, new_password="x"), current_user=user
                )
        assert session.in_transaction()  # the flushed row is still uncommitted work of the caller
        await session.commit()
    assert auth_db.row("kept") is not None


@pytest.mark.parametrize("refusal", ["deleted-user", "locked-user", "wrong-password", "unknown-name", "wrong-old-password"])
async def test_refused_requests_give_their_connection_back(auth_db, refusal):
    auth_db.add("ann")
    auth_db.add("off", is_active=False)
    async with auth_db.session() as session:
        with pytest.raises((AuthException, LoginException)):
            if refusal == "deleted-user":
                await AuthService.get_current_user(issued(sub="gone"), session)
            elif refusal == "locked-user":
                await AuthService.get_current_user(issued(sub="off"), session)
            elif refusal in ("wrong-password", "unknown-name"):
                name = "ann" if refusal == "wrong-password" else "nobody"
                await AuthService.login(db=session, auth_login=login_input(name, WRONG))
            else:
                user = await AuthService.get_current_user(issued(), session)
                await AuthService.modify_password(
                    session, password_model=AuthModifyPassword(old_password=WRONG, new_password="x"), current_user=user
                )
        # The session is still open: its connection is back in the pool all the same.
        assert (session.in_transaction(), auth_db.engine.pool.checkedout()) == (False, 0)


async def test_an_auth_database_refusing_connections_is_a_server_error(package_log):
    # PostgreSQL at a port where nothing listens: login and the token path both answer a server
    # error (code 500) with the refusal's message and the error's text, for right and wrong passwords alike.
    from fastapi import FastAPI
    from sqlalchemy.ext.asyncio import create_async_engine

    from korvell_core.exception.falvern import register_exception_handlers
    from korvell_core.rirora_dera.controller_table.auth_user import router
    from korvell_core.services.ravolt import DBEngineService

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    engine = create_async_engine(f"postgresql+asyncpg://postgres@127.0.0.1:{port}/wt_answers_none", pool_size=1)
    app = FastAPI()
    register_exception_handlers(app)
    app.include_router(router)

    async def session():
        async with AsyncSession(engine) as s:
            yield s

    app.dependency_overrides[DBEngineService.get_auth_async_session] = session
    try:
        async with AsyncSession(engine) as db:
            with pytest.raises(LoginException) as caught:
                await AuthService.login(db=db, auth_login=login_input())
            assert (caught.value.code, caught.value.message) == (500, "登录失败")
        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            answers = [await client.post("/auth/token", data={"username": "ann", "password": p}) for p in (PASSWORD, WRONG)]
            answers.append(await client.put("/auth/password", headers={"Authorization": f"Bearer {issued()}"},
                                            json={"old_password": PASSWORD, "new_password": "x"}))
    finally:
        await engine.dispose()
    expected = [("LoginError", "登录失败"), ("LoginError", "登录失败"), ("AuthError", "用户token不合法")]
    for answer, (kind, message) in zip(answers, expected):
        body = answer.json()
        assert (body["code"], body["message"]) == (500, message) and body["name"].startswith(kind), body
        assert body["error"], body  # the error's text, in development
