"""What a write answers and leaves on its record: the values the database fills come back with the
write, a connection lost around the commit is never answered as the client's error, every kind of
integrity refusal is named as what it is, and a kept null or a generated column leaves the record
holding what the row holds."""

import uuid
from datetime import datetime
from typing import Optional

import httpx
import psycopg2
import pytest
from fastapi import Body, Depends, FastAPI
from sqlalchemy import DateTime, FetchedValue, event, text
from sqlalchemy.exc import IntegrityError
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from data_service_app import postgres_url, sqlite_url
from korvell_core.exception.falvern import register_exception_handlers
from korvell_core.services.pellorn import DataService
from korvell_core.tools.skellan import TenantManager
from korvell_core.utils.gordell import ResponseUtil


def filled():
    """A column the database writes: left out of the INSERT."""
    return {"server_default": FetchedValue()}


class Rental(SQLModel, table=True):
    __tablename__ = "dw_rental"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str
    token: Optional[uuid.UUID] = Field(default=None, sa_column_kwargs=filled())
    last_update: Optional[datetime] = Field(default=None, sa_type=DateTime, sa_column_kwargs=filled())
    qty: int = 1
    price: int = 2
    total: Optional[int] = Field(default=None, sa_column_kwargs=filled())
    level: Optional[int] = Field(default=10)
    code: Optional[str] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=DateTime)


class RentalOut(SQLModel):
    id: int
    name: str
    token: uuid.UUID
    last_update: datetime
    qty: int
    total: int
    level: Optional[int]


# The PostgreSQL database is the run's: each test starts from none of these.
PG_DROP = [
    "DROP TABLE IF EXISTS dw_rental, dw_child, dw_parent, dw_part, dw_booking CASCADE",
    "DROP DOMAIN IF EXISTS dw_positive",
    "DROP FUNCTION IF EXISTS dw_touch() CASCADE",
]

PG_DDL = PG_DROP + [
    "CREATE TABLE dw_rental (id serial PRIMARY KEY, name text NOT NULL, token uuid NOT NULL DEFAULT gen_random_uuid(), "
    "last_update timestamp NOT NULL DEFAULT clock_timestamp(), qty int NOT NULL, price int NOT NULL, "
    "total int GENERATED ALWAYS AS (qty * price) STORED, level int, code text UNIQUE, tenant_id bigint, "
    "create_by text, update_by text, update_at timestamp)",
    "CREATE FUNCTION dw_touch() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN NEW.last_update := clock_timestamp(); RETURN NEW; END'",
    "CREATE TRIGGER dw_rental_touch BEFORE UPDATE ON dw_rental FOR EACH ROW EXECUTE FUNCTION dw_touch()",
]

SQLITE_DDL = [
    "CREATE TABLE dw_rental (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "token CHAR(32) NOT NULL DEFAULT (lower(hex(randomblob(16)))), last_update DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "qty INTEGER NOT NULL, price INTEGER NOT NULL, total INTEGER GENERATED ALWAYS AS (qty * price) STORED, "
    "level INTEGER, code TEXT UNIQUE, tenant_id INTEGER, create_by TEXT, update_by TEXT, update_at DATETIME)",
]


@pytest.fixture
def tenant(tenancy):
    tenancy(True)
    TenantManager.set_from_token(user_name="alice", tenant_id=1)


async def made_engine(url, ddl):
    engine = create_async_engine(url, pool_size=2, max_overflow=2) if url.startswith("postgresql") else create_async_engine(url)
    if url.startswith("sqlite"):
        event.listen(engine.sync_engine, "connect", lambda connection, _: connection.execute("PRAGMA foreign_keys=ON"))
    async with engine.begin() as connection:
        for statement in ddl:
            await connection.exec_driver_sql(statement)
    return engine


@pytest.fixture
async def pg(postgres_database):
    engine = await made_engine(postgres_url(postgres_database), PG_DDL)
    yield engine
    await engine.dispose()


@pytest.fixture
async def lite(tmp_path):
    engine = await made_engine(sqlite_url(tmp_path), SQLITE_DDL)
    yield engine
    await engine.dispose()


@pytest.fixture(params=["postgresql", "sqlite"])
def either(request):
    return request.getfixturevalue("pg" if request.param == "postgresql" else "lite")


async def rows(engine, sql="SELECT id, token, last_update, qty, total, level FROM dw_rental ORDER BY id"):
    async with engine.connect() as connection:
        return [tuple(row) for row in (await connection.execute(text(sql))).all()]


# ---- a connection lost around the commit ------------------------------------------------------------

def terminate(pid):
    admin = psycopg2.connect(host="127.0.0.1", user="postgres", dbname="postgres")
    admin.autocommit = True
    with admin.cursor() as cursor:
        cursor.execute("SELECT pg_terminate_backend(%s)", (pid,))
    admin.close()


