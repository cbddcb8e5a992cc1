"""The data service by key, for each kind of key a table has (one integer, text, a UUID, two columns),
on SQLite and PostgreSQL, with the rows checked by direct queries; and the null a create keeps."""

import contextlib
import uuid
from typing import Optional

import pytest
from fastapi.exceptions import RequestValidationError
from sqlalchemy import BigInteger, text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from data_service_app import postgres_url, sqlite_url
from korvell_core.exception.ferrisk import DataNotFoundException, PermissionException
from korvell_core.services.pellorn import DataService
from korvell_core.tools.skellan import TenantManager


class ByNumber(SQLModel, table=True):
    __tablename__ = "key_number"
    id: int = Field(primary_key=True, sa_type=BigInteger)
    name: Optional[str] = None
    tenant_id: Optional[int] = None


class ByCode(SQLModel, table=True):
    __tablename__ = "key_code"
    code: str = Field(primary_key=True)
    name: Optional[str] = None
    tenant_id: Optional[int] = None


class ByUuid(SQLModel, table=True):
    __tablename__ = "key_uuid"
    id: uuid.UUID = Field(primary_key=True)
    name: Optional[str] = None
    tenant_id: Optional[int] = None


class ByPair(SQLModel, table=True):
    __tablename__ = "key_pair"
    order_id: int = Field(primary_key=True, sa_type=BigInteger)
    line_no: int = Field(primary_key=True)
    name: Optional[str] = None
    tenant_id: Optional[int] = None


class Kept(SQLModel, table=True):
    """A column the database fills when a create leaves it out."""

    __tablename__ = "key_kept"
    id: Optional[int] = Field(default=None, primary_key=True)
    status: Optional[str] = Field(default=None, sa_column_kwargs={"server_default": text("'open'")})
    tenant_id: Optional[int] = None


class KeptOut(SQLModel):
    id: Optional[int] = None
    status: Optional[str] = None


MINE, THEIRS = uuid.UUID("3f9c1f6e-7a51-4c55-9d1e-0f5b7c2a6b01"), uuid.UUID("3f9c1f6e-7a51-4c55-9d1e-0f5b7c2a6b02")

# (class, the key of a row of tenant 1, the key of a row of tenant 2, the key column(s) in SQL)
KINDS = [
    pytest.param(ByNumber, 7, 8, ["id"], id="integer"),
    pytest.param(ByCode, "K-1 x", "K-2", ["code"], id="text"),
    pytest.param(ByUuid, MINE, THEIRS, ["id"], id="uuid"),
    pytest.param(ByPair, (5, 1), (5, 2), ["order_id", "line_no"], id="two-column"),
]
TABLES = [ByNumber.__table__, ByCode.__table__, ByUuid.__table__, ByPair.__table__, Kept.__table__]


@pytest.fixture(params=["sqlite", "postgresql"])
async def engine(request, tmp_path):
    url = sqlite_url(tmp_path) if request.param == "sqlite" else postgres_url(request.getfixturevalue("postgres_database"))
    made = create_async_engine(url)
    async with made.begin() as connection:
        await connection.run_sync(SQLModel.metadata.drop_all, tables=TABLES)
        await connection.run_sync(SQLModel.metadata.create_all, tables=TABLES)
    yield made
    await made.dispose()


@pytest.fixture
def tenant(tenancy):
    tenancy(True)
    TenantManager.set_from_token(user_name="alice", tenant_id=1)


def values(model_class, key) -> dict:
    names = [c.name for c in model_class.__table__.primary_key.columns]
    return dict(zip(names, key if isinstance(key, tuple) else (key,)))


async def put(engine, model_class, key, tenant_id, name):
    """A row written with plain SQL, as another program would."""
    row = {**values(model_class, key), "name": name, "tenant_id": tenant_id}
    async with engine.begin() as connection:
        await connection.execute(model_class.__table__.insert().values(**row))


async def rows(engine, model_class) -> list:
    """(key values..., name, tenant_id) of every row, read with plain SQL."""
    table = model_class.__table__
    async with engine.connect() as connection:
        found = await connection.execute(table.select().order_by(*table.primary_key.columns))
        return [tuple(str(v) if isinstance(v, uuid.UUID) else v for v in row) for row in found]


def row(model_class, key, name, tenant_id):
    return tuple(str(v) if isinstance(v, uuid.UUID) else v for v in values(model_class, key).values()) + (name, tenant_id)


@contextlib.contextmanager
def not_found(model_class, key, prefix):
    with pytest.raises(DataNotFoundException) as caught:
        yield
    # The error holds an integer key; any other kind of key is left out of it (its names are there).
    fields = [c.name for c in model_class.__table__.primary_key.columns]
    assert caught.value.message == f"{prefix}「{model_class.__name__}」,请确认 primary_id 真实存在"
    assert caught.value.errors == {"model_class": model_class.__name__,
                                   "primary_field": fields[0] if len(fields) == 1 else fields,
                                   "primary_id": key if isinstance(key, int) else None}


