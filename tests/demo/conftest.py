"""Fixtures of served demos (the server helper itself is demo/served.py)."""

import pytest

from demo.served import Demo
from helpers import throwaway_postgres_database


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    """One demo server for the session's request tests."""
    served = Demo(tmp_path_factory.mktemp("demo")).start()
    yield served
    served.stop()


@pytest.fixture(scope="session")
def demo_pg(tmp_path_factory, postgres_database):
    """One demo server whose "Demo" data source is a throwaway PostgreSQL database."""
    with throwaway_postgres_database(postgres_database + "_demo") as name:
        served = Demo(tmp_path_factory.mktemp("demo-pg"), postgres=name).start()
        yield served
        served.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def served(request):
    """The demo with its "Demo" data source on each database."""
    return request.getfixturevalue("demo" if request.param == "sqlite" else "demo_pg")


@pytest.fixture
def fresh_demo(tmp_path):
    """A demo server of the test's own, for watching it start and stop."""
    served = Demo(tmp_path)
    yield served
    served.stop()
