"""The guard chain of one checked route: current user, role check and permission check, as
`AuthRouter` injects them, against the same three written as plain FastAPI `Depends` in Python over
the same services (token decoding, tenant context, data service, permission service), in one app.

Requests go straight to the ASGI app, alternating rounds of one run each; the ratio is of the mean
request times. The SQLite lookup of the user and the Casbin enforcer dominate a request, so the
"glue only" lines swap in a user lookup and an enforcer that answer at once: what is left is the
chain itself and the web framework around it. The control line times the Python chain against a
copy of itself, as a measure of the noise.

Run from the repository root: .venv/bin/python bench/bench_guard_chain.py [--number N] [--rounds R] [--quick]
"""

import argparse
import asyncio
import os
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

_tmp = tempfile.TemporaryDirectory(prefix="korvell-bench-")
_auth_db = Path(_tmp.name) / "auth.db"
_config = Path(_tmp.name) / "selvath.yaml"
_config.write_text(
    "Welkara:\n"
    "  environment: {model: prod, logging_level: error}\n"
    "  auth: {rebuild_auth_rule: true, default_admin_roles: [admin], default_admin_users: [root],\n"
    "         token_jwt_secret_key: bench-only-key-of-a-decent-length-0123456789}\n"
    f"  storage:\n    database: [{{name: Auth, dialect: sqlite, path: '{_auth_db}'}}]\n",
    encoding="utf-8",
)
os.environ["KORVELL_CONFIG"] = str(_config)

from fastapi import APIRouter, Depends, FastAPI, Request, Security  # noqa: E402
from sqlmodel.ext.asyncio.session import AsyncSession  # noqa: E402

from korvell_core.auth.sindrel import AuthRouter  # noqa: E402
from korvell_core.engine.grestle import DatabaseEngine  # noqa: E402
from korvell_core.engine.wimbrel import PermissionEngine  # noqa: E402
from korvell_core.exception.ferrisk import AuthException  # noqa: E402
from korvell_core.rirora_dera import auth_registry  # noqa: E402
from korvell_core.services import corbish  # noqa: E402
from korvell_core.services.corbish import AuthService  # noqa: E402
from korvell_core.services.ormeth import PermissionService  # noqa: E402
from korvell_core.services.ravolt import DBEngineService  # noqa: E402
from korvell_core.tools.skellan import TenantManager  # noqa: E402
from korvell_core.auth.brackwin import AuthDataRule  # noqa: E402

import harness  # noqa: E402

INVALID = "用户token不合法"


async def handler():
    return {"ok": True}


def plain_chain(name):
    """The three guards in plain Python, with their own rule list."""
    rules = []

    async def current_user(token: str = Security(AuthService.oauth2_scheme),
                           db: AsyncSession = Depends(DBEngineService.get_auth_async_session)):
        # A session with no work of its caller's gives its connection back after the lookup.
        idle = not db.in_transaction() and not (db.new or db.dirty or db.deleted)
        try:
            payload = AuthService.token_decode(token)
            sub = payload.get("sub")
            if sub is None:
                raise AuthException(message=INVALID)
            user_name = str(sub)
            TenantManager.set_from_token(tenant_enabled=payload.get("tenant"), user_name=user_name,
                                         tenant_id=payload.get("tenant_id"))
            from korvell_core.rirora_dera.entity_table.auth_user import AuthUser, AuthUserResponse

            row = await corbish.DataService.query_columns(db, model_class=AuthUser, condition=AuthUser.user_name == user_name)
            if row is None:
                raise AuthException(message=INVALID)
            user = AuthUserResponse.model_validate(row)
        except AuthException:
            raise
        except Exception as error:
            raise AuthException(message=INVALID, errors=str(error)) from error
        if idle:
            await db.rollback()
        return user

    def rule_of(request):
        path, method = request.url.path, request.method
        route = request.scope.get("route")
        template = route.path if route is not None else None
        for rule, rule_template in rules:
            if rule.method != method or (template is not None and rule_template != template):
                continue
            if rule.pattern.search(path):
                return rule
        raise RuntimeError(f"没有找到与请求匹配的鉴权规则: {method} {path}")

    async def role_check(request: Request, permission_service=Depends(AuthService.get_permission),
                         user=Depends(current_user)):
        rule = rule_of(request)
        return await permission_service.has_role(user.user_name, rule.data_role)

    async def permission_check(request: Request, permission_service=Depends(AuthService.get_permission),
                               user=Depends(current_user)):
        rule = rule_of(request)
        return permission_service.has_permission(user.user_name, rule.data_obj, rule.data_act)

    router = APIRouter(prefix=f"/{name}")
    template = f"/{name}/item/{{item_id}}"
    for _ in range(2):
        rules.append((AuthDataRule(method="GET", pattern=AuthDataRule.convert_path_to_regex(template),
                                   data_role="user", data_act="read", data_obj="orders"), template))
    router.get("/item/{item_id}", dependencies=[Depends(current_user), Depends(role_check), Depends(permission_check)])(handler)
    router.guards = (current_user, role_check, permission_check)
    return router


