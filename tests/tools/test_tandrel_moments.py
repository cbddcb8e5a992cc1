"""Date, time and date-time conditions: on SQLite they select by the moment a row holds whatever text
form stored it (written here by Python's sqlite3, as another program would), to the microsecond; on
PostgreSQL they compile to the very SQL of the plain comparison."""

import sqlite3
from datetime import date, datetime, time
from typing import Optional

import pytest
from sqlalchemy import DateTime, create_engine, select
from sqlalchemy.dialects import postgresql
from sqlmodel import Field, SQLModel

from korvell_core.schemas.query_request import QuerySimpleCondition
from korvell_core.tools.tandrel import QueryBuilder


class MomentProbe(SQLModel, table=True):
    __tablename__ = "moment_probe"
    id: int = Field(primary_key=True)
    at: Optional[datetime] = Field(default=None, sa_type=DateTime)  # as generated entities declare it
    day: Optional[date] = None
    clock: Optional[time] = None


# id: (at, day, clock) as text another program stored
ROWS = {
    1: ("2021-01-01 00:00:00", "2021-01-01", "10:00:00"),
    2: ("2021-01-01T00:00:00.000000", "2021-01-01 00:00:00", "10:00:00.000000"),
    3: ("2021-01-01 00:00:00.000001", "2021-01-01T12:00", "10:00:00.000001"),
    4: ("2021-01-01T00:00:00.9999", "2021-01-02", "10:00:00.9999"),
    # an offset the date functions convert: the fraction is still read exact, not rounded up a second
    5: ("2021-01-01T01:00:00.9999+01:00", "2020-12-31", "10:00"),
    6: ("2021-01-01 00:00:00.5Z", None, "10:00:00.5"),
    7: (None, None, None),
}


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    path = tmp_path_factory.mktemp("moments") / "moments.db"
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE moment_probe (id INTEGER PRIMARY KEY, at DATETIME, day DATE, clock TIME)")
        db.executemany("INSERT INTO moment_probe VALUES (?, ?, ?, ?)", [(key, *row) for key, row in ROWS.items()])
    db.close()
    made = create_engine(f"sqlite:///{path}")
    yield made
    made.dispose()


def condition(field, op, val):
    return QueryBuilder._build_simple_condition(QuerySimpleCondition(field=field, op=op, val=val), MomentProbe)


def selected(engine, field, op, val):
    with engine.connect() as connection:
        statement = select(MomentProbe.id).where(condition(field, op, val)).order_by(MomentProbe.id)
        return [key for (key,) in connection.execute(statement)]


MIDNIGHT = datetime(2021, 1, 1)

CASES = [
    ("at", "=", MIDNIGHT, [1, 2]),
    ("at", "=", "2021-01-01 00:00:00.000001", [3]),
    ("at", "=", "2021-01-01 00:00:00.9999", [4, 5]),
    ("at", "=", "2021-01-01 00:00:00.999899", []),
    ("at", "!=", MIDNIGHT, [3, 4, 5, 6]),
    ("at", ">", MIDNIGHT, [3, 4, 5, 6]),
    ("at", ">=", "2021-01-01 00:00:00.5", [4, 5, 6]),
    ("at", "<", "2021-01-01 00:00:00.000001", [1, 2]),
    ("at", "<=", "2021-01-01 00:00:00.000001", [1, 2, 3]),
    ("at", "in", ["2021-01-01T00:00:00.5", "2021-01-01 00:00:00.000001"], [3, 6]),
    ("at", "not_in", [MIDNIGHT, "2021-01-01 00:00:00.5"], [3, 4, 5]),
    ("at", "=", None, [7]),
    ("day", "=", "2021-01-01", [1, 2, 3]),
    ("day", "<", "2021-01-01", [5]),
    ("day", "in", ["2020-12-31", "2021-01-02"], [4, 5]),
    ("clock", "=", time(10), [1, 2, 5]),
    ("clock", "=", time(10, 0, 0, 1), [3]),
    ("clock", ">", time(10, 0, 0, 1), [4, 6]),
    ("clock", "in", [time(10, 0, 0, 999900)], [4]),
]


@pytest.mark.parametrize("field, op, val, expected", CASES)
def test_sqlite_selects_by_the_moment_stored_in_any_text_form(engine, field, op, val, expected):
    assert selected(engine, field, op, val) == expected


def pg_sql(expression):
    return str(expression.compile(dialect=postgresql.dialect()))


@pytest.mark.parametrize("field, op, val, plain", [
    ("at", "=", "2021-01-01", lambda c: c == MIDNIGHT),
    ("at", "!=", "2021-01-01", lambda c: c != MIDNIGHT),
    ("at", ">=", "2021-01-01", lambda c: c >= MIDNIGHT),
    ("at", "<", "2021-01-01", lambda c: c < MIDNIGHT),
    ("at", "in", ["2021-01-01"], lambda c: c.in_([MIDNIGHT])),
    ("at", "not_in", ["2021-01-01"], lambda c: c.not_in([MIDNIGHT])),
    ("day", "<=", "2021-01-01", lambda c: c <= date(2021, 1, 1)),
    ("clock", ">", time(10), lambda c: c > time(10)),
])
def test_postgresql_compiles_the_plain_comparison(field, op, val, plain):
    built = condition(field, op, val)
    assert pg_sql(built) == pg_sql(plain(getattr(MomentProbe, field)))
    assert pg_sql(select(MomentProbe.id).where(built)) == pg_sql(select(MomentProbe.id).where(
        plain(getattr(MomentProbe, field))))
    # the same statement is cached once, with its values bound anew
    assert select(MomentProbe.id).where(built)._generate_cache_key() is not None
