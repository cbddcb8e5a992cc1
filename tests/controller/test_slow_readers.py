"""A client that reads a long list slowly keeps its socket, never a database session: served by
uvicorn on PostgreSQL with pools of one connection ("Auth" and a data source alike), a table
router's list answer stalled after its first bytes leaves both pools free for the next request
(a login, the current-user lookup, a read and a refused read), and the stalled answer, read on
later, is whole."""

import json
import os
import socket
from urllib.parse import urlsplit

import httpx
import pytest
from sqlalchemy import create_engine

from generate.served import lay_out, serving
from helpers import run_snippet, throwaway_postgres_database

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a served application cannot run under a sanitizer run's preload")

# Far more than the kernel's socket buffers hold (about 6 MB of JSON), so the stalled answer waits
# in the server until the client reads.
ROWS = 20_000
NOTE = "n" * 300

# Both sources in one database, each with a pool of one connection and a short wait for it: a
# session held past its route makes the next request on that source fail within seconds.
CONFIG = """\
Welkara:
  webapp: {{name: Slow readers, version: 0.1.0}}
  environment: {{model: dev}}
  auth:
    token_jwt_secret_key: slow-readers-test-secret-key-long-enough-for-hs256
    default_admin_users: [admin]
    default_admin_roles: [admin]
    default_admin_password: admin-pass
    rebuild_auth_rule: true
    tenant: {{enabled: false, default_tenant_id: null}}
  routers:
    - {{name: rows, prefix: /api}}
  storage:
    database:
      - {{name: Auth, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {database},
          pool_size: 1, max_overflow: 0, pool_timeout: 3}}
      - {{name: Data, dialect: postgresql, host: 127.0.0.1, port: 5432, user: postgres, database: {database},
          pool_size: 1, max_overflow: 0, pool_timeout: 3}}
"""

# One table, served by a table router on each source.
PACKAGE = """\
from typing import Optional

from sqlalchemy import BigInteger, Text
from sqlalchemy.orm import registry

from korvell_core import BaseResponse, Field, SQLModel
from korvell_core.controller.table_controller import AuthController

rows_registry = registry()
rows_registry.engine_name = "Data"


class RowsModel(SQLModel, registry=rows_registry):
    ...


class BigRow(RowsModel, table=True):
    __tablename__ = "big_row"

    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    note: Optional[str] = Field(default=None, sa_type=Text)


class BigRowBody(SQLModel):
    note: Optional[str] = Field(default=None)


class BigRowResponse(BaseResponse):
    id: Optional[int] = Field(default=None)
    note: Optional[str] = Field(default=None)


def table_router(source):
    return AuthController.create(prefix="/" + source.lower(), db_config_name=source, schema_name=None,
                                 table_name="big_row", model_class=BigRow, create_schema=BigRowBody,
                                 update_schema=BigRowBody, response_schema=BigRowResponse)


data_router = table_router("Data")
auth_router = table_router("Auth")
"""


@pytest.fixture(scope="module")
def served(tmp_path_factory, postgres_database):
    """(client logged in as the administrator, the served application, its directory)."""
    app = tmp_path_factory.mktemp("slow_readers") / "app"
    with throwaway_postgres_database("korvell_slow_readers") as database:
        engine = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{database}", pool_size=1, max_overflow=0)
        with engine.begin() as connection:
            connection.exec_driver_sql("CREATE TABLE big_row (id bigint PRIMARY KEY, note text)")
            connection.exec_driver_sql(
                f"INSERT INTO big_row SELECT g, '{NOTE}' FROM generate_series(1, {ROWS}) AS g")
        engine.dispose()
        lay_out(app, CONFIG.format(database=database))
        (app / "rows").mkdir()
        (app / "rows" / "__init__.py").write_text(PACKAGE)
        with serving(app) as (client, application):
            yield client, application, app


def stalled_list(url, path, headers) -> tuple[socket.socket, bytes]:
    """A client that asks for the whole list at `path`, reads the head of the answer and a little of
    its body, then stops reading: (its socket, what it read)."""
    address = urlsplit(url)
    request = json.dumps({"format": "list", "size": ROWS}).encode()
    lines = [f"POST {path} HTTP/1.1", f"Host: {address.netloc}", "Content-Type: application/json",
             f"Content-Length: {len(request)}", *(f"{k}: {v}" for k, v in headers.items())]
    reader = socket.socket()
    # A small window: the server cannot push the answer into the client's buffers at once.
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    reader.settimeout(60)
    reader.connect((address.hostname, address.port))
    reader.sendall("\r\n".join(lines).encode() + b"\r\n\r\n" + request)
    seen = b""
    while b"\r\n\r\n" not in seen or seen.endswith(b"\r\n\r\n"):
        chunk = reader.recv(1024)
        assert chunk, seen
        seen += chunk
    return reader, seen


