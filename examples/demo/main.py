"""Entry of the demo: builds the application, then serves it with uvicorn (one process) or gunicorn
(several worker processes).

    python main.py [--host HOST] [--port 8000] [--workers N]

Without --host the address is the configuration's `webapp.host`, without --workers the number of
worker processes is its `webapp.workers` (see `serve.py`). Without `auth.token_jwt_secret_key` the
workers share one key made at the start, held in memory and inherited by each worker at its fork.
"""

import argparse
import ipaddress
import secrets
import sys

from korvell_core.config.selvath import AppConfig
from korvell_core.logger.logging_ import logging

import serve

# The key of the demo's configuration file, public with the repository.
PLACEHOLDER_KEY = "demo-only-insecure-placeholder-change-me"


def build():
    # Imported here, in the worker: the application's modules read the token key at import.
    from korvell_core.app.morvish import Application

    application = Application()

    @application.startup
    def announce(app):
        logging.info(f"演示应用启动: {app.title}")

    @application.shutdown
    async def farewell():
        logging.info("演示应用已停止")

    application.run()
    return application


def create_app():
    """The web application of one worker process."""
    return build().fastapi


def positive(value: str) -> int:
    number = int(value)
    if number < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {number}")
    return number


def is_loopback(host: str) -> bool:
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return host == "localhost"
    # An IPv4 address mapped into IPv6 (::ffff:127.0.0.1) is served as that IPv4 address.
    return (getattr(address, "ipv4_mapped", None) or address).is_loopback


def unbracketed(host: str) -> str:
    """The address without the brackets a URL puts around an IPv6 address ([::1])."""
    return host[1:-1] if host.startswith("[") and host.endswith("]") else host


def public_defaults(auth) -> list[str]:
    """The settings anyone could guess: the demo's placeholder key, and an administrator password that
    is the user name (no `default_admin_password`) or `admin`."""
    found = []
    if auth.token_jwt_secret_key == PLACEHOLDER_KEY:
        found.append("auth.token_jwt_secret_key is the demo's public placeholder")
    if auth.default_admin_users:
        password = auth.default_admin_password
        if password is None or password.get_secret_value() in ("admin", *auth.default_admin_users):
            found.append("auth.default_admin_password is unset (the user name) or a default one")
    return found


def warn_beyond_loopback(host: str) -> None:
    found = [] if is_loopback(host) else public_defaults(AppConfig.auth)
    if found:
        logging.warning(f"Serving on {host}, beyond loopback, with guessable credentials: {'; '.join(found)}. "
                        f"Anyone who reaches it can sign in as an administrator; set both before serving.")


def shared_key(workers: int) -> str | None:
    """A key for the workers of this serve when the configuration sets none: each would otherwise
    sign with its own and refuse the others' tokens."""
    configured = "token_jwt_secret_key" in AppConfig.auth.model_fields_set
    return None if workers == 1 or configured else secrets.token_urlsafe(32)


def port_number(value: str) -> int:
    number = int(value)
    if not 1 <= number <= 65535:
        sys.exit(f"--port must be from 1 to 65535, got {number}")
    return number


def main() -> None:
    parser = argparse.ArgumentParser(description="Korvell demo application")
    parser.add_argument("--host", default=None, help="address to serve (default: webapp.host)")
    parser.add_argument("--port", type=port_number, default=8000)
    parser.add_argument("--workers", type=positive, default=None, help="worker processes (default: webapp.workers)")
    parser.add_argument("--log-level", default="info", help="uvicorn's log level")
    options = parser.parse_args()
    host = unbracketed(options.host or AppConfig.webapp.host)
    workers = options.workers or AppConfig.webapp.workers
    warn_beyond_loopback(host)
    AppConfig.webapp.workers = workers  # what the banner shows
    if workers == 1:
        serve.serve_one(host, options.port, options.log_level, create_app)
    else:
        key = shared_key(workers)
        if key:
            AppConfig.auth.token_jwt_secret_key = key
        serve.serve_many(host, options.port, workers, options.log_level, create_app)


if __name__ == "__main__":
    main()