@pytest.mark.parametrize("model_class, mine, theirs, columns", KINDS)
async def test_read_update_and_delete_by_each_kind_of_key(engine, tenant, model_class, mine, theirs, columns):
    await put(engine, model_class, mine, 1, "first")
    async with AsyncSession(engine) as db:
        assert (await DataService.read(db, mine, model_class=model_class)).name == "first"
        updated = await DataService.update(db, mine, model_class=model_class, update_model={"name": "second"})
        assert updated.name == "second"
        assert await rows(engine, model_class) == [row(model_class, mine, "second", 1)]
        # the key is not the client's to change; the refused record leaves nothing for the next commit
        moved = {columns[-1]: values(model_class, theirs)[columns[-1]], "name": "moved"}
        with pytest.raises(RequestValidationError):
            await DataService.update(db, mine, model_class=model_class, update_model=moved)
        await db.commit()
        assert await rows(engine, model_class) == [row(model_class, mine, "second", 1)]
        assert await DataService.delete(db, mine, model_class=model_class) is True
        assert await rows(engine, model_class) == []
        for operation, prefix, more in [("read", "要读取的数据不存在", {}), ("update", "要更新的数据不存在", {"update_model": {}}),
                                        ("delete", "要删除的数据不存在", {})]:
            with not_found(model_class, mine, prefix):
                await getattr(DataService, operation)(db, mine, model_class=model_class, **more)


@pytest.mark.parametrize("model_class, mine, theirs, columns", KINDS)
async def test_a_row_another_session_deleted_meanwhile_is_not_found(engine, tenant, model_class, mine, theirs, columns):
    for key in (mine, theirs):
        await put(engine, model_class, key, 1, "here")
    async with AsyncSession(engine) as db:
        # Both rows are in this session already, then another program deletes them.
        for key in (mine, theirs):
            assert await DataService.db_get(db, key, db_model_class=model_class) is not None
        async with engine.begin() as connection:
            await connection.execute(model_class.__table__.delete())
        with not_found(model_class, mine, "要删除的数据不存在"):
            await DataService.delete(db, mine, model_class=model_class)
        await db.rollback()
    async with AsyncSession(engine) as db:
        await put(engine, model_class, theirs, 1, "back")
        assert await DataService.db_get(db, theirs, db_model_class=model_class) is not None
        async with engine.begin() as connection:
            await connection.execute(model_class.__table__.delete())
        with not_found(model_class, theirs, "要更新的数据不存在"):
            await DataService.update(db, theirs, model_class=model_class, update_model={"name": "late"})
    assert await rows(engine, model_class) == []


@pytest.mark.parametrize("model_class, mine, theirs, columns", KINDS)
@pytest.mark.parametrize("operation, more", [("read", {}), ("update", {"update_model": {"name": "taken"}}),
                                             ("delete", {})])
async def test_another_tenants_row_is_refused(engine, tenant, model_class, mine, theirs, columns, operation, more):
    await put(engine, model_class, theirs, 2, "theirs")
    async with AsyncSession(engine) as db:
        with pytest.raises(PermissionException) as caught:
            await getattr(DataService, operation)(db, theirs, model_class=model_class, **more)
        await db.commit()
    assert caught.value.code == 403
    assert await rows(engine, model_class) == [row(model_class, theirs, "theirs", 2)]


@pytest.mark.parametrize("model_class, key", [
    (ByNumber, "7"), (ByNumber, True), (ByNumber, (7,)), (ByCode, 7), (ByCode, None), (ByUuid, str(MINE)),
    (ByPair, 5), (ByPair, (5,)), (ByPair, (5, 1, 2)), (ByPair, [5, 1]), (ByPair, (5, "1")), (ByPair, (True, 1)),
])
async def test_a_key_of_another_type_is_refused_before_the_session_is_used(model_class, key):
    for operation in ("db_get", "read", "db_update", "update", "db_delete", "delete"):
        more = {"db_model_class": model_class} if operation.startswith("db_") else {"model_class": model_class}
        if "update" in operation:
            more = {"model_class": model_class, "update_model": {}}
        with pytest.raises(TypeError, match="primary_id"):
            await getattr(DataService, operation)(object(), key, **more)


@pytest.fixture
def code_schema():
    saved = ByCode.__table__.schema
    yield
    ByCode.__table__.schema = saved


@pytest.mark.parametrize("operation, more", [("read", {}), ("update", {"update_model": {"name": "b"}}), ("delete", {})])
async def test_a_table_schema_is_dropped_on_sqlite_by_key_as_well(tmp_path, tenant, code_schema, operation, more):
    made = create_async_engine(sqlite_url(tmp_path))
    async with made.begin() as connection:
        await connection.run_sync(SQLModel.metadata.create_all, tables=[ByCode.__table__])
    await put(made, ByCode, "c", 1, "a")
    ByCode.__table__.schema = "elsewhere"
    async with AsyncSession(made) as db:
        assert await getattr(DataService, operation)(db, "c", model_class=ByCode, **more)
    assert ByCode.__table__.schema is None
    assert await rows(made, ByCode) == ([] if operation == "delete" else [("c", "b" if more else "a", 1)])
    await made.dispose()


@pytest.mark.parametrize("response_class", [None, Kept, KeptOut])
@pytest.mark.parametrize("auto_commit", [True, False])
async def test_a_kept_null_is_none_on_the_record_committed_or_not(engine, tenant, response_class, auto_commit):
    async with AsyncSession(engine, expire_on_commit=False) as db:
        made = await DataService.create(db, model_class=Kept, create_model={"status": None},
                                        response_class=response_class, auto_commit=auto_commit)
        assert made.status is None
        left_out = await DataService.create(db, model_class=Kept, create_model={}, auto_commit=auto_commit)
        await db.commit()
        assert made.status is None and left_out.status == "open"
    async with engine.connect() as connection:
        stored = (await connection.execute(text("SELECT status FROM key_kept"))).all()
    assert sorted(stored, key=str) == [("open",), (None,)]
