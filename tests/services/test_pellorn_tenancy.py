"""Every data operation through a real FastAPI application, on SQLite and PostgreSQL, for three
tenants: nobody reads or writes another tenant's rows; tenancy off and no context bound."""

import asyncio
import contextvars

import pytest

from data_service_app import Remark, client_for, count, database, headers, postgres_url, seed, sqlite_url, stored

TENANTS = (1, 2, 3)
OTHER_TENANT = "无权操作其他租户数据"


@pytest.fixture(params=["sqlite", "postgresql"])
async def engine(request, tmp_path):
    if request.param == "sqlite":
        url = sqlite_url(tmp_path)
    else:
        url = postgres_url(request.getfixturevalue("postgres_database"))
    async with database(url) as e:
        yield e


async def seeded(engine):
    """Two docs per tenant plus one titled "same" in each; every doc has a note of every tenant."""
    docs = []
    for t in TENANTS:
        docs += [dict(title=f"t{t}-a", score=t * 10, tenant_id=t), dict(title=f"t{t}-b", score=t * 10 + 1, tenant_id=t),
                 dict(title="same", score=t, tenant_id=t)]
    notes = [dict(doc=i, text=f"n{i}-{t}", tenant_id=t) for i in range(len(docs)) for t in TENANTS]
    ids = await seed(engine, docs, notes, plains=[dict(name="p1"), dict(name="p2")])
    return {t: ids[3 * k:3 * k + 3] for k, t in enumerate(TENANTS)}


def refused(answer, code=403):
    return answer["success"] is False and answer["code"] == code


async def test_three_tenants_never_cross(engine, tenancy):
    tenancy(True)
    own_ids = await seeded(engine)
    async with client_for(engine) as c:
        for t in TENANTS:
            h = headers(t, user=f"user{t}")
            others = [i for o in TENANTS if o != t for i in own_ids[o]]
            before = await stored(engine)
            notes_before = await stored(engine, cls=Remark)

            # Another tenant's id: the 403 envelope from every operation by key, nothing changed.
            for other in others:
                for method, url, body in [("GET", f"/docs/{other}", None), ("GET", f"/docs/{other}/raw", None),
                                          ("PUT", f"/docs/{other}", {"title": "taken"}),
                                          ("PUT", f"/docs/{other}/raw", {"title": "taken"}),
                                          ("DELETE", f"/docs/{other}", None), ("DELETE", f"/docs/{other}/raw", None)]:
                    answer = (await c.request(method, url, json=body, headers=h)).json()
                    assert refused(answer) and answer["message"] == OTHER_TENANT, (method, url, answer)
            # Data naming another tenant: refused on insert and update alike.
            for o in TENANTS:
                if o == t:
                    continue
                mine = own_ids[t][0]
                for method, url in [("POST", "/docs"), ("POST", "/docs/insert"), ("PUT", f"/docs/{mine}"),
                                    ("PUT", f"/docs/{mine}/raw")]:
                    answer = (await c.request(method, url, json={"title": "moved", "tenant_id": o}, headers=h)).json()
                    assert refused(answer), (method, url, answer)
            assert await stored(engine) == before

            # Reads: only this tenant's rows, totals and children.
            for url in (f"/docs/{own_ids[t][0]}", f"/docs/{own_ids[t][0]}/raw"):
                assert (await c.get(url, headers=h)).json()["data"]["tenant_id"] == t
            listed = (await c.post("/docs/query", json={"format": "list", "size": 100}, headers=h)).json()["data"]
            assert sorted(r["id"] for r in listed) == own_ids[t] and {r["tenant_id"] for r in listed} == {t}
            page = (await c.post("/docs/query", json={"page": 1, "size": 2, "orderby": [{"field": "id"}]},
                                 headers=h)).json()["data"]
            assert page["total"] == 3 and [r["id"] for r in page["rows"]] == own_ids[t][:2]
            filtered = (await c.post("/docs/query", json={"page": 1, "conditions": [
                {"field": "title", "op": "=", "val": "same"}]}, headers=h)).json()["data"]
            assert filtered["total"] == 1 and filtered["rows"][0]["tenant_id"] == t
            tree = (await c.post("/docs/query", json={"tree": {"field_tag": "doc", "field_children": "notes",
                                                               "children_tag": "note"}}, headers=h)).json()["data"]
            assert {n["tenant_id"] for n in tree} == {t} and len(tree) == 3
            assert all([child["tenant_id"] for child in n["children"]] == [t] for n in tree)
            assert (await c.get("/docs/by-title/same", headers=h)).json()["data"]["tenant_id"] == t
            for o in TENANTS:
                if o != t:
                    assert (await c.get(f"/docs/by-title/t{o}-a", headers=h)).json()["data"] is None

            # Writes: stamped with this tenant and user; each lands on this tenant's row only.
            made = (await c.post("/docs", json={"title": f"new{t}", "score": 1}, headers=h)).json()["data"]
            assert made["tenant_id"] == t
            inserted = (await c.post("/docs/insert", json={"title": f"ins{t}"}, headers=h)).json()["data"]
            assert inserted["tenant_id"] == t and inserted["create_by"] == f"user{t}"
            assert (await c.put(f"/docs/{made['id']}", json={"score": 7}, headers=h)).json()["data"]["score"] == 7
            assert (await c.put(f"/docs/{inserted['id']}/raw", json={"note": "x"}, headers=h)).json()["data"] is True
            rows = await stored(engine)
            assert rows[made["id"]]["tenant_id"] == t and rows[made["id"]]["update_by"] == f"user{t}"
            assert rows[inserted["id"]]["note"] == "x"
            assert (await c.delete(f"/docs/{made['id']}", headers=h)).json()["data"] is True
            assert (await c.delete(f"/docs/{inserted['id']}/raw", headers=h)).json()["data"] is True
            assert await stored(engine) == before
            assert await stored(engine, cls=Remark) == notes_before


