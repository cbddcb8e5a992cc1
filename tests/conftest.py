import os
import sys
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent
EXAMPLE_CONFIG = TESTS_DIR.parent / "examples" / "config" / "selvath.yaml"

# `import helpers` from any test module.
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

# Set before any test module imports the package, which loads it at import.
os.environ.setdefault("KORVELL_CONFIG", str(EXAMPLE_CONFIG))
