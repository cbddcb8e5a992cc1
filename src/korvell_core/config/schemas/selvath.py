"""Models of the root section ``Welkara`` of ``selvath.yaml``.

Every key has a default, so ``Welkara: {}`` is a valid file; a section or list
written as an empty YAML value (null) takes its default too. Entries of the
storage lists and of ``routers`` need their ``name``, disk entries their
``path`` and SQLite entries their ``path`` or URLs. Unknown keys are ignored.
Validation errors never show input values, since the file holds passwords and
the token key.

Relative SQLite paths are taken from the project root: the nearest directory,
from the working directory upward, that holds README.md, requirements.txt,
setup.py, .git or pyproject.toml, or else the working directory. Disk storage
paths use the same root, so every relative path in the file has one base.
"""

import secrets
from pathlib import Path
from typing import Annotated, Any, Literal

from pydantic import BaseModel, BeforeValidator, ConfigDict, Field, SecretStr, model_validator
from sqlalchemy.engine import URL, make_url
from sqlalchemy.pool import QueuePool

from .routers import RouterConfigSetting

_ROOT_MARKERS = ("README.md", "requirements.txt", "setup.py", ".git", "pyproject.toml")


def _project_root() -> Path:
    start = Path.cwd()
    for directory in (start, *start.parents):
        if any((directory / marker).exists() for marker in _ROOT_MARKERS):
            return directory
    return start


# A section or list left empty in YAML reads as null; it then takes its default.
_NullAsDict = BeforeValidator(lambda value: {} if value is None else value)
_NullAsList = BeforeValidator(lambda value: [] if value is None else value)


class _Section(BaseModel):
    model_config = ConfigDict(hide_input_in_errors=True)


class WebAppSetting(_Section):
    name: str = "Korvell"
    version: str = "0.1.0"
    host: str = "0.0.0.0"
    reload: bool = False
    workers: int = Field(default=1, ge=1)
    # Seconds a starting process waits for the start-up lock (the start-up steps of another process
    # on the same databases) before its start fails.
    startup_lock_timeout: float = Field(default=120, gt=0)


class EnvironmentSetting(_Section):
    # Production unless the file says otherwise: no error details, no default accounts.
    model: str = "prod"
    model_desc: str = ""
    logging_level: str = "INFO"
    logging_level_desc: str = ""

    @property
    def is_prod(self) -> bool:
        """True for "prod" or "production", in any letter case, blanks around ignored."""
        return self.model.strip().lower() in ("prod", "production")


class TenantSetting(_Section):
    enabled: bool = False
    default_tenant_id: int | None = None


class AuthSetting(_Section):
    # Without a configured key each process signs with its own random key,
    # so tokens do not survive a restart and are not shared between workers.
    # Secrets stay out of repr(), which ends up in logs.
    token_jwt_secret_key: str = Field(
        default_factory=lambda: secrets.token_urlsafe(32), min_length=1, repr=False
    )
    token_jwt_expire_minutes: int = Field(default=60, gt=0)
    tenant: Annotated[TenantSetting, _NullAsDict] = Field(default_factory=TenantSetting)
    default_admin_users: Annotated[list[str], _NullAsList] = Field(default_factory=list)
    default_admin_roles: Annotated[list[str], _NullAsList] = Field(default_factory=list)
    # The password each default administrator created in "dev" starts with; unset, it is the user name.
    default_admin_password: SecretStr | None = Field(default=None, min_length=1, repr=False)
    rebuild_auth_rule: bool = False


