"""A PostgreSQL schema of one's own, generated with the example program and served by uvicorn from an
application written as the README's "An application of your own" says, then used through HTTP: the
delete rules of its foreign keys (the rows checked by direct queries), each column type created,
read, updated and queried or named by the generator, and a one-table run followed by a restart."""

import os
import subprocess
import uuid

import httpx
import pytest
import yaml
from sqlalchemy import create_engine, text

from demo.readme import REPO, Served, free_port
from demo.test_readme_application import reader_env, written
from helpers import throwaway_postgres_database

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the served application runs outside the sanitizer run's preload")

DDL = [
    "CREATE SCHEMA shop",
    "CREATE TYPE shop.order_status AS ENUM ('new', 'paid', 'sent')",
    "CREATE DOMAIN shop.positive AS integer CHECK (VALUE > 0)",
    "CREATE DOMAIN shop.code AS varchar(12)",
    "CREATE DOMAIN shop.hosts AS cidr",
    "CREATE TABLE shop.customer (customer_id bigint PRIMARY KEY, name text NOT NULL)",
    "CREATE TABLE shop.t_restrict (id bigint PRIMARY KEY, "
    "customer_id bigint REFERENCES shop.customer ON DELETE RESTRICT)",
    "CREATE TABLE shop.t_no_action (id bigint PRIMARY KEY, customer_id bigint REFERENCES shop.customer)",
    "CREATE TABLE shop.t_cascade (id bigint PRIMARY KEY, "
    "customer_id bigint NOT NULL REFERENCES shop.customer ON DELETE CASCADE)",
    "CREATE TABLE shop.t_set_null (id bigint PRIMARY KEY, "
    "customer_id bigint REFERENCES shop.customer ON DELETE SET NULL)",
    "CREATE TABLE shop.kinds (id bigint PRIMARY KEY, c_smallint smallint, c_integer integer, c_bigint bigint, "
    "c_numeric numeric(12, 2), c_real real, c_double double precision, c_boolean boolean, c_text text, "
    "c_varchar varchar(20), c_char char(3), c_date date, c_timestamp timestamp, c_timestamptz timestamptz, "
    "c_uuid uuid, c_json json, c_jsonb jsonb, c_time time, c_interval interval, c_bytea bytea, "
    "c_status shop.order_status, c_positive shop.positive, c_code shop.code, "
    "c_int_array integer[], c_text_array text[], c_inet inet, c_cidr cidr, c_macaddr macaddr, c_hosts shop.hosts, "
    "c_date_array date[], c_range int4range)",
    "CREATE VIEW shop.v_kinds AS SELECT id, c_status, c_inet, c_range FROM shop.kinds",
]

# The table added after the first run, its key into a table generated then.
TICKET = ("CREATE TABLE shop.ticket (ticket_id bigint PRIMARY KEY, "
          "customer_id bigint REFERENCES shop.customer ON DELETE CASCADE, title text)")

NAMED = ["shop.kinds.c_date_array DATE[]", "shop.kinds.c_range INT4RANGE", "shop.v_kinds.c_range INT4RANGE"]

# column -> (created, updated): the values a client sends.
SERVED = {
    "c_smallint": (7, -7),
    "c_integer": (70000, 70001),
    "c_bigint": (1234567890123, 1234567890124),
    "c_numeric": ("12.50", "13.75"),
    "c_real": (1.5, 2.5),
    "c_double": (2.25, 3.25),
    "c_boolean": (True, False),
    "c_text": ("hello", "world"),
    "c_varchar": ("short", "shorter"),
    "c_char": ("abc", "xyz"),
    "c_date": ("2024-01-02", "2024-02-03"),
    "c_timestamp": ("2024-01-02T03:04:05", "2024-02-03T04:05:06"),
    "c_timestamptz": ("2024-01-02T03:04:05+00:00", "2024-02-03T04:05:06+00:00"),
    "c_uuid": (str(uuid.UUID(int=1)), str(uuid.UUID(int=2))),
    "c_status": ("paid", "sent"),
    "c_positive": (5, 6),
    "c_code": ("A-1", "B-2"),
    "c_int_array": ([1, 2], [3, None]),
    "c_text_array": (["a", "b c"], []),
    "c_inet": ("10.0.0.1", "10.0.0.2/24"),
    "c_cidr": ("10.0.0.0/8", "192.168.0.0/16"),
    "c_macaddr": ("08:00:2b:01:02:03", "08:00:2b:01:02:04"),
    "c_hosts": ("10.1.0.0/16", "10.2.0.0/16"),
}
# Served, but no value is compared with them: a time of day, an interval or bytes is refused by
# conversion, a document by its kind.
UNCOMPARED = {
    "c_time": ("03:04:05", "04:05:06"),
    "c_interval": ("PT1H", "PT2H"),
    "c_bytea": ("YWJj", "eHl6"),  # base64
    "c_json": ({"a": [1, 2]}, {"b": None}),
    "c_jsonb": ({"a": {"b": 1}}, {"c": [True]}),
}

