"""The demo's list route end to end over HTTP: JWT, the user, the permission check, the tenant,
two conditions, a page and its total, against a hand-written FastAPI + SQLModel route doing the same
(auth_list_baseline.py).

Method: every side is one uvicorn worker on the same seeded SQLite files and log level, loaded by wrk
from a second process on loopback, in alternating rounds (the order flips every round). The lines:
- "ours": the demo;
- "python": the bare hand-written route;
- "features": the same route with what the framework's design adds to every request (a pass-through
  `@app.middleware("http")`, the same dependency graph with a plain dependency on a worker thread,
  the same mounted routers; see auth_list_baseline.py);
- "tuned": "features" with the framework's two process settings as well (SQLite pools that keep
  their connections, `gc.freeze()` after start-up), so that it differs from ours in the framework
  alone;
- "control": a second bare server, whose ratio to "python" shows the noise.
Targets: against "tuned" throughput >= 1.0x and p99 <= 1.0x; against "python" throughput >= 0.95x.

After the rounds, a per-phase breakdown of one request on each side (auth_list_profile.py: the
route in process, requests one after another under cProfile): microseconds per request on the event
loop's thread and their share of the request, Python function calls per request (deterministic,
independent of the machine's load), and the SQL both sides send.

Reading the output: one line per round, then the medians of each line (requests per second, p99,
and each server's CPU time per request over all its threads, from /proc), then the ratios. A ratio
is judged against its target only when it lies past the control line's spread (the lowest and the
highest control/python ratio of any round, as a factor on the target); inside it, or with fewer
than three rounds, it reads "not decided". The load average is printed with the figures: on a busy
machine they mean little.

wrk comes from Debian's packages; a full run installs it when missing, and the benchmark is skipped
with the reason when that fails (a --quick run only skips).
Run: .venv/bin/python bench/bench_auth_list.py [--rounds N] [--duration S] [--connections C] [--requests N] [--quick]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import harness
import httpx
import yaml

REPO = Path(__file__).resolve().parents[1]
DEMO = REPO / "examples" / "demo"
QUERY = {
    "conditions": [{"field": "name", "op": "like", "val": "pen"}, {"field": "quantity", "op": ">=", "val": 500}],
    "page": 1,
    "size": 20,
}
ITEMS_PER_TENANT = 5000


def ensure_wrk():
    if shutil.which("wrk"):
        return None
    for command in (["apt-get", "install", "-y", "-q", "wrk"], ["apt-get", "update", "-q"], ["apt-get", "install", "-y", "-q", "wrk"]):
        try:
            subprocess.run(command, check=False, capture_output=True, timeout=600)
        except (OSError, subprocess.TimeoutExpired) as error:
            return f"wrk could not be installed ({error})"
        if shutil.which("wrk"):
            return None
    return "wrk is not installed and could not be installed from Debian's packages"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_up(url, process, log):
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"server exited:\n{Path(log).read_text(errors='replace')[-3000:]}")
        try:
            httpx.get(url, timeout=2)
            return
        except httpx.HTTPError:
            time.sleep(0.2)
    raise RuntimeError("server did not answer")


def start(command, cwd, env, url, log):
    # a process group of its own, so that a stop reaches the workers of any process manager too
    with open(log, "wb") as out:
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    try:
        wait_until_up(url, process, log)
    except BaseException:
        stop(process)
        raise
    return process


def stop(process):
    """Ctrl+C for the server, then nothing of its process group left behind."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def demo_config(work):
    """The demo's settings with its SQLite files in `work`, logging warnings only; the settings and
    the environment that points the demo at them."""
    settings = yaml.safe_load((DEMO / "config" / "selvath.yaml").read_text(encoding="utf-8"))
    welkara = settings["Welkara"]
    welkara["environment"]["logging_level"] = "WARNING"
    for entry in welkara["storage"]["database"]:
        entry["path"] = str(work / Path(entry["path"]).name)
    config = work / "selvath.yaml"
    config.write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "KORVELL_CONFIG"}
    env.update(KORVELL_CONFIG=str(config))
    return welkara, env


def seed(demo_db):
    with sqlite3.connect(demo_db) as c:
        rows = []
        next_id = 10**15
        for tenant in (1, 2):
            for i in range(ITEMS_PER_TENANT):
                name = ("pen " if i % 3 else "cup ") + str(i)
                rows.append((next_id, name, i % 1000, None, tenant, "seed", "seed", None))
                next_id += 1
        c.executemany("insert into demo_item values (?, ?, ?, ?, ?, ?, ?, ?)", rows)


LUA = """
wrk.method = "POST"
wrk.body = [[{body}]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer {token}"
"""


