#!/usr/bin/env bash
# Sets up what is missing or out of date (scripts/setup.sh --if-needed: nothing is built while the
# installed package is current), then serves the demo application on 127.0.0.1:8000.
# Arguments go to examples/demo/main.py (--host, --port, --workers). KORVELL_DEMO_SKIP_SETUP=1 skips
# the set-up step. DEMO_CONFIG names another configuration file; the demo is then served from the
# directory above the file's config/ folder (or from the file's own folder), so the project root, and
# with it every relative path in the file, is found from there, as the generator finds it.
# Relative paths in DEMO_CONFIG and PYTHONPATH are taken from the directory this script is started in.
set -euo pipefail
started_in="$PWD"
absolute() { case "$1" in /*) printf '%s' "$1" ;; *) printf '%s' "$started_in/$1" ;; esac; }
if [ -n "${DEMO_CONFIG:-}" ]; then
  DEMO_CONFIG="$(absolute "$DEMO_CONFIG")"
  if [ ! -f "$DEMO_CONFIG" ]; then
    echo "demo.sh: DEMO_CONFIG names $DEMO_CONFIG, which is not a file" >&2
    exit 2
  fi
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
  # The set-up runs in a session of its own, so a Ctrl+C reaches this script alone, which stops the
  # whole set-up (pip, CMake, the compilers) and says so in one line.
  setup=""
  trap '[ -n "$setup" ] && kill -TERM -- -"$setup" 2>/dev/null; [ -n "$setup" ] && { wait "$setup" || true; }
        echo "demo.sh: set-up interrupted; nothing was served" >&2; exit 130' INT TERM HUP
  setsid bash scripts/setup.sh --if-needed &
  setup=$!
  wait "$setup"
  trap - INT TERM HUP
fi
python="$PWD/.venv/bin/python"
demo="$PWD/examples/demo"
if [ -n "${DEMO_CONFIG:-}" ]; then
  folder="$(dirname "$(realpath "$DEMO_CONFIG")")"
  if [ "$(basename "$folder")" = config ]; then folder="$(dirname "$folder")"; fi
  cd "$folder"
  export KORVELL_CONFIG="$DEMO_CONFIG"
else
  cd "$demo"
  export KORVELL_CONFIG="$demo/config/selvath.yaml"
fi
exec "$python" "$demo/main.py" "$@"
