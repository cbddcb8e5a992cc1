"""Authorising routers through a real FastAPI app: token, role and permission checks against the real
Casbin enforcer seeded from the routers' own map, overlapping routes, router sessions, and the login
and password-change routes."""

import base64
import json
import sqlite3
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from typing import Callable

import httpx
import jwt
import pytest
from fastapi import Depends, FastAPI, Request
from sqlalchemy import create_engine, text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Session

from korvell_core.auth.sindrel import AuthRouter
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.engine.wimbrel import PermissionEngine
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.rirora_dera import auth_registry
from korvell_core.rirora_dera.entity_table.auth_rule import AuthRule
from korvell_core.rirora_dera.entity_table.auth_user import AuthUser
from korvell_core.services.corbish import AuthService
from korvell_core.services.ormeth import PermissionService
from korvell_core.services.ravolt import DBEngineService
from korvell_core.utils.gordell import ResponseUtil

PASSWORD = "secret-pw"
EXPIRED = "用户token已失效，请重新登录"
INVALID = "用户token不合法"
NO_ROLE = "非法访问，没有角色授权"
NO_PERMISSION = "非法访问，没有权限授权"
NO_DB_CONFIG = "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name"

# user: roles granted directly ("chief" inherits "user" and "staff")
GRANTS = {
    "ann": ["user", "staff", "admin"],
    "bob": [],
    "carl": ["user"],
    "dave": ["chief"],
    "erin": ["staff"],
    "gone": ["user", "staff"],
}

_hash = {}


def password_hash(password: str) -> str:
    """The service's own hash, made once per password for the whole module."""
    if password not in _hash:
        _hash[password] = AuthService.hash_password(password)
    return _hash[password]


def token_for(user: str, **claims) -> str:
    return AuthService.token_encode({"sub": user, "tenant": False, "tenant_id": None, **claims})


def b64(data: dict) -> str:
    return base64.urlsafe_b64encode(json.dumps(data).encode()).rstrip(b"=").decode()


def now() -> int:
    return int(datetime.now(timezone.utc).timestamp())


@dataclass
class World:
    app: FastAPI
    client: httpx.AsyncClient
    ran: list  # handlers that ran, by name
    asked: list  # permission questions put, ("role" | "perm", user)
    auth_path: object
    data_path: object

    async def get(self, path, user=None, token=None, **options):
        headers = {}
        if user is not None:
            token = token_for(user)
        if token is not None:
            headers["Authorization"] = f"Bearer {token}"
        return await self.client.get(path, headers=headers, **options)


def build_routers(ran):
    """The routers under test, declared as an application's controller module would."""

    def record(name):
        async def handler(request: Request):
            ran.append(name)
            return ResponseUtil.success(data=name)

        handler.__name__ = name
        return handler

    checked = AuthRouter(default_role="staff", prefix="/a")
    checked.get("/open")(record("open"))
    checked.get("/role", auth_role="user")(record("role"))
    checked.get("/both", auth_role="user", auth_obj="orders", auth_act="read")(record("both"))

    # Registration order puts "/{id}" first: its pattern is found in "/admin/all" as well.
    overlapping = AuthRouter()
    overlapping.get("/{id}", auth_role="user")(record("by-id"))
    overlapping.get("/admin/all", auth_role="admin")(record("admin-all"))

    paths = AuthRouter(prefix="/c")
    paths.get("/files/{name:path}", auth_role="user")(record("files"))

    no_database = AuthRouter(prefix="/d")

    @no_database.get("/session", auth=False)
    async def session_without_config(db=Depends(no_database.get_async_session)):
        ran.append("session-without-config")
        return ResponseUtil.success()

    data = AuthRouter(prefix="/e", db_config_name="Data")
    sessions = []

    @data.post("/note", auth=False)
    async def add_note(db=Depends(data.get_async_session)):
        sessions.append(db)
        await db.exec(text("insert into note (body) values ('left uncommitted')"))
        seen = (await db.exec(text("select count(*) from note"))).scalar_one()
        return ResponseUtil.success(data=seen)

    @data.get("/notes", auth=False)
    async def count_notes(db=Depends(data.get_async_session)):
        sessions.append(db)
        return ResponseUtil.success(data=(await db.exec(text("select count(*) from note"))).scalar_one())

    data.sessions = sessions
    return checked, overlapping, paths, no_database, data