def load(url, token, duration, connections, script_dir):
    script = Path(script_dir) / "post.lua"
    script.write_text(LUA.format(body=json.dumps(QUERY), token=token))
    out = subprocess.run(
        ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--latency", "-s", str(script), url],
        check=True, capture_output=True, text=True,
    ).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", out).groups()
    p99 = float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    if "Non-2xx" in out or "Socket errors" in out and "timeout 0" not in out:
        print(out, file=sys.stderr)
    return rps, p99


def cpu_seconds(pid):
    """CPU time of a server process so far, all its threads (ended ones included)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk_parser(doc, rounds):
    """The options of a benchmark that loads servers with wrk in alternating rounds."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16, help="wrk connections, the same for every server")
    return parser


def wrk_missing(install=True):
    """True, with the reason printed, when wrk cannot be had (installing it unless told not to)."""
    reason = ensure_wrk() if install else None if shutil.which("wrk") else "wrk is not installed"
    if reason:
        harness.skipped(reason)
    return bool(reason)


def main():
    parser = wrk_parser(__doc__, rounds=6)
    parser.add_argument("--requests", type=int, default=300, help="requests per side in the profiled breakdown")
    options = harness.parse(parser, quick={"rounds": 1, "duration": 1, "requests": 5})
    if wrk_missing(install=not options.quick):
        return

    work = Path(tempfile.mkdtemp(prefix="bench-auth-list-"))
    welkara, env = demo_config(work)
    python = sys.executable

    ours_port, base_port, features_port, tuned_port, control_port = (free_port() for _ in range(5))
    ours = start([python, "main.py", "--port", str(ours_port), "--log-level", "warning"], DEMO, env,
                 f"http://127.0.0.1:{ours_port}/openapi.json", work / "ours.log")
    servers = [ours]
    try:
        seed(work / "demo.db")
        login = httpx.post(f"http://127.0.0.1:{ours_port}/auth/token", data={"username": "admin", "password": "admin"})
        token = login.json()["data"]["access_token"]
        baseline = [python, str(REPO / "bench" / "auth_list_baseline.py"), "--auth", str(work / "auth.db"),
                    "--data", str(work / "demo.db"), "--secret", welkara["auth"]["token_jwt_secret_key"],
                    "--model", str(DEMO / "config" / "casbin" / "model.conf")]
        for port, name, extra in ((base_port, "baseline", []), (features_port, "features", ["--features"]),
                                  (tuned_port, "tuned", ["--features", "--tuned"]), (control_port, "control", [])):
            servers.append(start(baseline + ["--port", str(port)] + extra, REPO, env, f"http://127.0.0.1:{port}/docs",
                                 work / f"{name}.log"))
        urls = {
            "ours": f"http://127.0.0.1:{ours_port}/api/items/query",
            "python": f"http://127.0.0.1:{base_port}/items/query",
            "features": f"http://127.0.0.1:{features_port}/api/items/query",
            "tuned": f"http://127.0.0.1:{tuned_port}/api/items/query",
            "control": f"http://127.0.0.1:{control_port}/items/query",
        }
        answers = {name: httpx.post(url, json=QUERY, headers={"Authorization": f"Bearer {token}"}).json()
                   for name, url in urls.items()}
        totals = {name: a["data"]["total"] for name, a in answers.items()}
        assert len(set(totals.values())) == 1, totals
        assert [r["id"] for r in answers["ours"]["data"]["rows"]] == [r["id"] for r in answers["python"]["data"]["rows"]]
        for url in urls.values() if options.rounds else ():
            load(url, token, min(2, options.duration), options.connections, work)  # warm-up
        results = {name: [] for name in urls}
        order = list(urls)
        pids = dict(zip(order, (server.pid for server in servers)))
        for r in range(options.rounds):
            for name in order if r % 2 == 0 else reversed(order):
                before = cpu_seconds(pids[name])
                rps, p99 = load(urls[name], token, options.duration, options.connections, work)
                results[name].append((rps, p99, (cpu_seconds(pids[name]) - before) / (rps * options.duration) * 1e3))
            print(f"round {r + 1}: " + "  ".join(f"{n} {results[n][-1][0]:.0f} rps p99 {results[n][-1][1]:.1f} ms"
                                                  for n in order), flush=True)
    finally:
        for server in servers:
            stop(server)

    if options.rounds:
        report(results, order, totals, options)
    breakdown(python, env, baseline, token, options.requests)
    shutil.rmtree(work, ignore_errors=True)


def spread(results, i):
    """The lowest and highest control/python ratio of a figure over the rounds, 1 included."""
    ratios = [c[i] / p[i] for c, p in zip(results["control"], results["python"])]
    return min(ratios + [1.0]), max(ratios + [1.0])