def writes_app(engine, moment):
    """Create and update routes whose session's own backend is ended at `moment` (a session event:
    after the statements went out, or after the commit)."""
    app = FastAPI()

    async def session():
        async with AsyncSession(engine) as db:
            pid = (await db.exec(text("SELECT pg_backend_pid()"))).one()[0]
            event.listen(db.sync_session, moment, lambda *_: terminate(pid), once=True)
            yield db

    def answer(record):
        return ResponseUtil.success(data=record.model_dump(mode="json"))

    @app.post("/rental")
    async def create(body: dict = Body(...), db: AsyncSession = Depends(session)):
        TenantManager.set_from_token(user_name="alice", tenant_id=1)
        return answer(await DataService.create(db, model_class=Rental, create_model=body, response_class=RentalOut))

    @app.put("/rental/{key}")
    async def update(key: int, body: dict = Body(...), db: AsyncSession = Depends(session)):
        TenantManager.set_from_token(user_name="alice", tenant_id=1)
        return answer(await DataService.update(db, key, model_class=Rental, update_model=body, response_class=RentalOut))

    register_exception_handlers(app)
    return app


async def call(app, method, path, body):
    transport = httpx.ASGITransport(app=app, raise_app_exceptions=False)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return (await client.request(method, path, json=body)).json()


def stored_answer(row):
    key, token, last_update, qty, total, level = row
    return {"id": key, "token": str(token), "last_update": last_update.isoformat(), "qty": qty, "total": total,
            "level": level}


def assert_unknown_outcome(envelope):
    """The connection went at the commit: the server's failure, saying the client cannot know."""
    assert (envelope["code"], envelope["name"].split(" ")[0]) == (500, "ServiceError"), envelope
    assert "是否已写入未知" in envelope["message"]


# moment -> whether the write is in the database afterwards
MOMENTS = [("after_flush", False), ("after_commit", True)]


@pytest.mark.parametrize("moment, written", MOMENTS)
async def test_a_create_whose_session_ends_is_answered_as_what_was_written(pg, tenant, moment, written):
    envelope = await call(writes_app(pg, moment), "POST", "/rental", {"name": "a", "qty": 3, "price": 4, "level": None})
    stored = await rows(pg)
    assert envelope["code"] != 422, envelope
    assert len(stored) == written
    if written:
        # Every value the database filled is answered as it was written, with no read after the commit.
        assert envelope["code"] == 200, envelope
        assert {k: envelope["data"][k] for k in stored_answer(stored[0])} == stored_answer(stored[0])
    else:
        assert_unknown_outcome(envelope)


@pytest.mark.parametrize("moment, written", MOMENTS)
async def test_an_update_whose_session_ends_is_answered_as_what_was_written(pg, tenant, moment, written):
    async with AsyncSession(pg) as db:
        made = await DataService.create(db, model_class=Rental, create_model={"name": "a", "qty": 1, "price": 4})
        key = made.id
    (before,) = await rows(pg)
    envelope = await call(writes_app(pg, moment), "PUT", f"/rental/{key}", {"qty": 5})
    (after,) = await rows(pg)
    assert envelope["code"] != 422, envelope
    assert (after != before) == written
    if written:
        # The generated total and the trigger's stamp as the UPDATE wrote them.
        assert envelope["code"] == 200, envelope
        assert after[4] == 20 and after[2] > before[2]
        assert {k: envelope["data"][k] for k in stored_answer(after)} == stored_answer(after)
    else:
        assert_unknown_outcome(envelope)


# ---- integrity refusals, each named --------------------------------------------------------------------

DUPLICATE = "数据库内部错误,不允许重复数据"
FOREIGN_KEY = "数据库内部错误,违反外键约束"
CHECK = "数据库内部错误,违反检查约束"
NOT_NULL = "数据库内部错误,违反非空约束"
PARTITION = "数据库内部错误,没有容纳该行的分区"
EXCLUSION = "数据库内部错误,违反排他约束"

REFUSALS_DDL = {
    "postgresql": PG_DROP + [
        "CREATE DOMAIN dw_positive AS int CHECK (VALUE > 0)",
        "CREATE TABLE dw_parent (id int PRIMARY KEY)",
        "CREATE TABLE dw_child (id int PRIMARY KEY, parent_id int REFERENCES dw_parent (id), qty int CHECK (qty > 0), "
        "size dw_positive, name text NOT NULL DEFAULT 'x', code text UNIQUE)",
        "CREATE TABLE dw_part (id int, k int) PARTITION BY RANGE (k)",
        "CREATE TABLE dw_part_low PARTITION OF dw_part FOR VALUES FROM (0) TO (10)",
        "CREATE TABLE dw_booking (during int4range, EXCLUDE USING gist (during WITH &&))",
        "INSERT INTO dw_parent VALUES (1)",
        "INSERT INTO dw_child (id, parent_id, code) VALUES (1, 1, 'a')",
        "INSERT INTO dw_part VALUES (1, 1)",
        "INSERT INTO dw_booking VALUES ('[1,5)')",
    ],
    "sqlite": [
        "CREATE TABLE dw_parent (id INTEGER PRIMARY KEY)",
        "CREATE TABLE dw_child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES dw_parent (id), "
        "qty INTEGER CHECK (qty > 0), name TEXT NOT NULL DEFAULT 'x', code TEXT UNIQUE)",
        "INSERT INTO dw_parent VALUES (1)",
        "INSERT INTO dw_child (id, parent_id, code) VALUES (1, 1, 'a')",
    ],
}

