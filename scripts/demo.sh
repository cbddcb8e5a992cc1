#!/usr/bin/env bash
# Set-up (as for the tests), then serves the demo application on 127.0.0.1:8000.
# Arguments go to examples/demo/main.py (--host, --port). DEMO_CONFIG names another configuration
# file; KORVELL_DEMO_SKIP_SETUP=1 skips the set-up step.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KORVELL_DEMO_SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh
fi
python="$PWD/.venv/bin/python"
cd examples/demo
mkdir -p data
export KORVELL_CONFIG="${DEMO_CONFIG:-$PWD/config/selvath.yaml}"
exec "$python" main.py "$@"
