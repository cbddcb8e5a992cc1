"""Per-request permission checks: `PermissionService()` then `has_permission`, and an awaited `has_role`,
against the same service written in plain Python over the same enforcer, as ratios.

The enforcer's own work dominates; the "glue only" lines swap in an enforcer that answers at once, so
they show the share of the service itself. The control line times the Python service against a copy
of itself, as a measure of the noise.

Run from the repository root: .venv/bin/python bench/bench_permissions.py [--scale S] [--rounds R] [--quick]
"""

import argparse
import asyncio
import os
import tempfile
import threading
import time
from pathlib import Path

_tmp = tempfile.TemporaryDirectory(prefix="korvell-bench-")
_config = Path(_tmp.name) / "selvath.yaml"
_config.write_text(
    "Welkara:\n"
    "  environment: {model: prod, logging_level: error}\n"
    "  auth: {rebuild_auth_rule: true, default_admin_roles: [admin], default_admin_users: [root]}\n"
    f"  storage:\n    database: [{{name: Auth, dialect: sqlite, path: '{Path(_tmp.name) / 'auth.db'}'}}]\n",
    encoding="utf-8",
)
os.environ["KORVELL_CONFIG"] = str(_config)

from korvell_core.engine.wimbrel import PermissionEngine  # noqa: E402
from korvell_core.exception.ferrisk import PermissionException  # noqa: E402
from korvell_core.services.ormeth import PermissionService  # noqa: E402

import harness  # noqa: E402

RULES = {
    "editor": {"/docs": ["read", "write"], "/files": ["read", "write", "delete"]},
    "reader": {"/docs": ["read"], "/files": ["read"]},
    "auditor": {"/logs": ["read"]},
}


class PlainPermissionEngine:
    """The singleton convention in Python, handing out the delivered engine's enforcer."""

    _instance = None
    _lock = threading.Lock()

    def __new__(cls):
        if cls._instance is None:
            with cls._lock:
                if cls._instance is None:
                    cls._instance = object.__new__(cls)
                    cls._instance._load()
        return cls._instance

    def _load(self):
        self._enforcer = PermissionEngine().get_async_enforcer()

    def get_async_enforcer(self):
        if self._enforcer is None:
            raise RuntimeError("PermissionEngine 未正确初始化")
        return self._enforcer


def plain_service_class():
    class PlainPermissionService:
        def __init__(self):
            self.engine = PlainPermissionEngine()
            self._enforcer = self.engine.get_async_enforcer()

        async def has_role(self, user, role):
            role_subject = f"role::{role}"
            roles = await self._enforcer.get_implicit_roles_for_user(f"user::{user}")
            if role_subject in roles:
                return True
            raise PermissionException(message="非法访问，没有角色授权", errors=f"拒绝 {user} - {role} ")

        def has_permission(self, user, obj, act):
            if self._enforcer.enforce(f"user::{user}", obj, act):
                return True
            raise PermissionException(message="非法访问，没有权限授权", errors=f"拒绝 -> {user} - {obj} - {act}")

    return PlainPermissionService


PlainPermissionService = plain_service_class()
ControlPermissionService = plain_service_class()  # same code, another class: the noise line


class InstantEnforcer:
    """Answers at once, so that only the service's own work is timed."""

    def enforce(self, sub, obj, act):
        return True

    async def get_implicit_roles_for_user(self, name, domain=""):
        return ["role::admin", "role::reader"]


def permission_loop(service_class, count):
    def run():
        for _ in range(count):
            service_class().has_permission("root", "/files", "delete")

    return run


def refusal_loop(service_class, count):
    def run():
        for _ in range(count):
            try:
                service_class().has_permission("guest", "/files", "delete")
            except PermissionException:
                pass

    return run


def role_loop(service_class, count):
    async def loop():
        for _ in range(count):
            await service_class().has_role("root", "reader")

    return lambda: asyncio.run(loop())


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def ratio(ours, plain, rounds):
    """Best time over best time, the runs alternating one each so that drift affects both."""
    best_ours = best_plain = float("inf")
    timed(ours), timed(plain)  # warm-up
    for _ in range(rounds):
        best_ours = min(best_ours, timed(ours))
        best_plain = min(best_plain, timed(plain))
    return best_ours / best_plain


def report(label, loop, count, target, rounds):
    cpp = ratio(loop(PermissionService, count), loop(PlainPermissionService, count), rounds)
    control = ratio(loop(ControlPermissionService, count), loop(PlainPermissionService, count), rounds)
    line = f"{label:<34} C++/Python = {cpp:.2f}x   control {control:.2f}x"
    print(line + (f"   (target <= {target}x)" if target else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the calls per timed run")
    parser.add_argument("--rounds", type=int, default=15)
    args = harness.parse(parser, quick={"scale": 0.01, "rounds": 1})

    def calls(number):
        return max(1, int(number * args.scale))

    asyncio.run(PermissionService().initialize(RULES))
    engine = PermissionEngine()
    enforcer = engine.get_async_enforcer()
    for service_class in (PermissionService, PlainPermissionService):
        assert service_class().has_permission("root", "/files", "delete") is True
        assert asyncio.run(service_class().has_role("root", "reader")) is True

    report("PermissionService().has_permission", permission_loop, calls(2_000), 1.0, args.rounds)
    report("  refused", refusal_loop, calls(2_000), None, args.rounds)
    report("await PermissionService().has_role", role_loop, calls(20_000), 1.0, args.rounds)

    engine._enforcer = InstantEnforcer()
    PlainPermissionEngine()._enforcer = engine._enforcer
    try:
        report("glue only: has_permission", permission_loop, calls(100_000), None, args.rounds)
        report("glue only: has_role", role_loop, calls(100_000), None, args.rounds)
    finally:
        engine._enforcer = PlainPermissionEngine()._enforcer = enforcer


if __name__ == "__main__":
    main()
