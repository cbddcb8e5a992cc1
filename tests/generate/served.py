"""Generated code in an application of its own, written as the README says: the application's
directory, the example generator program run into it, and the application served by uvicorn and used
through HTTP as the administrator of tenant 1."""

import os
import shutil
import sqlite3
import subprocess
import sys
import uuid
from contextlib import contextmanager
from pathlib import Path

import httpx
from sqlalchemy import create_engine, text

from demo.readme import Served, free_port, shell_env
from helpers import throwaway_postgres_database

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


def postgres_database_entry(database):
    """The configuration's entry for the PostgreSQL database `database`, named Gen."""
    return (f"{{name: Gen, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {database}, "
            "pool_size: 2, max_overflow: 2}")


# The configuration's entry for the SQLite database data/lite.db, named Lite.
SQLITE_DATABASE_ENTRY = "{name: Lite, dialect: sqlite, path: data/lite.db}"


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


@contextmanager
def generated_and_served(app, label, config, pg_statements, schema, sqlite_statements=None, engine_pool_size=1):
    """(client, PostgreSQL engine, the database's name, the generator's stderr, Served): a throwaway
    PostgreSQL database given `pg_statements`, `app` laid out with `config(database)`, the PostgreSQL
    `schema` generated from Gen (and, where there are `sqlite_statements`, the SQLite database
    data/lite.db given them and generated from Lite as package lite), served and logged in."""
    with throwaway_postgres_database(f"korvell_{label}_{uuid.uuid4().hex[:12]}") as database:
        engine = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{database}",
                               pool_size=engine_pool_size, max_overflow=1)
        with engine.begin() as connection:
            for statement in pg_statements:
                connection.exec_driver_sql(statement)
        lay_out(app, config(database))
        if sqlite_statements is not None:
            with sqlite3.connect(app / "data" / "lite.db") as db:
                for statement in sqlite_statements:
                    db.execute(statement)
        output = run_generator(app, "--engine", "Gen", "--schema", schema).stderr
        if sqlite_statements is not None:
            output += run_generator(app, "--engine", "Lite", "--default-schema", "lite").stderr
        with serving(app) as (client, served):
            yield client, engine, database, output, served
        engine.dispose()


def rows(engine, sql, **params):
    with engine.connect() as connection:
        return [tuple(row) for row in connection.execute(text(sql), params)]


def ok(answer):
    assert answer[0] == 200, answer
    return answer[1]["data"]
