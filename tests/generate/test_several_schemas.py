"""A PostgreSQL database of several schemas whose foreign keys cross them: every schema generated with
the example generator program, served by uvicorn from an application written as the README says,
used through HTTP and checked by direct queries. A table keyed by a foreign key into another schema's
table, an ordinary foreign key into another schema, and tables beside them with no such key."""

import os
import subprocess
import sys
import uuid

import pytest
from sqlalchemy import create_engine

from demo.readme import shell_env
from generate.served import REPO, app_config, lay_out, ok, postgres_database_entry, rows, serving
from helpers import throwaway_postgres_database

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a served application cannot run under a sanitizer run's preload")

DDL = [
    "CREATE SCHEMA folk",
    "CREATE SCHEMA crew",
    "CREATE TABLE folk.person (id bigint PRIMARY KEY, tenant_id bigint, name text, notes xml)",
    "CREATE VIEW folk.person_notes AS SELECT id, notes FROM folk.person",
    # keyed by a foreign key into another schema's table
    "CREATE TABLE crew.employee (id bigint PRIMARY KEY REFERENCES folk.person (id), tenant_id bigint, title text)",
    # an ordinary foreign key into another schema
    "CREATE TABLE crew.visit (id bigint PRIMARY KEY, tenant_id bigint, "
    "person_id bigint NOT NULL REFERENCES folk.person (id), place text)",
    # within the schema only: a key into the table above, and a table without any key
    "CREATE TABLE crew.shift (id bigint PRIMARY KEY, tenant_id bigint, "
    "employee_id bigint REFERENCES crew.employee (id), day text)",
    "CREATE TABLE crew.team (id bigint PRIMARY KEY, tenant_id bigint, name text)",
    "CREATE VIEW crew.titles AS SELECT id, title FROM crew.employee",
    "CREATE TABLE public.loose (id bigint PRIMARY KEY, tenant_id bigint, name text)",
]


PAGE = {"format": "page", "page": 1, "size": 10}


def generator(app, *args):
    return subprocess.run([sys.executable, str(REPO / "examples" / "generate_code.py"),
                           "--config", str(app / "config" / "selvath.yaml"), "--output", str(app), *args],
                          cwd=REPO, env=shell_env(), capture_output=True, text=True, timeout=300)


def config(database, *packages):
    return app_config("Crew", packages, [postgres_database_entry(database)])


@pytest.fixture(scope="module")
def database(postgres_database):
    """(the database's name, a PostgreSQL engine on it) with the schemas above."""
    with throwaway_postgres_database(f"korvell_schemas_{uuid.uuid4().hex[:12]}") as name:
        engine = create_engine(f"postgresql+psycopg2://postgres@127.0.0.1:5432/{name}", pool_size=2, max_overflow=1)
        with engine.begin() as connection:
            for statement in DDL:
                connection.exec_driver_sql(statement)
        yield name, engine
        engine.dispose()


@pytest.fixture(scope="module")
def generated(tmp_path_factory, database):
    """(application directory, the whole run's outcome): every schema generated."""
    app = tmp_path_factory.mktemp("schemas-app")
    lay_out(app, config(database[0], "folk", "crew"))
    return app, generator(app, "--engine", "Gen")


@pytest.fixture(scope="module")
def served(generated, database):
    with serving(generated[0]) as (client, running):
        yield client, database[1], running


def test_the_xml_column_is_named_by_its_type_and_the_orm_warns_nothing(generated):
    _, done = generated
    assert done.returncode == 1, done.stderr
    for column in ("folk.person.notes", "folk.person_notes.notes"):
        assert f"left out (no mapping for its type): {column} XML\n" in done.stderr, done.stderr
    assert "Did not recognize type" not in done.stderr + done.stdout


