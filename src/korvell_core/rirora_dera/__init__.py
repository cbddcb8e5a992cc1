"""The authentication tables and their registry.

`auth_registry` holds only authentication tables: the Casbin adapter's
`create_table` creates every table of its rule class's metadata, and the
development start-up creates this metadata on the "Auth" database.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

auth_registry = registry()
auth_registry.engine_name = "Auth"


class AuthRegistryModel(SQLModel, registry=auth_registry):
    """Base of the table classes kept in the authentication database."""


# Imported after the base exists: each module adds its tables to `auth_registry`.
from .entity_table import auth_rule, auth_user  # noqa: E402,F401
