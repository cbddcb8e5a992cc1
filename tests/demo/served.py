"""The demo application served by uvicorn in a subprocess, started through `scripts/demo.sh` on a
free loopback port with its data in a temporary directory, and stopped by its pid.

Shared by the tests of this folder: `from demo.served import Demo`."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import yaml

REPO = Path(__file__).resolve().parents[2]
DEMO_CONFIG = REPO / "examples" / "demo" / "config" / "selvath.yaml"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Demo:
    """`postgres` names the database of the "Demo" data source on the local PostgreSQL; by default
    it is a SQLite file of the directory, as the authentication database always is."""

    def __init__(self, directory: Path, postgres: str | None = None):
        self.directory = directory
        self.settings = yaml.safe_load(DEMO_CONFIG.read_text(encoding="utf-8"))
        for entry in self.settings["Welkara"]["storage"]["database"]:
            entry["path"] = str(directory / Path(entry["path"]).name)
            if postgres and entry["name"] == "Demo":
                entry.clear()
                entry.update(name="Demo", dialect="postgresql", host="127.0.0.1", port=5432, user="postgres",
                             database=postgres)
        # The directory is the project the demo is served from: its configuration and access model
        # under config/, as scripts/demo.sh serves a DEMO_CONFIG from the folder above its config/.
        self.config = directory / "config" / "selvath.yaml"
        shutil.copytree(DEMO_CONFIG.parent / "casbin", directory / "config" / "casbin", dirs_exist_ok=True)
        self.config.write_text(yaml.safe_dump(self.settings, allow_unicode=True), encoding="utf-8")
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.log = directory / "demo.log"
        self.process = None

    @property
    def secret(self) -> str:
        return self.settings["Welkara"]["auth"]["token_jwt_secret_key"]

    def database(self, name: str) -> Path:
        return self.directory / f"{name}.db"

    def launch(self, *args, log: Path | None = None, cwd: Path | None = None, preexec_fn=None,
               environ: dict | None = None) -> subprocess.Popen:
        """Starts serving the demo without waiting for it, in a process group of its own (see
        `end_the_rest`); `args` go to its entry after the port, `environ` over its environment. With
        `cwd` the entry runs there (its project root) instead of through scripts/demo.sh."""
        env = {k: v for k, v in os.environ.items() if k != "KORVELL_CONFIG"}
        env.update(DEMO_CONFIG=str(self.config), KORVELL_DEMO_SKIP_SETUP="1", PYTHONIOENCODING="utf-8")
        env.update(environ or {})
        command = ["bash", str(REPO / "scripts" / "demo.sh")]
        if cwd is not None:
            env["KORVELL_CONFIG"] = str(self.config)
            command = [sys.executable, str(REPO / "examples" / "demo" / "main.py")]
        with (log or self.log).open("wb") as out:
            return subprocess.Popen(
                [*command, "--port", str(self.port), *args], cwd=cwd or REPO, env=env, stdout=out,
                stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=preexec_fn,
            )

    def start(self, *args, environ: dict | None = None):
        """Serves the demo; `args` go to its entry after the port, `environ` over its environment."""
        self.process = self.launch(*args, environ=environ)
        return self.wait_serving()

    def wait_serving(self):
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the demo exited at start-up:\n{self.output()}")
            try:
                # the address is printed once every worker serves
                if (httpx.get(f"{self.url}/openapi.json", timeout=2).status_code == 200
                        and re.search(r"^Serving ", self.output(), re.MULTILINE)):
                    return self
            except httpx.HTTPError:
                pass
            time.sleep(0.2)
        self.stop()
        raise RuntimeError(f"the demo did not answer:\n{self.output()}")

    def stop(self) -> int:
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        os.kill(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise

    def end_the_rest(self) -> None:
        """Kills what is left of the serve's process group (its workers, once the master is gone)."""
        if self.process is not None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)

    def output(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="replace")

    def login(self, user="admin", password="admin") -> str:
        answer = httpx.post(f"{self.url}/auth/token", data={"username": user, "password": password}).json()
        assert answer["success"], answer
        return answer["data"]["access_token"]
