#!/usr/bin/env bash
# Makes .venv with Python 3.12, installs the pinned dependencies and builds the package into it.
# Re-running reuses the venv and the CMake build directory, so rebuilds are incremental.
#   --if-needed  only what is missing or out of date: no build (and no compiler needed) when the
#                installed package was built from the sources and options as they are now
#   --check      changes nothing; exit status 0 when nothing is missing or out of date, else 1
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
case "$mode" in
  ""|--if-needed|--check) ;;
  *) echo "setup.sh: unknown option $mode (--if-needed, --check)" >&2; exit 2 ;;
esac

find_python() {
  for cand in python3.12 "$(command -v pyenv >/dev/null && pyenv root)/versions/"3.12*/bin/python3.12; do
    if [ -n "$cand" ] && "$cand" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
      echo "$cand"; return 0
    fi
  done
  echo "Python 3.12 not found (tried python3.12 and pyenv)" >&2; return 1
}

PY=.venv/bin/python
stamp=.venv/.requirements.sha
want=$(cat requirements.txt bench/requirements.txt | sha256sum | cut -d' ' -f1)
build_stamp=.venv/.build.sha
# What the installed package is made of: the build's options, its sources, the build files and
# the test modules' sources.
built_from() {
  {
    echo "sanitize=${KORVELL_SANITIZE:-OFF} stack=${KORVELL_SANITIZE_STACK:-OFF} requirements=$want"
    { find src -type f ! -path '*/__pycache__/*' ! -name '*.pyc'
      printf '%s\n' CMakeLists.txt pyproject.toml tests/modules.cmake tests/interop/*.cpp
    } | LC_ALL=C sort | xargs -d '\n' sha256sum
  } | sha256sum | cut -d' ' -f1
}
current() {
  [ -x "$PY" ] && [ ! -e .venv/.incomplete ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && [ "$(cat "$build_stamp" 2>/dev/null)" = "$(built_from)" ]
}
if [ "$mode" = --check ]; then
  current; exit
fi
if [ "$mode" = --if-needed ] && current; then
  exit 0
fi

# A venv whose making was interrupted is made anew.
if [ ! -x "$PY" ] || [ -e .venv/.incomplete ]; then
  python312="$(find_python)"
  rm -rf .venv
  mkdir .venv
  touch .venv/.incomplete
  "$python312" -m venv .venv
  rm .venv/.incomplete
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  $PY -m pip install -q --upgrade pip
  # The benchmarks' own needs too: the test suite runs every benchmark once, briefly.
  $PY -m pip install -q -r requirements.txt -r bench/requirements.txt
  echo "$want" > "$stamp"
fi

# Sanitizer build: KORVELL_SANITIZE=ON scripts/setup.sh (see README).
# The stamp goes first and comes back only with a finished install: an interrupted one is out of date.
sources=$(built_from)
rm -f "$build_stamp"
$PY -m pip install -q --no-build-isolation --no-deps \
  -C cmake.define.KORVELL_TEST_MODULES=ON \
  -C cmake.define.KORVELL_SANITIZE="${KORVELL_SANITIZE:-OFF}" \
  -C cmake.define.KORVELL_SANITIZE_STACK="${KORVELL_SANITIZE_STACK:-OFF}" \
  -C build-dir="build/${KORVELL_SANITIZE:+asan-}${KORVELL_SANITIZE_STACK:+stack-}{wheel_tag}" .
echo "$sources" > "$build_stamp"
