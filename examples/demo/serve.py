"""Serving the demo: one process, or several worker processes each with a listening socket of its own.

uvicorn's workers share one socket, and the worker that wakes first accepts every connection waiting
then, so keep-alive clients that connect together can all land on one worker. Here every worker binds
the port with SO_REUSEPORT and the kernel spreads new connections over them (Linux balances; other
systems may not).

The supervisor starts the workers and keeps what is healthy: a worker that ends is replaced, and a
replacement that fails to start (its database away, say) is tried again after a delay that doubles
up to a cap, while the other workers serve. Only a failure of the first start stops the serve (a
start-up error there would fail again). SIGINT, SIGTERM and SIGHUP stop every worker and the serve;
a worker ends when its supervisor does, however it ends.

The address is taken before any start-up step touches a database: a port already in use ends the
serve with one line.

A worker is `python serve.py HOST PORT LOG_LEVEL WORKERS SUPERVISOR READY`; the token key the
supervisor made for a configuration without one arrives in the environment, so it is never on a
command line or in a log.
"""

import argparse
import contextlib
import ctypes
import os
import select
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
# A worker's own wait for its open requests when it stops, inside the supervisor's.
GRACE_SECONDS = 20
# Delay before the next try of a replacement that failed to start: doubled per failure, capped.
RETRY_SECONDS = 1
RETRY_CAP_SECONDS = 30
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_PDEATHSIG = 1


def listening_socket(host: str, port: int, reuse_port: bool) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                         flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if reuse_port:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        sock.bind(address)
    except BaseException:
        sock.close()
        raise
    return sock


def url(host: str, port: int) -> str:
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def bound(host: str, port: int, reuse_port: bool) -> socket.socket:
    """The socket of the address, or the end of the process with one line saying why it cannot be had."""
    try:
        return listening_socket(host, port, reuse_port)
    except OSError as error:
        sys.exit(f"cannot serve on {url(host, port)}: {error.strerror or error}")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


class Server(uvicorn.Server):
    """uvicorn's server that also stops cleanly on SIGHUP (what service managers send for a reload;
    the demo does not reload) and calls `on_started` once it serves."""

    def __init__(self, config: uvicorn.Config, on_started):
        super().__init__(config)
        self.on_started = on_started

    @contextlib.contextmanager
    def capture_signals(self):
        with super().capture_signals():
            previous = signal.signal(signal.SIGHUP, self.handle_exit)
            try:
                yield
            finally:
                signal.signal(signal.SIGHUP, previous)

    async def startup(self, sockets=None):
        await super().startup(sockets=sockets)
        if self.started:
            self.on_started()

    def serve_on(self, sock: socket.socket) -> None:
        # uvicorn raises a caught SIGINT again once it has stopped: Ctrl+C ends the process quietly
        with contextlib.suppress(KeyboardInterrupt):
            self.run(sockets=[sock])


def serve_one(host: str, port: int, log_level: str, build) -> None:
    """One process: the address first, then `build()` (the start-up steps run when it serves)."""
    sock = bound(host, port, reuse_port=False)
    config = uvicorn.Config(build(), host=host, port=port, log_level=log_level)
    Server(config, lambda: log(f"Serving {url(host, port)} (Ctrl+C stops it)")).serve_on(sock)


class Worker:
    """One place of the serve: its process (none while a retry is due), the pipe on which that
    process says it serves, and how many starts in a row failed there."""

    def __init__(self):
        self.process: subprocess.Popen | None = None
        self.ready: int | None = None
        self.serving = False
        self.replacement = False
        self.failures = 0
        self.due = 0.0

    def heard(self) -> None:
        """Reads what the process said; at the end of the pipe, closes it."""
        said = os.read(self.ready, 1)
        if said:
            self.serving = True
            self.failures = 0
        else:
            self.close()

    def close(self) -> None:
        if self.ready is not None:
            os.close(self.ready)
            self.ready = None