# (backend, statement the database refuses, message, a word of the database's own text)
REFUSALS = [
    ("postgresql", "INSERT INTO dw_child (id, code) VALUES (2, 'a')", DUPLICATE, "duplicate key"),
    ("postgresql", "INSERT INTO dw_child (id) VALUES (1)", DUPLICATE, "duplicate key"),
    ("postgresql", "INSERT INTO dw_child (id, parent_id) VALUES (2, 9)", FOREIGN_KEY, "foreign key"),
    ("postgresql", "DELETE FROM dw_parent", FOREIGN_KEY, "foreign key"),
    ("postgresql", "INSERT INTO dw_child (id, qty) VALUES (2, 0)", CHECK, "check constraint"),
    ("postgresql", "INSERT INTO dw_child (id, size) VALUES (2, 0)", CHECK, "domain"),
    ("postgresql", "INSERT INTO dw_child (id, name) VALUES (2, NULL)", NOT_NULL, "not-null"),
    ("postgresql", "INSERT INTO dw_part VALUES (2, 50)", PARTITION, "partition"),
    ("postgresql", "UPDATE dw_part_low SET k = 50", PARTITION, "partition"),
    ("postgresql", "INSERT INTO dw_booking VALUES ('[3,8)')", EXCLUSION, "exclusion"),
    ("sqlite", "INSERT INTO dw_child (id, code) VALUES (2, 'a')", DUPLICATE, "UNIQUE constraint failed"),
    ("sqlite", "INSERT INTO dw_child (id) VALUES (1)", DUPLICATE, "UNIQUE constraint failed"),
    ("sqlite", "INSERT INTO dw_child (id, parent_id) VALUES (2, 9)", FOREIGN_KEY, "FOREIGN KEY constraint failed"),
    ("sqlite", "DELETE FROM dw_parent", FOREIGN_KEY, "FOREIGN KEY constraint failed"),
    ("sqlite", "INSERT INTO dw_child (id, qty) VALUES (2, 0)", CHECK, "CHECK constraint failed"),
    ("sqlite", "INSERT INTO dw_child (id, name) VALUES (2, NULL)", NOT_NULL, "NOT NULL constraint failed"),
]


@pytest.mark.parametrize("backend, statement, message, words", REFUSALS)
async def test_each_integrity_refusal_is_named(request, tmp_path, backend, statement, message, words):
    url = sqlite_url(tmp_path) if backend == "sqlite" else postgres_url(request.getfixturevalue("postgres_database"))
    engine = await made_engine(url, REFUSALS_DDL[backend])
    app = FastAPI()

    @app.post("/run")
    async def run():
        async with AsyncSession(engine) as db:
            await db.exec(text(statement))
            await db.commit()

    register_exception_handlers(app)
    try:
        envelope = await call(app, "POST", "/run", None)
    finally:
        await engine.dispose()
    assert (envelope["code"], envelope["name"].split(" ")[0], envelope["message"]) == (500, "IntegrityError", message)
    assert words in envelope["error"]


# ---- what the record holds ---------------------------------------------------------------------------

async def test_a_kept_null_is_loaded_none_after_the_insert_without_a_commit(either, tenant):
    async with AsyncSession(either) as db:
        record = await DataService.create(db, model_class=Rental, create_model={"name": "a", "qty": 1, "price": 1,
                                                                               "level": None}, auto_commit=False)
        await db.flush()
        # Read with no lazy load: a load here would fail outside the session's greenlet.
        assert record.level is None and "level" in record.__dict__
        await db.commit()
    assert [row[5] for row in await rows(either)] == [None]


async def test_a_failed_flush_leaves_the_kept_null_as_sent_and_a_retry_keeps_it(either, tenant):
    async with AsyncSession(either) as db:
        db.add(Rental(name="first", qty=1, price=1, code="taken"))
        await db.commit()
        record = await DataService.create(db, model_class=Rental, create_model={"name": "a", "qty": 1, "price": 1,
                                                                               "level": None, "code": "taken"},
                                          auto_commit=False)
        with pytest.raises(IntegrityError):
            await db.flush()
        await db.rollback()
        assert record.__dict__["level"] is None
        record.code = "free"
        db.add(record)
        await db.commit()
    assert [row[5] for row in await rows(either)] == [10, None]


async def test_an_update_holds_the_generated_value_before_and_after_its_commit(either, tenant):
    async with AsyncSession(either, expire_on_commit=False) as db:
        made = await DataService.create(db, model_class=Rental, create_model={"name": "a", "qty": 1, "price": 4})
        record = await DataService.update(db, made.id, model_class=Rental, update_model={"qty": 3}, auto_commit=False)
        await db.flush()
        assert record.__dict__["total"] == 12
        await db.commit()
        assert record.total == 12
        committed = await DataService.update(db, made.id, model_class=Rental, update_model={"qty": 5})
        assert committed.total == 20
    assert [row[4] for row in await rows(either)] == [20]