@pytest.fixture
async def world(tmp_path, monkeypatch):
    auth_path, data_path = tmp_path / "auth.db", tmp_path / "data.db"
    sync = create_engine(f"sqlite:///{auth_path}")
    auth_registry.metadata.create_all(sync)
    with Session(sync) as session:
        for name in GRANTS:
            session.add(AuthUser(user_name=name, pass_word=password_hash(PASSWORD)))
        session.commit()
    sync.dispose()
    with sqlite3.connect(data_path) as connection:
        connection.execute("create table note (id integer primary key, body text)")

    # The configured "Auth" and "Data" sources become this test's files; a new enforcer is built
    # over them, and everything is put back afterwards.
    engines = {"Auth": create_async_engine(f"sqlite+aiosqlite:///{auth_path}"),
               "Data": create_async_engine(f"sqlite+aiosqlite:///{data_path}")}
    pools = DatabaseEngine()._async_pools
    for name, engine in engines.items():
        monkeypatch.setitem(pools, name, engine)
    monkeypatch.setattr(PermissionEngine, "_instance", None)
    # Building the engine over SQLite drops the rule table's schema for the process: put it back.
    monkeypatch.setattr(AuthRule.__table__, "schema", AuthRule.__table__.schema)

    ran, asked = [], []
    checked, overlapping, paths, no_database, data = build_routers(ran)
    from korvell_core.rirora_dera.controller_table.auth_user import router as auth_routes

    service = PermissionService()
    await service.initialize(AuthRouter.permission_rules)
    for user, roles in GRANTS.items():
        for role in roles:
            await service.add_role_for_user(user=user, role=role)
    for role in ("user", "staff"):
        await service.add_role_for_role(parent_role="chief", child_role=role)

    has_role, has_permission = PermissionService.has_role, PermissionService.has_permission

    def asking_role(self, user, role):
        asked.append(("role", user))
        return has_role(self, user, role)

    def asking_permission(self, user, obj, act):
        asked.append(("perm", user))
        return has_permission(self, user, obj, act)

    monkeypatch.setattr(PermissionService, "has_role", asking_role)
    monkeypatch.setattr(PermissionService, "has_permission", asking_permission)

    app = FastAPI()
    register_exception_handlers(app)
    app.include_router(checked)
    app.include_router(overlapping, prefix="/b1")
    app.include_router(overlapping, prefix="/b2")
    app.include_router(paths)
    app.include_router(no_database)
    app.include_router(data)
    app.include_router(auth_routes)
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        yield World(app, client, ran, asked, auth_path, data_path)
    # Every router session was closed with its request.
    assert not [s for s in data.sessions if s.in_transaction()]
    for engine in engines.values():
        await engine.dispose()


def gone(world):
    with sqlite3.connect(world.auth_path) as connection:
        connection.execute("delete from auth_user where user_name = 'gone'")
    return token_for("gone")


@dataclass
class Case:
    id: str
    path: str
    token: Callable  # world -> token text, or None for no Authorization header
    code: int = 200
    message: str | None = None
    errors: str | None = None
    asked: tuple = ()  # the permission questions put, in order


def as_user(name):
    return lambda world: token_for(name)


def signed(claims, key=None):
    return lambda world: jwt.encode({"exp": now() + 600, **claims}, key or AuthService.TOKEN_SECRET_KEY, algorithm="HS256")


