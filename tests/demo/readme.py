"""The README's commands and snippets as written, and a scratch copy of the repository to run them in.

Shared by the tests of this folder: `from demo.readme import ...`."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import httpx

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"


def code_blocks() -> list[str]:
    """Every indented code block of the README, dedented, in the order written."""
    blocks, current, indent = [], [], None
    lines = README.read_text(encoding="utf-8").splitlines()
    for previous, line in zip([""] + lines, lines):
        if indent is None:
            match = re.match(r"( +)\S", line)
            # A block starts after a blank line, deeper than a list item's text.
            if match and not previous.strip() and len(match.group(1)) >= 4 and not line.lstrip().startswith(("- ", "| ")):
                indent, current = len(match.group(1)), [line]
            continue
        if line.strip() and not line.startswith(" " * indent):
            blocks.append("\n".join(l[indent:] for l in current).strip("\n"))
            indent, current = None, []
        else:
            current.append(line)
    if indent is not None:
        blocks.append("\n".join(l[indent:] for l in current).strip("\n"))
    return blocks


def block(containing: str) -> str:
    """The code block that is `containing`, else the one block that holds it."""
    blocks = code_blocks()
    found = [b for b in blocks if b == containing] or [b for b in blocks if containing in b]
    assert len(found) == 1, (containing, found)
    return found[0]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scratch_clone(target: Path) -> Path:
    """What a fresh clone holds for the recipes: the README, the examples (no data, nothing generated),
    the templates and scripts, with the prepared virtual environment linked in."""
    skip = shutil.ignore_patterns("data", "generated", "__pycache__")
    target.mkdir(parents=True, exist_ok=True)
    shutil.copy(README, target / "README.md")
    for folder in ("examples", "templates", "scripts"):
        shutil.copytree(REPO / folder, target / folder, ignore=skip)
    (target / ".venv").symlink_to(REPO / ".venv")
    return target


NOT_A_READERS = ("KORVELL_CONFIG", "PYTHONPATH", "DEMO_CONFIG")


def shell_env(**extra) -> dict:
    """The environment of a reader's shell: no configuration chosen for them, no set-up re-run."""
    env = {k: v for k, v in os.environ.items() if k not in NOT_A_READERS}
    env.update(KORVELL_DEMO_SKIP_SETUP="1", PYTHONIOENCODING="utf-8", **extra)
    return env


class Served:
    """A command that serves the demo, run by bash in `cwd` and stopped with Ctrl+C (SIGINT)."""

    def __init__(self, command: str, cwd: Path, port: int, log: Path, env: dict):
        self.url = f"http://127.0.0.1:{port}"
        self.log = log
        with log.open("wb") as out:
            self.process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"the demo exited at start-up:\n{self.output()}")
            try:
                if httpx.get(f"{self.url}/openapi.json", timeout=2).status_code == 200:
                    return
            except httpx.HTTPError:
                pass
            time.sleep(0.2)
        self.stop()
        raise AssertionError(f"the demo did not answer:\n{self.output()}")

    def output(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="replace")

    def stop(self) -> int:
        """Ctrl+C as a terminal sends it: to the foreground process group."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                raise
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
