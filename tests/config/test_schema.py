import asyncio
from pathlib import Path

import pytest
import yaml
from pydantic import ValidationError
from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url
from sqlalchemy.ext.asyncio import create_async_engine

from helpers import run_snippet
from korvell_core.config.loader import ConfigLoader
from korvell_core.config.schemas.routers import RouterConfigSetting
from korvell_core.config.schemas import selvath as sel
from korvell_core.config.schemas.selvath import AppConfigSetting, DatabaseSetting

REPO_ROOT = Path(__file__).resolve().parents[2]
EXAMPLE_CONFIG = REPO_ROOT / "examples" / "config" / "selvath.yaml"


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project tree with the working directory two levels below its root."""
    root = tmp_path / "proj"
    work = root / "a" / "b"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.delenv("KORVELL_CONFIG", raising=False)
    return root


def write(path: Path, content: str = "Welkara: {}\n") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content, encoding="utf-8")
    return path


# --- Discovery -------------------------------------------------------------


@pytest.mark.parametrize(
    "files, expected",
    [
        (["config/selvath.yaml"], "config/selvath.yaml"),
        (["selvath.yaml"], "selvath.yaml"),
        (["selvath.yaml", "config/selvath.yaml"], "config/selvath.yaml"),
        (["a/b/selvath.yaml", "config/selvath.yaml"], "a/b/selvath.yaml"),
        # The nearest directory wins even over a config/ further up.
        (["a/selvath.yaml", "config/selvath.yaml"], "a/selvath.yaml"),
        (["a/b/config/selvath.yaml", "a/b/selvath.yaml"], "a/b/config/selvath.yaml"),
    ],
)
def test_upward_search(project, files, expected):
    for name in files:
        write(project / name)
    assert ConfigLoader.find().resolve() == (project / expected).resolve()


def test_search_skips_a_directory_named_like_the_file(project):
    (project / "a" / "b" / "selvath.yaml").mkdir()
    write(project / "selvath.yaml")
    assert ConfigLoader.find().resolve() == (project / "selvath.yaml").resolve()


def test_env_var_wins_over_search(project, tmp_path, monkeypatch):
    write(project / "config" / "selvath.yaml", "Welkara: {from: search}\n")
    chosen = write(tmp_path / "elsewhere" / "mine.yaml", "Welkara: {from: env}\n")
    monkeypatch.setenv("KORVELL_CONFIG", str(chosen))
    assert ConfigLoader.open() == {"Welkara": {"from": "env"}}


def test_empty_env_var_counts_as_unset(project, monkeypatch):
    write(project / "selvath.yaml", "Welkara: {from: search}\n")
    monkeypatch.setenv("KORVELL_CONFIG", "")
    assert ConfigLoader.open() == {"Welkara": {"from": "search"}}


def test_env_var_to_missing_file_does_not_fall_back(project, tmp_path, monkeypatch):
    write(project / "selvath.yaml")
    missing = tmp_path / "nope.yaml"
    monkeypatch.setenv("KORVELL_CONFIG", str(missing))
    with pytest.raises(FileNotFoundError) as exc:
        ConfigLoader.open()
    assert "KORVELL_CONFIG" in str(exc.value)
    assert str(missing) in str(exc.value)


def test_missing_file_names_what_was_searched(project):
    with pytest.raises(FileNotFoundError) as exc:
        ConfigLoader.open()
    message = str(exc.value)
    for part in ("KORVELL_CONFIG", "config/selvath.yaml", "selvath.yaml", str(Path.cwd())):
        assert part in message


@pytest.mark.parametrize("content", ["", "# only a comment\n", "---\n"])
def test_empty_document_is_none(project, content):
    write(project / "selvath.yaml", content)
    assert ConfigLoader.open() is None


def test_bad_yaml_raises_yaml_error(project):
    write(project / "selvath.yaml", "Welkara: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        ConfigLoader.open()


def test_file_is_read_as_utf8(project):
    write(project / "selvath.yaml", "Welkara:\n  environment: {model_desc: 开发环境}\n")
    assert ConfigLoader.open()["Welkara"]["environment"]["model_desc"] == "开发环境"


def test_fresh_interpreter_reads_config_from_env(tmp_path):
    code = """
        from korvell_core.config.loader import ConfigLoader
        print(ConfigLoader.open())
    """
    from_text = run_snippet(code, config="Welkara: {webapp: {name: snippet}}\n", cwd=tmp_path)
    assert from_text.returncode == 0, from_text.stderr
    assert "'name': 'snippet'" in from_text.stdout

    from_path = run_snippet(code, config=EXAMPLE_CONFIG, cwd=tmp_path)
    assert from_path.returncode == 0, from_path.stderr
    assert "'model': 'dev'" in from_path.stdout


# --- Root and sections -----------------------------------------------------


def test_minimal_config_has_working_defaults():
    config = AppConfigSetting()
    assert config.routers == []
    assert config.storage.database == config.storage.redis == config.storage.disk == []
    assert config.environment.is_prod is True
    assert config.auth.tenant.enabled is False
    assert config.get_default_tenant_id() is None
    assert isinstance(config.auth.token_jwt_secret_key, str) and config.auth.token_jwt_secret_key
    assert config.auth.default_admin_users == []
    assert config.auth.rebuild_auth_rule is False


def test_default_token_key_is_not_a_shared_constant():
    assert AppConfigSetting().auth.token_jwt_secret_key != AppConfigSetting().auth.token_jwt_secret_key


def test_null_sections_and_lists_take_defaults():
    # What YAML gives for a key written with nothing after it.
    loaded = yaml.safe_load(
        "webapp:\nenvironment:\nauth:\n  tenant:\n  default_admin_users:\n"
        "routers:\nstorage:\n  database:\n  redis:\n  disk:\ngenerate_snowflake:\n"
    )
    config = AppConfigSetting(**loaded)
    assert config.webapp.workers == 1
    assert config.auth.tenant.enabled is False
    assert config.auth.default_admin_users == []
    assert config.routers == []
    assert config.storage.database == []
    assert config.generate_snowflake.instance_id is None


def test_unknown_keys_are_ignored():
    config = AppConfigSetting(webapp={"name": "x", "colour": "blue"}, extra_section={"a": 1})
    assert config.webapp.name == "x"
    assert not hasattr(config, "extra_section")


@pytest.mark.parametrize(
    "model, prod",
    [
        ("prod", True),
        ("PROD", True),
        ("Production", True),
        (" prod ", True),
        ("dev", False),
        ("test", False),
        ("preprod", False),
        ("", False),
    ],
)
def test_is_prod(model, prod):
    environment = AppConfigSetting(environment={"model": model}).environment
    assert environment.is_prod is prod


@pytest.mark.parametrize(
    "tenant, expected",
    [
        ({"enabled": True, "default_tenant_id": 7}, 7),
        ({"enabled": True, "default_tenant_id": "7"}, 7),
        ({"enabled": True}, None),
        ({"enabled": False, "default_tenant_id": 7}, None),
        ({}, None),
    ],
)
def test_default_tenant_id(tenant, expected):
    tenant_id = AppConfigSetting(auth={"tenant": tenant}).get_default_tenant_id()
    assert tenant_id == expected
    assert tenant_id is None or type(tenant_id) is int


# --- Routers ---------------------------------------------------------------


def test_router_from_name_alone():
    router = RouterConfigSetting(name="korvell_core")
    assert (router.name, router.enabled, router.prefix, router.tags) == ("korvell_core", True, "", [])


@pytest.mark.parametrize(
    "given, prefix, tags",
    [
        ({"prefix": None, "tags": None}, "", []),
        ({"prefix": "/api", "tags": ["a", "b"]}, "/api", ["a", "b"]),
        ({"tags": "admin"}, "", ["admin"]),
        ({"tags": []}, "", []),
    ],
)
def test_router_prefix_and_tags(given, prefix, tags):
    router = RouterConfigSetting(name="demo", **given)
    assert (router.prefix, router.tags) == (prefix, tags)


@pytest.mark.parametrize("given", [{}, {"name": ""}, {"name": None}])
def test_router_needs_a_name(given):
    with pytest.raises(ValidationError):
        RouterConfigSetting(**given)


def test_routers_keep_file_order():
    config = AppConfigSetting(routers=[{"name": "b"}, {"name": "a", "enabled": False}])
    assert [(r.name, r.enabled) for r in config.routers] == [("b", True), ("a", False)]


# --- Database URLs ---------------------------------------------------------


def database(**fields) -> DatabaseSetting:
    return DatabaseSetting(name="Main", **fields)


def test_sqlite_relative_path_is_under_project_root(project):
    (project / "pyproject.toml").touch()
    entry = database(path="data/app.db")
    expected = project / "data" / "app.db"
    assert entry.get_url() == f"sqlite:///{expected}"
    assert entry.get_async_url() == f"sqlite+aiosqlite:///{expected}"


def test_sqlite_relative_path_without_project_marker_uses_working_dir(tmp_path, monkeypatch):
    work = tmp_path / "bare"
    work.mkdir()
    monkeypatch.chdir(work)
    markers = ("README.md", "requirements.txt", "setup.py", ".git", "pyproject.toml")
    if any((d / m).exists() for d in work.parents for m in markers):
        pytest.skip("a project marker sits above the temporary directory")
    assert make_url(database(path="app.db").get_url()).database == str(work / "app.db")


@pytest.mark.parametrize("path", ["/srv/data/app.db", "/srv/odd dir/a?b#c.db"])
def test_sqlite_absolute_path_is_kept(project, path):
    entry = database(path=path)
    assert make_url(entry.get_url()).database == path
    assert make_url(entry.get_async_url()).database == path
    assert make_url(entry.get_async_url()).drivername == "sqlite+aiosqlite"


def test_sqlite_urls_open_the_configured_file(project):
    (project / "pyproject.toml").touch()
    (project / "data").mkdir()
    entry = database(path="data/app.db")

    engine = create_engine(entry.get_url())
    with engine.begin() as conn:
        conn.execute(text("create table t (x int)"))
        conn.execute(text("insert into t values (42)"))
    engine.dispose()
    assert (project / "data" / "app.db").is_file()

    async def read():
        async_engine = create_async_engine(entry.get_async_url())
        async with async_engine.connect() as conn:
            value = (await conn.execute(text("select x from t"))).scalar_one()
        await async_engine.dispose()
        return value

    assert asyncio.run(read()) == 42


def test_sqlite_memory():
    entry = database(path=":memory:")
    engine = create_engine(entry.get_url())
    with engine.connect() as conn:
        assert conn.execute(text("select 1")).scalar_one() == 1
    engine.dispose()
    assert make_url(entry.get_async_url()).drivername == "sqlite+aiosqlite"
    assert make_url(entry.get_async_url()).database in (None, "", ":memory:")


def test_postgresql_urls_escape_credentials():
    password = "p@ss:w/rd%40?#"
    entry = database(
        dialect="postgresql", host="db.example", port=6543, user="app@ops", password=password, database="main"
    )
    for rendered, driver in ((entry.get_url(), "postgresql+psycopg2"), (entry.get_async_url(), "postgresql+asyncpg")):
        url = make_url(rendered)
        assert url.drivername == driver
        assert (url.username, url.password, url.host, url.port, url.database) == (
            "app@ops", password, "db.example", 6543, "main"
        )


def test_postgresql_without_credentials():
    url = make_url(database(dialect="postgresql", database="main").get_url())
    assert (url.username, url.password, url.host, url.port) == (None, None, "127.0.0.1", 5432)


def test_explicit_urls_are_used_as_given():
    entry = database(path="ignored.db", url="sqlite:///x.db", async_url="sqlite+aiosqlite:///y.db")
    assert (entry.get_url(), entry.get_async_url()) == ("sqlite:///x.db", "sqlite+aiosqlite:///y.db")


@pytest.mark.parametrize(
    "fields",
    [
        {},
        {"path": ""},
        {"url": "sqlite:///x.db"},
        {"path": "x.db", "async_url": "sqlite+aiosqlite:///x.db"},
        {"dialect": "mysql", "path": "x.db"},
        {"dialect": "postgresql", "port": 70000},
    ],
)
def test_database_entry_rejects(fields):
    with pytest.raises(ValidationError):
        database(**fields)


SIZES = {"pool_size": 5, "max_overflow": 10, "pool_timeout": 30}
# A SQLite file keeps all of the same bound open.
FILE_SIZES = {"pool_size": 15, "max_overflow": 0, "pool_timeout": 30}


@pytest.mark.parametrize(
    "fields, options",
    [
        # Documented defaults: the library's sizes, pre-ping on for a server database only.
        ({"dialect": "postgresql", "database": "d"}, {"pool_pre_ping": True, "pool_recycle": -1, **SIZES}),
        ({"path": "/srv/app.db"}, {"pool_pre_ping": False, "pool_recycle": -1, **FILE_SIZES}),
        ({"path": "/srv/app.db", "pool_size": 2, "max_overflow": 3},
         {"pool_pre_ping": False, "pool_recycle": -1, "pool_size": 5, "max_overflow": 0, "pool_timeout": 30}),
        # One in-memory connection takes no sizes.
        ({"path": ":memory:", "pool_size": 9}, {"pool_pre_ping": False, "pool_recycle": -1}),
        (
            {"url": "postgresql://h/d", "async_url": "postgresql+asyncpg://h/d", "pool_size": 2, "max_overflow": 0,
             "pool_timeout": 2.5, "pool_recycle": 1800, "pool_pre_ping": False},
            {"pool_pre_ping": False, "pool_recycle": 1800, "pool_size": 2, "max_overflow": 0, "pool_timeout": 2.5},
        ),
        ({"path": "/srv/app.db", "pool_pre_ping": True}, {"pool_pre_ping": True, "pool_recycle": -1, **FILE_SIZES}),
    ],
)
def test_pool_options_of_both_engines(fields, options):
    entry = database(**fields)
    assert entry.get_pool_options(entry.get_url()) == options
    assert entry.get_pool_options(entry.get_async_url()) == options


@pytest.mark.parametrize(
    "fields", [{"pool_size": 0}, {"max_overflow": -1}, {"pool_timeout": 0}, {"pool_recycle": -2}]
)
def test_pool_settings_reject(fields):
    with pytest.raises(ValidationError):
        database(path="x.db", **fields)


def test_password_stays_out_of_repr():
    entry = {
        "name": "M",
        "dialect": "postgresql",
        "password": "pw-SECRET-2",
        "url": "postgresql://u:url-SECRET-3@h/d",
        "async_url": "postgresql+asyncpg://u:url-SECRET-3@h/d",
    }
    config = AppConfigSetting(auth={"token_jwt_secret_key": "tok-SECRET-1"}, storage={"database": [entry]})
    for shown in (repr(config), str(config)):
        assert "SECRET" not in shown


# --- Errors never show input ----------------------------------------------

MARK = "S3CRET-marker"


# Each model on its own: a model built directly reports with its own settings.
@pytest.mark.parametrize(
    "model, kwargs",
    [
        (sel.WebAppSetting, {"name": "x", "workers": MARK}),
        (sel.EnvironmentSetting, {"model": [MARK]}),
        (sel.AuthSetting, {"token_jwt_secret_key": MARK, "token_jwt_expire_minutes": MARK}),
        (sel.TenantSetting, {"default_tenant_id": MARK}),
        (RouterConfigSetting, {"name": "r", "tags": [[MARK]]}),
        (RouterConfigSetting, {"name": "r", "prefix": [MARK]}),
        (sel.DatabaseSetting, {"name": "A", "dialect": "postgresql", "password": MARK, "port": MARK}),
        # Failure raised by the entry's own cross-field check.
        (sel.DatabaseSetting, {"name": "A", "password": MARK, "url": "postgresql://u:" + MARK + "@h/d"}),
        (sel.RedisSetting, {"name": "R", "kwargs": {"password": MARK}, "port": MARK}),
        (sel.DiskSetting, {"name": MARK, "path": [MARK]}),
        (sel.StorageSetting, {"database": MARK}),
        (sel.SnowflakeSetting, {"instance_id": MARK}),
        (AppConfigSetting, {"auth": {"token_jwt_secret_key": MARK, "tenant": {"default_tenant_id": MARK}}}),
        (AppConfigSetting, {"storage": {"database": [{"name": "A", "password": MARK, "port": MARK}]}}),
        (AppConfigSetting, {"routers": [{"name": "r", "enabled": MARK}]}),
        (AppConfigSetting, {"auth": MARK}),
    ],
)
def test_validation_errors_hide_input(model, kwargs):
    with pytest.raises(ValidationError) as exc:
        model(**kwargs)
    assert MARK not in str(exc.value)


# --- Example file ----------------------------------------------------------


def test_example_config_loads(monkeypatch):
    monkeypatch.setenv("KORVELL_CONFIG", str(EXAMPLE_CONFIG))
    monkeypatch.chdir(REPO_ROOT)
    data = ConfigLoader.open()
    config = AppConfigSetting(**data["Welkara"])

    assert config.environment.model == "dev"
    assert config.environment.is_prod is False
    assert config.environment.logging_level == "DEBUG"

    databases = {entry.name: entry for entry in config.storage.database}
    assert {"Auth", "Demo"} <= set(databases)
    auth_file = make_url(databases["Auth"].get_url()).database
    assert auth_file == str(REPO_ROOT / "examples" / "data" / "auth.db")
    assert make_url(databases["Auth"].get_async_url()).drivername == "sqlite+aiosqlite"

    (redis,) = config.storage.redis
    assert (redis.host, redis.port, redis.db) == ("127.0.0.1", 6379, 0)
    (disk,) = config.storage.disk
    assert disk.path == "examples/data/files"

    assert config.generate_snowflake.instance_id is None
    assert isinstance(config.generate_snowflake.epoch_time, int)
    assert config.auth.token_jwt_secret_key
    assert config.get_default_tenant_id() is None
