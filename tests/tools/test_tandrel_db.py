"""The query builder against real databases: statements built from requests run on SQLite
(aiosqlite) and PostgreSQL (asyncpg), and the selected ids match a plain-Python filter."""

import asyncio
import re
from datetime import date, datetime
from decimal import Decimal
from typing import List, Optional

import pytest
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st
from sqlalchemy import BigInteger, DateTime, Numeric, delete, insert, text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry, selectinload
from sqlmodel import Field, Relationship, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from korvell_core.schemas.query_request import QueryRequest
from korvell_core.tools.tandrel import QueryBuilder
from helpers import dialect_url


# A registry of its own: other test modules declare tables of the same class names.
class Base(SQLModel, registry=registry()):
    pass


class Sample(Base, table=True):
    __tablename__ = "tandrel_sample"
    id: int = Field(primary_key=True, sa_type=BigInteger)
    num: Optional[int] = None
    big: Optional[int] = Field(default=None, sa_type=BigInteger)
    txt: Optional[str] = None
    flag: Optional[bool] = None
    at: Optional[datetime] = Field(default=None, sa_type=DateTime)
    day: Optional[date] = None
    amount: Optional[Decimal] = Field(default=None, sa_type=Numeric(12, 2))


class Folder(Base, table=True):
    __tablename__ = "tandrel_folder"
    id: int = Field(primary_key=True, sa_type=BigInteger)
    parent_id: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str
    files: List["Doc"] = Relationship()


class Doc(Base, table=True):
    __tablename__ = "tandrel_doc"
    id: int = Field(primary_key=True)
    folder_id: int = Field(foreign_key="tandrel_folder.id", sa_type=BigInteger)
    pid: Optional[int] = None
    title: str


TABLES = [Sample.__table__, Folder.__table__, Doc.__table__]


class Database:
    """One engine on its own event loop, driven synchronously (Hypothesis examples are not coroutines)."""

    def __init__(self, url, dialect):
        self.dialect = dialect
        self.loop = asyncio.new_event_loop()
        self.engine = create_async_engine(url)
        self.run(self._create())

    def run(self, coroutine):
        return self.loop.run_until_complete(coroutine)

    async def _create(self):
        async with self.engine.begin() as connection:
            await connection.run_sync(lambda c: Base.metadata.create_all(c, tables=TABLES))
            if self.dialect == "postgresql":
                # byte-order text comparison, as SQLite's BINARY collation does
                await connection.execute(text('ALTER TABLE tandrel_sample ALTER COLUMN txt TYPE VARCHAR COLLATE "C"'))

    async def replace(self, table, rows):
        async with self.engine.begin() as connection:
            await connection.execute(delete(table))
            if rows:
                await connection.execute(insert(table), rows)

    async def ids(self, statement):
        async with AsyncSession(self.engine) as session:
            return sorted((await session.exec(statement)).all())

    def close(self):
        self.run(self.engine.dispose())
        self.loop.close()


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def database(request, tmp_path_factory):
    url = dialect_url(request, tmp_path_factory, "tandrel")
    db = Database(url, request.param)
    yield db
    db.close()


# ---- shapes on real rows -------------------------------------------------------------------------

FOLDERS = [
    {"id": 2**62 + 1, "parent_id": None, "name": "root"},
    {"id": 2, "parent_id": 2**62 + 1, "name": "sub"},
    {"id": 3, "parent_id": 2, "name": "leaf"},
]
DOCS = [
    {"id": 1, "folder_id": 2**62 + 1, "pid": None, "title": "a"},
    {"id": 2, "folder_id": 2**62 + 1, "pid": 1, "title": "b"},
]