def verdict(ratio, target, noise, higher_is_better, rounds):
    """met / MISSED when `ratio` lies past the control's spread around `target`; otherwise not decided."""
    if rounds < 3:
        return "not decided (fewer than 3 rounds)"
    low, high = noise
    scaled = ratio / target
    if (scaled > high) if higher_is_better else (scaled < low):
        return "met"
    if (scaled < low) if higher_is_better else (scaled > high):
        return "MISSED"
    return f"not decided (within the control's spread {low:.3f}-{high:.3f}x)"


def report(results, order, totals, options):
    def median(name, i):
        return statistics.median(x[i] for x in results[name])

    print(f"\ntotal rows matched: {totals['ours']} of {2 * ITEMS_PER_TENANT}; {options.connections} connections, "
          f"{options.rounds} rounds of {options.duration} s each (medians)")
    print(f"load average: {os.getloadavg()}")
    print(f"{'':10}{'rps':>10}{'p99 ms':>10}{'CPU ms/request (all threads)':>31}")
    for name in order:
        print(f"{name:10}{median(name, 0):10.0f}{median(name, 1):10.1f}{median(name, 2):31.2f}")
    throughput_noise, p99_noise = spread(results, 0), spread(results, 1)

    def judged(base, target, i, higher_is_better):
        ratio = median("ours", i) / median(base, i)
        noise = throughput_noise if i == 0 else p99_noise
        return f"{ratio:.3f}x (target {'>=' if higher_is_better else '<='} {target}): " + verdict(
            ratio, target, noise, higher_is_better, options.rounds)

    print(f"against tuned:    throughput {judged('tuned', 1.0, 0, True)}; p99 {judged('tuned', 1.0, 1, False)}")
    print(f"against python:   throughput {judged('python', 0.95, 0, True)}; "
          f"p99 {median('ours', 1) / median('python', 1):.3f}x")
    print(f"against features: throughput {median('ours', 0) / median('features', 0):.3f}x; "
          f"p99 {median('ours', 1) / median('features', 1):.3f}x (reported only: no process settings)")
    print(f"control python/python  {median('control', 0) / median('python', 0):.3f}x throughput "
          f"(rounds {throughput_noise[0]:.3f}-{throughput_noise[1]:.3f}x), "
          f"{median('control', 1) / median('python', 1):.3f}x p99 (rounds {p99_noise[0]:.3f}-{p99_noise[1]:.3f}x)")


def profiled(command, cwd, env):
    out = subprocess.run(command, cwd=cwd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def breakdown(python, env, baseline, token, requests):
    """The per-phase table: see auth_list_profile.py for how each phase is marked."""
    script = str(REPO / "bench" / "auth_list_profile.py")
    common = ["--token", token, "--requests", str(requests)]
    base_args = baseline[2:]
    sides = {
        "ours": profiled([python, script, "ours"] + common, DEMO, env),
        "python": profiled([python, script, "baseline"] + common + base_args, REPO, env),
        "features": profiled([python, script, "baseline", "--features"] + common + base_args, REPO, env),
    }
    print(f"\nper-phase breakdown, {requests} sequential requests in process under cProfile (profiled us per "
          f"request on the loop thread / share of the request; profiler overhead included alike)")
    print(f"{'phase':46}" + "".join(f"{name:>18}" for name in sides))
    for label in sides["ours"]["phases_us"]:
        cells = []
        for side in sides.values():
            us, total = side["phases_us"][label], side["request_us"]
            cells.append(f"{us:9.0f} {100 * us / total:5.1f}% ")
        print(f"{label:46}" + "".join(f"{c:>18}" for c in cells))
    print(f"{'whole request (loop thread, client included)':46}" +
          "".join(f"{side['request_us']:9.0f}        " for side in sides.values()))
    print(f"{'Python function calls per request':46}" +
          "".join(f"{side['calls_per_request']:9.0f}        " for side in sides.values()))
    print(f"{'garbage collector, us per request':46}" +
          "".join(f"{sum(side['gc_us']):9.0f}        " for side in sides.values()))
    print(f"{'objects tracked by the collector':46}" +
          "".join(f"{side['heap_objects']:9d}        " for side in sides.values()))
    print(f"load average: {os.getloadavg()}")
    for name, side in sides.items():
        print(f"\nSQL of one request, {name}:")
        for statement in side["sql"]:
            print(f"  {statement}")
        print(f"top self time, {name}: " + "; ".join(f"{where} {us:.0f}us" for where, us in side["top_self"][:6]))

if __name__ == "__main__":
    main()
