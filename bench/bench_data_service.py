"""Data service against hand-written SQLModel code doing the same work, in the same run, on SQLite:
a page query (two conditions, an ordering, page and total), a read by id, a create with commit.

Each operation opens its own session, as a request does. Rounds alternate between the sides (one
timed run each, see harness.py) in several fresh processes; the control times the hand-written code
against a second copy of itself: its distance from 1.00 is the noise of this machine. Most of the
time goes to SQLAlchemy, SQLModel and the driver; "own" is the ratio after the time of that shared
work (the same statements prebuilt and executed, the same records handled) is subtracted.

Run from the repository root: .venv/bin/python bench/bench_data_service.py [--processes P] [--number N] [--repeat R]
"""

import asyncio
import contextvars
import tempfile
from datetime import date, datetime
from pathlib import Path
from typing import Optional

import example_config  # noqa: F401
import harness

from sqlalchemy import DateTime  # noqa: E402
from sqlalchemy.ext.asyncio import create_async_engine  # noqa: E402
from sqlmodel import Field, SQLModel, and_, func, select  # noqa: E402
from sqlmodel.ext.asyncio.session import AsyncSession  # noqa: E402

from korvell_core.app import lindrow  # noqa: E402
from korvell_core.schemas.element import Paging  # noqa: E402
from korvell_core.schemas.query_request import QueryRequest  # noqa: E402
from korvell_core.services.pellorn import DataService  # noqa: E402
from korvell_core.tools.skellan import TenantManager  # noqa: E402

TARGETS = {"page query": 1.0, "read by id": 1.05, "create+commit": 1.05}


class Doc(SQLModel, table=True):
    __tablename__ = "bench_doc"
    id: Optional[int] = Field(default=None, primary_key=True)
    title: str
    score: int = 0
    day: Optional[date] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)


class DocOut(SQLModel):
    id: Optional[int] = None
    title: str
    score: int
    day: Optional[date] = None
    tenant_id: Optional[int] = None


PAGE = {"page": 2, "size": 20, "orderby": [{"field": "score", "order": "desc"}, {"field": "id"}],
        "conditions": [{"field": "title", "op": "like", "val": "doc"}, {"field": "score", "op": ">=", "val": "10"}]}


def hand_written(user_info: contextvars.ContextVar):
    """The three operations as a handler would write them with SQLModel alone."""

    def tenant_of():
        info = user_info.get()
        return info.tenant_id if info.tenant_enabled and info.tenant_id else None

    async def page(db, request):
        tenant = tenant_of()
        title, score = request.conditions
        where = and_(Doc.title.like(f"%{title.val}%"), Doc.score >= int(score.val))
        if tenant is not None:
            where = and_(Doc.tenant_id == tenant, where)
        size = request.size or 20
        statement = (select(Doc).where(where).order_by(Doc.score.desc(), Doc.id)
                     .offset((request.page - 1) * size).limit(size))
        rows = (await db.exec(statement)).all()
        shaped = [{"id": r.id, "title": r.title, "score": r.score, "day": r.day.isoformat() if r.day else None,
                   "tenant_id": r.tenant_id} for r in rows]
        answer = Paging(page=request.page, size=size, rows=shaped)
        answer.set_total((await db.exec(select(func.count()).select_from(Doc).where(where))).one())
        return answer

    async def read(db, primary_id):
        record = await db.get(Doc, primary_id)
        info = user_info.get()
        if record is None:
            raise LookupError(primary_id)
        if info.tenant_enabled and record.tenant_id != info.tenant_id:
            raise PermissionError("无权操作其他租户数据")
        return record

    async def create(db, data):
        info = user_info.get()
        record = Doc.model_validate(data)
        if not record.tenant_id:
            record.tenant_id = info.tenant_id
        elif info.tenant_id and record.tenant_id != info.tenant_id:
            raise PermissionError("无权操作其他租户数据")
        if not record.create_by:
            record.create_by = info.user_name
        record.update_by = info.user_name
        if Doc.__table__.c["update_at"].type.python_type is datetime:
            record.update_at = datetime.now()
        db.add(record)
        await db.commit()
        await db.refresh(record)
        return record

    return {"page query": page, "read by id": read, "create+commit": create}


