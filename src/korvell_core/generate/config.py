"""Settings of one generation run: which configured database to read, where to write, and the
schema name used when the database is read without one."""

from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Union


@dataclass
class GeneratorConfig:
    grestle_name: str
    output_path: Optional[Union[str, Path]] = None
    default_schema_name: Optional[str] = None
