"""The example generator program on fixture databases: the trees it writes equal the checked-in
golden files (dates masked); then, in a fresh interpreter, the generated packages import, the
mappers configure, create_all on a new database reproduces columns, keys, foreign-key targets and
comments, and every table takes one insert and gives the row back through its response model.

Set KORVELL_UPDATE_GOLDEN=1 to rewrite the golden files after an intended change."""

import json
import os
import re
from pathlib import Path

import pytest

from generator_fixtures import async_url, build_source, generate, generator_config
from helpers import run_snippet

GOLDEN = Path(__file__).resolve().parent / "golden"

# What each case reads: the generated packages in creation order, and tables another schema's
# keys refer to (one registry per schema: a key into another schema names a table of another
# metadata, so the check reflects it).
# "unique": the statements an application adds itself after creating the tables, since the generated
# entities carry no unique constraints: SQLite enforces keys and refuses a key into a column without one.
CASES = {
    "sqlite": {"packages": ["main"], "extra": {}, "unique": ["CREATE UNIQUE INDEX t_user_code ON t_user (code)"]},
    "postgres": {"packages": ["hr_data", "shop", "reports"], "extra": {"shop": [["hr-data", "person"]]}, "unique": []},
}

MASKS = [(re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"), "<date>"), (re.compile(r"generator, \d{4}"), "generator, <year>")]


def masked(text):
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    return text


CHECK = r'''
import importlib, json, pkgutil, sys, uuid
from datetime import date, datetime, time, timedelta
from decimal import Decimal
from sqlalchemy import Table, inspect
from sqlalchemy.orm import Session, configure_mappers
from korvell_core import DatabaseEngine

sys.path.insert(0, {out!r})
packages, extra, unique, source_url = {packages!r}, {extra!r}, {unique!r}, {source_url!r}
tables, views = {{}}, {{}}
for package in packages:
    registry_module = importlib.import_module(package)
    for kind, found in (("entity_table", tables), ("entity_view", views)):
        path = f"{{registry_module.__path__[0]}}/generate/{{kind}}"
        for info in pkgutil.iter_modules([path]):
            module = importlib.import_module(f"{{package}}.generate.{{kind}}.{{info.name}}")
            found[(package, info.name)] = module
configure_mappers()

def model(module):
    return next(v for k, v in vars(module).items() if isinstance(v, type) and getattr(v, "__table__", None) is not None
                and v.__module__ == module.__name__)

engine = DatabaseEngine().get_engine("Gen")
for package in packages:
    registry = getattr(sys.modules[package], [n for n in vars(sys.modules[package]) if n.endswith("_registry")][0])
    for schema, name in extra.get(package, []):
        Table(name, registry.metadata, schema=schema, autoload_with=engine)
    own = [model(m).__table__ for (p, _), m in tables.items() if p == package]
    registry.metadata.create_all(engine, tables=own)
with engine.begin() as connection:
    for statement in unique:
        connection.exec_driver_sql(statement)

SAMPLES = {{int: 7, str: "x", float: 1.5, bool: True, Decimal: Decimal("1.25"), datetime: datetime(2024, 1, 2, 3, 4, 5),
           date: date(2024, 1, 2), time: time(3, 4, 5), timedelta: timedelta(hours=1), uuid.UUID: uuid.uuid4(),
           dict: {{"a": 1}}}}
rows = {{}}
for (package, name), module in tables.items():
    cls = model(module)
    values = {{}}
    keyless = not cls.__table__.primary_key.columns
    for column in cls.__table__.columns:
        # a key without a default is the client's to send: it gets a value as any other column; a
        # table without a key tracks its rows by their values, so a row of nulls only has no identity
        if (column.nullable and not keyless) or column.default is not None or column.server_default is not None:
            continue
        # SQLModel's own string type reports object as its value type.
        kind = column.type.python_type
        values[cls.__mapper__.get_property_by_column(column).key] = SAMPLES[str if kind is object else kind]
    with Session(engine) as session:
        session.add(cls(**values))
        session.commit()
        row = session.query(cls).one()
        response = getattr(module, cls.__name__ + "Response").model_validate(row)
        rows[f"{{package}}.{{name}}"] = sorted(k for k, v in response.model_dump().items() if v is not None)

ALIASES = {{"TIMESTAMP WITHOUT TIME ZONE": "TIMESTAMP", "JSONB": "JSON"}}

def describe(inspector, table, schema):
    columns = []
    for c in inspector.get_columns(table, schema):
        text = str(c["type"])
        text = text.split("(")[0] if text.startswith("NUMERIC") else text
        comment = c.get("comment")
        columns.append([c["name"], ALIASES.get(text, text), c["nullable"], comment and comment.replace(",", "-")])
    keys = sorted([f["constrained_columns"], f["referred_schema"], f["referred_table"], f["referred_columns"]]
                  for f in inspector.get_foreign_keys(table, schema))
    comment = inspector.get_table_comment(table, schema)["text"] if engine.dialect.name != "sqlite" else None
    return [sorted(columns), inspector.get_pk_constraint(table, schema)["constrained_columns"], keys, comment]

from sqlalchemy import create_engine
source = create_engine(source_url)
described = {{}}
for (package, name), module in tables.items():
    table = model(module).__table__
    described[f"{{package}}.{{name}}"] = [describe(inspect(engine), table.name, table.schema),
                                           describe(inspect(source), table.name, table.schema)]
print(json.dumps({{"rows": rows, "described": described, "views": sorted(f"{{p}}.{{n}}" for p, n in views)}}))
'''


@pytest.fixture(params=sorted(CASES))
def fixture_database(request, tmp_path):
    """(case name, source URL, copy URL pair); the copy is an empty database with the same schemas."""
    if request.param == "sqlite":
        copy = tmp_path / "copy.db"
        yield "sqlite", build_source("sqlite", tmp_path), (f"sqlite:///{copy}", f"sqlite+aiosqlite:///{copy}")
        return
    from sqlalchemy import create_engine

    fresh = request.getfixturevalue("fresh_postgres")
    source, copy_url = build_source("postgres", tmp_path, fresh), fresh()
    copy_engine = create_engine(copy_url)
    with copy_engine.begin() as connection:
        for schema in ('"hr-data"', "shop", "reports"):
            connection.exec_driver_sql(f"CREATE SCHEMA {schema}")
    copy_engine.dispose()
    yield "postgres", source, (copy_url, async_url(copy_url))


def compare_with_golden(out, golden):
    written = {str(p.relative_to(out)): masked(p.read_text(encoding="utf-8")) for p in out.rglob("*.py")}
    if os.environ.get("KORVELL_UPDATE_GOLDEN"):
        for relative, text in written.items():
            target = golden / relative
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
    expected = {str(p.relative_to(golden)): p.read_text(encoding="utf-8") for p in golden.rglob("*.py")}
    assert sorted(written) == sorted(expected)
    for relative, text in written.items():
        assert text == expected[relative], relative


def test_generated_tree(fixture_database, tmp_path):
    case, source, (copy_url, copy_async) = fixture_database
    out = tmp_path / "out"
    generated = generate(case, source, out)
    assert generated.returncode == 0, generated.stderr
    compare_with_golden(out, GOLDEN / case)
    assert "empty" not in {p.name for p in out.iterdir()}

    spec = CASES[case]
    code = CHECK.format(out=str(out), packages=spec["packages"], extra=spec["extra"], unique=spec["unique"],
                        source_url=source)
    checked = run_snippet(code, config=generator_config(copy_url, copy_async), cwd=tmp_path)
    assert checked.returncode == 0, checked.stderr
    result = json.loads(checked.stdout.strip().splitlines()[-1])
    assert len(result["rows"]) == len(result["described"]) == (4 if case == "sqlite" else 5)
    for name, fields in result["rows"].items():
        assert fields, name
    for name, (copied, original) in result["described"].items():
        if case == "sqlite":  # a key holds no null
            original[0] = [[c, t, n and c not in original[1], k] for c, t, n, k in original[0]]
        assert copied == original, name
    assert result["views"] == (["main.v_orders"] if case == "sqlite" else ["reports.v_people", "shop.v_orders"])
