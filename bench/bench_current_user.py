"""The current-user dependency awaited directly: token decode, context bind and one user query on SQLite,
against the same steps written in plain Python over the same libraries and services, as ratios.

PyJWT and the query dominate; the "glue only" line swaps in a data service that answers at once, so it
shows the share of the operation itself. The control line times the Python version against a copy of
itself, as a measure of the noise.

Run from the repository root: .venv/bin/python bench/bench_current_user.py [--number N] [--rounds R] [--quick]
"""

import argparse
import asyncio
import os
import tempfile
import time
from pathlib import Path

_tmp = tempfile.TemporaryDirectory(prefix="korvell-bench-")
_config = Path(_tmp.name) / "selvath.yaml"
_config.write_text(
    "Welkara:\n"
    "  environment: {model: prod, logging_level: error}\n"
    "  auth: {token_jwt_secret_key: bench-signing-key-of-a-sound-length-0123456789}\n"
    f"  storage:\n    database: [{{name: Auth, dialect: sqlite, path: '{Path(_tmp.name) / 'auth.db'}'}}]\n",
    encoding="utf-8",
)
os.environ["KORVELL_CONFIG"] = str(_config)

import jwt  # noqa: E402
from sqlmodel import Session  # noqa: E402
from sqlmodel.ext.asyncio.session import AsyncSession  # noqa: E402

from korvell_core.exception.ferrisk import AuthException  # noqa: E402
from korvell_core.rirora_dera import auth_registry  # noqa: E402
from korvell_core.rirora_dera.entity_table.auth_user import AuthUser  # noqa: E402
from korvell_core.services import corbish  # noqa: E402
from korvell_core.services.corbish import AuthService  # noqa: E402
from korvell_core.services.pellorn import DataService  # noqa: E402
from korvell_core.services.ravolt import DBEngineService  # noqa: E402
from korvell_core.tools.skellan import TenantManager  # noqa: E402

import harness  # noqa: E402


def plain_service_class(data_service):
    class PlainAuthService:
        TOKEN_SECRET_KEY = AuthService.TOKEN_SECRET_KEY
        TOKEN_ALGORITHM = "HS256"
        DataService = data_service

        @classmethod
        def token_decode(cls, token):
            try:
                return jwt.decode(token, cls.TOKEN_SECRET_KEY, algorithms=[cls.TOKEN_ALGORITHM])
            except Exception:
                raise AuthException(message="用户token已失效，请重新登录")

        @classmethod
        async def get_current_user(cls, token, db):
            # A session with no work of its caller's gives its connection back after the lookup.
            idle = not db.in_transaction() and not (db.new or db.dirty or db.deleted)
            try:
                payload = cls.token_decode(token)
                sub = payload.get("sub")
                if sub is None:
                    raise AuthException(message="用户token不合法")
                user_name = str(sub)
                TenantManager.set_from_token(
                    tenant_enabled=payload.get("tenant"), user_name=user_name, tenant_id=payload.get("tenant_id")
                )
                from korvell_core.rirora_dera.entity_table.auth_user import AuthUser, AuthUserResponse

                user = await cls.DataService.query_columns(db, model_class=AuthUser, condition=AuthUser.user_name == user_name)
                if user is None:
                    raise AuthException(message="用户token不合法")
                user = AuthUserResponse.model_validate(user)
            except AuthException:
                raise
            except Exception as e:
                raise AuthException(message="用户token不合法", errors=str(e))
            if idle:
                await db.rollback()
            return user

    return PlainAuthService


class InstantDataService:
    """Answers the user query at once with a prepared row, so that only the operation's own work is timed."""

    row = None

    @classmethod
    async def query_columns(cls, db, *, model_class, condition):
        return cls.row


def loop(service, token, session, count):
    async def run():
        for _ in range(count):
            await service.get_current_user(token, session)

    return run


async def timed(run):
    start = time.perf_counter()
    await run()
    return time.perf_counter() - start


async def ratio(ours, plain, rounds):
    """Best time over best time, the runs alternating one each so that drift affects both."""
    best_ours = best_plain = float("inf")
    await timed(ours), await timed(plain)  # warm-up
    for _ in range(rounds):
        best_ours = min(best_ours, await timed(ours))
        best_plain = min(best_plain, await timed(plain))
    return best_ours / best_plain


async def report(label, ours, plain, control, target, rounds):
    cpp = await ratio(ours, plain, rounds)
    noise = await ratio(control, plain, rounds)
    line = f"{label:<44} C++/Python = {cpp:.2f}x   control {noise:.2f}x"
    print(line + (f"   (target <= {target}x)" if target else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=500, help="lookups per timed run (the glue line: 6x)")
    parser.add_argument("--rounds", type=int, default=15)
    args = harness.parse(parser, quick={"number": 5, "rounds": 1})
    engine = DBEngineService.get_auth_engine()
    auth_registry.metadata.create_all(engine)
    with Session(engine) as session:
        for i in range(200):
            session.add(AuthUser(user_name=f"user{i}", pass_word="$2b$04$" + "x" * 53))
        session.add(AuthUser(user_name="ann", pass_word="$2b$04$" + "x" * 53))
        session.commit()
    token = AuthService.token_encode({"sub": "ann", "tenant": False, "tenant_id": None})
    plain, control = plain_service_class(DataService), plain_service_class(DataService)

    asyncio.run(measure(token, plain, control, args.number, args.rounds))


async def measure(token, plain, control, number, rounds):
    # One loop and one session for all rounds, as within a request.
    async with AsyncSession(DBEngineService.get_auth_async_engine()) as session:
        for service in (AuthService, plain):
            assert (await service.get_current_user(token, session)).user_name == "ann"
        InstantDataService.row = await DataService.query_columns(
            session, model_class=AuthUser, condition=AuthUser.user_name == "ann"
        )
        await report("await AuthService.get_current_user (SQLite)", loop(AuthService, token, session, number),
                     loop(plain, token, session, number), loop(control, token, session, number), 1.0, rounds)

    corbish.DataService = InstantDataService
    instant, instant_control = plain_service_class(InstantDataService), plain_service_class(InstantDataService)
    glue = 6 * number
    # A session that never connects: the lookup answers at once, and nothing waits to be released.
    idle = AsyncSession(DBEngineService.get_auth_async_engine())
    try:
        await report("glue only: decode, bind, validate", loop(AuthService, token, idle, glue),
                     loop(instant, token, idle, glue), loop(instant_control, token, idle, glue), None, rounds)
    finally:
        corbish.DataService = DataService
        await idle.close()


if __name__ == "__main__":
    main()
