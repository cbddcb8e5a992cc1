#!/usr/bin/env bash
# Set-up (as for the tests), then serves the demo application on 127.0.0.1:8000.
# Arguments go to examples/demo/main.py (--host, --port, --workers). DEMO_CONFIG names another
# configuration file; KORVELL_DEMO_SKIP_SETUP=1 skips the set-up step. Relative paths in DEMO_CONFIG and
# PYTHONPATH are taken from the directory this script is started in.
set -euo pipefail
started_in="$PWD"
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s' "$started_in/$1" ;; esac; }
if [ -n "${DEMO_CONFIG:-}" ]; then
  DEMO_CONFIG="$(absolute "$DEMO_CONFIG")"
fi
if [ -n "${PYTHONPATH:-}" ]; then
  resolved=""
  IFS=: read -r -a entries <<< "$PYTHONPATH"
  for entry in "${entries[@]}"; do
    resolved="${resolved:+$resolved:}$(absolute "$entry")"
  done
  export PYTHONPATH="$resolved"
fi
cd "$(dirname "$0")/.."
if [ "${KORVELL_DEMO_SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh
fi
python="$PWD/.venv/bin/python"
cd examples/demo
mkdir -p data
export KORVELL_CONFIG="${DEMO_CONFIG:-$PWD/config/selvath.yaml}"
exec "$python" main.py "$@"