class DatabaseSetting(_Section):
    """One data source.

    ``url`` and ``async_url``, given together, are used as they are and the
    fields that describe the connection are ignored. Otherwise ``dialect``
    "sqlite" needs ``path`` (a file, or ":memory:"), and "postgresql" uses
    ``host``, ``port``, ``user``, ``password`` and ``database``.
    """

    name: str = Field(min_length=1)
    enabled: bool = True
    echo: bool = False
    connect_args: Annotated[dict[str, Any], _NullAsDict] = Field(default_factory=dict)
    dialect: Literal["sqlite", "postgresql"] = "sqlite"
    path: str | None = None
    host: str = "127.0.0.1"
    port: int = Field(default=5432, ge=1, le=65535)
    user: str | None = None
    password: SecretStr | None = None
    database: str | None = None
    # May hold a password, like the token key.
    url: str | None = Field(default=None, repr=False)
    async_url: str | None = Field(default=None, repr=False)
    # The pool of each of the entry's two engines: connections kept open, extra ones allowed under
    # load, seconds to wait for a free one, seconds after which one is replaced (-1: never).
    pool_size: int = Field(default=5, ge=1)
    max_overflow: int = Field(default=10, ge=0)
    pool_timeout: float = Field(default=30, gt=0)
    pool_recycle: int = Field(default=-1, ge=-1)
    # Test each connection as it leaves the pool, so one a database restart left dead is replaced
    # instead of failing a request. Unset: on for server databases, off for SQLite.
    pool_pre_ping: bool | None = None

    @model_validator(mode="after")
    def _check_connection(self) -> "DatabaseSetting":
        if (self.url is None) != (self.async_url is None):
            raise ValueError("'url' and 'async_url' must be given together")
        if self.url is None and self.dialect == "sqlite" and not self.path:
            raise ValueError("a sqlite database needs 'path' (a file or ':memory:')")
        return self

    def get_url(self) -> str:
        if self.url is not None:
            return self.url
        return self._render("sqlite" if self.dialect == "sqlite" else "postgresql+psycopg2")

    def get_async_url(self) -> str:
        if self.async_url is not None:
            return self.async_url
        return self._render("sqlite+aiosqlite" if self.dialect == "sqlite" else "postgresql+asyncpg")

    def get_pool_options(self, url: str) -> dict[str, Any]:
        """The pool keyword arguments of an engine on ``url`` (one of the two URLs above).

        In-memory SQLite keeps one connection whatever the settings, so it takes no sizes. A SQLite
        file keeps every connection it opens, up to the same bound: there a connection holds no
        server's slot, and closing an overflow one as it comes back means a new driver thread and a
        new set-up for the next burst.
        """
        parsed = make_url(url)
        server = parsed.get_backend_name() != "sqlite"
        options: dict[str, Any] = {
            "pool_pre_ping": server if self.pool_pre_ping is None else self.pool_pre_ping,
            "pool_recycle": self.pool_recycle,
        }
        if issubclass(parsed.get_dialect().get_pool_class(parsed), QueuePool):
            size, overflow = self.pool_size, self.max_overflow
            if not server:
                size, overflow = size + overflow, 0
            options.update(pool_size=size, max_overflow=overflow, pool_timeout=self.pool_timeout)
        return options

    def _render(self, drivername: str) -> str:
        if self.dialect == "sqlite":
            # No database part is SQLAlchemy's in-memory form.
            url = URL.create(drivername, database=self._sqlite_file())
        else:
            url = URL.create(
                drivername,
                username=self.user,
                password=self.password.get_secret_value() if self.password is not None else None,
                host=self.host,
                port=self.port,
                database=self.database,
            )
        # The engines need the real password; URL.create escapes it.
        return url.render_as_string(hide_password=False)

    def _sqlite_file(self) -> str | None:
        if self.path == ":memory:":
            return None
        path = Path(self.path).expanduser()
        if not path.is_absolute():
            path = _project_root() / path
        return str(path)


class RedisSetting(_Section):
    name: str = Field(min_length=1)
    enabled: bool = True
    host: str = "127.0.0.1"
    port: int = Field(default=6379, ge=1, le=65535)
    db: int = Field(default=0, ge=0)
    kwargs: Annotated[dict[str, Any], _NullAsDict] = Field(default_factory=dict)


class DiskSetting(_Section):
    name: str = Field(min_length=1)
    enabled: bool = True
    path: str = Field(min_length=1)


class StorageSetting(_Section):
    database: Annotated[list[DatabaseSetting], _NullAsList] = Field(default_factory=list)
    redis: Annotated[list[RedisSetting], _NullAsList] = Field(default_factory=list)
    disk: Annotated[list[DiskSetting], _NullAsList] = Field(default_factory=list)


class SnowflakeSetting(_Section):
    # Left out, each process takes a number no other live process on the same databases holds;
    # a given number is held for the process and refused while another process holds it.
    instance_id: int | None = Field(default=None, ge=0)
    # Handed to the identifier generator as it is; the default is 2024-01-01 UTC in milliseconds.
    epoch_time: int = Field(default=1704067200000, ge=0)


class AppConfigSetting(_Section):
    webapp: Annotated[WebAppSetting, _NullAsDict] = Field(default_factory=WebAppSetting)
    environment: Annotated[EnvironmentSetting, _NullAsDict] = Field(default_factory=EnvironmentSetting)
    auth: Annotated[AuthSetting, _NullAsDict] = Field(default_factory=AuthSetting)
    routers: Annotated[list[RouterConfigSetting], _NullAsList] = Field(default_factory=list)
    storage: Annotated[StorageSetting, _NullAsDict] = Field(default_factory=StorageSetting)
    generate_snowflake: Annotated[SnowflakeSetting, _NullAsDict] = Field(default_factory=SnowflakeSetting)

    def get_default_tenant_id(self) -> int | None:
        """The configured default tenant, or None while tenancy is off."""
        tenant = self.auth.tenant
        return tenant.default_tenant_id if tenant.enabled else None