def build_app():
    ours = AuthRouter(default_role="user", prefix="/ours")
    ours.get("/item/{item_id}", auth_role="user", auth_obj="orders", auth_act="read")(handler)
    ours.guards = (AuthService.get_current_user, ours._role_checker, ours._permission_checker)
    app = FastAPI()
    app.include_router(ours)
    routers = {"ours": ours, "plain": plain_chain("plain"), "control": plain_chain("control")}
    for router in routers.values():
        if router is not ours:
            app.include_router(router)
    app.state.guards = {name: router.guards for name, router in routers.items()}
    return app


async def seed():
    from sqlalchemy import create_engine
    from korvell_core.rirora_dera.entity_table.auth_user import AuthUser
    from sqlmodel import Session

    sync = create_engine(f"sqlite:///{_auth_db}")
    auth_registry.metadata.create_all(sync)
    with Session(sync) as session:
        session.add(AuthUser(user_name="ann", pass_word=AuthService.hash_password("secret-pw")))
        session.commit()
    sync.dispose()
    service = PermissionService()
    await service.initialize(AuthRouter.permission_rules)
    await service.add_role_for_user(user="ann", role="user")


class Client:
    """One GET through the ASGI app, without a client library in between."""

    def __init__(self, app, token):
        self.app = app
        self.headers = [(b"host", b"bench"), (b"authorization", f"Bearer {token}".encode())]

    async def get(self, path):
        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET",
                 "scheme": "http", "path": path, "raw_path": path.encode(), "root_path": "", "query_string": b"",
                 "headers": self.headers, "client": ("127.0.0.1", 1), "server": ("bench", 80)}
        sent = []

        async def receive():
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            sent.append(message)

        await self.app(scope, receive, send)
        status = sent[0]["status"]
        if status != 200:
            raise AssertionError(f"{path}: {status} {sent[1].get('body')}")


