"""Entry of the demo: builds the application, then serves it with uvicorn.

    python main.py [--host 127.0.0.1] [--port 8000]
"""

import argparse

import uvicorn

from korvell_core.app.morvish import Application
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


def main() -> None:
    parser = argparse.ArgumentParser(description="Korvell demo application")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--log-level", default="info", help="uvicorn's log level")
    options = parser.parse_args()
    application = build()
    uvicorn.run(application.fastapi, host=options.host, port=options.port, log_level=options.log_level)


if __name__ == "__main__":
    main()