def test_keys_into_another_schema_are_created_read_updated_queried_and_deleted(served):
    client, engine, _ = served
    ada = int(ok(client("POST", "/folk/person/create", {"name": "Ada"}))["id"])
    bo = int(ok(client("POST", "/folk/person/create", {"name": "Bo"}))["id"])
    # keyed by the person it is: the client names that person
    assert ok(client("POST", "/crew/employee/create", {"id": ada, "title": "cook"}))["id"] == str(ada)
    assert ok(client("GET", f"/crew/employee/read/{ada}"))["title"] == "cook"
    assert ok(client("PUT", f"/crew/employee/update/{ada}", {"title": "chef"}))["title"] == "chef"
    assert [r["title"] for r in ok(client("POST", "/crew/employee/query", PAGE))["rows"]] == ["chef"]
    assert rows(engine, "SELECT id, tenant_id, title FROM crew.employee") == [(ada, 1, "chef")]
    # an ordinary key into the other schema
    visit = ok(client("POST", "/crew/visit/create", {"person_id": bo, "place": "dock"}))
    ok(client("PUT", f"/crew/visit/update/{visit['id']}", {"person_id": ada, "place": "yard"}))
    assert ok(client("GET", f"/crew/visit/read/{visit['id']}"))["place"] == "yard"
    query = {**PAGE, "conditions": [{"field": "person_id", "op": "=", "val": str(ada)}]}
    assert [v["place"] for v in ok(client("POST", "/crew/visit/query", query))["rows"]] == ["yard"]
    assert rows(engine, "SELECT person_id, tenant_id, place FROM crew.visit") == [(ada, 1, "yard")]
    # within the schema, through the employee keyed from the other one
    shift = ok(client("POST", "/crew/shift/create", {"employee_id": ada, "day": "mon"}))
    assert rows(engine, "SELECT employee_id, tenant_id, day FROM crew.shift") == [(ada, 1, "mon")]
    assert ok(client("GET", f"/crew/titles/read/{ada}"))["title"] == "chef"
    for path in (f"/crew/shift/delete/{shift['id']}", f"/crew/visit/delete/{visit['id']}", f"/crew/employee/delete/{ada}"):
        ok(client("DELETE", path))
    for table in ("crew.employee", "crew.visit", "crew.shift"):
        assert rows(engine, f"SELECT count(*) FROM {table}") == [(0,)]
    assert rows(engine, "SELECT id, tenant_id, name FROM folk.person ORDER BY name") == [(ada, 1, "Ada"), (bo, 1, "Bo")]


def test_a_table_without_such_a_key_keeps_working(served):
    client, engine, _ = served
    team = ok(client("POST", "/crew/team/create", {"name": "night"}))
    assert ok(client("GET", f"/crew/team/read/{team['id']}"))["name"] == "night"
    assert rows(engine, "SELECT tenant_id, name FROM crew.team") == [(1, "night")]
    ok(client("DELETE", f"/crew/team/delete/{team['id']}"))
    assert rows(engine, "SELECT count(*) FROM crew.team") == [(0,)]


def test_table_without_schema_names_schema_and_the_schema_it_is_in(generated):
    done = generator(generated[0], "--engine", "Gen", "--table", "loose")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "generate_code.py: error: --schema: needed with --table on Gen, whose packages are named by schema: "
        "'loose' is in schema 'public', generated with --schema public --table loose"]


def test_a_key_whose_table_no_package_holds_is_named_at_start_up_and_the_rest_served(tmp_path, database):
    # the one schema alone: the table its keys name is in no package on the import path
    name, engine = database
    lay_out(tmp_path, config(name, "crew"))
    done = generator(tmp_path, "--engine", "Gen", "--schema", "crew")
    assert done.returncode == 0, done.stderr
    with serving(tmp_path) as (client, running):
        named = [line for line in running.output().splitlines() if "无法映射类" in line]
        for cls in ("crew.generate.entity_table.employee.Employee", "crew.generate.entity_table.visit.Visit"):
            assert [line for line in named if f"无法映射类 {cls}: " in line and "'folk.person'" in line], named
        assert len(named) == 2, named
        team = ok(client("POST", "/crew/team/create", {"name": "day"}))
        assert ok(client("GET", f"/crew/team/read/{team['id']}"))["name"] == "day"
        with engine.begin() as connection:
            connection.exec_driver_sql("INSERT INTO folk.person (id, tenant_id, name) VALUES (21, 1, 'Cy')")
        ok(client("POST", "/crew/employee/create", {"id": 21, "title": "cook"}))
        shift = ok(client("POST", "/crew/shift/create", {"employee_id": 21, "day": "tue"}))
        assert rows(engine, "SELECT e.title, s.day FROM crew.shift s JOIN crew.employee e ON e.id = s.employee_id") == [
            ("cook", "tue")]
        for path in (f"/crew/shift/delete/{shift['id']}", "/crew/employee/delete/21", f"/crew/team/delete/{team['id']}"):
            ok(client("DELETE", path))
    with engine.begin() as connection:
        connection.exec_driver_sql("DELETE FROM folk.person WHERE id = 21")