def ours():
    async def page(db, request):
        return await DataService.query(db, request, model_class=Doc, response_class=DocOut)

    async def read(db, primary_id):
        return await DataService.read(db, primary_id, model_class=Doc)

    async def create(db, data):
        return await DataService.create(db, model_class=Doc, create_model=data)

    return {"page query": page, "read by id": read, "create+commit": create}


def shared_work():
    """What both sides cannot avoid: the statements (prebuilt here) executed and the rows read."""
    where = and_(Doc.tenant_id == 2, and_(Doc.title.like("%doc%"), Doc.score >= 10))
    rows_statement = select(Doc).where(where).order_by(Doc.score.desc(), Doc.id).offset(20).limit(20)
    count_statement = select(func.count()).select_from(Doc).where(where)

    async def page(db, request):
        rows = (await db.exec(rows_statement)).all()
        return rows, (await db.exec(count_statement)).one()

    async def read(db, primary_id):
        return await db.get(Doc, primary_id)

    async def create(db, data):
        record = Doc(**data, tenant_id=2)
        db.add(record)
        await db.commit()
        await db.refresh(record)
        return record

    return {"page query": page, "read by id": read, "create+commit": create}


async def run_many(engine, operation, arguments, number):
    for i in range(number):
        async with AsyncSession(engine) as db:
            await operation(db, arguments(i))


async def prepare():
    folder = tempfile.mkdtemp(prefix="korvell-bench-")
    engine = create_async_engine(f"sqlite+aiosqlite:///{Path(folder) / 'bench.db'}")
    async with engine.begin() as connection:
        await connection.run_sync(SQLModel.metadata.create_all, tables=[Doc.__table__])
    async with AsyncSession(engine) as db:
        db.add_all(Doc(title=f"doc {i}", score=i % 50, day=date(2024, 1, 1 + i % 28), tenant_id=1 + i % 3)
                   for i in range(3000))
        await db.commit()
    return engine


def measure(args):
    loop = asyncio.new_event_loop()
    engine = loop.run_until_complete(prepare())
    ids = [i for i in range(1, 3001) if i % 3 == 2]  # tenant 2's rows
    TenantManager.set_from_token(user_name="bench", tenant_id=2, tenant_enabled=True)
    sides = {"ours": ours(), "python": hand_written(lindrow._user_info),
             "control": hand_written(lindrow._user_info), "shared": shared_work()}
    request = QueryRequest.model_validate(PAGE)
    arguments = {
        "page query": lambda i: request,
        "read by id": lambda i: ids[i % len(ids)],
        "create+commit": lambda i: {"title": f"new {i}", "score": i % 7},
    }

    async def same_answer():
        async with AsyncSession(engine) as db:
            mine = await sides["ours"]["page query"](db, request)
            theirs = await sides["python"]["page query"](db, request)
        assert mine.model_dump() == theirs.model_dump() and mine.total > 0, "the two sides must answer alike"

    loop.run_until_complete(same_answer())
    results = {}
    for name in TARGETS:
        runs = {}
        for side in ("ours", "python", "control", "shared"):
            operation = sides[side][name]
            runs[side] = harness.timed(lambda op=operation: loop.run_until_complete(
                run_many(engine, op, arguments[name], args.number)))
        best = harness.rounds(runs, args.repeat)
        result = harness.case_result(best, args.number)
        # Our share: the ratio once the shared statement execution and record handling is subtracted.
        results[name] = result
        shared = best["shared"]
        # Reported by every process alike; where noise outweighs our share it shows as a wild value.
        results[name + " (own share)"] = harness.case_result(
            {"ours": best["ours"] - shared, "python": best["python"] - shared,
             "control": best["control"] - shared}, args.number)
    loop.run_until_complete(engine.dispose())
    loop.close()
    return results


def add_arguments(parser):
    parser.add_argument("--number", type=int, default=100, help="operations per timed run")
    parser.add_argument("--repeat", type=int, default=15, help="alternating rounds")


if __name__ == "__main__":
    harness.main(str(Path(__file__).resolve()), __doc__, measure, TARGETS, quick={"number": 5, "repeat": 1}, processes=5,
                 add_arguments=add_arguments)
