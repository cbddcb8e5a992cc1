"""Entry of the demo: builds the application, then serves it with uvicorn.

    python main.py [--host 127.0.0.1] [--port 8000] [--workers N]

Without --workers the number of worker processes is the configuration's `webapp.workers`.
"""

import argparse
from pathlib import Path

import uvicorn

from korvell_core.app.morvish import Application
from korvell_core.config.selvath import AppConfig
from korvell_core.logger.logging_ import logging


def build() -> Application:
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


def main() -> None:
    parser = argparse.ArgumentParser(description="Korvell demo application")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--workers", type=positive, default=None, help="worker processes (default: webapp.workers)")
    parser.add_argument("--log-level", default="info", help="uvicorn's log level")
    options = parser.parse_args()
    workers = options.workers or AppConfig.webapp.workers
    serve = {"host": options.host, "port": options.port, "log_level": options.log_level}
    if workers == 1:
        uvicorn.run(build().fastapi, **serve)
    else:
        # Each worker is a fresh interpreter that imports this module and builds its own application.
        app_dir = str(Path(__file__).resolve().parent)
        uvicorn.run("main:create_app", factory=True, workers=workers, app_dir=app_dir, **serve)


if __name__ == "__main__":
    main()
