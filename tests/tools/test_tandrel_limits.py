"""Query requests past what SQLite or PostgreSQL can run, through a real FastAPI query route on
both databases: each is refused with the request-validation envelope (422), carries no statement
text and writes nothing; requests at the limits are answered, alike on both databases."""

import json
from datetime import datetime
from typing import Optional

import httpx
import pytest
import pytest_asyncio
from fastapi import Depends, FastAPI
from sqlalchemy import BigInteger, DateTime, SmallInteger, insert, select
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from data_service_app import Engines, session_of
from korvell_core.controller.table_controller import query_answer
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.schemas.query_request import QueryRequest
from korvell_core.tools import tandrel
from korvell_core.utils.gordell import ResponseUtil
from helpers import dialect_url


class Base(SQLModel, registry=registry()):
    pass


class Gauge(Base, table=True):
    __tablename__ = "limits_gauge"
    id: int = Field(primary_key=True, sa_type=BigInteger)
    small: Optional[int] = Field(default=None, sa_type=SmallInteger)
    num: Optional[int] = None
    big: Optional[int] = Field(default=None, sa_type=BigInteger)
    txt: Optional[str] = None
    at: Optional[datetime] = Field(default=None, sa_type=DateTime)


LONG = "😀" * tandrel.MAX_LIKE_LENGTH  # four bytes a character in UTF-8: the longest LIKE pattern
ROWS = [
    {"id": 1, "small": 2**15 - 1, "num": 2**31 - 1, "big": 2**63 - 1, "txt": "a" + LONG + "z",
     "at": datetime(2024, 1, 1, 10, 0)},
    {"id": 2, "small": -(2**15), "num": -(2**31), "big": -(2**63), "txt": "plain", "at": datetime(2024, 1, 1, 11, 0)},
    {"id": 3, "small": 0, "num": 0, "big": 0, "txt": "other", "at": None},
]


def app_for(name):
    app = FastAPI()
    session = session_of(name)

    @app.post("/gauges/query")
    async def query(request: QueryRequest, db: AsyncSession = Depends(session)):
        # as the table controller and the demo answer the builder's refusals
        found = await query_answer(db, request, model_class=Gauge, response_class=None)
        return ResponseUtil.success(data=found.model_dump(mode="json") if hasattr(found, "model_dump") else found)

    register_exception_handlers(app)
    return app


# one database and app per module, on the module's event loop
pytestmark = pytest.mark.asyncio(loop_scope="module")


