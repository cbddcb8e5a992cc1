"""Imported first by every benchmark: importing the package loads the configuration file, and the
benchmarks run on the example one unless KORVELL_CONFIG names another."""

import os
from pathlib import Path

os.environ.setdefault("KORVELL_CONFIG", str(Path(__file__).resolve().parents[1] / "examples/config/selvath.yaml"))