RULES = ["t_restrict", "t_no_action", "t_cascade", "t_set_null"]


class Project:
    """The README's application with the schema's database as `Gen` and the generated package `shop`."""

    def __init__(self, directory, database):
        self.directory = directory
        self.url = f"postgresql+psycopg2://postgres@127.0.0.1:5432/{database}"
        settings = written(directory)
        config = directory / "config" / "selvath.yaml"
        data = yaml.safe_load(config.read_text(encoding="utf-8"))
        data["Welkara"]["storage"]["database"].append(
            {"name": "Gen", "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
             "database": database})
        data["Welkara"]["routers"].append({"name": "shop", "prefix": "/api"})
        config.write_text(yaml.safe_dump(data, allow_unicode=True), encoding="utf-8")
        self.config = config
        self.password = settings["auth"]["default_admin_password"]
        self.engine = create_engine(self.url)
        self.served = None

    def sql(self, statement, **values):
        with self.engine.begin() as connection:
            result = connection.execute(text(statement), values)
            return result.all() if result.returns_rows else None

    def generate(self, *extra):
        command = [str(REPO / ".venv" / "bin" / "python"), "examples/generate_code.py", "--config", str(self.config),
                   "--engine", "Gen", "--output", str(self.directory), *extra]
        return subprocess.run(command, cwd=REPO, env=reader_env(), capture_output=True, text=True, timeout=300)

    def serve(self):
        port = free_port()
        self.served = Served(f"uvicorn app:app --host 127.0.0.1 --port {port}", self.directory, port,
                             self.directory / f"serve-{port}.log", reader_env())
        login = httpx.post(f"{self.served.url}/auth/token", data={"username": "admin", "password": self.password})
        self.headers = {"Authorization": f"Bearer {login.json()['data']['access_token']}"}

    def stop(self):
        if self.served is not None:
            assert self.served.stop() == 0, self.served.output()[-4000:]
            self.served = None

    def send(self, method, path, body=None):
        answer = httpx.request(method, f"{self.served.url}/api/shop/{path}", json=body, headers=self.headers, timeout=30)
        return answer.status_code, answer.json()

    def create(self, table, body):
        status, answer = self.send("POST", f"{table}/create", body)
        assert (status, answer["success"]) == (200, True), answer
        return answer["data"]

    def count(self, table, field, value):
        query = {"format": "page", "page": 1, "size": 10, "conditions": [{"field": field, "op": "=", "val": value}]}
        return self.send("POST", f"{table}/query", query)


@pytest.fixture(scope="module")
def project(postgres_database, tmp_path_factory):
    with throwaway_postgres_database(f"korvell_schema_{uuid.uuid4().hex[:12]}") as database:
        made = Project(tmp_path_factory.mktemp("schema") / "app", database)
        for statement in DDL:
            made.sql(statement)
        made.generated = made.generate()
        made.serve()
        try:
            yield made
        finally:
            made.stop()
            made.engine.dispose()


def test_generator_names_each_column_it_leaves_out_and_goes_on(project):
    done = project.generated
    assert done.returncode == 1, done.stdout + done.stderr
    output = done.stdout + done.stderr
    # one log line each as its table is generated (the logger ends it with its warning mark), and
    # one line each at the end on standard error
    marker = "left out (no mapping for its type): "
    logged = [line.split(marker, 1)[1].removesuffix(" ❗") for line in output.splitlines()
              if marker in line and not line.startswith("generate_code.py: ")]
    assert logged == NAMED
    assert done.stderr.splitlines()[-len(NAMED) - 1:-1] == [f"generate_code.py: {marker}{n}" for n in NAMED]
    assert "Traceback" not in output
    assert f"{len(NAMED)} column(s) left out" in done.stderr.splitlines()[-1]
    tables = project.directory / "shop" / "generate" / "entity_table"
    assert sorted(p.stem for p in tables.glob("*.py")) == sorted(["__init__", "customer", "kinds", *RULES])
    assert (project.directory / "shop" / "generate" / "entity_view" / "v_kinds.py").is_file()


@pytest.fixture(scope="module")
def kinds_row(project):
    """The row created with every served column, then updated: (created answer, updated answer)."""
    made = project.create("kinds", {name: values[0] for name, values in {**SERVED, **UNCOMPARED}.items()})
    status, read = project.send("GET", f"kinds/read/{made['id']}")
    assert (status, read["data"]) == (200, made)
    status, updated = project.send("PUT", f"kinds/update/{made['id']}",
                                   {name: values[1] for name, values in {**SERVED, **UNCOMPARED}.items()})
    assert (status, updated["success"]) == (200, True), updated
    return made, updated["data"]