async def mean_times(client, paths, count, rounds):
    """Mean request time per path over all rounds; each round runs every path once, in turn."""
    totals = {path: [] for path in paths}
    for path in paths:  # warm-up
        for _ in range(count // 4 + 1):
            await client.get(path)
    for round_ in range(rounds):
        for path in paths[round_ % len(paths):] + paths[: round_ % len(paths)]:  # each goes first in turn
            start = time.perf_counter()
            for _ in range(count):
                await client.get(path)
            totals[path].append((time.perf_counter() - start) / count)
    return {path: statistics.fmean(times) for path, times in totals.items()}


async def report(label, client, count, rounds, target=None):
    times = await mean_times(client, ["/ours/item/1", "/plain/item/1", "/control/item/1"], count, rounds)
    ours, plain, control = times["/ours/item/1"], times["/plain/item/1"], times["/control/item/1"]
    line = (f"{label:<28} C++/Python = {ours / plain:.2f}x   control {control / plain:.2f}x"
            f"   ({ours * 1e6:.0f} us vs {plain * 1e6:.0f} us a request)")
    print(line + (f"   (target <= {target}x)" if target else ""))


def guard_loop(guards, request, token, count):
    """The three guards awaited in turn, as the framework would, with the framework left out."""
    current_user, role_check, permission_check = guards

    async def run():
        service = PermissionService()
        # A session that never connects: the user lookup answers at once, and nothing waits to be released.
        async with AsyncSession(DBEngineService.get_auth_async_engine()) as idle:
            for _ in range(count):
                user = await current_user(token, idle)
                await role_check(request, service, user)
                await permission_check(request, service, user)

    return run


async def report_guards(app, client, count, rounds):
    from starlette.requests import Request as StarletteRequest

    def request_for(name):
        scope = {"type": "http", "method": "GET", "path": f"/{name}/item/1", "root_path": "", "query_string": b"",
                 "headers": [(b"host", b"bench")], "server": ("bench", 80), "scheme": "http"}
        route = None  # the declared route, as the framework records it for a request
        for router_route in app.router.routes:
            original = getattr(router_route, "original_router", None)
            for candidate in getattr(original, "routes", []):
                if candidate.path == f"/{name}/item/{{item_id}}":
                    route = candidate
        scope["route"] = route
        return StarletteRequest(scope)

    token = client.headers[1][1].decode().removeprefix("Bearer ")
    runs = {name: guard_loop(guards, request_for(name), token, count) for name, guards in app.state.guards.items()}
    totals = {name: [] for name in runs}
    for name, run in runs.items():
        await run()  # warm-up
    for round_ in range(rounds):
        names = list(runs)
        for name in names[round_ % 3:] + names[: round_ % 3]:
            start = time.perf_counter()
            await runs[name]()
            totals[name].append(time.perf_counter() - start)
    ours, plain, control = (statistics.fmean(totals[n]) for n in ("ours", "plain", "control"))
    print(f"{'own share: the three guards':<28} C++/Python = {ours / plain:.2f}x   control {control / plain:.2f}x"
          f"   ({ours / count * 1e6:.1f} us vs {plain / count * 1e6:.1f} us a chain)")


class InstantEnforcer:
    def enforce(self, sub, obj, act):
        return True

    async def get_implicit_roles_for_user(self, name, domain=""):
        return ["role::user"]


class InstantData:
    """A user lookup that answers at once with the stored row."""

    row = None

    @classmethod
    async def query_columns(cls, db, *, model_class, condition):
        return cls.row


async def main(args):
    DatabaseEngine()
    app = build_app()  # declaring the routes fills the map the policies are seeded from
    await seed()
    client = Client(app, AuthService.token_encode({"sub": "ann", "tenant": False, "tenant_id": None}))
    await report("guard chain, full request", client, args.number, args.rounds, 0.8)

    from korvell_core.rirora_dera.entity_table.auth_user import AuthUser

    async with AsyncSession(DBEngineService.get_auth_async_engine()) as session:
        from sqlmodel import select

        InstantData.row = (await session.exec(select(AuthUser))).first()
    engine = PermissionEngine()
    enforcer, data_service = engine._enforcer, corbish.DataService
    engine._enforcer, corbish.DataService = InstantEnforcer(), InstantData
    try:
        await report("glue only", client, args.number * 5 // 2, args.rounds)
        await report_guards(app, client, args.number * 25, args.rounds)
    finally:
        engine._enforcer, corbish.DataService = enforcer, data_service


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=200, help="full requests per timed run (glue lines: more)")
    parser.add_argument("--rounds", type=int, default=15)
    asyncio.run(main(harness.parse(parser, quick={"number": 4, "rounds": 1})))
