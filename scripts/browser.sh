#!/usr/bin/env bash
# Installs headless Chromium and its driver from Debian's packages for the /docs browser test,
# where they are missing and this runs as root with apt. Elsewhere the test skips with its reason.
set -u
if [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; then exit 0; fi
if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then exit 0; fi
# Another apt run (a parallel set-up) holds the lock: wait for it rather than fail.
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=300 -q "$@"; }
if ! apt-cache show chromium >/dev/null 2>&1; then apt_get update >/dev/null 2>&1 || true; fi
apt_get install -y --no-install-recommends chromium chromium-driver >/dev/null 2>&1 || true
exit 0