MATRIX = [
    Case("no token", "/a/both", lambda w: None, 401),
    Case("malformed", "/a/both", lambda w: "not-a-token", 401, EXPIRED),
    Case("bad signature", "/a/both", signed({"sub": "ann"}, key="another-key-of-a-decent-length-0123"), 401, EXPIRED),
    Case("alg none", "/a/both", lambda w: f"{b64({'alg': 'none', 'typ': 'JWT'})}.{b64({'sub': 'ann', 'exp': now() + 600})}.",
         401, EXPIRED),
    Case("expired", "/a/both", signed({"sub": "ann", "exp": now() - 5}), 401, EXPIRED),
    Case("deleted user", "/a/both", gone, 401, INVALID),
    Case("no role", "/a/both", as_user("bob"), 403, NO_ROLE, "拒绝 bob - user ", (("role", "bob"),)),
    Case("permission without the role", "/a/both", as_user("erin"), 403, NO_ROLE, "拒绝 erin - user ",
         (("role", "erin"),)),
    Case("role without permission", "/a/both", as_user("carl"), 403, NO_PERMISSION, "拒绝 -> carl - orders - read",
         (("role", "carl"), ("perm", "carl"))),
    Case("inherited roles", "/a/both", as_user("dave"), asked=(("role", "dave"), ("perm", "dave"))),
    Case("valid", "/a/both", as_user("ann"), asked=(("role", "ann"), ("perm", "ann"))),
    Case("role check only", "/a/role", as_user("carl"), asked=(("role", "carl"),)),
    Case("current user only", "/a/open", as_user("bob")),
    Case("current user only, no token", "/a/open", lambda w: None, 401),
]


@pytest.mark.parametrize("case", MATRIX, ids=[c.id for c in MATRIX])
async def test_auth_matrix(world, case):
    response = await world.get(case.path, token=case.token(world))
    body = response.json()
    assert response.status_code == 200
    assert (body["code"], body["success"]) == (case.code, case.code == 200)
    if case.message:
        assert body["message"] == case.message
    if case.errors:
        assert body["error"] == case.errors
    assert world.asked == list(case.asked)
    # A refusal stops the request: the handler runs only when every check passed.
    assert world.ran == ([case.path.rsplit("/", 1)[1]] if case.code == 200 else [])


@pytest.mark.parametrize(
    "user, path, code, handler",
    [
        ("carl", "/b1/admin/all", 403, None),  # the "/{id}" rule of role "user" must not answer
        ("carl", "/b2/admin/all", 403, None),
        ("carl", "/b1/7", 200, "by-id"),
        ("carl", "/b2/7", 200, "by-id"),
        ("ann", "/b1/admin/all", 200, "admin-all"),
        ("ann", "/b2/admin/all", 200, "admin-all"),
        ("bob", "/b2/7", 403, None),
    ],
)
async def test_overlapping_routes_under_two_prefixes(world, user, path, code, handler):
    body = (await world.get(path, user=user)).json()
    assert body["code"] == code
    if code == 403:
        assert body["message"] == NO_ROLE
    assert world.ran == ([handler] if handler else [])


async def test_request_no_rule_matches_is_an_internal_error(world):
    # The rule's pattern takes one segment for the parameter; the route takes the rest of the path.
    assert (await world.get("/c/files/a", user="ann")).json()["code"] == 200
    world.ran.clear()
    world.asked.clear()
    body = (await world.get("/c/files/a/b", user="ann")).json()
    assert (body["code"], body["success"]) == (500, False)
    assert world.ran == [] and world.asked == []


async def test_current_user_resolved_once_per_request(world):
    opened = []
    engine = DatabaseEngine()._async_pools["Auth"]

    async def counted_session():
        from sqlmodel.ext.asyncio.session import AsyncSession

        async with AsyncSession(engine) as session:
            opened.append(session)
            yield session

    loads = []
    original = AuthService.get_current_user

    async def counted_user(token: str = original.__signature__.parameters["token"].default,
                           db=Depends(DBEngineService.get_auth_async_session)):
        loads.append(token)
        return await original(token, db)

    world.app.dependency_overrides[DBEngineService.get_auth_async_session] = counted_session
    world.app.dependency_overrides[AuthService.get_current_user] = counted_user
    for _ in range(2):
        assert (await world.get("/a/both", user="ann")).json()["code"] == 200
    assert len(opened) == 2 and opened[0] is not opened[1]
    assert len(loads) == 2


async def test_openapi_shows_the_bearer_scheme_and_no_check_parameter(world):
    schema = (await world.client.get("/openapi.json")).json()
    operation = schema["paths"]["/a/both"]["get"]
    assert operation["security"] == [{"OAuth2PasswordBearer": []}]
    assert operation.get("parameters", []) == []
    assert schema["components"]["securitySchemes"]["OAuth2PasswordBearer"]["flows"]["password"]["tokenUrl"] == "/auth/token"
    by_id = schema["paths"]["/b1/{id}"]["get"]
    assert by_id.get("parameters", []) == []  # "id" is the handler's business, and it takes none
    assert "security" not in schema["paths"]["/d/session"]["get"]


