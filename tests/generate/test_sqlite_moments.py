"""Date and time columns of a SQLite file another program wrote (Python's sqlite3, in the text forms
such programs store), generated with the example generator program, served by uvicorn from an
application written as the README says, compared through the query route and written through the
create and update routes, the stored text read back by direct queries. The application runs in a
zone other than UTC, whose local time a naive date-time column holds."""

import os
import sqlite3
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest

from generate.served import lay_out, ok, run_generator, serving

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a served application cannot run under a sanitizer run's preload")

ZONE = "Asia/Kolkata"

CONFIG = """\
Welkara:
  webapp: {name: Moments, version: 0.1.0}
  environment: {model: dev}
  auth:
    token_jwt_secret_key: moments-test-secret-key-long-enough-for-hs256
    default_admin_users: [admin]
    default_admin_roles: [admin]
    default_admin_password: admin-pass
    rebuild_auth_rule: true
  routers:
    - {name: lite, prefix: /api}
  storage:
    database:
      - {name: Auth, dialect: sqlite, path: data/auth.db}
      - {name: Lite, dialect: sqlite, path: data/lite.db}
"""

# label -> (at, day) as another program stored them
STORED = {
    "space": ("2021-01-01 00:00:00", "2021-01-01"),
    "t": ("2021-01-01T00:00:00", "2021-01-01"),
    "padded": ("2021-01-01 00:00:00.000000", "2021-01-01"),
    "half": ("2021-01-01 00:00:00.5", "2021-01-01"),
    "t-millis": ("2021-01-01T12:30:00.250", "2021-01-01"),
    "minutes": ("2021-01-01 18:45", "2021-01-01"),
    "last": ("2021-01-01 23:59:59.999999", "2021-01-01"),
    "before-last": ("2021-01-01 23:59:59.999998", "2021-01-01"),
    "next": ("2021-01-02 00:00:00", "2021-01-02"),
    "t-next": ("2021-01-02T00:00:00.000001", "2021-01-02"),
    "earlier": ("2020-12-31T23:59:59", "2020-12-31"),
}


@pytest.fixture(scope="module")
def moments(tmp_path_factory):
    """(client, SQLite path): the table generated into an application of its own and served."""
    app = tmp_path_factory.mktemp("moments-app")
    lay_out(app, CONFIG)
    lite = app / "data" / "lite.db"
    with sqlite3.connect(lite) as db:
        db.execute("CREATE TABLE stamp (id INTEGER PRIMARY KEY, label TEXT NOT NULL, at DATETIME, day DATE, "
                   "clock TIME)")
        db.executemany("INSERT INTO stamp (label, at, day, clock) VALUES (?, ?, ?, '10:00:00')",
                       [(label, at, day) for label, (at, day) in STORED.items()])
    db.close()
    run_generator(app, "--engine", "Lite", "--default-schema", "lite")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TZ", ZONE)
        with serving(app) as (client, _):
            yield client, lite


def found(client, *conditions):
    """The labels the query route answers for the conditions (joined by AND)."""
    answer = ok(client("POST", "/lite/stamp/query", {"format": "list", "size": 100, "conditions": list(conditions)}))
    return sorted(row["label"] for row in answer)


ON_NEW_YEAR = ["space", "t", "padded", "half", "t-millis", "minutes", "last", "before-last"]
MIDNIGHT = ["space", "t", "padded"]

