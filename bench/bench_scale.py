"""Scale-out of the demo on PostgreSQL: the same demo served with 1, 2 and 4 worker processes on one
throwaway database, loaded by wrk from this machine on the list/page route and the read-by-id route.
One server runs at a time, in alternating rounds (1, 2, 4 then 4, 2, 1), so the shared PostgreSQL
server never sees more than one server's pools. A wrk script counts answers that are not a success
envelope as errors. Prints throughput ratios against one worker, p50/p99 and errors per route, each
worker's share of the requests, then checks that the rule table holds each rule once. A worker's share
is its part of the CPU time the workers used during the run (every request of a run is alike, so CPU
time follows requests; read from /proc, Linux only).

Targets: 4 workers >= 3.5x one worker's throughput on both routes, 0 errors.
wrk comes from Debian's packages; a full run installs it when missing, and the benchmark is skipped
with the reason when that fails (a --quick run only skips), or when PostgreSQL cannot be reached.
Run: .venv/bin/python bench/bench_scale.py [--rounds N] [--duration S] [--connections C] [--quick]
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
WORKERS = (1, 2, 4)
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
    """The supervisor's worker processes; one worker serves in the process itself."""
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


def serve(workers, env, work):
    port = free_port()
    command = [sys.executable, "main.py", "--port", str(port), "--workers", str(workers), "--log-level", "warning"]
    return start(command, DEMO, env, f"http://127.0.0.1:{port}/openapi.json", work / f"w{workers}.log"), port


def main():
    options = harness.parse(wrk_parser(__doc__, rounds=4), quick={"rounds": 1, "duration": 1})
    if wrk_missing(install=not options.quick):
        return
    try:
        admin = postgres()
    except psycopg2.OperationalError as error:
        return harness.skipped(f"PostgreSQL not reachable on 127.0.0.1:5432: {error}")

    work = Path(tempfile.mkdtemp(prefix="bench-scale-"))
    database = f"korvell_bench_scale_{uuid.uuid4().hex[:10]}"
    admin.cursor().execute(f'CREATE DATABASE "{database}"')
    welkara, env = demo_config(work)
    welkara["storage"]["database"] = [
        {"name": name, "dialect": "postgresql", "database": database, **POSTGRES} for name in ("Auth", "Demo")
    ]
    Path(env["KORVELL_CONFIG"]).write_text(yaml.safe_dump({"Welkara": welkara}, allow_unicode=True), encoding="utf-8")
    routes = ("list", "read")
    results = {(w, r): [] for w in WORKERS for r in routes}
    try:
        server, port = serve(1, env, work)  # creates the tables and the administrator
        stop(server)
        item_id = seed(database)
        for n in range(options.rounds):
            for workers in WORKERS if n % 2 == 0 else reversed(WORKERS):
                server, port = serve(workers, env, work)
                try:
                    base = f"http://127.0.0.1:{port}"
                    login = httpx.post(f"{base}/auth/token", data={"username": "admin", "password": "admin"}, timeout=30)
                    token = login.json()["data"]["access_token"]
                    targets = {"list": (f"{base}/api/items/query", "POST", QUERY),
                               "read": (f"{base}/api/items/{item_id}", "GET", None)}
                    for route in routes:
                        url, method, body = targets[route]
                        load(url, method, body, token, 1, options.connections, work)  # warm-up
                        results[workers, route].append(measured(
                            worker_pids(server), url, method, body, token, options.duration, options.connections, work))
                finally:
                    stop(server)
            print(f"round {n + 1}: " + "  ".join(
                f"{w}w {r} {results[w, r][-1]['rps']:.0f} rps" for w in WORKERS for r in routes), flush=True)
        rules, distinct = rule_counts(database)
    finally:
        admin.cursor().execute(f'DROP DATABASE IF EXISTS "{database}" WITH (FORCE)')
        admin.close()

    def median(workers, route, key):
        return statistics.median(x[key] for x in results[workers, route])

    print(f"\n{options.connections} connections, {options.rounds} rounds of {options.duration} s per server and "
          f"route (medians; errors summed); load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    print(f"{'':12}{'rps':>9}{'ratio':>8}{'p50 ms':>9}{'p99 ms':>9}{'errors':>8}")
    met = True
    for route in routes:
        for workers in WORKERS:
            ratio = median(workers, route, "rps") / median(1, route, "rps")
            errors = sum(x["errors"] for x in results[workers, route])
            met &= errors == 0 and (workers != 4 or ratio >= 3.5)
            print(f"{route} {workers}w{'':5}{median(workers, route, 'rps'):9.0f}{ratio:8.2f}"
                  f"{median(workers, route, 'p50'):9.1f}{median(workers, route, 'p99'):9.1f}{errors:8d}")
    print("\neach worker's share of the requests, per round (smallest first):")
    for route in routes:
        for workers in WORKERS[1:]:
            rounds = "  ".join("/".join(f"{share:.0%}" for share in x["shares"]) for x in results[workers, route])
            print(f"{route} {workers}w  {rounds}")
    print(f"rule table: {rules} rows, {distinct} distinct rules: {'exact' if rules == distinct else 'DUPLICATES'}")
    print(f"target 4 workers >= 3.5x one worker, 0 errors: {'met' if met and rules == distinct else 'MISSED'}")


if __name__ == "__main__":
    main()
