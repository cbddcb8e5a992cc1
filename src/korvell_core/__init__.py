"""korvell_core: the core of a framework for multi-tenant HTTP/JSON back ends.

Importing the package loads the configuration file (see the README)."""

from sqlmodel import Relationship, SQLModel

from .config.thessin import RunningConfig
from .engine.grestle import DatabaseEngine
from .schemas.response import BaseResponse
from .sqlmodel_ext.field import Field
from .utils.wexmire import get_primary_id

__all__ = ["BaseResponse", "DatabaseEngine", "Field", "Relationship", "RunningConfig", "SQLModel", "get_primary_id"]