def read_on(reader: socket.socket, seen: bytes) -> dict:
    """The rest of the stalled answer, read to its end: its JSON body."""
    head, body = seen.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = reader.recv(1 << 16)
        assert chunk, len(body)
        body += chunk
    reader.close()
    return json.loads(body)


def log_in(url) -> int:
    return httpx.post(f"{url}/auth/token", data={"username": "admin", "password": "admin-pass"}, timeout=30).json()["code"]


@pytest.mark.parametrize("source", ["Data", "Auth"])
def test_a_stalled_list_holds_no_session(served, source):
    client, application, _ = served
    base = "/" + source.lower()
    reader, seen = stalled_list(application.url, "/api" + base + "/query", client.headers)
    try:
        assert seen.startswith(b"HTTP/1.1 200"), seen[:200]
        # Each source's one connection is free: the "Auth" one for the login and the current-user
        # lookup of every request, the source's own for the read and for the refusal.
        assert log_in(application.url) == 200
        code, answer = client("GET", base + "/read/7")
        assert (code, answer["data"]) == (200, {"id": 7, "note": NOTE}), answer
        code, answer = client("GET", base + "/read/0")
        assert (code, answer["success"]) == (404, False), answer
        code, answer = client("GET", base + "/read/8")
        assert code == 200, answer
    finally:
        stalled = read_on(reader, seen)
    # The answer was built whole before its session closed.
    assert stalled["code"] == 200
    assert sorted(int(row["id"]) for row in stalled["data"]) == list(range(1, ROWS + 1))
    assert {row["note"] for row in stalled["data"]} == {NOTE}


# In a process of its own, the application driven through ASGI: when each answer's body goes out,
# the pools of both sources have every connection back. Prints {case: [code, held connections]}.
WHILE_SENT = """
import asyncio, json
from korvell_core.app.morvish import Application
from korvell_core.services.ravolt import DBEngineService

application = Application()
application.run()
app = application.fastapi
state = {}


async def request(method, path, body=b"", headers=()):
    seen = {"body": b""}

    async def receive():
        return {"type": "http.request", "body": body, "more_body": False}

    async def send(message):
        if message["type"] == "http.response.body":
            seen["held"] = sum(DBEngineService.get_async_engine(name).pool.checkedout() for name in ("Auth", "Data"))
            seen["body"] += message.get("body", b"")

    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method, "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
             "headers": [(b"host", b"test"), (b"content-length", str(len(body)).encode()), *headers],
             "client": ("127.0.0.1", 1), "server": ("test", 80), "state": dict(state)}
    await app(scope, receive, send)
    return json.loads(seen["body"]), seen["held"]


async def main():
    inbox, outbox = asyncio.Queue(), asyncio.Queue()
    life = asyncio.create_task(app({"type": "lifespan", "asgi": {"version": "3.0"}, "state": state}, inbox.get, outbox.put))
    await inbox.put({"type": "lifespan.startup"})
    assert (await outbox.get())["type"] == "lifespan.startup.complete"
    form = [(b"content-type", b"application/x-www-form-urlencoded")]
    answer, held = await request("POST", "/auth/token", b"username=admin&password=admin-pass", form)
    out = {"login": [answer["code"], held]}
    token = [(b"authorization", ("Bearer " + answer["data"]["access_token"]).encode()),
             (b"content-type", b"application/json")]
    for case, (method, path, body) in CASES.items():
        answer, held = await request(method, path, json.dumps(body).encode() if body is not None else b"", token)
        out[case] = [answer["code"], held]
    await inbox.put({"type": "lifespan.shutdown"})
    await outbox.get()
    await life
    print(json.dumps(out))


asyncio.run(main())
"""

# The requests and their answer codes; the login comes first and answers 200.
SENT = {
    "data list": ("POST", "/api/data/query", {"format": "page", "page": 1, "size": 50}, 200),
    "data read": ("GET", "/api/data/read/7", None, 200),
    "data refusal": ("GET", "/api/data/read/0", None, 404),
    "auth read": ("GET", "/api/auth/read/7", None, 200),
    "password change": ("PUT", "/auth/password", {"old_password": "admin-pass", "new_password": "admin-pass"}, 200),
    "password refusal": ("PUT", "/auth/password", {"old_password": "wrong", "new_password": "admin-pass"}, 401),
}


def test_every_session_is_closed_before_the_body_is_sent(served):
    app = served[2]
    cases = {case: sent[:3] for case, sent in SENT.items()}
    done = run_snippet(f"CASES = {cases!r}\n" + WHILE_SENT, config=app / "config" / "selvath.yaml", cwd=app,
                       timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out == {"login": [200, 0], **{case: [sent[3], 0] for case, sent in SENT.items()}}
