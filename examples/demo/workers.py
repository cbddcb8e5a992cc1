"""Serving the demo in several worker processes under gunicorn (see `serve.py` for what every
serve does, one process or several).

gunicorn's master forks the workers (uvicorn's worker class, with the server of `serve.py`),
replaces a worker that ends and stops them all on its own signals. What the serve adds to it, in the
worker and master classes and the hooks below:

- a worker ends with its master however the master ends (a parent-death signal, Linux);
- gunicorn stops the whole serve when a worker fails to boot. That is right for the first workers (a
  start-up error there would fail again), not for a replacement (its database away, say) while the
  others serve: a replacement is tried again instead, as is any worker that ended, after a delay of
  1 s that doubles with each failure to start, up to 30 s;
- the address is printed once every worker serves;
- workers that fail to boot together stop the serve once (`Master`).
"""

import ctypes
import mmap
import multiprocessing
import os
import signal
import socket
import sys
import time

from gunicorn.app.base import BaseApplication
from gunicorn.arbiter import Arbiter
from gunicorn.errors import HaltServer
from uvicorn_worker import UvicornWorker

from serve import Server, hold, log

# A worker's wait for its open requests when it stops, inside the master's wait for the workers.
GRACE_SECONDS = 20
STOP_SECONDS = 30
# Delay before a worker that ended is replaced: doubled per failure to start in a row, capped.
RETRY_SECONDS = 1
RETRY_CAP_SECONDS = 30
# A replacement's failure to boot: any code gunicorn does not take for "stop the serve".
RETRY_EXIT = 1
PR_SET_PDEATHSIG = 1


class Shared:
    """The master's listening socket as a worker serves it. asyncio calls `listen(backlog)` with the
    number of waiting connections it accepts at one wake-up; a worker that took a whole burst of
    keep-alive clients would serve them alone while the others idle (measured: one of 2 workers
    with 97 % of the requests, 4 workers 2.4x one process instead of 3.8x). Here it takes one at a
    time, so the least busy worker takes the next, and the master's queue length stays as it is.
    asyncio's loop only: uvloop would pass the backlog to the socket itself."""

    def __init__(self, sock):
        self.sock = sock

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def listen(self, backlog=None):
        pass


class Worker(UvicornWorker):
    """uvicorn's worker class; `replacement`, `delay` and `served` are set by the master before
    the fork (see `before_fork`)."""

    CONFIG_KWARGS = {**UvicornWorker.CONFIG_KWARGS, "loop": "asyncio"}  # see `Shared`
    replacement = False
    delay = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.config.timeout_graceful_shutdown = GRACE_SECONDS
        self.config.backlog = 1  # connections accepted at one wake-up (see `Shared`)

    def init_signals(self):
        super().init_signals()  # every signal at its default action, SIGUSR1 reopens the logs
        hold(worker=True)

    def init_process(self):
        try:
            super().init_process()
        except SystemExit as end:
            if self.replacement and not self.served[0] and end.code in (Arbiter.WORKER_BOOT_ERROR,
                                                                        Arbiter.APP_LOAD_ERROR):
                raise SystemExit(RETRY_EXIT) from None
            raise
        except Exception:
            if self.replacement and not self.served[0]:
                self.log.exception("Exception in worker process")
                raise SystemExit(RETRY_EXIT) from None
            raise

    def serving(self) -> None:
        self.served[0] = 1
        self.app.serving()

    async def _serve(self) -> None:
        # uvicorn's worker class, with the server above
        self.config.app = self.wsgi
        server = Server(self.config, self.serving)
        await server.serve(sockets=[Shared(sock) for sock in self.sockets])
        if not server.started:
            sys.exit(Arbiter.WORKER_BOOT_ERROR)


def follow(master: int) -> None:
    """Ends this worker with its master, however the master ends: the kernel sends SIGTERM at its
    death, and a master that died before that was asked for has already left this process to
    another parent."""
    prctl = getattr(ctypes.CDLL(None, use_errno=True), "prctl", None)
    if prctl is not None and prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    if os.getppid() != master:
        sys.exit(f"worker process {os.getpid()}: its master {master} has ended")


def before_fork(arbiter, worker) -> None:
    """In the master: what the next worker needs to know of the serve."""
    serve = arbiter.app
    serve.forks += 1
    worker.replacement = serve.forks > serve.workers
    worker.delay = serve.delays.pop(0) if serve.delays else 0
    worker.served = mmap.mmap(-1, 1)


def after_fork(arbiter, worker) -> None:
    """In the new worker, first thing: the master's signal handlers only queue signals for the
    master's loop, which this process does not run."""
    hold(worker=True)
    follow(worker.ppid)
    if worker.delay:
        time.sleep(worker.delay)


def worker_ended(arbiter, worker) -> None:
    """In the master: the delay before the worker that replaces this one starts."""
    served = worker.served[0] == 1
    worker.served.close()
    if not arbiter.LISTENERS or len(arbiter.WORKERS) >= arbiter.num_workers:
        return  # stopped by the master: nothing replaces it
    serve = arbiter.app
    serve.failures = 1 if served else serve.failures + 1
    delay = min(RETRY_CAP_SECONDS, RETRY_SECONDS * 2 ** (serve.failures - 1))
    serve.delays.append(delay)
    ended = "ended" if served else "did not start"
    log(f"worker process {worker.pid} {ended}; starting another in {delay} s")


class Master(Arbiter):
    """gunicorn's master. Its stop reaps the workers with the call that stops the serve when one
    failed to boot, so a second such worker, ended before it was reaped (first workers failing
    together), raised the stop again out of the stop itself: a traceback and exit status 1 instead
    of 3. Once the master stops, the workers are only reaped."""

    stopping = False

    def halt(self, reason=None, exit_status=0):
        self.stopping = True
        super().halt(reason, exit_status)

    def reap_workers(self):
        while True:
            try:
                return super().reap_workers()
            except HaltServer:
                if not self.stopping:
                    raise


class Serve(BaseApplication):
    """gunicorn serving the application `build()` makes in each worker, on a socket already bound."""

    def __init__(self, sock: socket.socket, address: str, workers: int, log_level: str, build):
        # gunicorn takes the descriptor over (and closes it when it stops)
        self.fd = sock.detach()
        self.address, self.workers, self.log_level, self.build = address, workers, log_level, build
        self.forks = self.failures = 0
        self.delays: list[int] = []
        self.started = multiprocessing.Value("i", 0)
        super().__init__()

    def load_config(self):
        settings = {
            "bind": [f"fd://{self.fd}"],
            "workers": self.workers,
            "worker_class": Worker,
            "loglevel": self.log_level,
            "keepalive": 5,  # uvicorn's own, as one process has it
            "graceful_timeout": STOP_SECONDS,
            "control_socket_disable": True,  # one path per user: two serves would take each other's
            "pre_fork": before_fork,
            "post_fork": after_fork,
            "child_exit": worker_ended,
        }
        for name, value in settings.items():
            self.cfg.set(name, value)

    def load(self):
        return self.build()

    def run(self):
        Master(self).run()

    def serving(self) -> None:
        """In a worker that serves: the last of the first workers to serve says the address."""
        with self.started.get_lock():
            self.started.value += 1
            if self.started.value == self.workers:
                log(f"Serving {self.address} with {self.workers} worker processes (Ctrl+C stops it)")
