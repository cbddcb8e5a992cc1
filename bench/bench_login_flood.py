"""An authenticated query while anonymous clients loop on failed logins: the demo served by uvicorn
(SQLite, real bcrypt at its default cost), the query's latency measured idle and under the flood in
alternating rounds, with a second idle set as the control line. Target: p50 under the flood <= 3x idle.

The flooding clients run in a process of their own (threads, one keep-alive client each), so the
measuring client shares no interpreter with them.
Run: .venv/bin/python bench/bench_login_flood.py [--rounds N] [--queries Q] [--clients C] [--quick]
"""

import argparse
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import harness
import httpx
from bench_auth_list import demo_config, free_port, start, stop

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo"
QUERY = {"page": 1, "size": 20}


def serve(work, port):
    """The demo on its own SQLite files in `work`, logging warnings only."""
    _, env = demo_config(work)
    return start([sys.executable, "main.py", "--port", str(port), "--log-level", "warning"], DEMO, env,
                 f"http://127.0.0.1:{port}/openapi.json", work / "demo.log")


def flood(url, clients):
    """Child mode: `clients` threads post failed logins until SIGINT; prints how many were answered."""
    # A parent started in the background hands SIGINT down ignored, and Python then leaves it so.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    done, halt = [], threading.Event()

    def loop():
        with httpx.Client(timeout=60) as client:
            while not halt.is_set():
                answer = client.post(url, data={"username": "nobody", "password": "wrong"}).json()
                assert answer["code"] == 401, answer
                done.append(1)

    threads = [threading.Thread(target=loop) for _ in range(clients)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        halt.set()
    for thread in threads:
        thread.join()
    print(len(done) / (time.monotonic() - started))


def latencies(client, url, headers, queries):
    times = []
    for _ in range(queries):
        start = time.perf_counter()
        answer = client.post(url, json=QUERY, headers=headers)
        times.append(time.perf_counter() - start)
        assert answer.json()["success"], answer.text
    return times


def p(times, q):
    return statistics.quantiles(times, n=100, method="inclusive")[q - 1] * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--flood", metavar="URL", help=argparse.SUPPRESS)
    options = harness.parse(parser, quick={"rounds": 1, "queries": 5, "clients": 2})
    if options.flood:
        flood(options.flood, options.clients)
        return

    work = Path(tempfile.mkdtemp(prefix="bench-login-flood-"))
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    server = serve(work, port)
    rates = []
    try:
        token = httpx.post(f"{base}/auth/token", data={"username": "admin", "password": "admin"}).json()
        headers = {"Authorization": f"Bearer {token['data']['access_token']}"}
        with httpx.Client(base_url=base, timeout=120) as client:
            for _ in range(5):
                client.post("/api/items", json={"name": "pen", "quantity": 1}, headers=headers)
            latencies(client, "/api/items/query", headers, 20)  # warm-up

            def flooded():
                flooder = subprocess.Popen(
                    [sys.executable, __file__, "--flood", f"{base}/auth/token", "--clients", str(options.clients)],
                    stdout=subprocess.PIPE, text=True)
                time.sleep(1.0)  # every client has a login in flight
                try:
                    return latencies(client, "/api/items/query", headers, options.queries)
                finally:
                    flooder.send_signal(signal.SIGINT)
                    try:
                        rates.append(float(flooder.communicate(timeout=120)[0]))
                    finally:
                        flooder.kill()  # never left behind holding the caller's output

            runs = {"idle": lambda: latencies(client, "/api/items/query", headers, options.queries),
                    "flood": flooded,
                    "control": lambda: latencies(client, "/api/items/query", headers, options.queries)}
            results = {name: [] for name in runs}
            order = list(runs)
            for r in range(options.rounds):
                for name in order if r % 2 == 0 else reversed(order):
                    results[name].extend(runs[name]())
                print(f"round {r + 1}: " + "  ".join(f"{n} p50 {p(results[n], 50):.1f} ms" for n in order), flush=True)
    finally:
        stop(server)

    print(f"\n{options.clients} flooding clients ({statistics.median(rates):.1f} failed logins/s answered), "
          f"{options.rounds} rounds of {options.queries} queries each")
    print(f"{'':10}{'p50 ms':>10}{'p99 ms':>10}")
    for name in order:
        print(f"{name:10}{p(results[name], 50):10.1f}{p(results[name], 99):10.1f}")
    ratio = p(results["flood"], 50) / p(results["idle"], 50)
    print(f"p50 flood/idle    {ratio:.2f}x (target <= 3.0): {'met' if ratio <= 3.0 else 'MISSED'}")
    print(f"p99 flood/idle    {p(results['flood'], 99) / p(results['idle'], 99):.2f}x (reported)")
    print(f"control idle/idle {p(results['control'], 50) / p(results['idle'], 50):.2f}x p50")


if __name__ == "__main__":
    main()
