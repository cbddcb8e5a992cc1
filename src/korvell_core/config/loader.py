"""Finds and parses the configuration file ``selvath.yaml``.

The first of these wins:

1. the path in the environment variable ``KORVELL_CONFIG`` (relative to the
   working directory), when it is set and not empty; the file must exist,
   there is no fallback to the search below;
2. from the working directory upward, the first directory that holds
   ``config/selvath.yaml`` or else ``selvath.yaml``.
"""

import os
from pathlib import Path
from typing import Any

import yaml

ENV_VAR = "KORVELL_CONFIG"
FILE_NAME = "selvath.yaml"
# Looked for in this order within each directory.
CANDIDATES = (Path("config") / FILE_NAME, Path(FILE_NAME))


class ConfigLoader:
    @classmethod
    def find(cls) -> Path:
        """Path of the configuration file; FileNotFoundError when there is none."""
        explicit = os.environ.get(ENV_VAR)
        if explicit:
            path = Path(explicit)
            if not path.is_file():
                raise FileNotFoundError(f"{ENV_VAR} names {explicit!r}, which is not a file")
            return path
        start = Path.cwd()
        for directory in (start, *start.parents):
            for candidate in CANDIDATES:
                path = directory / candidate
                if path.is_file():
                    return path
        raise FileNotFoundError(
            f"No configuration file: {ENV_VAR} is not set and neither "
            f"{CANDIDATES[0]} nor {CANDIDATES[1]} exists in {start} or any directory above it"
        )

    @classmethod
    def open(cls) -> Any:
        """The parsed file: normally a mapping, None for an empty document."""
        with cls.find().open(encoding="utf-8") as stream:
            return yaml.safe_load(stream)
