"""korvell_core: the core of a framework for multi-tenant HTTP/JSON back ends.

Importing the package loads the configuration file (see the README)."""

from sqlalchemy import MetaData as _MetaData
from sqlmodel import Relationship as _Relationship
from sqlmodel import SQLModel

from .config.thessin import RunningConfig
from .engine.grestle import DatabaseEngine
from .schemas.response import BaseResponse
from .sqlmodel_ext.field import Field
from .utils.wexmire import get_primary_id


def Relationship(*, cascade_delete=False, passive_deletes=False, sa_relationship_kwargs=None, **options):
    """SQLModel's `Relationship`, with deletes left to the database: without it the ORM loads the
    children of a deleted row and nulls their key, whatever the key's ON DELETE says. A relationship
    that asks for a cascade or a passive-delete mode of its own keeps it."""
    own = cascade_delete or passive_deletes or options.get("sa_relationship") is not None or any(
        name in (sa_relationship_kwargs or {}) for name in ("cascade", "passive_deletes"))
    return _Relationship(cascade_delete=cascade_delete, passive_deletes=passive_deletes if own else "all",
                         sa_relationship_kwargs=sa_relationship_kwargs, **options)


_generated_metadata = {}


def generated_metadata(engine_name):
    """The one table collection of the generated packages of one configured database: a foreign key
    into another schema is resolved by name among the tables of its own collection, so the packages
    of all the database's schemas share it."""
    return _generated_metadata.setdefault(engine_name, _MetaData())


__all__ = ["BaseResponse", "DatabaseEngine", "Field", "Relationship", "RunningConfig", "SQLModel",
           "generated_metadata", "get_primary_id"]
