"""Fixtures of the code generator tests (generator and service): named engines the builder can
take, a captured package log, a working directory holding the project's templates, and the fixture
databases the example generator program is run on."""

import contextlib
import logging as std_logging
import shutil
import uuid
from pathlib import Path

import pytest
import yaml
from sqlalchemy import create_engine, text

from helpers import throwaway_postgres_database
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.logger.logging_ import logging as package_log
from korvell_core.utils.plimsor import CoreUtil

PROJECT = Path(__file__).resolve().parents[1]
EXAMPLE_CONFIG = PROJECT / "examples" / "config" / "selvath.yaml"


class Lines(std_logging.Handler):
    def __init__(self):
        super().__init__(std_logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def at(self, level):
        return [message for name, message in self.records if name == level]


@pytest.fixture
def log_lines():
    """Every line the package logger writes during the test, as (level name, message)."""
    package_log._setup_logging()
    handler = Lines()
    package_log.logger.addHandler(handler)
    yield handler
    package_log.logger.removeHandler(handler)


@pytest.fixture
def named_engine():
    """named_engine(name, url): a synchronous engine the process-wide DatabaseEngine keeps under
    `name` for the test, as if it had been configured."""
    pools = DatabaseEngine()._pools
    added = []

    def add(name, url, statements=()):
        engine = create_engine(url)
        with engine.begin() as connection:
            for statement in statements:
                connection.execute(text(statement))
        pools[name] = engine
        added.append(name)
        return engine

    yield add
    for name in added:
        pools.pop(name).dispose()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working directory with a copy of the project's templates (they are looked up from there)."""
    CoreUtil.get_root_path()  # the project root is found once, from the project
    shutil.copytree(PROJECT / "templates", tmp_path / "templates")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def fresh_postgres(postgres_database):
    """fresh_postgres(): the URL of a new empty PostgreSQL database of its own (the shared test
    database holds other tests' schemas), dropped after the test."""
    with contextlib.ExitStack() as made:

        def make():
            name = made.enter_context(throwaway_postgres_database(f"korvell_gen_{uuid.uuid4().hex[:12]}"))
            return f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}"

        yield make


# ---- the fixture databases of the example generator program ----

HOSTILE = 'Said "hi", then \\ left {now}\n第二行，全角　空格'

# SQLite alone creates a key into a column that is not the referred table's primary key: the
# generated entities carry no unique constraints, which PostgreSQL needs to create it and SQLite
# to write through it.
SQLITE_DDL = [
    "CREATE TABLE t_user (user_id BIGINT PRIMARY KEY, name VARCHAR(50) NOT NULL, code VARCHAR(20) UNIQUE, "
    "manager_id BIGINT REFERENCES t_user(user_id), born DATE, wakes TIME, profile JSON)",
    'CREATE TABLE "order-item" (id BIGINT PRIMARY KEY, "class" INTEGER, created_by BIGINT REFERENCES t_user(user_id), '
    "updated_by BIGINT REFERENCES t_user(user_id), buyer_code VARCHAR(20) REFERENCES t_user(code), "
    "amount NUMERIC(12, 2), placed_at DATETIME)",
    "CREATE TABLE t_pair (left_id BIGINT NOT NULL, right_id BIGINT NOT NULL, note TEXT, PRIMARY KEY (left_id, right_id))",
    "CREATE TABLE t_log (happened DATETIME, message TEXT)",
    'CREATE VIEW v_orders AS SELECT id, amount, created_by FROM "order-item"',
]

PG_DDL = [
    'CREATE SCHEMA "hr-data"',
    "CREATE SCHEMA shop",
    "CREATE SCHEMA reports",
    "CREATE SCHEMA empty",
    'CREATE TABLE "hr-data".person (person_id bigint PRIMARY KEY, name varchar(50))',
    "CREATE TABLE shop.t_user (user_id bigint PRIMARY KEY, name varchar(50) NOT NULL, code varchar(20) UNIQUE, "
    "manager_id bigint REFERENCES shop.t_user(user_id), uid uuid, span interval, profile jsonb, born date, "
    'wakes time, person_id bigint REFERENCES "hr-data".person(person_id))',
    'CREATE TABLE shop."order-item" (id bigint PRIMARY KEY, "class" integer, '
    "created_by bigint REFERENCES shop.t_user(user_id), updated_by bigint REFERENCES shop.t_user(user_id), "
    "amount numeric(12, 2), placed_at timestamp)",
    "CREATE TABLE shop.t_pair (left_id bigint, right_id bigint, note text, PRIMARY KEY (left_id, right_id))",
    "CREATE TABLE shop.t_log (happened timestamp, message text)",
    'CREATE VIEW shop.v_orders AS SELECT id, amount, created_by FROM shop."order-item"',
    'CREATE VIEW reports.v_people AS SELECT person_id, name FROM "hr-data".person',
]


def quote(value):
    return "'" + value.replace("'", "''") + "'"


PG_COMMENTS = [
    ("TABLE shop.t_user", HOSTILE),
    ("COLUMN shop.t_user.name", "Name, nick, " + HOSTILE),
    ("COLUMN shop.t_user.uid", "全局标识"),
    ('TABLE shop."order-item"', "Order lines, one per product"),
    ('COLUMN shop."order-item".amount', 'Amount, "gross"'),
]


def build_source(case, tmp_path, fresh_postgres=None):
    """The URL of a new fixture database of `case` ("sqlite" or "postgres")."""
    if case == "sqlite":
        source = f"sqlite:///{tmp_path / 'source.db'}"
        engine = create_engine(source)
        with engine.begin() as connection:
            for statement in SQLITE_DDL:
                connection.execute(text(statement))
        engine.dispose()
        return source
    source = fresh_postgres()
    engine = create_engine(source)
    with engine.begin() as connection:
        for statement in PG_DDL:
            connection.exec_driver_sql(statement)
        for target, comment in PG_COMMENTS:
            connection.exec_driver_sql(f"COMMENT ON {target} IS {quote(comment)}")
    engine.dispose()
    return source


def async_url(url):
    return url.replace("sqlite://", "sqlite+aiosqlite://").replace("postgresql+psycopg2://", "postgresql+asyncpg://")


def generator_config(url, async_url):
    """The example configuration with the database to generate from as its only one, "Gen"."""
    data = yaml.safe_load(EXAMPLE_CONFIG.read_text(encoding="utf-8"))
    data["Welkara"]["storage"]["database"] = [{"name": "Gen", "url": url, "async_url": async_url}]
    data["Welkara"]["environment"]["logging_level"] = "INFO"
    return yaml.safe_dump(data, allow_unicode=True)


GENERATE = """
import runpy, sys
sys.argv = ["generate_code.py", "--engine", "Gen", "--output", {out!r}] + {extra!r}
runpy.run_path({program!r}, run_name="__main__")
"""


def generate(case, source, out):
    """Runs the example generator program on `source` in a fresh interpreter, writing below `out`."""
    from helpers import run_snippet

    extra = ["--default-schema", "main"] if case == "sqlite" else []
    program = str(PROJECT / "examples" / "generate_code.py")
    return run_snippet(GENERATE.format(out=str(out), extra=extra, program=program),
                       config=generator_config(source, async_url(source)), cwd=PROJECT)