class Supervisor:
    def __init__(self, host: str, port: int, workers: int, log_level: str, key: str | None):
        self.url = url(host, port)
        self.command = [sys.executable, str(Path(__file__).resolve()), host, str(port), log_level, str(workers),
                        str(os.getpid())]
        self.env = dict(os.environ, **({KEY_VARIABLE: key} if key else {}))
        self.workers = [Worker() for _ in range(workers)]
        self.stopping = False
        self.announced = False

    def start(self, worker: Worker) -> None:
        ready, told = os.pipe()
        try:
            worker.process = subprocess.Popen(self.command + [str(told)], cwd=HERE, env=self.env, pass_fds=(told,))
        except BaseException:
            os.close(ready)
            raise
        finally:
            os.close(told)
        worker.ready, worker.serving = ready, False

    def stop(self, *_) -> None:
        self.stopping = True

    def run(self) -> int:
        for sig in STOP_SIGNALS:
            signal.signal(sig, self.stop)
        for worker in self.workers:
            self.start(worker)
        code = 0
        while not self.stopping:
            self.listen()
            code = self.watch()
        return max(code, self.terminate())

    def listen(self) -> None:
        """Waits up to WATCH_SECONDS for workers saying they serve; says the address once all do."""
        pipes = {worker.ready: worker for worker in self.workers if worker.ready is not None}
        readable, _, _ = select.select(list(pipes), [], [], WATCH_SECONDS)
        for fd in readable:
            pipes[fd].heard()
        if not self.announced and all(worker.serving for worker in self.workers):
            self.announced = True
            log(f"Serving {self.url} with {len(self.workers)} worker processes (Ctrl+C stops it)")

    def watch(self) -> int:
        """Replaces the workers that ended; a failure of the first start stops the serve."""
        now = time.monotonic()
        for worker in self.workers:
            if self.stopping:
                break
            process = worker.process
            if process is None:
                if now >= worker.due:
                    self.start(worker)
                continue
            if process.poll() is None:
                continue
            if worker.ready is not None:
                worker.heard()  # it may have said it serves just before it ended
            worker.close()
            code = process.returncode
            if worker.serving:
                log(f"worker process {process.pid} ended (exit code {code}); starting another")
                worker.replacement = True
                self.start(worker)
            elif not worker.replacement and code > 0:
                log(f"worker process {process.pid} failed (exit code {code}); stopping")
                self.stopping = True
                return code
            else:
                worker.replacement = True
                worker.failures += 1
                delay = min(RETRY_CAP_SECONDS, RETRY_SECONDS * 2 ** (worker.failures - 1))
                log(f"worker process {process.pid} did not start (exit code {code}); trying again in {delay} s")
                worker.process, worker.due = None, now + delay
        return 0

    def terminate(self) -> int:
        """Asks every worker to stop, then waits; one still running after the grace time is killed."""
        running = [worker.process for worker in self.workers if worker.process is not None]
        for process in running:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        code = 0
        for process in running:
            try:
                process.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                code = 1
            code = max(code, process.returncode)
        # Only now: a worker still starting writes that it serves, and a closed pipe would fail it.
        for worker in self.workers:
            worker.close()
        return code


def supervise(host: str, port: int, workers: int, log_level: str, key: str | None) -> int:
    if not hasattr(socket, "SO_REUSEPORT"):
        sys.exit("several workers need SO_REUSEPORT, which this system lacks; serve one worker per port")
    # Sockets that all set SO_REUSEPORT share a port silently, even with another server of the same
    # user: a plain bind first fails if anything holds the port.
    bound(host, port, reuse_port=False).close()
    return Supervisor(host, port, workers, log_level, key).run()


def follow(supervisor: int) -> None:
    """Ends this worker with its supervisor, however the supervisor ends: the kernel sends SIGTERM at
    its death, and a supervisor that died before that was asked for has already left this process
    to another parent."""
    prctl = getattr(ctypes.CDLL(None, use_errno=True), "prctl", None)
    if prctl is not None and prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    if os.getppid() != supervisor:
        sys.exit(f"worker process {os.getpid()}: its supervisor {supervisor} has ended")


def worker(host: str, port: int, log_level: str, workers: int, supervisor: int, ready: int) -> None:
    follow(supervisor)
    # Applied before uvicorn imports the application's modules, which read the token key then.
    AppConfig.webapp.workers = workers
    if KEY_VARIABLE in os.environ:
        AppConfig.auth.token_jwt_secret_key = os.environ.pop(KEY_VARIABLE)
    sock = bound(host, port, reuse_port=True)

    def serving() -> None:
        os.write(ready, b"1")
        os.close(ready)

    # The script's directory, this one, is first on sys.path: `main` is the demo's entry.
    config = uvicorn.Config("main:create_app", factory=True, host=host, port=port, log_level=log_level,
                            timeout_graceful_shutdown=GRACE_SECONDS)
    Server(config, serving).serve_on(sock)


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="One worker process of the demo's several-workers serve. The supervisor of main.py "
                    "starts it; serve the demo with main.py --workers N.")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("log_level")
    parser.add_argument("workers", type=int, help="worker processes of the serve (shown by the banner)")
    parser.add_argument("supervisor", type=int, help="process id of the supervisor; the worker ends with it")
    parser.add_argument("ready", type=int, help="pipe on which the worker says it serves")
    return parser.parse_args()


if __name__ == "__main__":
    options = arguments()
    worker(options.host, options.port, options.log_level, options.workers, options.supervisor, options.ready)
