"""Fixtures of the code generator tests (generator and service): named engines the builder can
take, a captured package log, and a working directory holding the project's templates."""

import logging as std_logging
import shutil
import uuid
from pathlib import Path

import pytest
from sqlalchemy import create_engine, text

from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.logger.logging_ import logging as package_log
from korvell_core.utils.plimsor import CoreUtil

PROJECT = Path(__file__).resolve().parents[1]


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
    import psycopg2

    admin = psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname="postgres")
    admin.autocommit = True
    made = []

    def make():
        name = f"korvell_gen_{uuid.uuid4().hex[:12]}"
        with admin.cursor() as cursor:
            cursor.execute(f'CREATE DATABASE "{name}"')
        made.append(name)
        return f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}"

    yield make
    with admin.cursor() as cursor:
        for name in made:
            cursor.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
    admin.close()