@pytest.mark.parametrize("column", sorted({**SERVED, **UNCOMPARED}))
def test_column_round_trips(project, kinds_row, column):
    made, updated = kinds_row
    values = {**SERVED, **UNCOMPARED}[column]
    status, read = project.send("GET", f"kinds/read/{made['id']}")
    assert status == 200 and read["data"] == updated
    stored = project.sql(f"SELECT {column}::text AS v FROM shop.kinds WHERE id = :id", id=int(made["id"]))[0].v
    first, second = made[column], updated[column]
    assert first != second and stored is not None
    if column in SERVED:
        # a client's value finds its row, the answered one too
        for value in (values[1], second):
            status, found = project.count("kinds", column, value)
            assert (status, found["data"]["total"]) == (200, 1), found
        status, found = project.count("kinds", column, first)
        assert (status, found["data"]["total"]) == (200, 0), found


@pytest.mark.parametrize("column, value", [(c, v[1]) for c, v in sorted(UNCOMPARED.items())])
def test_uncompared_values_are_the_clients_error(project, kinds_row, column, value):
    status, answer = project.count("kinds", column, value)
    assert (status, answer["code"]) == (200, 422), answer
    assert f"'{column}'" in answer["error"][0]["message"], answer
    status, present = project.send("POST", "kinds/query", {"format": "page", "page": 1, "size": 10, "conditions": [
        {"field": column, "op": "is_not_null"}]})
    assert (status, present["data"]["total"]) == (200, 1)


def test_view_serves_the_columns_it_can(project, kinds_row):
    status, found = project.count("v_kinds", "c_status", "sent")
    assert (status, found["data"]["total"]) == (200, 1), found
    assert found["data"]["rows"][0]["c_inet"] == "10.0.0.2/24" and "c_range" not in found["data"]["rows"][0]


# rule -> (the answer's code for the parent's delete, the child's key after it: the parent's, None, or
# no row). A refusal is the database's integrity error, as any write it refuses.
DELETES = {
    "t_restrict": (500, "kept"),
    "t_no_action": (500, "kept"),
    "t_cascade": (200, "gone"),
    "t_set_null": (200, None),
}


@pytest.mark.parametrize("table", RULES)
def test_delete_follows_the_database(project, table):
    parent = project.create("customer", {"name": table})
    child = project.create(table, {"customer_id": parent["customer_id"]})
    # the ORM would load the children it knows of first: let it know this one
    assert project.send("GET", f"{table}/read/{child['id']}")[0] == 200
    status, answer = project.send("DELETE", f"customer/delete/{parent['customer_id']}")
    code, key = DELETES[table]
    assert (status, answer["code"]) == (200, code), answer
    parents = project.sql("SELECT customer_id FROM shop.customer WHERE customer_id = :id", id=int(parent["customer_id"]))
    children = project.sql(f"SELECT customer_id FROM shop.{table} WHERE id = :id", id=int(child["id"]))
    assert len(parents) == (1 if key == "kept" else 0)
    if key == "gone":
        assert children == []
    else:
        assert [row.customer_id for row in children] == [int(parent["customer_id"]) if key == "kept" else None]


def test_one_table_run_leaves_a_package_that_maps(project):
    project.stop()
    project.sql(TICKET)
    done = project.generate("--schema", "shop", "--table", "ticket")
    assert done.returncode == 0, done.stdout + done.stderr
    generate = project.directory / "shop" / "generate"
    rewrote = sorted(line.split("rewrote ", 1)[1] for line in (done.stdout + done.stderr).splitlines()
                     if "rewrote " in line)
    # the entities linked to it through customer (each names the others' classes); its own two
    # modules are its progress line
    assert rewrote == sorted(str(generate / "entity_table" / f"{t}.py") for t in ["customer", *RULES])
    assert (generate / "controller_table" / "ticket.py").is_file()
    assert "tickets" in (generate / "entity_table" / "customer.py").read_text(encoding="utf-8")
    project.serve()
    parent = project.create("customer", {"name": "with a ticket"})
    project.create("ticket", {"customer_id": parent["customer_id"], "title": "help"})
    for table in ["customer", "kinds", "ticket", "v_kinds", *RULES]:
        status, answer = project.send("POST", f"{table}/query", {"format": "page", "page": 1, "size": 10})
        assert (status, answer["success"]) == (200, True), (table, answer)
    status, answer = project.send("DELETE", f"customer/delete/{parent['customer_id']}")
    assert status == 200, answer
    assert project.sql("SELECT count(*) AS n FROM shop.ticket")[0].n == 0
