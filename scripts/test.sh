#!/usr/bin/env bash
# The one test command: set-up (venv, dependencies, build) then the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/services.sh
set +e
.venv/bin/python -m pytest -q -rs "$@"
rc=$?
set -e
if [ $rc -eq 5 ]; then echo "no tests collected" >&2; exit 1; fi
exit $rc