async def run_list_page_tree(db):
    await db.replace(Doc.__table__, [])
    await db.replace(Folder.__table__, FOLDERS)
    await db.replace(Doc.__table__, DOCS)
    query = QueryRequest.model_validate({
        "format": "page", "page": 1, "fields": ["name as n", "id"], "orderby": [{"field": "name", "order": "DESC"}],
        "conditions": [{"field": "id", "op": "in", "val": ["2", str(2**62 + 1)]}],
    })
    QueryBuilder.check_query_request(query)
    statement = select(*QueryBuilder.get_fields(query, Folder)).where(QueryBuilder.get_where(query, Folder))
    statement = statement.order_by(*QueryBuilder.get_order_by(query, Folder)).limit(query.size)
    async with AsyncSession(db.engine) as session:
        rows = (await session.exec(statement)).all()
        listed = QueryBuilder.build_list(query.fields, rows, Folder, None)
        tree_query = QueryRequest.model_validate({"tree": {
            "field_tag": "folder", "field_id": "id", "field_pid": "parent_id", "field_children": "files",
            "children_tag": "doc", "children_id": "id", "children_pid": "pid", "children_fields": ["title"]}})
        QueryBuilder.check_query_request(tree_query)
        records = (await session.exec(select(Folder).options(selectinload(Folder.files)).order_by(Folder.id))).all()
        tree = QueryBuilder.build_tree(records, query=tree_query, model_class=Folder, response_class=None)
        # the records stay usable ORM records of the session
        assert [len(r.files) for r in records] == [0, 0, 2]
    return listed, tree


def test_list_and_tree_on_real_rows(database):
    listed, tree = database.run(run_list_page_tree(database))
    assert listed == [{"n": "sub", "id": "2"}, {"n": "root", "id": str(2**62 + 1)}]
    big = str(2**62 + 1)
    assert tree == [{
        "tag": "folder", "id": big, "parent_id": None, "name": "root",
        "children": [
            {"tag": "doc", "title": "a", "children": [{"tag": "doc", "title": "b"}]},
            {"tag": "folder", "id": "2", "parent_id": big, "name": "sub", "children": [
                {"tag": "folder", "id": "3", "parent_id": "2", "name": "leaf"}]},
        ],
    }]


# ---- differential: SQL against a plain-Python filter ------------------------------------------------

ALPHABET = "aAbB%_1"
texts = st.text(ALPHABET, max_size=4)
moments = st.datetimes(min_value=datetime(2023, 12, 30), max_value=datetime(2024, 1, 3)).map(
    lambda d: d.replace(microsecond=0, second=d.second % 2, minute=d.minute % 2))
days = st.dates(min_value=date(2023, 12, 30), max_value=date(2024, 1, 3))
cents = st.integers(-300, 300)

COLUMN_VALUES = {
    "num": st.integers(-3, 3),
    "big": st.sampled_from([-(2**62), -1, 0, 2, 2**53 + 1, 2**62]),
    "txt": texts,
    "flag": st.booleans(),
    "at": moments,
    "day": days,
    "amount": cents.map(lambda c: Decimal(c) / 100),
}

row_lists = st.lists(
    st.fixed_dictionaries({name: st.one_of(st.none(), values) for name, values in COLUMN_VALUES.items()}),
    max_size=10,
).map(lambda rows: [{"id": i + 1, **row} for i, row in enumerate(rows)])


# Values as a JSON body brings them: numbers and truth words may come as texts.
def json_value(column):
    if column in ("num", "big"):
        return COLUMN_VALUES[column].flatmap(lambda v: st.sampled_from([v, str(v)]))
    if column == "flag":
        return st.sampled_from([True, False, 1, 0, "yes", "No", "ON", "off", "true", "FALSE", "1", "0", ""])
    if column == "at":
        return st.one_of(moments.map(lambda d: d.isoformat()), moments.map(lambda d: d.isoformat(" ")),
                         days.map(lambda d: d.isoformat()))
    if column == "day":
        return days.map(lambda d: d.isoformat())
    if column == "amount":
        return cents.flatmap(lambda c: st.sampled_from([c / 100, f"{c / 100:.2f}", c]))
    return st.one_of(texts, st.integers(-3, 3))


COMPARISONS = ["=", "!=", ">", ">=", "<", "<="]


def spelled(op):
    return st.sampled_from([op, op.lower(), op.capitalize()])


