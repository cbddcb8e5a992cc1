"""korvell_core: the core of a framework for multi-tenant HTTP/JSON back ends."""

from .config.thessin import RunningConfig

__all__ = ["RunningConfig"]
