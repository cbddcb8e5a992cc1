"""The generated packages served: the example generator program writes the packages of a fixture
database into a temporary project, and an application whose routers name those packages mounts every
generated controller. Logged in as the default administrator, each one answers a query; tables with
a single integer key also take a create and give the row back on read, and views have no write
routes."""

import pytest

from enum_app import serve, sqlite_source
from generator_fixtures import async_url, build_source, generate

# Per case: the generated packages, and every controller they hold as prefix -> kind. A table with a
# composite key or without one is only queried here: its rows are not read by one id.
CASES = {
    "sqlite": {
        "packages": ["main"],
        "controllers": {
            "/main/t_user": "round trip",
            "/main/order-item": "round trip",
            "/main/t_pair": "query",
            "/main/t_log": "query",
            "/main/v_orders": "view",
        },
    },
    "postgres": {
        "packages": ["hr_data", "shop", "reports"],
        "controllers": {
            "/hr-data/person": "round trip",
            "/shop/t_user": "round trip",
            "/shop/order-item": "round trip",
            "/shop/t_pair": "query",
            "/shop/t_log": "query",
            "/shop/v_orders": "view",
            "/reports/v_people": "view",
        },
    },
}

SERVE = """
import importlib, pkgutil
from datetime import date, datetime, time
from decimal import Decimal

packages, kinds = %r, %r
admin = login("admin", "admin")
SAMPLES = {int: 7, str: "x", float: 1.5, bool: True, Decimal: "1.25", datetime: "2024-01-02T03:04:05",
           date: "2024-01-02", time: "03:04:05"}

modules = {}
for package in packages:
    for kind in ("controller_table", "controller_view"):
        try:
            parent = importlib.import_module(f"{package}.generate.{kind}")
        except ModuleNotFoundError:
            continue
        for info in pkgutil.iter_modules(parent.__path__):
            module = importlib.import_module(f"{parent.__name__}.{info.name}")
            router = next(v for k, v in vars(module).items() if k.endswith("_Router"))
            entity = importlib.import_module(f"{package}.generate.{kind.replace('controller', 'entity')}.{info.name}")
            modules[router.prefix] = (router, entity)

served = application.fastapi.openapi()["paths"]
out = {"errors": errors, "routes": {}, "answers": {}}
# Tables first: the views then show the rows the round trips wrote.
for prefix in sorted(modules, key=lambda p: kinds.get(p) == "view"):
    router, entity = modules[prefix]
    out["routes"][prefix] = sorted(m.upper() + " " + path[len(prefix):] for path, item in served.items()
                                   if path.startswith(prefix + "/") for m in item)
    answers = out["answers"][prefix] = {}
    if kinds.get(prefix) == "round trip":
        model = next(v for v in vars(entity).values() if isinstance(v, type) and v.__module__ == entity.__name__
                     and getattr(v, "__table__", None) is not None)
        key = next(iter(model.__table__.primary_key.columns)).name
        create = getattr(entity, model.__name__ + "Create")
        body = {name: SAMPLES[field.annotation] for name, field in create.model_fields.items() if field.is_required()}
        status, made = send("POST", prefix + "/create", admin, body)
        answers["create"] = [status, made["code"]]; answers["error"] = made.get("error")
        status, read = send("GET", f"{prefix}/read/{(made.get('data') or {}).get(key)}", admin)
        answers["read"] = [status, read["code"], read.get("data") == made.get("data") and made.get("data") is not None]
    status, found = send("POST", prefix + "/query", admin, {"format": "page", "page": 1, "size": 10})
    answers["query"] = [status, found["code"], (found.get("data") or {}).get("total")]
print(json.dumps(out, ensure_ascii=False, default=str))
"""


def database_entry(name, url):
    return f"{{name: {name}, url: '{url}', async_url: '{async_url(url)}'}}"


@pytest.fixture(params=sorted(CASES))
def served(request, tmp_path):
    """(case, what the served application answered): the generated project, an Auth database of
    its own (the development start-up writes the authentication tables) and the source as "Gen"."""
    case = request.param
    fresh = request.getfixturevalue("fresh_postgres") if case == "postgres" else None
    source = build_source(case, tmp_path, fresh)
    project = tmp_path / "project"
    generated = generate(case, source, project)
    assert generated.returncode == 0, generated.stderr
    auth = sqlite_source(tmp_path) if fresh is None else database_entry("Auth", fresh())
    spec = CASES[case]
    out = serve(
        auth,
        SERVE % (spec["packages"], spec["controllers"]),
        before=f"import sys\nsys.path.insert(0, {str(project)!r})",
        databases=(database_entry("Gen", source),),
        routers="[" + ", ".join(f"{{name: {p}}}" for p in spec["packages"]) + "]",
    )
    return case, out


TABLE_ROUTES = ["DELETE /delete/{primary_id}", "GET /read/{primary_id}", "POST /create", "POST /query",
                "PUT /update/{primary_id}"]
# A two-column key is taken by both values; a table without a key has no route by key.
OTHER_ROUTES = {
    "t_pair": ["DELETE /delete/{left_id}/{right_id}", "GET /read/{left_id}/{right_id}", "POST /create", "POST /query",
               "PUT /update/{left_id}/{right_id}"],
    "t_log": ["POST /create", "POST /query"],
}

# A table whose key leads into another schema's table: the packages share one table collection, so
# the key resolves and the row is written and read as any other.
CROSS_SCHEMA_KEY = {("postgres", "/shop/t_user")}


def test_application_serves_every_generated_controller(served):
    case, out = served
    kinds = CASES[case]["controllers"]
    # Nothing is logged, the known cross-schema failure included: a server error is answered, not logged.
    assert out["errors"] == []
    assert sorted(out["routes"]) == sorted(kinds)
    for prefix, kind in kinds.items():
        table_routes = OTHER_ROUTES.get(prefix.rsplit("/", 1)[1], TABLE_ROUTES)
        assert out["routes"][prefix] == (["GET /read/{primary_id}", "POST /query"] if kind == "view" else table_routes), prefix
        answers = out["answers"][prefix]
        if kind == "round trip":
            assert answers["create"] == [200, 200], prefix
            assert answers["read"] == [200, 200, True], prefix
        # A round-trip table and the views over one hold the row written; the others stay empty.
        rows = 1 if kind == "round trip" or prefix.endswith(("v_orders", "v_people")) else 0
        assert answers["query"] == [200, 200, rows], prefix


@pytest.mark.parametrize("served", ["postgres"], indirect=True)
def test_cross_schema_key_round_trip(served):
    case, out = served
    for _, prefix in CROSS_SCHEMA_KEY:
        answers = out["answers"][prefix]
        assert (answers["create"], answers["read"]) == ([200, 200], [200, 200, True]), answers["error"]
