"""Serving the demo: one process with uvicorn, or several worker processes under gunicorn
(`workers.py`, imported only then: one process needs uvicorn alone, not the `workers` extra).

The address is taken (bound and listening) before anything else starts, so a port in use, or held by
a serve that is still starting, ends the serve with one line before any start-up step touches a
database. uvicorn's server stops on SIGINT and SIGTERM once it serves. What the serve adds to it, in
the server class below:

- until a process serves, SIGINT, SIGTERM, SIGHUP and SIGQUIT end it at once (`hold`): a process in
  its start-up holds nothing the kernel and the database do not free, and no start-up step may run
  after a stop. One process ends by the signal; a worker ends as one that stopped as asked (exit
  status 0), since gunicorn reports a worker ended by a signal, and SIGQUIT's default action (it is
  gunicorn's quick stop) dumps core;
- once it serves, SIGHUP and SIGQUIT stop it as SIGTERM does (uvicorn's worker class takes SIGQUIT
  but does not act on it); a worker then ends with its own exit, not by the signal;
- the address is printed once the serve serves (several workers: once every worker does).
"""

import contextlib
import os
import signal
import socket
import sys

import uvicorn

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
BACKLOG = 2048


def url(host: str, port: int) -> str:
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


def bound(host: str, port: int) -> socket.socket:
    """The address, bound and listening, or the end of the process with one line saying why it
    cannot be had. Connections made during the start-up wait in the backlog."""
    try:
        family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                             flags=socket.AI_PASSIVE)[0]
        sock = socket.socket(family, kind, proto)
    except OSError as error:
        sys.exit(f"cannot serve on {url(host, port)}: {error.strerror or error}")
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(BACKLOG)
    except OSError as error:
        sock.close()
        sys.exit(f"cannot serve on {url(host, port)}: {error.strerror or error}")
    return sock


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def exit_at_once(sig, frame) -> None:
    # Not unwound through the start-up: a step cut short would be reported with its traceback.
    os._exit(0)


def hold(worker: bool) -> dict:
    """Until the process serves, a stop signal ends it at once (see the module's notes); answers the
    handlers this replaced."""
    action = exit_at_once if worker else signal.SIG_DFL
    return {sig: signal.signal(sig, action) for sig in STOP_SIGNALS}


class Server(uvicorn.Server):
    """uvicorn's server, which takes the stop signals only once it serves: until then they keep the
    start-up's action (`hold`). Once it serves, SIGHUP and SIGQUIT stop it as SIGTERM does, and
    `on_started` is called. When it has stopped, `before` (one process) has the handlers of before
    the start-up put back and the signal that stopped it raised again, as uvicorn does: the process
    ends by it (Ctrl+C quietly). SIGQUIT is not raised again: its default action dumps core."""

    def __init__(self, config: uvicorn.Config, on_started, before: dict | None = None):
        super().__init__(config)
        self.on_started = on_started
        self.before = before

    @contextlib.contextmanager
    def capture_signals(self):
        yield
        if self.before is not None:
            for sig, handler in self.before.items():
                signal.signal(sig, handler)
            for sig in reversed(self._captured_signals):
                signal.raise_signal(sig)

    def handle_exit(self, sig, frame):
        if sig == signal.SIGQUIT:
            self.should_exit = True
        else:
            super().handle_exit(sig, frame)

    async def startup(self, sockets=None):
        await super().startup(sockets=sockets)
        if self.started:
            for sig in STOP_SIGNALS:
                signal.signal(sig, self.handle_exit)
            self.on_started()


def serve_one(host: str, port: int, log_level: str, build) -> None:
    """One process: the address first, then `build()` (the start-up steps run when it serves)."""
    sock = bound(host, port)
    before = hold(worker=False)
    config = uvicorn.Config(build(), host=host, port=port, log_level=log_level)
    server = Server(config, lambda: log(f"Serving {url(host, port)} (Ctrl+C stops it)"), before)
    # uvicorn raises a caught SIGINT again once it has stopped: Ctrl+C ends the process quietly
    with contextlib.suppress(KeyboardInterrupt):
        server.run(sockets=[sock])


def serve_many(host: str, port: int, workers: int, log_level: str, build) -> None:
    from workers import Serve  # gunicorn: the `workers` extra

    Serve(bound(host, port), url(host, port), workers, log_level, build).run()
