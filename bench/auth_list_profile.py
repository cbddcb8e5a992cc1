"""One side of bench_auth_list.py's per-phase breakdown, in a process of its own: the list route
served in process (httpx over ASGI, with the app's lifespan), requests sent one after another under
cProfile. Each phase is marked by a named pass-through wrapper around the library call both sides
make for it, so the profile's cumulative time of that wrapper is the phase's cost on the event
loop's thread (work on other threads, such as the driver's SQL, is not in it). Prints one JSON
object: phases in microseconds per request, Python function calls per request (deterministic,
independent of the machine's load) and the SQL statements one request sends.

    python auth_list_profile.py ours --token T [--requests N]            (cwd: the demo; KORVELL_CONFIG set)
    python auth_list_profile.py baseline --token T --auth A --data D --secret S --model M [--features] [--tuned]
"""

import argparse
import asyncio
import cProfile
import functools
import gc
import time
import json
import pstats
import sys
from pathlib import Path

import httpx

HERE = Path(__file__).resolve().parent
QUERY = {
    "conditions": [{"field": "name", "op": "like", "val": "pen"}, {"field": "quantity", "op": ">=", "val": 500}],
    "page": 1,
    "size": 20,
}
PHASES = [
    ("middleware (pass-through http middleware)", None),
    ("thread hop (sync dependency on a worker)", "phase_thread_hop"),
    ("token decode (PyJWT)", "phase_token_decode"),
    ("user lookup statement", "phase_user_statement"),
    ("permission check (Casbin enforce)", "phase_permission"),
    ("conditions and tenant filter (WHERE)", "phase_where"),
    ("page statement", "phase_page_statement"),
    ("count statement", "phase_count_statement"),
    ("shaping rows", "phase_shaping"),
    ("envelope (response model / serialize)", "phase_envelope"),
    ("jsonable_encoder", "phase_jsonable_encoder"),
    ("JSON text (JSONResponse.render)", "phase_json_render"),
]
SQL = []


class Collections:
    """Time spent in the cyclic garbage collector, per generation: it runs where objects are made,
    so a profile bills it to whatever function happens to allocate at that moment."""

    def __init__(self):
        self.started = 0.0
        self.seconds = [0.0, 0.0, 0.0]
        self.counts = [0, 0, 0]

    def __call__(self, phase, info):
        if phase == "start":
            self.started = time.perf_counter()
        else:
            self.seconds[info["generation"]] += time.perf_counter() - self.started
            self.counts[info["generation"]] += 1


def marked(name, target):
    """`target` under a function of its own name, so the profile shows its cumulative time."""
    if asyncio.iscoroutinefunction(target):
        code = f"async def {name}(*a, **k):\n    return await target(*a, **k)\n"
    else:
        code = f"def {name}(*a, **k):\n    return target(*a, **k)\n"
    namespace = {"target": target}
    exec(compile(code, f"<phase {name}>", "exec"), namespace)
    return functools.wraps(target)(namespace[name])


def statement_kind(statement):
    # Read from the statement's parts: asking for its final FROM list would compile it.
    first = next(iter(statement.selected_columns), None)
    if getattr(first, "name", None) == "count":
        return "count"
    tables = {getattr(table, "name", None) for table in statement.columns_clause_froms}
    return "user" if "auth_user" in tables else "page"


def install_marks():
    import fastapi.dependencies.utils as dependency_utils
    import fastapi.encoders
    import fastapi.routing
    import jwt
    from casbin.core_enforcer import CoreEnforcer
    from sqlalchemy import event
    from sqlalchemy.engine import Engine
    from sqlmodel.ext.asyncio.session import AsyncSession
    from starlette.responses import JSONResponse

    jwt.decode = marked("phase_token_decode", jwt.decode)
    CoreEnforcer.enforce = marked("phase_permission", CoreEnforcer.enforce)
    dependency_utils.run_in_threadpool = marked("phase_thread_hop", dependency_utils.run_in_threadpool)
    JSONResponse.render = marked("phase_json_render", JSONResponse.render)
    encoder = marked("phase_jsonable_encoder", fastapi.encoders.jsonable_encoder)
    fastapi.routing.jsonable_encoder = encoder
    fastapi.routing.serialize_response = marked("phase_envelope", fastapi.routing.serialize_response)
    original_exec = AsyncSession.exec
    by_kind = {kind: marked(f"phase_{kind}_statement", original_exec) for kind in ("user", "page", "count")}

    async def exec_(self, statement, *args, **kwargs):
        return await by_kind[statement_kind(statement)](self, statement, *args, **kwargs)

    AsyncSession.exec = exec_

    @event.listens_for(Engine, "before_cursor_execute")
    def keep(conn, cursor, statement, parameters, context, executemany):
        SQL.append(" ".join(statement.split()))

    return encoder


