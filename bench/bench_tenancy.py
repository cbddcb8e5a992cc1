"""Request context and tenancy: binding a record, reading it, the tenant filter and the write stamp,
against the same rules written in plain Python, measured in the same run.

Rounds alternate between the two sides (one timed run each) and the best run of each side counts.
The control line times the plain version against a second copy of itself: its distance from 1.00
is the noise of this machine. The filter, the stamp and the whole request (all four in a row) spend
most of their time in SQLAlchemy, SQLModel and the clock; for them "own" is the ratio after the time
of that shared work, measured alone in the same rounds, is subtracted, and the target applies to it.

Run from the repository root: .venv/bin/python bench/bench_tenancy.py [--number N] [--rounds R] [--quick]
"""

import argparse
import contextvars
import statistics
import timeit
from datetime import date, datetime, time
from typing import Optional

import example_config  # noqa: F401
import harness  # noqa: E402

from fastapi import HTTPException  # noqa: E402
from sqlalchemy import DateTime  # noqa: E402
from sqlmodel import Field, SQLModel, and_  # noqa: E402

from korvell_core.app import lindrow  # noqa: E402
from korvell_core.config.selvath import AppConfig  # noqa: E402
from korvell_core.exception.ferrisk import raise_permission_exception, raise_request_validation_error  # noqa: E402
from korvell_core.tools.skellan import TenantManager  # noqa: E402

TARGET = 0.9


def plain_module():
    """A fresh copy of the plain-Python request context and tenant manager."""
    _user_info = contextvars.ContextVar("user_info")

    class UserInfo:
        def __init__(self, user_name: Optional[str] = None, tenant_id: Optional[int] = None,
                     tenant_enabled: Optional[bool] = None):
            if user_name is not None and type(user_name) is not str:
                raise TypeError(f"Argument 'user_name' has incorrect type (expected str, got {type(user_name).__name__})")
            if tenant_id is not None and type(tenant_id) is not int:
                raise TypeError(f"Argument 'tenant_id' has incorrect type (expected int, got {type(tenant_id).__name__})")
            if tenant_enabled is None:
                tenant_enabled = AppConfig.auth.tenant.enabled
            self.user_name = user_name
            self.tenant_id = tenant_id if tenant_enabled else None
            self.tenant_enabled = tenant_enabled

    def get_current_user_info() -> UserInfo:
        try:
            return _user_info.get()
        except LookupError:
            raise HTTPException(status_code=401, detail="多租户模式:未设置用户或租户信息") from None

    def set_current_user_info(user_info: UserInfo) -> None:
        _user_info.set(user_info)

    class PlainTenantManager:
        @classmethod
        def set_from_token(cls, *, user_name, tenant_id, tenant_enabled=None):
            set_current_user_info(UserInfo(user_name=user_name, tenant_id=tenant_id, tenant_enabled=tenant_enabled))

        @classmethod
        def _check_enable(cls):
            info = get_current_user_info()
            if info.tenant_enabled and not info.tenant_id:
                raise_request_validation_error(loc_type="tenant_enabled", msg="多租户模式下，tenant_id = null")
            return info

        @classmethod
        def apply_tenant_condition(cls, *, db_model, conditions):
            if not hasattr(db_model, "tenant_id"):
                return conditions
            info = cls._check_enable()
            if info.tenant_enabled and info.tenant_id:
                return and_(db_model.tenant_id == info.tenant_id, conditions)
            return conditions

        @classmethod
        def set_field_with_user_and_tenant(cls, db_model):
            info = cls._check_enable()
            if hasattr(db_model, "tenant_id"):
                if not db_model.tenant_id:
                    db_model.tenant_id = info.tenant_id
                elif info.tenant_id and db_model.tenant_id != info.tenant_id:
                    raise_permission_exception(message="无权操作其他租户数据", errors="当前用户的租户与数据的租户信息不一致")
            if hasattr(db_model, "create_by") and not db_model.create_by:
                db_model.create_by = info.user_name
            if hasattr(db_model, "update_by"):
                db_model.update_by = info.user_name
            if hasattr(db_model, "update_at"):
                value_class = db_model.__table__.c["update_at"].type.python_type
                if value_class == datetime:
                    db_model.update_at = datetime.now()
                elif value_class == date:
                    db_model.update_at = date.today()
                elif value_class == time:
                    db_model.update_at = datetime.now().time()

    return PlainTenantManager, get_current_user_info


