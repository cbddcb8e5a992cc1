"""Whole query requests through DataService.query against a plain-Python reference (filter, sort,
slice, total, shaping) over the same rows, on SQLite and PostgreSQL."""

import asyncio
from datetime import date

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sqlmodel.ext.asyncio.session import AsyncSession

from data_service_app import Article, database, postgres_url, seed, sqlite_url
from korvell_core.schemas.query_request import QueryRequest
from korvell_core.services.pellorn import DataService
from korvell_core.tools.skellan import TenantManager

TENANT = 2
LETTERS = "abcd"
# Lower-case letters only: SQLite and PostgreSQL order and match them alike.
WORDS = st.text(alphabet=LETTERS, min_size=1, max_size=3)
DAYS = st.dates(min_value=date(2024, 1, 1), max_value=date(2024, 1, 9))


def rows_strategy():
    row = st.fixed_dictionaries({
        "title": WORDS, "score": st.integers(-3, 6), "day": DAYS,
        "note": st.one_of(st.none(), WORDS), "tenant_id": st.sampled_from([1, 2, 2, 3]),
    })
    return st.lists(row, min_size=25, max_size=25)


VALUES = {"title": WORDS, "note": WORDS, "score": st.one_of(st.integers(-3, 6), st.integers(-3, 6).map(str)),
          "day": DAYS.map(date.isoformat)}


@st.composite
def simple_condition(draw):
    field = draw(st.sampled_from(sorted(VALUES)))
    op = draw(st.sampled_from(["=", "!=", ">", ">=", "<", "<=", "like", "in", "not_in", "is_null", "is_not_null"]))
    if op == "like" and field in ("score", "day"):
        op = "="
    if op in ("in", "not_in"):
        val = draw(st.lists(VALUES[field], min_size=1, max_size=3))
    elif op in ("is_null", "is_not_null"):
        val = None
    else:
        val = draw(VALUES[field])
    return {"field": field, "op": draw(st.sampled_from([op, op.upper()])), "val": val}


conditions = st.recursive(
    simple_condition(),
    lambda inner: st.fixed_dictionaries({"type": st.sampled_from(["and", "OR"]),
                                         "conditions": st.lists(inner, min_size=1, max_size=3)}),
    max_leaves=6,
)


@st.composite
def requests(draw):
    body = {}
    if draw(st.booleans()):
        body["conditions"] = draw(st.lists(conditions, min_size=1, max_size=3))
        # Without a type the members are joined with AND.
        if draw(st.booleans()):
            body["type"] = draw(st.sampled_from(["AND", "or"]))
    keys = draw(st.lists(st.sampled_from(["title", "score", "day"]), unique=True, max_size=2))
    body["orderby"] = [{"field": k, "order": draw(st.sampled_from(["asc", "desc", "DESC"]))} for k in keys]
    body["orderby"].append({"field": "id", "order": draw(st.sampled_from(["asc", "desc"]))})
    if draw(st.booleans()):
        names = draw(st.lists(st.sampled_from(["id", "title", "score", "day", "note", "tenant_id"]), min_size=1,
                              max_size=4))
        body["fields"] = [f"{n} as {a}" if a else n
                          for n, a in zip(names, draw(st.lists(st.sampled_from([None, "x", "y", "title"]),
                                                               min_size=len(names), max_size=len(names))))]
    body["format"] = draw(st.sampled_from(["page", "list"]))
    if body["format"] == "page" or draw(st.booleans()):
        body["page"] = draw(st.integers(1, 4))
    if draw(st.booleans()):
        body["size"] = draw(st.integers(1, 8))
    return body


# ---- the reference -----------------------------------------------------------------------------

def converted(field, value):
    if value is None:
        return None
    if field == "score":
        return int(value)
    if field == "day":
        return date.fromisoformat(value)
    return value


def holds(node, row) -> bool:
    if "field" in node:
        field, op, val = node["field"], node["op"].upper(), node["val"]
        value = row[field]
        if op == "IS_NULL":
            return value is None
        if op == "IS_NOT_NULL":
            return value is not None
        if value is None:
            return False  # SQL's unknown, and no NOT above it
        if op in ("IN", "NOT_IN"):
            members = [converted(field, v) for v in val]
            return (value in members) == (op == "IN")
        target = converted(field, val)
        return {"=": value == target, "!=": value != target, ">": value > target, ">=": value >= target,
                "<": value < target, "<=": value <= target, "LIKE": op == "LIKE" and str(target) in value}[op]
    members = [holds(m, row) for m in node["conditions"]]
    return all(members) if (node.get("type") or "AND").upper() == "AND" else any(members)


def reference(rows, body):
    kept = [r for r in rows if r["tenant_id"] == TENANT]
    if body.get("conditions"):
        kept = [r for r in kept if holds({"type": body.get("type"), "conditions": body["conditions"]}, r)]
    for item in reversed(body["orderby"]):
        kept.sort(key=lambda r: r[item["field"]], reverse=item["order"].lower() == "desc")
    total = len(kept)
    size = body.get("size") or 20
    start = (body["page"] - 1) * size if body.get("page") else 0
    kept = kept[start:start + size]
    shaped = []
    for r in kept:
        out = {}
        if body.get("fields"):
            for expr in body["fields"]:
                name, _, alias = expr.partition(" as ")
                value = r[name]
                out[alias or name] = value.isoformat() if isinstance(value, date) else value
        else:
            out = {k: (v.isoformat() if isinstance(v, date) else v) for k, v in r.items() if k in Article.model_fields}
        shaped.append(out)
    if body["format"] == "page":
        return {"page": body["page"], "size": size, "rows": shaped, "total": total}
    return shaped


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_query_equals_the_reference(backend, tmp_path, request, tenancy):
    tenancy(True)
    url = sqlite_url(tmp_path) if backend == "sqlite" else postgres_url(request.getfixturevalue("postgres_database"))
    loop = asyncio.new_event_loop()
    try:
        run_differential(loop, url)
    finally:
        loop.close()


def run_differential(loop, url):
    state = {}

    async def open_database():
        state["cm"] = database(url)
        state["engine"] = await state["cm"].__aenter__()

    async def reseed(rows):
        engine = state["engine"]
        async with engine.begin() as connection:
            await connection.exec_driver_sql(f"DELETE FROM {Article.__tablename__}")
        ids = await seed(engine, rows)
        return [{**r, "id": i, "secret": None, "create_by": None, "update_by": None, "update_at": None,
                 "parent_id": None} for r, i in zip(rows, ids)]

    async def ask(body):
        TenantManager.set_from_token(user_name="u", tenant_id=TENANT)
        async with AsyncSession(state["engine"]) as db:
            answer = await DataService.query(db, QueryRequest.model_validate(body), model_class=Article,
                                             response_class=None)
        return answer.model_dump() if hasattr(answer, "model_dump") else answer

    loop.run_until_complete(open_database())
    try:
        @settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
        @given(rows=rows_strategy(), bodies=st.lists(requests(), min_size=4, max_size=4))
        def check(rows, bodies):
            stored_rows = loop.run_until_complete(reseed(rows))
            for body in bodies:
                expected = reference(stored_rows, body)
                got = loop.run_until_complete(ask(body))
                if isinstance(got, list):
                    got = [dict(r) for r in got]
                else:
                    got = {**got, "rows": [dict(r) for r in got["rows"]]}
                assert got == expected, body

        check()
    finally:
        loop.run_until_complete(state["cm"].__aexit__(None, None, None))
