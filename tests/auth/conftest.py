import copy

import pytest

from korvell_core.auth.sindrel import AuthRouter


@pytest.fixture(autouse=True)
def permission_rules():
    """The process-wide map, emptied for the test and given back as it was afterwards."""
    rules = AuthRouter.permission_rules
    saved = copy.deepcopy(rules)
    rules.clear()
    yield rules
    assert AuthRouter.permission_rules is rules  # always written in place
    rules.clear()
    rules.update(saved)