class Scoped(SQLModel, table=True):
    __tablename__ = "bench_scoped"
    id: Optional[int] = Field(default=None, primary_key=True)
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)


CONDITION = Scoped.id > 3

# What each side runs; `m` is the tenant manager, `current` the context reader of that side.
STATEMENTS = {
    "bind": "m.set_from_token(user_name='ann', tenant_id=7, tenant_enabled=True)",
    "read": "current()",
    "filter": "m.apply_tenant_condition(db_model=Scoped, conditions=CONDITION)",
    "stamp": "m.set_field_with_user_and_tenant(record)",
}
STATEMENTS["request"] = "; ".join(STATEMENTS.values())

# The same SQLAlchemy, SQLModel and clock work that either side does, alone.
LIBRARY = {
    "filter": "and_(Scoped.tenant_id == 7, CONDITION)",
    "stamp": "record.tenant_id; record.create_by; record.update_by = 'ann'; "
             "record.__table__.c['update_at'].type.python_type; record.update_at = datetime.now()",
}
LIBRARY["request"] = "; ".join(LIBRARY.values())


def namespace(manager, current):
    return {"m": manager, "current": current, "Scoped": Scoped, "CONDITION": CONDITION, "and_": and_,
            "datetime": datetime, "record": Scoped(tenant_id=7, create_by="ann")}


def alternating(timers, number, rounds):
    """Time per run of each timer in each round, the timers taking turns one run at a time."""
    runs = [[] for _ in timers]
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            runs[i].append(timer.timeit(number) / number)
    return runs


def own_share(ours, plain, library):
    """Our time beyond the shared library work over the plain version's: the median of differences
    taken within each round, so that drift between rounds cancels."""
    return statistics.median(o - l for o, l in zip(ours, library)) / statistics.median(
        p - l for p, l in zip(plain, library))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=15)
    args = harness.parse(parser, quick={"number": 200, "rounds": 1})

    ours = namespace(TenantManager, lindrow.get_current_user_info)
    plain = namespace(*plain_module())
    control = namespace(*plain_module())
    for ns in (ours, plain, control):
        exec(STATEMENTS["bind"], ns)

    print(f"{'operation':10}{'C++ us':>9}{'Python us':>11}{'ratio':>8}{'own':>8}  target <= {TARGET}")
    for name, stmt in STATEMENTS.items():
        timers = [timeit.Timer(stmt, globals=ours), timeit.Timer(stmt, globals=plain)]
        if name in LIBRARY:
            timers.append(timeit.Timer(LIBRARY[name], globals=plain))
        runs = alternating(timers, args.number, args.rounds)
        cxx, py = min(runs[0]), min(runs[1])
        own = own_share(*runs) if name in LIBRARY else None
        judged = cxx / py if own is None else own
        shown = "" if own is None else f"{own:8.2f}"
        print(f"{name:10}{cxx * 1e6:9.3f}{py * 1e6:11.3f}{cxx / py:8.2f}{shown:>8}  {'ok' if judged <= TARGET else 'MISSED'}")
    for name, stmt in STATEMENTS.items():
        first, second = map(min, alternating(
            [timeit.Timer(stmt, globals=control), timeit.Timer(stmt, globals=plain)], args.number, args.rounds))
        print(f"{'control ' + name:18}{first * 1e6:11.3f}{second * 1e6:9.3f}{first / second:8.2f}  (Python/Python)")


if __name__ == "__main__":
    main()