@pytest_asyncio.fixture(scope="module", loop_scope="module", params=["sqlite", "postgresql"])
async def client(request, tmp_path_factory):
    url = dialect_url(request, tmp_path_factory, "limits")
    engine = create_async_engine(url, pool_size=2, max_overflow=0)
    async with engine.begin() as connection:
        await connection.run_sync(lambda c: Base.metadata.create_all(c, tables=[Gauge.__table__]))
        await connection.execute(insert(Gauge.__table__), ROWS)
    name = f"limits-{request.param}"
    Engines.engines[name] = engine
    transport = httpx.ASGITransport(app=app_for(name), raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as http:
        http.engine = engine
        yield http
    Engines.engines.pop(name, None)
    await engine.dispose()


async def ask(client, body):
    # json.dumps writes a lone surrogate as its escape, as a client's JSON would
    response = await client.post("/gauges/query", content=json.dumps(body), headers={"content-type": "application/json"})
    assert response.status_code == 200, response.text
    return response


async def stored(client):
    async with AsyncSession(client.engine) as s:
        return (await s.exec(select(Gauge.__table__).order_by(Gauge.id))).all()


def cond(field="id", op="=", val=1):
    return {"field": field, "op": op, "val": val}


def nested(levels, members=1, kinds=("or", "and")):
    """`levels` groups, the request being the first, each holding `members` conditions and the next
    group as its last member (the shape that nests SQL parentheses deepest)."""
    node = {"type": kinds[0], "conditions": [cond("id", ">=", 0)] * members}
    for level in range(levels - 2):
        node = {"type": kinds[(level + 1) % 2], "conditions": [cond("id", ">=", 0)] * members + [node]}
    return {"conditions": [node]}


S = "\ud800"
HOSTILE = [
    ("group depth", nested(tandrel.MAX_GROUP_DEPTH + 1), "条件组最多嵌套"),
    ("conditions", {"type": "or", "conditions": [cond(val=i) for i in range(tandrel.MAX_CONDITIONS + 1)]}, "合计最多"),
    ("empty groups", {"conditions": [{"type": "and"}] * (tandrel.MAX_CONDITIONS + 1)}, "合计最多"),
    ("fields", {"fields": ["id"] * (tandrel.MAX_FIELDS + 1)}, "fields 最多"),
    ("sort keys", {"orderby": [{"field": "id"}] * (tandrel.MAX_SORT_KEYS + 1)}, "orderby 最多"),
    ("IN values", {"conditions": [cond(op="in", val=list(range(tandrel.MAX_IN_VALUES // 2 + 1))),
                                  cond(op="not_in", val=list(range(tandrel.MAX_IN_VALUES // 2)))]}, "列表值合计最多"),
    ("IN at PostgreSQL's bind limit", {"conditions": [cond(op="in", val=list(range(32767)))]}, "列表值合计最多"),
    ("LIKE length", {"conditions": [cond("txt", "like", "x" * (tandrel.MAX_LIKE_LENGTH + 1))]}, "个字符"),
    ("LIKE 50,000", {"conditions": [cond("txt", "like", "x" * 50000)]}, "个字符"),
    ("LIKE on an integer", {"conditions": [cond("num", "like", "1")]}, "只能用于文本字段"),
    ("ILIKE on a date-time", {"conditions": [cond("at", "ilike", "2024-01-01")]}, "只能用于文本字段"),
    ("SMALLINT + 1", {"conditions": [cond("small", "=", 2**15)]}, "16位整数字段"),
    ("INTEGER + 1", {"conditions": [cond("num", ">", 2**31)]}, "32位整数字段"),
    ("INTEGER - 1 in a list", {"conditions": [cond("num", "in", [1, -(2**31) - 1])]}, "32位整数字段"),
    ("BIGINT + 1", {"conditions": [cond("big", "<", str(2**63))]}, "64位整数字段"),
    ("offset date-time before year 1", {"conditions": [cond("at", "<", "0001-01-01T00:30:00+01:00")]},
     "超出范围"),
    ("surrogate field", {"conditions": [cond(S)]}, "Unicode"),
    ("surrogate op", {"conditions": [cond(op=S)]}, "Unicode"),
    ("surrogate group type", {"type": S, "conditions": [cond()]}, "Unicode"),
    ("surrogate nested type", {"conditions": [{"type": "or" + S, "conditions": [cond()]}]}, "Unicode"),
    ("surrogate value", {"conditions": [cond("txt", "=", S)]}, "Unicode"),
    ("surrogate integer value", {"conditions": [cond("num", "=", S)]}, "Unicode"),
    ("surrogate in a list", {"conditions": [cond("txt", "in", ["a", ["b", {"k": S}]])]}, "Unicode"),
    ("surrogate alias", {"fields": ["id as a" + S]}, "Unicode"),
    ("surrogate field list", {"fields": [S]}, "Unicode"),
    ("surrogate sort key", {"orderby": [{"field": S}]}, "Unicode"),
    ("surrogate sort order", {"orderby": [{"field": "id", "order": S}]}, "Unicode"),
    ("surrogate tree option", {"format": "list", "tree": {"field_tag": S}}, "Unicode"),
]


@pytest.mark.parametrize("body, message", [case[1:] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
async def test_requests_no_database_runs_are_refused(client, body, message):
    before = await stored(client)
    response = await ask(client, body)
    answer = response.json()
    assert (answer["success"], answer["code"]) == (False, 422), answer
    assert message in answer["error"][0]["message"], answer
    assert "[SQL:" not in response.text and S not in response.text
    assert await stored(client) == before


def ids(response):
    answer = response.json()
    assert answer["success"], answer
    return sorted(int(row["id"]) for row in answer["data"])


AT_LIMITS = [
    ("OR list of 1,000 ids", {"type": "or", "conditions": [cond(val=i) for i in range(1, 1001)]}, [1, 2, 3]),
    ("AND list of every condition", {"conditions": [cond("id", ">", -i) for i in range(tandrel.MAX_CONDITIONS)]},
     [1, 2, 3]),
    ("deepest groups", nested(tandrel.MAX_GROUP_DEPTH), [1, 2, 3]),
    # every level as long as the condition budget allows: long chains inside deep parentheses
    ("deepest and widest", nested(tandrel.MAX_GROUP_DEPTH, tandrel.MAX_CONDITIONS // tandrel.MAX_GROUP_DEPTH - 1),
     [1, 2, 3]),
    ("IN values", {"conditions": [cond(op="in", val=list(range(tandrel.MAX_IN_VALUES)))]}, [1, 2, 3]),
    ("longest LIKE", {"conditions": [cond("txt", "like", LONG)]}, [1]),
    ("longest ILIKE", {"conditions": [cond("txt", "ilike", LONG)]}, [1]),
    ("fields", {"fields": ["id"] + ["txt"] * (tandrel.MAX_FIELDS - 1)}, [1, 2, 3]),
    ("sort keys", {"orderby": [{"field": "id"}] * tandrel.MAX_SORT_KEYS}, [1, 2, 3]),
    ("SMALLINT bounds", {"conditions": [cond("small", "in", [2**15 - 1, -(2**15)])]}, [1, 2]),
    ("INTEGER bounds", {"conditions": [cond("num", "in", [2**31 - 1, str(-(2**31))])]}, [1, 2]),
    ("BIGINT bounds", {"conditions": [cond("big", "in", [2**63 - 1, -(2**63)])]}, [1, 2]),
    # a naive column holds local time (the machine's zone, UTC here): an offset is converted, not dropped
    ("offset date-time", {"conditions": [cond("at", "=", "2024-01-01T12:00:00+02:00")]}, [1]),
    ("offset date-time order", {"conditions": [cond("at", "<", "2024-01-01T11:30:00+01:00")]}, [1]),
    ("UTC date-time", {"conditions": [cond("at", ">=", "2024-01-01 11:00:00Z")]}, [2]),
    ("naive date-time", {"conditions": [cond("at", "=", "2024-01-01 11:00:00")]}, [2]),
]


@pytest.mark.parametrize("body, expected", [case[1:] for case in AT_LIMITS], ids=[case[0] for case in AT_LIMITS])
async def test_requests_at_the_limits_are_answered(client, body, expected):
    assert ids(await ask(client, {"format": "list", "size": 100, **body})) == expected