@st.composite
def simple_conditions(draw):
    column = draw(st.sampled_from(list(COLUMN_VALUES) + ["txt"] * 3))  # text has the most rules
    # the SQL layer refuses ordering comparisons against a truth value
    comparisons = COMPARISONS[:2] if column == "flag" else COMPARISONS
    ops = comparisons + ["IN", "NOT_IN", "IS_NULL", "IS_NOT_NULL"] + (["LIKE", "ILIKE"] * 4 if column == "txt" else [])
    op = draw(st.sampled_from(ops))
    if op in ("IN", "NOT_IN"):
        val = draw(st.lists(st.one_of(st.none(), json_value(column)), max_size=3))
    elif op in ("IS_NULL", "IS_NOT_NULL"):
        val = draw(st.one_of(st.none(), json_value(column)))
    elif op in ("=", "!="):
        val = draw(st.one_of(st.none(), json_value(column)))
    else:  # ordering against nothing is refused by the SQL layer itself
        val = draw(json_value(column))
    return {"field": column, "op": draw(spelled(op)), "val": val}


def groups(members):
    # a group names its type, or has members and is read as AND
    return st.one_of(
        st.fixed_dictionaries({"type": st.sampled_from(["AND", "and", "OR", "Or"]),
                               "conditions": st.lists(members, max_size=3)}),
        st.fixed_dictionaries({"conditions": st.lists(members, min_size=1, max_size=3)}),
    )


def members(levels):
    if levels == 0:
        return simple_conditions()
    return st.one_of(simple_conditions(), groups(members(levels - 1)))


# at most three levels of groups, the request itself being the first
condition_trees = groups(members(2))


def depth(node):
    return 1 + max((depth(m) for m in node.get("conditions", [])), default=0)


# ---- the reference filter ----

TRUTH = {"true": True, "1": True, "yes": True, "on": True, "false": False, "0": False, "no": False, "off": False,
         "": False}


def reference_value(column, value):
    if value is None:
        return None
    if column in ("num", "big"):
        return int(value)
    if column == "flag":
        return TRUTH[value.lower()] if isinstance(value, str) else bool(value)
    if column == "at":
        return datetime.fromisoformat(value if ("T" in value or " " in value) else value + "T00:00:00")
    if column == "day":
        return date.fromisoformat(value)
    if column == "amount":
        return Decimal(str(value))
    return str(value)


def like(pattern, value, fold):
    regex = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, value, re.DOTALL | (re.IGNORECASE | re.ASCII if fold else 0)) is not None


def evaluate(node, row, dialect):
    """SQL's three-valued result for one row: True, False or None (unknown)."""
    if "field" not in node:
        results = [evaluate(member, row, dialect) for member in node["conditions"]]
        if (node.get("type") or "AND").upper() == "AND":
            return False if False in results else None if None in results else True
        return True if True in results else None if None in results else False
    column, op = node["field"], node["op"].upper()
    cell = row[column]
    if op == "IS_NULL":
        return cell is None
    if op == "IS_NOT_NULL":
        return cell is not None
    if op in ("IN", "NOT_IN"):
        values = [reference_value(column, v) for v in node["val"]]
        if not values:
            return op == "NOT_IN"
        if cell is None:
            return None
        if cell in [v for v in values if v is not None]:
            return op == "IN"
        return None if None in values else op == "NOT_IN"
    value = reference_value(column, node["val"])
    if op in ("=", "!=") and value is None:
        return (cell is None) == (op == "=")
    if op in ("LIKE", "ILIKE"):
        if cell is None:
            return None
        return like(f"%{value}%", cell, fold=op == "ILIKE" or dialect == "sqlite")
    if cell is None:
        return None
    return {"=": cell == value, "!=": cell != value, ">": cell > value, ">=": cell >= value, "<": cell < value,
            "<=": cell <= value}[op]


@seed(20240102)
@settings(max_examples=120, deadline=None, database=None, derandomize=False,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(rows=row_lists, trees=st.lists(condition_trees, min_size=1, max_size=4))
def test_differential_against_python_filter(database, rows, trees):
    database.run(database.replace(Sample.__table__, rows))
    for tree in trees:
        assert depth(tree) <= 4  # three levels of groups above the comparisons
        query = QueryRequest.model_validate(tree)
        statement = select(Sample.id).where(QueryBuilder.get_where(query, Sample))
        expected = sorted(r["id"] for r in rows if evaluate(tree, r, database.dialect) is True)
        assert database.run(database.ids(statement)) == expected, tree
