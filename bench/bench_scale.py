"""Scale-out of the demo on PostgreSQL, and the process managers compared: the demo served by one
process and by 2 and 4 worker processes on one throwaway database, loaded by wrk from this machine on
the list/page route and the read-by-id route. The workers are served by each process manager that
could serve them: gunicorn with uvicorn's worker class (the demo's own `--workers`, see
examples/demo/serve.py), uvicorn's own `--workers` and granian, each started on the demo's factory.
One server runs at a time, in alternating rounds (the order flips every round), so the shared
PostgreSQL server never sees more than one server's pools. A wrk script counts answers that are not a
success envelope as errors. Prints throughput ratios against one process, p50/p99 and errors per
route, each worker's share of the requests, then checks that the rule table holds each rule once. A
worker's share is its part of the CPU time the workers used during the run (every request of a run is
alike, so CPU time follows requests; read from /proc, Linux only).

Targets: the demo's 4 workers >= 3.5x one process's throughput on both routes, 0 errors (the other
managers' lines are the comparison the choice was made on).
wrk comes from Debian's packages; a full run installs it when missing, and the benchmark is skipped
with the reason when that fails (a --quick run only skips), or when PostgreSQL cannot be reached.
Run: .venv/bin/python bench/bench_scale.py [--rounds N] [--duration S] [--connections C]
     [--managers gunicorn,uvicorn,granian] [--quick]
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import uuid
from contextlib import closing
from pathlib import Path

import harness
import httpx
import psycopg2
from psycopg2.extras import execute_values
import yaml

from bench_auth_list import demo_config, free_port, start, stop, wrk_missing, wrk_parser

REPO = Path(__file__).resolve().parents[1]
DEMO = REPO / "examples" / "demo"
POSTGRES = {"host": "127.0.0.1", "port": 5432, "user": "postgres"}
WORKERS = (2, 4)
# The servers compared: one process (the baseline), and each manager's command for N workers.
MANAGERS = {
    "gunicorn": lambda port, n: [sys.executable, "main.py", "--port", str(port), "--workers", str(n),
                                 "--log-level", "warning"],
    "uvicorn": lambda port, n: [sys.executable, "-m", "uvicorn", "main:create_app", "--factory", "--port", str(port),
                                "--workers", str(n), "--log-level", "warning"],
    "granian": lambda port, n: [sys.executable, "-m", "granian", "--interface", "asgi", "--factory", "--port",
                                str(port), "--workers", str(n), "--log-level", "warning", "main:create_app"],
}
ITEMS_PER_TENANT = 5000
QUERY = {"conditions": [{"field": "quantity", "op": ">=", "val": 500}], "page": 3, "size": 20}

# Answers that are not a success envelope count as errors, as do non-2xx answers and socket errors.
LUA = """
wrk.method = "{method}"
wrk.body = {body}
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer {token}"
local threads = {{}}
function setup(thread) table.insert(threads, thread) end
failures = 0
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"success":true', 1, true) then failures = failures + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("failures") end
  local socket = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  io.write(string.format("ERRORS %d\\n", total + socket + summary.errors.status))
