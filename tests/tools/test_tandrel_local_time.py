"""Offset date-times in query conditions against `update_at` as the data service stamps it (the
process's local clock), in a process whose zone is not UTC: the stamped row is selected by the
instant it was written, however the condition's offset writes that instant."""

import json
from pathlib import Path

import pytest

from helpers import run_snippet

SNIPPET = """
import asyncio, json
from datetime import datetime, timedelta, timezone

import httpx
from fastapi import Depends
from korvell_core.schemas.query_request import QueryRequest
from korvell_core.services.pellorn import DataService
from korvell_core.tools.skellan import TenantManager
from korvell_core.utils.gordell import ResponseUtil
from data_service_app import Article, Engines, build_app, database, session_of

async def main(url):
    async with database(url) as engine:
        Engines.engines["tz"] = engine
        app = build_app("tz")

        @app.post("/docs/stamped")
        async def stamped(request: QueryRequest, db=Depends(session_of("tz"))):
            TenantManager.set_from_token(user_name="alice", tenant_id=None)
            rows = await DataService.query(db, request, model_class=Article, response_class=None)
            return ResponseUtil.success(data=[row["id"] for row in rows])

        transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            before = datetime.now(timezone.utc) - timedelta(seconds=1)
            made = (await client.post("/docs", json={"title": "t"}, headers={"x-user": "alice"})).json()
            after = datetime.now(timezone.utc) + timedelta(seconds=1)
            selected = {}
            for name, op, instant in CASES:
                moment = {"before": before, "after": after}[instant]
                found = {}
                for zone in (timezone.utc, timezone(timedelta(hours=5, minutes=30)), timezone(timedelta(hours=-8))):
                    body = {"format": "list", "fields": ["id"],
                            "conditions": [{"field": "update_at", "op": op, "val": moment.astimezone(zone).isoformat()}]}
                    answer = (await client.post("/docs/stamped", json=body)).json()
                    found[str(zone)] = answer["data"] if answer["success"] else answer
                selected[name] = found
            print(json.dumps({"id": made["data"]["id"], "selected": selected}))

CASES = %r
asyncio.run(main(%r))
"""

# (case, operator, instant): whether the row written between `before` and `after` is selected
CASES = [
    ("written after before", ">=", "before", True),
    ("written before after", "<=", "after", True),
    ("not written before before", "<", "before", False),
    ("not written after after", ">", "after", False),
]


@pytest.mark.parametrize("zone", ["Asia/Kolkata", "America/Los_Angeles"])
def test_offset_conditions_select_rows_stamped_in_local_time(tmp_path, zone):
    cases = [case[:3] for case in CASES]
    url = f"sqlite+aiosqlite:///{tmp_path / 'stamped.db'}"
    done = run_snippet(SNIPPET % (cases, url), cwd=tmp_path, timeout=120,
                       env={"TZ": zone, "PYTHONPATH": str(Path(__file__).resolve().parents[1])})
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    for name, _, _, selected in CASES:
        for offset, ids in out["selected"][name].items():
            assert ids == ([out["id"]] if selected else []), (name, offset, ids)
