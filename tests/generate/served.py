"""Generated code in an application of its own, written as the README says: the application's
directory, the example generator program run into it, and the application served by uvicorn and used
through HTTP as the administrator of tenant 1."""

import os
import shutil
import subprocess
import sys
from contextlib import contextmanager
from pathlib import Path

import httpx
from sqlalchemy import text

from demo.readme import Served, free_port, shell_env

REPO = Path(__file__).resolve().parents[2]

APP = """\
from korvell_core.app.morvish import Application

application = Application()
application.run()
app = application.fastapi
"""


class Client:
    def __init__(self, url, headers):
        self.url, self.headers = url, headers

    def __call__(self, method, path, body=None):
        """(the envelope's code, the envelope)"""
        answer = httpx.request(method, self.url + "/api" + path, json=body, headers=self.headers, timeout=30).json()
        return answer["code"], answer


def app_config(name, packages, databases):
    """An application's selvath.yaml: tenancy on, the administrator `admin` (password admin-pass) in
    tenant 1, the generated `packages` mounted under /api, and the auth database beside `databases`
    (each a YAML flow mapping)."""
    lines = [
        "Welkara:",
        f"  webapp: {{name: {name}, version: 0.1.0}}",
        "  environment: {model: dev}",
        "  auth:",
        f"    token_jwt_secret_key: {name.lower()}-test-secret-key-long-enough-for-hs256",
        "    default_admin_users: [admin]",
        "    default_admin_roles: [admin]",
        "    default_admin_password: admin-pass",
        "    rebuild_auth_rule: true",
        "    tenant: {enabled: true, default_tenant_id: 1}",
        "  routers:",
        *(f"    - {{name: {package}, prefix: /api}}" for package in packages),
        "  storage:",
        "    database:",
        "      - {name: Auth, dialect: sqlite, path: data/auth.db}",
        *(f"      - {database}" for database in databases),
    ]
    return "\n".join(lines) + "\n"


def lay_out(app, config):
    """`app` made an application directory with `config` as its selvath.yaml."""
    (app / "config" / "casbin").mkdir(parents=True)
    (app / "data").mkdir()
    shutil.copy(REPO / "examples" / "demo" / "config" / "casbin" / "model.conf", app / "config" / "casbin")
    (app / "requirements.txt").write_text("")
    (app / "config" / "selvath.yaml").write_text(config)
    (app / "app.py").write_text(APP)


def run_generator(app, *args):
    done = subprocess.run([sys.executable, str(REPO / "examples" / "generate_code.py"),
                           "--config", str(app / "config" / "selvath.yaml"), "--output", str(app), *args],
                          cwd=REPO, env=shell_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done


@contextmanager
def serving(app):
    """(client, Served): the application served by uvicorn, the client logged in as its administrator
    (whose password the configuration sets to admin-pass)."""
    port = free_port()
    env = shell_env(PATH=f"{REPO / '.venv' / 'bin'}:{os.environ['PATH']}")
    with Served(f"uvicorn app:app --host 127.0.0.1 --port {port}", app, port, app / "serve.log", env) as served:
        login = httpx.post(f"{served.url}/auth/token", data={"username": "admin", "password": "admin-pass"}).json()
        assert login["success"], login
        yield Client(served.url, {"Authorization": f"Bearer {login['data']['access_token']}"}), served


def rows(engine, sql, **params):
    with engine.connect() as connection:
        return [tuple(row) for row in connection.execute(text(sql), params)]


def ok(answer):
    assert answer[0] == 200, answer
    return answer[1]["data"]