end
"""


def millis(value, unit):
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def load(url, method, body, token, duration, connections, work):
    script = work / f"{method.lower()}.lua"
    lua_body = "nil" if body is None else "[[" + json.dumps(body) + "]]"
    script.write_text(LUA.format(method=method, body=lua_body, token=token))
    out = subprocess.run(
        ["wrk", "-t2", f"-c{connections}", f"-d{duration}s", "--latency", "-s", str(script), url],
        check=True, capture_output=True, text=True,
    ).stdout
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": millis(*re.search(r"\s50%\s+([\d.]+)(us|ms|s)", out).groups()),
        "p99": millis(*re.search(r"\s99%\s+([\d.]+)(us|ms|s)", out).groups()),
        "errors": int(re.search(r"ERRORS (\d+)", out).group(1)),
    }


def worker_pids(server):
    """The manager's worker processes; one process serves in itself. A manager's helper processes
    (multiprocessing's resource tracker) do no work and show as 0 %."""
    children = Path(f"/proc/{server.pid}/task/{server.pid}/children").read_text().split()
    return [int(pid) for pid in children] or [server.pid]


def cpu_ticks(pids):
    """User and system time of each process (fields 14 and 15 of its stat line, after the name)."""
    return [sum(map(int, Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[11:13])) for pid in pids]


def measured(pids, *args):
    """One wrk run, with each worker's share of it."""
    before = cpu_ticks(pids)
    result = load(*args)
    done = [after - first for after, first in zip(cpu_ticks(pids), before)]
    result["shares"] = sorted(d / sum(done) for d in done)
    return result


def postgres(database="postgres"):
    connection = psycopg2.connect(dbname=database, connect_timeout=3, **POSTGRES)
    connection.autocommit = True
    return connection


def seed(database):
    with closing(postgres(database)) as connection, connection.cursor() as cursor:
        rows = [(10**15 + t * ITEMS_PER_TENANT + i, ("pen " if i % 3 else "cup ") + str(i), i % 1000, t + 1, "seed")
                for t in range(2) for i in range(ITEMS_PER_TENANT)]
        execute_values(cursor, "INSERT INTO demo_item (id, name, quantity, tenant_id, create_by) VALUES %s", rows,
                       page_size=1000)
    return rows[0][0]


def rule_counts(database):
    with closing(postgres(database)) as connection, connection.cursor() as cursor:
        cursor.execute("SELECT count(*), (SELECT count(*) FROM (SELECT DISTINCT ptype, v0, v1, v2, v3, v4, v5 "
                       "FROM auth_rule) AS d) FROM auth_rule")
        return cursor.fetchone()


def serve(server, env, work):
    """`server` is ("one", 1) or (manager, workers)."""
    manager, workers = server
    port = free_port()
    command = MANAGERS["gunicorn"](port, 1) if manager == "one" else MANAGERS[manager](port, workers)
    log = work / f"{manager}-{workers}.log"
    return start(command, DEMO, env, f"http://127.0.0.1:{port}/openapi.json", log), port


def name(server):
    return "one process" if server[0] == "one" else f"{server[0]} {server[1]}w"


def main():
    parser = wrk_parser(__doc__, rounds=4)
    parser.add_argument("--managers", default=",".join(MANAGERS), help="managers compared, comma-separated")
    options = harness.parse(parser, quick={"rounds": 1, "duration": 1})
    managers = options.managers.split(",")
    unknown = set(managers) - set(MANAGERS)
    if unknown:
        parser.error(f"unknown managers: {', '.join(sorted(unknown))}")
    servers = [("one", 1)] + [(m, w) for m in managers for w in WORKERS]
    if wrk_missing(install=not options.quick):
        return
    try:
        admin = postgres()
    except psycopg2.OperationalError as error:
        return harness.skipped(f"PostgreSQL not reachable on 127.0.0.1:5432: {error}")

    work = Path(tempfile.mkdtemp(prefix="bench-scale-"))
    # The prefix of the test databases, so runs sharing a server tell theirs apart.
    database = os.environ.get("KORVELL_TEST_DATABASE_PREFIX", "") + f"korvell_bench_scale_{uuid.uuid4().hex[:10]}"
    admin.cursor().execute(f'CREATE DATABASE "{database}"')
    welkara, env = demo_config(work)
    welkara["storage"]["database"] = [
        {"name": name, "dialect": "postgresql", "database": database, **POSTGRES} for name in ("Auth", "Demo")
    ]
    Path(env["KORVELL_CONFIG"]).write_text(yaml.safe_dump({"Welkara": welkara}, allow_unicode=True), encoding="utf-8")
    routes = ("list", "read")
    results = {(s, r): [] for s in servers for r in routes}
    try:
        server, port = serve(servers[0], env, work)  # creates the tables and the administrator
        stop(server)
        item_id = seed(database)
        for n in range(options.rounds):
            for config in servers if n % 2 == 0 else reversed(servers):
                server, port = serve(config, env, work)
                try:
                    base = f"http://127.0.0.1:{port}"
                    login = httpx.post(f"{base}/auth/token", data={"username": "admin", "password": "admin"}, timeout=30)
                    token = login.json()["data"]["access_token"]
                    targets = {"list": (f"{base}/api/items/query", "POST", QUERY),
                               "read": (f"{base}/api/items/{item_id}", "GET", None)}
                    for route in routes:
                        url, method, body = targets[route]
                        load(url, method, body, token, 1, options.connections, work)  # warm-up
                        results[config, route].append(measured(
                            worker_pids(server), url, method, body, token, options.duration, options.connections, work))
                finally:
                    stop(server)
            print(f"round {n + 1}: " + "  ".join(
                f"{name(s)} {r} {results[s, r][-1]['rps']:.0f}" for s in servers for r in routes) + " (rps)", flush=True)
        rules, distinct = rule_counts(database)
    finally:
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
        admin.close()

    def median(server, route, key):
        return statistics.median(x[key] for x in results[server, route])

    print(f"\n{options.connections} connections, {options.rounds} rounds of {options.duration} s per server and "
          f"route (medians; errors summed); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'':24}{'rps':>9}{'ratio':>8}{'p50 ms':>9}{'p99 ms':>9}{'errors':>8}")
    met = True
    for route in routes:
        for server in servers:
            ratio = median(server, route, "rps") / median(servers[0], route, "rps")
            errors = sum(x["errors"] for x in results[server, route])
            if server[0] in ("one", "gunicorn"):
                met &= errors == 0 and (server[1] != 4 or ratio >= 3.5)
            print(f"{route} {name(server):19}{median(server, route, 'rps'):9.0f}{ratio:8.2f}"
                  f"{median(server, route, 'p50'):9.1f}{median(server, route, 'p99'):9.1f}{errors:8d}")
    print("\neach worker's share of the requests, per round (smallest first):")
    for route in routes:
        for server in servers[1:]:
            rounds = "  ".join("/".join(f"{share:.0%}" for share in x["shares"]) for x in results[server, route])
            print(f"{route} {name(server):19} {rounds}")
    print(f"rule table: {rules} rows, {distinct} distinct rules: {'exact' if rules == distinct else 'DUPLICATES'}")
    print(f"target gunicorn 4 workers >= 3.5x one process, 0 errors: "
          f"{'met' if met and rules == distinct else 'MISSED'}" if "gunicorn" in managers else "")

if __name__ == "__main__":
    main()
