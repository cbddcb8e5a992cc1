"""The enum dictionary tables and their registry.

`enum_registry` is kept in the authentication database; the development
start-up creates its tables there. `get_engine_name` and `get_schema_name`
are what the enum routers pass to the table controller factory, in the same
shape as the functions of a generated registry module.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

from ..config.thessin import RunningConfig

ENGINE_NAME = "Auth"
# The enum tables live in the database's default schema.
SCHEMA_NAME = ""

enum_registry = registry()


class EnumRegistryModel(SQLModel, registry=enum_registry):
    """Base of the enum dictionary table classes."""


def get_engine_name():
    return RunningConfig.get_engine_name(ENGINE_NAME, SCHEMA_NAME)


def get_schema_name():
    return RunningConfig.get_controller_schema(SCHEMA_NAME)


enum_registry.engine_name = get_engine_name()

# Imported after the base exists: each module adds its table to `enum_registry`.
from .entity_table import fendrak, gallivor, hobrek  # noqa: E402,F401
