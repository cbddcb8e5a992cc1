#!/usr/bin/env bash
# Makes .venv with Python 3.12, installs the pinned dependencies and builds the package into it.
# Re-running reuses the venv and the CMake build directory, so rebuilds are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python() {
  for cand in python3.12 "$(command -v pyenv >/dev/null && pyenv root)/versions/"3.12*/bin/python3.12; do
    if [ -n "$cand" ] && "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
      echo "$cand"; return 0
    fi
  done
  echo "Python 3.12 not found (tried python3.12 and pyenv)" >&2; return 1
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
PY=.venv/bin/python
stamp=.venv/.requirements.sha
want=$(cat requirements.txt bench/requirements.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  $PY -m pip install -q --upgrade pip
  # The benchmarks' own needs too: the test suite runs every benchmark once, briefly.
  $PY -m pip install -q -r requirements.txt -r bench/requirements.txt
  echo "$want" > "$stamp"
fi

# Sanitizer build: KORVELL_SANITIZE=ON scripts/setup.sh (see README).
$PY -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.KORVELL_TEST_MODULES=ON \
  -C cmake.define.KORVELL_SANITIZE="${KORVELL_SANITIZE:-OFF}" \
  -C cmake.define.KORVELL_SANITIZE_STACK="${KORVELL_SANITIZE_STACK:-OFF}" \
  -C build-dir="build/${KORVELL_SANITIZE:+asan-}${KORVELL_SANITIZE_STACK:+stack-}{wheel_tag}" .
