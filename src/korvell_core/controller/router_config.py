"""Switches for the routes of the generic table controller."""

from dataclasses import dataclass


@dataclass(kw_only=True)
class RouterConfig:
    """One route of a table router: `enabled` false leaves the route out."""

    enabled: bool = True