async def test_session_without_database_name_fails_at_request_time(world):
    body = (await world.client.get("/d/session")).json()
    assert (body["code"], body["message"]) == (500, NO_DB_CONFIG)
    assert body["name"].startswith("ServiceError")
    assert world.ran == []


async def test_each_request_gets_its_own_session_and_uncommitted_changes_go(world):
    first = (await world.client.post("/e/note")).json()
    second = (await world.client.post("/e/note")).json()
    assert (first["data"], second["data"]) == (1, 1)  # each saw only its own insert
    assert (await world.client.get("/e/notes")).json()["data"] == 0
    with sqlite3.connect(world.data_path) as connection:
        assert connection.execute("select count(*) from note").fetchone() == (0,)


# ---- login and password change ----

async def login(world, username, password):
    return (await world.client.post("/auth/token", data={"username": username, "password": password})).json()


async def test_token_and_password_routes_end_to_end(world):
    body = await login(world, "carl", PASSWORD)
    assert body["code"] == 200 and body["data"]["token_type"] == "bearer"
    token = body["data"]["access_token"]
    assert jwt.decode(token, AuthService.TOKEN_SECRET_KEY, algorithms=["HS256"])["sub"] == "carl"
    assert (await world.get("/a/role", token=token)).json()["code"] == 200

    headers = {"Authorization": f"Bearer {token}"}
    changed = await world.client.put("/auth/password", headers=headers,
                                     json={"old_password": PASSWORD, "new_password": "new-secret"})
    assert changed.json()["code"] == 200
    assert (await login(world, "carl", PASSWORD))["message"] == "登录失败，错误的用户名或密码。"
    assert (await login(world, "carl", "new-secret"))["code"] == 200

    wrong = await world.client.put("/auth/password", headers=headers,
                                   json={"old_password": PASSWORD, "new_password": "third"})
    assert (wrong.json()["code"], wrong.json()["message"]) == (401, "原始密码不正确")
    assert (await world.client.put("/auth/password", json={"old_password": "x", "new_password": "y"})).json()["code"] == 401


@pytest.mark.parametrize(
    "send",
    [
        pytest.param(lambda c: c.post("/auth/token", data={"username": "carl"}), id="login without password"),
        pytest.param(lambda c: c.post("/auth/token", data={}), id="login without fields"),
        pytest.param(lambda c: c.post("/auth/token", json={"username": "carl", "password": PASSWORD}), id="login as JSON"),
        pytest.param(lambda c: c.put("/auth/password", headers={"Authorization": f"Bearer {token_for('carl')}"},
                                     json={"old_password": PASSWORD, "new_password": "x" * 73}), id="new password too long"),
        pytest.param(lambda c: c.put("/auth/password", headers={"Authorization": f"Bearer {token_for('carl')}"},
                                     json={"old_password": PASSWORD}), id="no new password"),
    ],
)
async def test_bad_input_gets_the_validation_envelope(world, send):
    body = (await send(world.client)).json()
    assert (body["code"], body["message"]) == (422, "验证失败")
    assert body["name"].startswith("RequestValidationError")
    with sqlite3.connect(world.auth_path) as connection:
        stored = connection.execute("select pass_word from auth_user where user_name = 'carl'").fetchone()[0]
    assert stored == password_hash(PASSWORD)


def test_the_core_package_scan_finds_the_auth_routes():
    from korvell_core.rirora_dera.controller_table import auth_user
    from korvell_core.tools.tulvane import ClassScanner

    found = ClassScanner.find_classes_instances("korvell_core.rirora_dera", AuthRouter)
    assert list(found.values()) == [auth_user.router]
    assert (auth_user.router.prefix, auth_user.router.tags) == ("/auth", ["auth"])
    assert [(r.path, sorted(r.methods)) for r in auth_user.router.routes] == [("/auth/token", ["POST"]), ("/auth/password", ["PUT"])]
