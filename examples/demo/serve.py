"""Several worker processes of the demo, each with a listening socket of its own.

uvicorn's workers share one socket, and the worker that wakes first accepts every connection waiting
then, so keep-alive clients that connect together can all land on one worker. Here every worker binds
the port with SO_REUSEPORT and the kernel spreads new connections over them (Linux balances; other
systems may not). The supervisor starts the workers, replaces one killed by a signal, stops the whole
serve when one fails on its own (a start-up error would fail again), and stops every worker on
SIGINT or SIGTERM.

A worker is `python serve.py HOST PORT LOG_LEVEL WORKERS`; the token key the supervisor made for
a configuration without one arrives in the environment, so it is never on a command line or in a log.
"""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import uvicorn

from korvell_core.config.selvath import AppConfig

KEY_VARIABLE = "KORVELL_DEMO_TOKEN_KEY"
HERE = Path(__file__).resolve().parent
# How often the supervisor looks at its workers, and how long a stopping worker may take.
WATCH_SECONDS = 0.5
STOP_SECONDS = 30


def listening_socket(host: str, port: int, reuse_port: bool) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                         flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuse_port:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(address)
    return sock


class Supervisor:
    def __init__(self, host: str, port: int, workers: int, log_level: str, key: str | None):
        self.command = [sys.executable, str(Path(__file__).resolve()), host, str(port), log_level, str(workers)]
        self.env = dict(os.environ, **({KEY_VARIABLE: key} if key else {}))
        self.count = workers
        self.workers: list[subprocess.Popen] = []
        self.stopping = False

    def spawn(self) -> subprocess.Popen:
        return subprocess.Popen(self.command, cwd=HERE, env=self.env)

    def stop(self, *_) -> None:
        self.stopping = True

    def run(self) -> int:
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, self.stop)
        self.workers = [self.spawn() for _ in range(self.count)]
        code = 0
        while not self.stopping:
            time.sleep(WATCH_SECONDS)
            code = self.watch()
        return max(code, self.terminate())

    def watch(self) -> int:
        """Replaces the workers a signal killed; a worker that failed on its own stops the serve."""
        for i, worker in enumerate(self.workers):
            if self.stopping or worker.poll() is None:
                continue
            if worker.returncode > 0:
                log(f"worker process {worker.pid} failed (exit code {worker.returncode}); stopping")
                self.stopping = True
                return worker.returncode
            log(f"worker process {worker.pid} ended (exit code {worker.returncode}); starting another")
            self.workers[i] = self.spawn()
        return 0

    def terminate(self) -> int:
        """Asks every worker to stop, then waits; one still running after the grace time is killed."""
        for worker in self.workers:
            if worker.poll() is None:
                worker.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        code = 0
        for worker in self.workers:
            try:
                worker.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.wait()
                code = 1
            code = max(code, worker.returncode)
        return code


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def supervise(host: str, port: int, workers: int, log_level: str, key: str | None) -> int:
    if not hasattr(socket, "SO_REUSEPORT"):
        sys.exit("several workers need SO_REUSEPORT, which this system lacks; serve one worker per port")
    # Sockets that all set SO_REUSEPORT share a port silently, even with another server of the same
    # user: a plain bind first fails if anything holds the port.
    listening_socket(host, port, reuse_port=False).close()
    return Supervisor(host, port, workers, log_level, key).run()


def worker(host: str, port: int, log_level: str, workers: int) -> None:
    # Applied before uvicorn imports the application's modules, which read the token key then.
    AppConfig.webapp.workers = workers
    if KEY_VARIABLE in os.environ:
        AppConfig.auth.token_jwt_secret_key = os.environ.pop(KEY_VARIABLE)
    # The script's directory, this one, is first on sys.path: `main` is the demo's entry.
    config = uvicorn.Config("main:create_app", factory=True, host=host, port=port, log_level=log_level)
    uvicorn.Server(config).run(sockets=[listening_socket(host, port, reuse_port=True)])


if __name__ == "__main__":
    worker(sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
