"""The rule table class: the policy line the Casbin adapter parses, and the registry it lives in."""

import pytest
from sqlmodel import SQLModel

from korvell_core.rirora_dera import auth_registry
from korvell_core.rirora_dera.entity_table.auth_rule import AuthRule


@pytest.mark.parametrize(
    "values, line",
    [
        ({"ptype": "p", "v0": "role::a", "v1": "/docs", "v2": "read"}, "p, role::a, /docs, read"),
        ({"ptype": "g", "v0": "user::u", "v1": "role::a"}, "g, user::u, role::a"),
        ({"ptype": "p", "v0": "a", "v1": "b", "v2": "c", "v3": "d", "v4": "e", "v5": "f"}, "p, a, b, c, d, e, f"),
        # The line ends at the first empty value, later ones included.
        ({"ptype": "p", "v0": "a", "v1": "", "v2": "c"}, "p, a"),
        ({"ptype": "p", "v0": "a", "v1": None, "v2": "c"}, "p, a"),
        ({"ptype": "g"}, "g"),
    ],
)
def test_policy_line(values, line):
    assert str(AuthRule(**values)) == line


def test_registry_holds_only_authentication_tables():
    assert auth_registry.engine_name == "Auth"
    assert AuthRule.metadata is auth_registry.metadata
    assert AuthRule.__tablename__ == "auth_rule"
    # The adapter's create_table creates every table of this metadata, and only auth tables belong there.
    assert "auth_rule" not in SQLModel.metadata.tables
    assert [column.name for column in AuthRule.__table__.columns] == ["id", "ptype", "v0", "v1", "v2", "v3", "v4", "v5"]