async def test_tenancy_off_reads_every_tenant(engine, tenancy):
    tenancy(False)
    own_ids = await seeded(engine)
    h = headers(None)
    async with client_for(engine) as c:
        listed = (await c.post("/docs/query", json={"size": 100}, headers=h)).json()["data"]
        assert len(listed) == 9
        tree = (await c.post("/docs/query", json={"tree": {"field_tag": "d", "field_children": "notes",
                                                           "children_tag": "n"}}, headers=h)).json()["data"]
        assert all(len(n["children"]) == 3 for n in tree)
        assert (await c.get(f"/docs/{own_ids[2][0]}", headers=h)).json()["data"]["tenant_id"] == 2
        made = (await c.post("/docs", json={"title": "free"}, headers=h)).json()["data"]
        assert made["tenant_id"] is None


async def test_nothing_bound_is_401_for_tenant_scoped_tables(engine, tenancy):
    tenancy(True)
    own_ids = await seeded(engine)
    before = await stored(engine)
    some = own_ids[1][0]
    async with client_for(engine) as c:
        for method, url, body in [("POST", "/docs", {"title": "x"}), ("POST", "/docs/insert", {"title": "x"}),
                                  ("GET", f"/docs/{some}", None), ("GET", f"/docs/{some}/raw", None),
                                  ("PUT", f"/docs/{some}", {"title": "x"}), ("PUT", f"/docs/{some}/raw", {"title": "x"}),
                                  ("DELETE", f"/docs/{some}", None), ("DELETE", f"/docs/{some}/raw", None),
                                  ("DELETE", "/docs/999999", None),
                                  ("POST", "/docs/query", {"page": 1}), ("GET", "/docs/by-title/same", None)]:
            # From a context where nothing was ever bound, as a request task starts.
            sent = asyncio.create_task(c.request(method, url, json=body), context=contextvars.Context())
            answer = (await sent).json()
            assert refused(answer, 401), (method, url, answer)
        # A table without a tenant column needs no context.
        plain = (await c.post("/plain/query", json={"page": 1})).json()["data"]
        assert plain["total"] == 2
    assert await stored(engine) == before
    assert await count(engine) == 9