def ours(options):
    sys.path.insert(0, str(Path.cwd()))
    if options.plain:
        import main

        return main.build().fastapi, "/api/items/query"
    encoder = install_marks()
    import korvell_core.utils.gordell as gordell
    from korvell_core.services.pellorn import DataService
    from korvell_core.tools.tandrel import QueryBuilder
    from korvell_core.utils.gordell import ResponseUtil

    gordell.jsonable_encoder = encoder
    QueryBuilder.build_list = classmethod(marked("phase_shaping", QueryBuilder.build_list.__func__))
    QueryBuilder.get_where = classmethod(marked("phase_where", QueryBuilder.get_where.__func__))
    ResponseUtil.success = classmethod(marked("phase_envelope", ResponseUtil.success.__func__))
    assert DataService  # the service itself stays as it is: it recognises its own statement builders
    import main

    return main.build().fastapi, "/api/items/query"


def baseline(options):
    sys.path.insert(0, str(HERE))
    import auth_list_baseline

    path = "/api/items/query" if options.features else "/items/query"
    if not options.plain:
        install_marks()
        auth_list_baseline.shape = marked("phase_shaping", auth_list_baseline.shape)
        auth_list_baseline.conditions = marked("phase_where", auth_list_baseline.conditions)
    return auth_list_baseline.build(options), path


async def drive(app, path, token, requests, plain=False):
    headers = {"Authorization": f"Bearer {token}"}
    async with app.router.lifespan_context(app):
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            for _ in range(20):  # warm-up: caches, first imports, pools
                answer = await client.post(path, json=QUERY, headers=headers)
                assert answer.json()["success"], answer.text
            SQL.clear()
            await client.post(path, json=QUERY, headers=headers)
            one_request = list(SQL)
            if plain:
                started, cpu = time.perf_counter(), time.thread_time()
                for _ in range(requests):
                    await client.post(path, json=QUERY, headers=headers)
                return (time.perf_counter() - started) / requests, (time.thread_time() - cpu) / requests
            collections = Collections()
            gc.callbacks.append(collections)
            profile = cProfile.Profile()
            profile.enable()
            for _ in range(requests):
                await client.post(path, json=QUERY, headers=headers)
            profile.disable()
            gc.callbacks.remove(collections)
    return profile, one_request, collections


def cumulative(stats, name, filename=None):
    total = 0.0
    for (file, _, function), (_, _, _, cum, _) in stats.stats.items():
        if function == name and (filename is None or file.endswith(filename)):
            total += cum
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("side", choices=["ours", "baseline"])
    parser.add_argument("--token", required=True)
    parser.add_argument("--requests", type=int, default=300)
    for name in ("auth", "data", "secret", "model"):
        parser.add_argument(f"--{name}")
    parser.add_argument("--features", action="store_true")
    parser.add_argument("--tuned", action="store_true")
    parser.add_argument("--dump", help="also write the raw profile here (pstats format)")
    parser.add_argument("--plain", action="store_true", help="no marks, no profiler: wall and loop-thread CPU time")
    options = parser.parse_args()
    app, path = ours(options) if options.side == "ours" else baseline(options)
    if options.plain:
        wall, cpu = asyncio.run(drive(app, path, options.token, options.requests, plain=True))
        print(json.dumps({"wall_us": wall * 1e6, "loop_cpu_us": cpu * 1e6}))
        return
    profile, one_request, collections = asyncio.run(drive(app, path, options.token, options.requests))
    if options.dump:
        profile.dump_stats(options.dump)
    stats = pstats.Stats(profile)
    n = options.requests
    # Busy time on the loop thread, the httpx client included (alike on both sides); the waits in the
    # selector (for the SQL driver's thread, for the worker threads) are left out.
    request = stats.total_tt - cumulative(stats, "select", "selectors.py")
    phases = {}
    for label, function in PHASES:
        seconds = (cumulative(stats, "__call__", "starlette/middleware/base.py") if function is None
                   else cumulative(stats, function))
        phases[label] = seconds / n * 1e6
    top = sorted(stats.stats.items(), key=lambda item: -item[1][2])[:12]
    print(json.dumps({
        "request_us": request / n * 1e6,
        "calls_per_request": stats.total_calls / n,
        "phases_us": phases,
        "sql": one_request,
        "gc_us": [t / n * 1e6 for t in collections.seconds],
        "gc_runs": [c / n for c in collections.counts],
        "heap_objects": len(gc.get_objects()),
        "top_self": [[f"{Path(f).name}:{line}({fn})", t / n * 1e6] for (f, line, fn), (_, _, t, _, _) in top],
    }, ensure_ascii=False))


if __name__ == "__main__":
    main()
