"""A served application in a fresh interpreter for the router tests: the configuration names the
"Auth" database of the test (and any further databases and router packages), and the snippet's own
lines run inside the served application with `client`, `login` and `send`."""

import json
import textwrap
from pathlib import Path

from helpers import run_snippet

ROOT = Path(__file__).resolve().parents[1]

CONFIG = """\
Welkara:
  webapp: {{name: Enum Routers, version: 0.0.1, host: 127.0.0.1, reload: false, workers: 1}}
  environment: {{model: dev, model_desc: 开发环境, logging_level: DEBUG, logging_level_desc: 调试}}
  auth:
    token_jwt_secret_key: enum-router-tests-secret-of-32-bytes
    token_jwt_expire_minutes: 60
    default_admin_users: [admin]
    default_admin_roles: [admin]
    rebuild_auth_rule: true
    tenant: {{enabled: false, default_tenant_id: null}}
  routers: {routers}
  storage:
    database:
      - {databases}
    redis: []
    disk: []
  generate_snowflake: {{instance_id: 1, epoch_time: 1704067200000}}
"""


def sqlite_source(tmp_path) -> str:
    return f"{{name: Auth, dialect: sqlite, path: '{tmp_path / 'auth.db'}', connect_args: {{check_same_thread: false}}}}"


def postgres_source(database: str) -> str:
    return f"{{name: Auth, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {database}}}"


# Runs before the test's lines: `before` first (patches that must precede the scan), then the
# application is built and served; `errors` collects the package logger's error lines.
PROLOGUE = """
import json, logging as std_logging
from fastapi.testclient import TestClient
from korvell_core.services.corbish import AuthService

errors = []

class _Errors(std_logging.Handler):
    def emit(self, record):
        errors.append(record.getMessage())

{before}

from korvell_core.app.morvish import Application
from korvell_core.logger.logging_ import logging as _package_logger
_package_logger._setup_logging()
std_logging.getLogger("Welkara").addHandler(_Errors(level=std_logging.ERROR))

application = Application()
application.run()

with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    def login(user_name, password):
        answer = client.post("/auth/token", data={{"username": user_name, "password": password}}).json()
        return {{"Authorization": "Bearer " + answer["data"]["access_token"]}}

    def send(method, path, headers, body=None):
        answer = client.request(method, path, headers=headers, json=body)
        return answer.status_code, answer.json()

{body}
"""


def serve(source: str, body: str, before: str = "", databases: tuple[str, ...] = (), routers: str = "[]") -> dict:
    """Runs `body` inside the served application; it prints one JSON line, which is returned.
    `databases` are further database entries beside `source`, `routers` the YAML of the routers list."""
    code = PROLOGUE.format(before=textwrap.dedent(before), body=textwrap.indent(textwrap.dedent(body), "    "))
    entries = "\n      - ".join((source, *databases))
    done = run_snippet(code, config=CONFIG.format(databases=entries, routers=routers), cwd=ROOT, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])
