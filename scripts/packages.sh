#!/usr/bin/env bash
# Installs the Debian packages some tests drive, where they are missing and this runs as root with
# apt: headless Chromium and its driver (the /docs browser test) and wrk (the HTTP load benchmarks).
# Elsewhere those tests skip with their reason. Where it can install them (CI runs as root with apt)
# and the install fails, it says why and exits 1: those tests must not turn into silent skips there.
set -u
want=()
{ [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; } || want+=(chromium chromium-driver)
command -v wrk >/dev/null || want+=(wrk)
[ ${#want[@]} -gt 0 ] || exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
  echo "packages.sh: not installing ${want[*]} (needs root and apt-get); the tests that drive them skip" >&2
  exit 0
fi
# Another apt run (a parallel set-up) holds the lock: wait for it rather than fail.
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=300 -q "$@"; }
# Quiet when it works; apt's own words when it does not.
quiet() {
  local out
  out=$("$@" 2>&1) && return 0
  printf '%s\n' "$out" | tail -n 40 >&2
  return 1
}
if ! apt-cache show "${want[@]}" >/dev/null 2>&1; then
  quiet apt_get update || echo "packages.sh: apt-get update failed (above); trying the install anyway" >&2
fi
if ! quiet apt_get install -y --no-install-recommends "${want[@]}"; then
  echo "packages.sh: could not install ${want[*]} (apt's output above)" >&2
  exit 1
fi
