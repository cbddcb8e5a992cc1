"""The demo served by several worker processes, their number from `webapp.workers` or `--workers`:
concurrent creates through all of them get distinct ids, the banner counts the workers served, a
token from one worker is accepted by all without a configured key, keep-alive connections opened
together spread over the workers, a killed worker is replaced after a delay, and the stop ends every
worker."""

import os
import signal
import sqlite3
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest
import yaml

from helpers import wait_for

CREATES = 60


def configure(demo, **auth):
    demo.settings["Welkara"]["auth"].update(auth)
    demo.settings["Welkara"]["auth"] = {k: v for k, v in demo.settings["Welkara"]["auth"].items() if v is not None}
    demo.config.write_text(yaml.safe_dump(demo.settings, allow_unicode=True), encoding="utf-8")


def workers_of(demo) -> list[int]:
    children = Path(f"/proc/{demo.process.pid}/task/{demo.process.pid}/children").read_text().split()
    return sorted(map(int, children))


def socket_inodes(pid: int) -> set[str]:
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def connections_by_worker(demo) -> dict[int, int]:
    """Established connections on the demo's port, per worker process."""
    owner = {inode: pid for pid in workers_of(demo) for inode in socket_inodes(pid)}
    counts = dict.fromkeys(workers_of(demo), 0)
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local_port, state, inode = int(fields[1].split(":")[1], 16), fields[3], fields[9]
        if local_port == demo.port and state == "01" and inode in owner:
            counts[owner[inode]] += 1
    return counts


@pytest.mark.parametrize("configured, args, expected", [(2, [], 2), (1, ["--workers", "3"], 3)])
def test_demo_serves_the_configured_workers(fresh_demo, configured, args, expected):
    fresh_demo.settings["Welkara"]["webapp"]["workers"] = configured
    fresh_demo.config.write_text(yaml.safe_dump(fresh_demo.settings, allow_unicode=True), encoding="utf-8")
    fresh_demo.start(*args)
    token = fresh_demo.login()

    def create(n):
        with httpx.Client(base_url=fresh_demo.url, headers={"Authorization": f"Bearer {token}"}, timeout=60) as c:
            return c.post("/api/items", json={"name": f"item {n}", "quantity": n}).json()

    with ThreadPoolExecutor(max_workers=12) as pool:
        answers = list(pool.map(create, range(CREATES)))
    assert all(a["success"] for a in answers), [a for a in answers if not a["success"]][:3]
    assert len({a["data"]["id"] for a in answers}) == CREATES
    assert fresh_demo.stop() == 0
    log = fresh_demo.output()
    assert log.count("Started server process") == expected, log
    assert log.count("Finished server process") == expected, log
    assert log.count(f"工作进程: {expected} 个") == expected, log
    with sqlite3.connect(fresh_demo.database("auth")) as c:
        assert c.execute("select count(*) from auth_user where user_name = 'admin'").fetchone() == (1,)


def test_workers_share_one_key_made_at_the_start(fresh_demo):
    """No key configured: one token is accepted by every worker, on connections spread over them;
    keep-alive connections opened together land on more than one worker."""
    configure(fresh_demo, token_jwt_secret_key=None)
    fresh_demo.start("--workers", "3")
    token = fresh_demo.login()
    headers = {"Authorization": f"Bearer {token}"}

    clients = [httpx.Client(base_url=fresh_demo.url, headers=headers, timeout=60) for _ in range(30)]
    try:
        with ThreadPoolExecutor(max_workers=30) as pool:
            statuses = list(pool.map(lambda c: c.post("/api/items/query", json={}).status_code, clients))
        spread = connections_by_worker(fresh_demo)
    finally:
        for c in clients:
            c.close()
    assert statuses == [200] * 30
    assert sum(1 for n in spread.values() if n) > 1, spread
    assert token not in fresh_demo.output()


def test_killed_worker_is_replaced(fresh_demo):
    fresh_demo.start("--workers", "2")
    first = workers_of(fresh_demo)
    os.kill(first[0], signal.SIGKILL)
    # the replacement serves: one still starting would end at once on the stop, without finishing
    wait_for(lambda: fresh_demo.output().count("Application startup complete.") == 3, seconds=90)
    replaced = workers_of(fresh_demo)
    assert len(replaced) == 2 and first[0] not in replaced and first[1] in replaced
    token = fresh_demo.login()
    for _ in range(10):
        with httpx.Client(base_url=fresh_demo.url, headers={"Authorization": f"Bearer {token}"}) as c:
            assert c.post("/api/items/query", json={}).status_code == 200
    assert fresh_demo.stop() == 0
    log = fresh_demo.output()
    assert log.count("Finished server process") == 2
    # replaced after a delay, not at once: a worker crashing right after it serves does not spin
    assert f"worker process {first[0]} ended; starting another in 1 s" in log, log


@pytest.mark.parametrize("host, auth, named", [
    ("0.0.0.0", {}, ["token_jwt_secret_key", "default_admin_password"]),
    ("0.0.0.0", {"token_jwt_secret_key": "x" * 40, "default_admin_password": "a long one"}, []),
    ("0.0.0.0", {"token_jwt_secret_key": "x" * 40, "default_admin_password": "admin"}, ["default_admin_password"]),
    ("127.0.0.1", {}, []),
])
def test_guessable_credentials_beyond_loopback_are_warned(fresh_demo, host, auth, named):
    configure(fresh_demo, **auth)
    fresh_demo.start("--host", host)
    warnings = [line for line in fresh_demo.output().splitlines() if "guessable credentials" in line]
    assert fresh_demo.stop() == 0
    assert len(warnings) == (1 if named else 0), warnings
    for setting in named:
        assert setting in warnings[0]
    for secret in set(auth.values()) - {"admin"}:  # "admin" is part of a setting's name
        assert all(secret not in line for line in warnings)