CASES = [
    # = finds every form of the moment, to the microsecond
    ([{"field": "at", "op": "=", "val": "2021-01-01 00:00:00"}], MIDNIGHT),
    ([{"field": "at", "op": "=", "val": "2021-01-01T00:00:00"}], MIDNIGHT),
    ([{"field": "at", "op": "=", "val": "2021-01-01"}], MIDNIGHT),
    ([{"field": "at", "op": "=", "val": "2021-01-01 00:00:00.5"}], ["half"]),
    ([{"field": "at", "op": "=", "val": "2021-01-01 12:30:00.25"}], ["t-millis"]),
    ([{"field": "at", "op": "=", "val": "2021-01-01 18:45:00"}], ["minutes"]),
    ([{"field": "at", "op": "=", "val": "2021-01-01 23:59:59.999999"}], ["last"]),
    ([{"field": "at", "op": "=", "val": "2021-01-01 23:59:59.999998"}], ["before-last"]),
    # a day as a range, at its bounds
    ([{"field": "at", "op": ">=", "val": "2021-01-01"}, {"field": "at", "op": "<", "val": "2021-01-02"}], ON_NEW_YEAR),
    ([{"field": "at", "op": ">", "val": "2021-01-01"}, {"field": "at", "op": "<=", "val": "2021-01-02"}],
     ["half", "t-millis", "minutes", "last", "before-last", "next"]),
    ([{"field": "at", "op": "<", "val": "2021-01-01"}], ["earlier"]),
    ([{"field": "at", "op": ">", "val": "2021-01-02"}], ["t-next"]),
    # one second, one microsecond
    ([{"field": "at", "op": ">=", "val": "2021-01-01 12:30:00"}, {"field": "at", "op": "<", "val": "2021-01-01 12:30:01"}],
     ["t-millis"]),
    ([{"field": "at", "op": ">=", "val": "2021-01-01 00:00:00"}, {"field": "at", "op": "<", "val": "2021-01-01 00:00:01"}],
     MIDNIGHT + ["half"]),
    ([{"field": "at", "op": ">", "val": "2021-01-01 23:59:59.999998"}, {"field": "at", "op": "<", "val": "2021-01-02"}],
     ["last"]),
    # between: both bounds included
    ([{"type": "and", "conditions": [{"field": "at", "op": ">=", "val": "2021-01-01 00:00:00"},
                                     {"field": "at", "op": "<=", "val": "2021-01-01 00:00:00.5"}]}],
     MIDNIGHT + ["half"]),
    ([{"field": "at", "op": "in", "val": ["2021-01-01T00:00:00", "2021-01-02 00:00:00.000001", "2021-01-01 18:45"]}],
     MIDNIGHT + ["minutes", "t-next"]),
    ([{"field": "at", "op": "not_in", "val": ["2021-01-01 00:00:00", "2021-01-02"]}],
     sorted(set(STORED) - set(MIDNIGHT) - {"next"})),
    ([{"field": "at", "op": "!=", "val": "2021-01-01 00:00:00"}], sorted(set(STORED) - set(MIDNIGHT))),
    # a date column
    ([{"field": "day", "op": "=", "val": "2021-01-02"}], ["next", "t-next"]),
    ([{"field": "day", "op": ">=", "val": "2021-01-01"}, {"field": "day", "op": "<", "val": "2021-01-02"}], ON_NEW_YEAR),
    ([{"field": "day", "op": "in", "val": ["2020-12-31", "2021-01-02"]}], ["earlier", "next", "t-next"]),
]


@pytest.mark.parametrize("conditions, expected", CASES)
def test_stored_date_times_compare_by_their_moment_whatever_their_text(moments, conditions, expected):
    client, _ = moments
    assert found(client, *conditions) == sorted(expected)


def stored_text(lite, key):
    with sqlite3.connect(lite) as db:
        (text,) = db.execute("SELECT at FROM stamp WHERE id = ?", (int(key),)).fetchone()
    db.close()
    return text


def local_text(sent):
    """The application's naive local time of a value sent with an offset, in the text SQLAlchemy writes."""
    local = datetime.fromisoformat(sent).astimezone(ZoneInfo(ZONE))
    return local.replace(tzinfo=None).strftime("%Y-%m-%d %H:%M:%S.%f")


@pytest.mark.parametrize("sent, updated", [("2021-03-01T10:00:00+01:00", "2021-03-01T10:00:00.000250-05:30"),
                                           ("2021-03-01 23:30:00.5-08:00", "2021-03-02T00:15:00Z")])
def test_a_date_time_sent_with_an_offset_is_stored_as_that_moment_and_found_by_it(moments, sent, updated):
    client, lite = moments
    made = ok(client("POST", "/lite/stamp/create", {"label": "offset", "at": sent, "day": "2021-03-01"}))
    key = made["id"]
    assert stored_text(lite, key) == local_text(sent)
    assert found(client, {"field": "id", "op": "=", "val": key}, {"field": "at", "op": "=", "val": sent}) == ["offset"]
    ok(client("PUT", f"/lite/stamp/update/{key}", {"label": "offset", "at": updated, "day": "2021-03-01"}))
    assert stored_text(lite, key) == local_text(updated)
    assert found(client, {"field": "id", "op": "=", "val": key}, {"field": "at", "op": "=", "val": updated}) == ["offset"]
    assert found(client, {"field": "id", "op": "=", "val": key}, {"field": "at", "op": "=", "val": sent}) == []
    ok(client("DELETE", f"/lite/stamp/delete/{key}"))
