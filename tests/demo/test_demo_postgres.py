"""The demo served on a throwaway PostgreSQL database: a request holds one connection per data source,
requests after the server's backends were terminated succeed, and requests that lose their
connection mid-way are still answered with an envelope."""

import threading
import time

import httpx
import psycopg2
import pytest
import yaml

from demo.served import Demo
from helpers import throwaway_postgres_database, wait_for


class Served:
    def __init__(self, demo: Demo, database: str):
        self.demo, self.database = demo, database
        token = demo.login()
        self.headers = {"Authorization": f"Bearer {token}"}
        self.item = self.post({"name": "seed"})["data"]

    def connect(self, **options):
        connection = psycopg2.connect(host="127.0.0.1", user="postgres", dbname=self.database, **options)
        connection.autocommit = True
        return connection

    def post(self, body):
        return httpx.post(f"{self.demo.url}/api/items", json=body, headers=self.headers, timeout=30).json()

    def read(self):
        # A connection of its own per request: what is tested is the answer, not keep-alive.
        return httpx.get(f"{self.demo.url}/api/items/{self.item['id']}", headers=self.headers, timeout=30).json()

    def demo_backends(self, admin):
        with admin.cursor() as cursor:
            cursor.execute(
                "select pid, state, wait_event_type from pg_stat_activity "
                "where datname = %s and pid <> pg_backend_pid() and application_name <> 'test'",
                (self.database,),
            )
            return cursor.fetchall()

    def terminate_all(self, admin):
        pids = [pid for pid, *_ in self.demo_backends(admin)]
        with admin.cursor() as cursor:
            cursor.execute("select count(pg_terminate_backend(pid)) from unnest(%s::int[]) as pid", (pids,))
            return cursor.fetchone()[0]


@pytest.fixture(scope="module")
def served(tmp_path_factory, postgres_database):
    with throwaway_postgres_database(postgres_database + "_pool") as name:
        demo = Demo(tmp_path_factory.mktemp("demo_pg"))
        small = {"pool_size": 2, "max_overflow": 2, "pool_timeout": 10}
        demo.settings["Welkara"]["storage"]["database"] = [
            {"name": source, "dialect": "postgresql", "user": "postgres", "database": name, **small}
            for source in ("Auth", "Demo")
        ]
        demo.config.write_text(yaml.safe_dump(demo.settings, allow_unicode=True), encoding="utf-8")
        demo.start()
        try:
            yield Served(demo, name)
        finally:
            demo.stop()


def in_background(call, count=1):
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(call())) for _ in range(count)]
    for thread in threads:
        thread.start()
    return threads, answers


def stalled(served, table, count, while_stalled):
    """`count` reads stalled behind a lock on `table`; `while_stalled(admin, locker)` runs once they all
    wait; then the lock goes and the reads' answers come back."""
    admin = served.connect(application_name="test")
    locker = served.connect(application_name="test")
    locker.autocommit = False
    try:
        with locker.cursor() as cursor:
            cursor.execute(f"lock table {table} in access exclusive mode")
        threads, answers = in_background(served.read, count)
        wait_for(lambda: sum(1 for *_, wait in served.demo_backends(admin) if wait == "Lock") == count, seconds=10)
        while_stalled(admin, locker)
        locker.rollback()
        for thread in threads:
            thread.join(30)
        return answers
    finally:
        locker.close()
        admin.close()


def test_a_stalled_request_holds_one_connection_and_no_idle_transaction(served):
    seen = []
    answers = stalled(served, "demo_item", 1, lambda admin, _: seen.extend(served.demo_backends(admin)))
    assert [answer["success"] for answer in answers] == [True]
    # The user lookup's connection went back to the pool: at most idle there, never in a transaction.
    assert [state for _, state, wait in seen if wait == "Lock"] == ["active"]
    assert [state for _, state, _ in seen if state != "idle"] == ["active"]


def test_requests_after_the_backends_were_terminated_all_succeed(served):
    for _ in range(4):
        assert served.read()["success"]
    admin = served.connect(application_name="test")
    try:
        assert served.terminate_all(admin) > 0
    finally:
        admin.close()
    assert [served.read()["code"] for _ in range(6)] == [200] * 6
    # The lock session that holds the process's id number went with the others: until the process
    # holds a number again, a create is refused as a server error rather than drawn under a number
    # another process may take; then creates go through.
    created, deadline = 0, time.monotonic() + 30
    while created < 3 and time.monotonic() < deadline:
        answer = served.post({"name": f"after-{created}"})
        assert answer["code"] in (200, 500), answer
        if answer["code"] == 200:
            created += 1
        else:
            time.sleep(0.1)
    assert created == 3


@pytest.mark.parametrize(
    "table, code",
    [
        ("demo_item", 500),  # the handler's statement lost its connection; its session's close fails too
        ("auth_user", 500),  # the user lookup lost it: an outage, not an invalid token
    ],
)
def test_requests_that_lose_their_connection_are_answered(served, table, code):
    answers = stalled(served, table, 3, lambda admin, _: served.terminate_all(admin))
    assert [(answer["success"], answer["code"]) for answer in answers] == [(False, code)] * 3
    assert [served.read()["code"] for _ in range(3)] == [200] * 3
