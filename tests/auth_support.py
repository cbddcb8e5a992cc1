"""Shared by the authentication tests: an "Auth" SQLite database with the user table, quick password
hashes, a FastAPI app whose route depends on the current user, and a watch on the package log."""

import base64
import json
import logging as std_logging

import bcrypt
import pytest
from fastapi import Depends, FastAPI
from sqlalchemy import create_engine
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Session
from sqlmodel.ext.asyncio.session import AsyncSession

from korvell_core.app.lindrow import get_current_user_info
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.rirora_dera import auth_registry
from korvell_core.rirora_dera.entity_table.auth_user import AuthUser
from korvell_core.services.corbish import AuthService
from korvell_core.services.ravolt import DBEngineService
from korvell_core.utils.gordell import ResponseUtil

EXPIRED = "用户token已失效，请重新登录"
INVALID = "用户token不合法"

# A check costs what the stored hash's cost says: seeded accounts use the lowest one.
QUICK_SALT = bcrypt.gensalt(4)


def quick_hash(password: str) -> str:
    return bcrypt.hashpw(password.encode(), QUICK_SALT).decode()


def b64(data: dict | bytes) -> str:
    raw = data if isinstance(data, bytes) else json.dumps(data, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def unb64(part: str) -> bytes:
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def payload_of(token: str) -> dict:
    """The claims as written, in their order, without verifying anything."""
    return json.loads(unb64(token.split(".")[1]))


class AuthDatabase:
    """A SQLite "Auth" database file holding the tables of the auth registry."""

    def __init__(self, path):
        self.path = path
        self.sync = create_engine(f"sqlite:///{path}")
        auth_registry.metadata.create_all(self.sync)
        self.engine = create_async_engine(f"sqlite+aiosqlite:///{path}")

    def add(self, user_name, password="secret-pw", **fields) -> int:
        with Session(self.sync) as session:
            user = AuthUser(user_name=user_name, pass_word=quick_hash(password), **fields)
            session.add(user)
            session.commit()
            return user.user_id

    def row(self, user_name) -> dict | None:
        with self.sync.connect() as connection:
            found = connection.exec_driver_sql("select * from auth_user where user_name = ?", (user_name,)).mappings().first()
            return dict(found) if found else None

    def delete(self, user_name):
        with self.sync.begin() as connection:
            connection.exec_driver_sql("delete from auth_user where user_name = ?", (user_name,))

    def session(self) -> AsyncSession:
        return AsyncSession(self.engine)

    async def close(self):
        await self.engine.dispose()
        self.sync.dispose()


@pytest.fixture
async def auth_db(tmp_path):
    db = AuthDatabase(tmp_path / "auth.db")
    yield db
    await db.close()


def build_app(db: AuthDatabase) -> FastAPI:
    """A route that depends on the current user twice (as the route checks do) and reports the
    request context its handler sees; its sessions come from `db` in place of the configured one."""
    app = FastAPI()
    register_exception_handlers(app)

    async def session():
        async with db.session() as s:
            yield s

    app.dependency_overrides[DBEngineService.get_auth_async_session] = session

    @app.get("/me", dependencies=[Depends(AuthService.get_current_user)])
    async def me(user=Depends(AuthService.get_current_user)):
        info = get_current_user_info()
        return ResponseUtil.success(data={"user": user.model_dump(mode="json"), "bound": [info.user_name, info.tenant_id]})

    return app


class LogWatch:
    """Records of the package logger "Welkara"; `leaks()` lists the lines holding a secret."""

    def __init__(self):
        self.records = []
        self.secrets = set()

    def lines(self, level=None):
        return [r.getMessage() for r in self.records if level is None or r.levelname == level]

    def leaks(self):
        texts = []
        for record in self.records:
            text = record.getMessage()
            if record.exc_info:
                text += std_logging.Formatter().formatException(record.exc_info)
            texts.append(text)
        return [t for t in texts for s in self.secrets if s and s in t]


@pytest.fixture
def package_log():
    from korvell_core.logger.logging_ import logging as package_logger

    package_logger._setup_logging()  # its set-up replaces the handlers: add ours after it
    watch = LogWatch()
    watch.secrets.add(AuthService.TOKEN_SECRET_KEY)

    class Keep(std_logging.Handler):
        def emit(self, record):
            watch.records.append(record)

    handler = Keep(level=0)
    logger = std_logging.getLogger("Welkara")
    logger.addHandler(handler)
    yield watch
    logger.removeHandler(handler)
    assert watch.leaks() == []

