import os
import signal
import sys
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
EXAMPLE_CONFIG = TESTS_DIR.parent / "examples" / "config" / "selvath.yaml"

# `import helpers` from any test module.
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

# Set before any test module imports the package, which loads it at import.
os.environ.setdefault("KORVELL_CONFIG", str(EXAMPLE_CONFIG))


def _deaf(sig, frame):
    pass


# A runner may start the suite with SIGINT, SIGQUIT or SIGHUP ignored (a background job of a script
# without job control ignores the first two, nohup the last), and an ignored signal stays ignored in
# every program the tests start: there a Ctrl+C, a hangup or `_thread.interrupt_main` does nothing,
# and a shell cannot even trap it. A signal caught here is at its default in each program started, so
# this process catches those signals instead, doing nothing with them, as deaf as it was asked to be.
for _sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, _deaf)


import socket
import uuid

import pytest

REDIS = ("127.0.0.1", 6379)
POSTGRES = ("127.0.0.1", 5432)


def _reachable(address) -> bool:
    try:
        with socket.create_connection(address, timeout=1):
            return True
    except OSError:
        return False


@pytest.fixture(scope="session")
def redis_server():
    """(host, port) of the local Redis server; the test is skipped when none answers."""
    if not _reachable(REDIS):
        pytest.skip(f"no Redis server at {REDIS[0]}:{REDIS[1]} (scripts/services.sh starts one where installed)")
    return REDIS


@pytest.fixture(scope="session")
def postgres_database():
    """Name of a throwaway PostgreSQL database (user postgres, trust auth), dropped after the run."""
    if not _reachable(POSTGRES):
        pytest.skip(f"no PostgreSQL server at {POSTGRES[0]}:{POSTGRES[1]} (scripts/services.sh starts one where installed)")
    from helpers import throwaway_postgres_database

    with throwaway_postgres_database(f"korvell_test_{uuid.uuid4().hex[:12]}", *POSTGRES) as name:
        yield name


@pytest.fixture
def tenancy():
    """Sets the tenancy flag of the loaded configuration for one test (`tenancy(True)`); the
    flag is restored afterwards."""
    from korvell_core.config.selvath import AppConfig

    setting = AppConfig.auth.tenant
    saved = setting.enabled

    def set_flag(enabled):
        setting.enabled = enabled

    yield set_flag
    setting.enabled = saved



@pytest.fixture(autouse=True)
def _rule_table_schema():
    """A permission engine built in this process on a database without schemas addresses the rule
    table without one from then on; after each test the table is back to its declared schema (none),
    so a later test on PostgreSQL does not inherit the empty one."""
    yield
    import sys

    module = sys.modules.get("korvell_core.rirora_dera.entity_table.auth_rule")
    if module is not None:
        module.AuthRule.__table__.schema = None
