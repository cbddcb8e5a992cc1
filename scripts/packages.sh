#!/usr/bin/env bash
# Installs the Debian packages some tests drive, where they are missing and this runs as root with
# apt: headless Chromium and its driver (the /docs browser test) and wrk (the HTTP load benchmarks).
# Elsewhere those tests skip with their reason.
set -u
want=()
{ [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; } || want+=(chromium chromium-driver)
command -v wrk >/dev/null || want+=(wrk)
[ ${#want[@]} -gt 0 ] || exit 0
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then exit 0; fi
# Another apt run (a parallel set-up) holds the lock: wait for it rather than fail.
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=300 -q "$@"; }
if ! apt-cache show "${want[@]}" >/dev/null 2>&1; then apt_get update >/dev/null 2>&1 || true; fi
apt_get install -y --no-install-recommends "${want[@]}" >/dev/null 2>&1 || true
exit 0
