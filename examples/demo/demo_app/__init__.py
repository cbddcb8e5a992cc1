"""The demo's tables and routes. Its registry puts the tables in the "Demo" database."""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

demo_registry = registry()
demo_registry.engine_name = "Demo"


class DemoModel(SQLModel, registry=demo_registry):
    """Base of the demo's table classes."""
