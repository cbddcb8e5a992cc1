#!/usr/bin/env bash
# Starts the local PostgreSQL and Redis servers the integration tests use, where they are installed
# but not running, and the Debian packages some tests drive (scripts/packages.sh). Tests that still
# find no server or tool are skipped with the reason printed.
set -u
if command -v redis-cli >/dev/null && ! redis-cli -h 127.0.0.1 -p 6379 ping >/dev/null 2>&1; then
  if command -v redis-server >/dev/null; then
    mkdir -p /tmp/korvell-redis
    redis-server --daemonize yes --bind 127.0.0.1 --port 6379 --save "" --appendonly no \
      --dir /tmp/korvell-redis --logfile /tmp/korvell-redis/redis.log >/dev/null 2>&1 || true
  fi
fi
if command -v pg_isready >/dev/null && ! pg_isready -h 127.0.0.1 -p 5432 -q 2>/dev/null; then
  if command -v pg_ctlcluster >/dev/null && [ -d /etc/postgresql ]; then
    pg_ctlcluster --skip-systemctl-redirect "$(ls /etc/postgresql | head -n1)" main start >/dev/null 2>&1 || true
  fi
fi
# Debian packages some tests drive (a browser, an HTTP load generator); a failed install where
# one was possible fails this script (and the test command), rather than skipping those tests.
bash "$(dirname "$0")/packages.sh"
