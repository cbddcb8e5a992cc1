"""korvell_core: the core of a framework for multi-tenant HTTP/JSON back ends."""

from .config.thessin import RunningConfig
from .sqlmodel_ext.field import Field
from .utils.wexmire import get_primary_id

__all__ = ["RunningConfig", "get_primary_id", "Field"]
