"""The demo served by several uvicorn workers, their number from `webapp.workers` or `--workers`:
concurrent creates through all of them get distinct ids, and the stop ends every worker."""

import sqlite3
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest
import yaml

CREATES = 60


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
    with sqlite3.connect(fresh_demo.database("auth")) as c:
        assert c.execute("select count(*) from auth_user where user_name = 'admin'").fetchone() == (1,)
