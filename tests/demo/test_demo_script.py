"""scripts/demo.sh itself: its set-up does only what is missing or out of date, a Ctrl+C during the set-up
stops it with one line, and a DEMO_CONFIG is served from the folder above its config/, as the generator
reads it."""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import uuid
from pathlib import Path

import httpx
import pytest

from demo.readme import REPO, Served, free_port
from helpers import wait_for

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the demo of a sanitizer build runs only under its preload")

DEMO_CONFIG = REPO / "examples" / "demo" / "config"
# A compiler, a linker or a build tool: what a build would call.
BUILD_TOOL = re.compile(r"(.*-)?(cc|c\+\+|gcc|g\+\+|clang|clang\+\+|cpp|ld|ld\..*|as|ninja|cmake|ccache|make)(-[\d.]+)?")


def env_without(*names, **extra) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("KORVELL_CONFIG", "PYTHONPATH", "DEMO_CONFIG", *names)}
    env.update(PYTHONIOENCODING="utf-8", **extra)
    return env


@pytest.fixture
def path_without_build_tools(tmp_path) -> str:
    """A PATH holding every program of this one but the compilers and build tools."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for directory in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for entry in os.scandir(directory):
            target = folder / entry.name
            if BUILD_TOOL.fullmatch(entry.name) or target.exists() or not os.access(entry.path, os.X_OK):
                continue
            target.symlink_to(entry.path)
    path = str(folder)
    assert all(shutil.which(tool, path=path) is None for tool in ("c++", "g++", "gcc", "cc", "cmake", "ninja"))
    assert shutil.which("bash", path=path) and shutil.which("sha256sum", path=path)
    return path


def site(directory: Path) -> Path:
    """A folder served through DEMO_CONFIG: the demo's configuration as it is (relative SQLite paths)
    and its access model, in the folder's config/."""
    shutil.copytree(DEMO_CONFIG, directory / "config")
    return directory / "config" / "selvath.yaml"


def installed_files() -> dict:
    """The installed package's files and their modification times."""
    done = subprocess.run([str(REPO / ".venv" / "bin" / "python"), "-c",
                           "import korvell_core, pathlib; print(pathlib.Path(korvell_core.__file__).parent)"],
                          capture_output=True, text=True, env=env_without(), cwd=REPO / "examples" / "demo")
    package = Path(done.stdout.strip().splitlines()[-1])
    return {str(p): p.stat().st_mtime_ns for p in package.rglob("*") if p.is_file() and "__pycache__" not in p.parts}


def login(url):
    answer = httpx.post(f"{url}/auth/token", data={"username": "admin", "password": "admin"}).json()
    assert answer["success"], answer
    return {"Authorization": f"Bearer {answer['data']['access_token']}"}


def test_a_second_start_with_nothing_changed_builds_nothing_and_serves(tmp_path, path_without_build_tools):
    check = subprocess.run(["bash", str(REPO / "scripts" / "setup.sh"), "--check"], capture_output=True, text=True)
    if check.returncode != 0:
        pytest.fail("the installed package is not what the sources build: run `bash scripts/setup.sh` first")
    before = installed_files()
    config = site(tmp_path / "site")
    port = free_port()
    env = env_without("KORVELL_DEMO_SKIP_SETUP", DEMO_CONFIG=str(config), PATH=path_without_build_tools)
    with Served(f"bash {REPO / 'scripts' / 'demo.sh'} --port {port}", tmp_path, port, tmp_path / "demo.log", env) as demo:
        made = httpx.post(f"{demo.url}/api/items", json={"name": "pear"}, headers=login(demo.url)).json()
        assert made["success"], made
        assert demo.stop() == 0, demo.output()
    assert installed_files() == before
    assert not re.search(r"pip|cmake|Building|Traceback", demo.output()), demo.output()


def test_a_demo_config_is_served_from_the_folder_above_its_config(tmp_path):
    """Its relative paths are the same files for the demo and for the generator, never the demo's own."""
    config = site(tmp_path / "site")
    name = f"item {uuid.uuid4().hex[:8]}"
    port = free_port()
    env = env_without(KORVELL_DEMO_SKIP_SETUP="1", DEMO_CONFIG="site/config/selvath.yaml")
    with Served(f"bash {REPO / 'scripts' / 'demo.sh'} --port {port}", tmp_path, port, tmp_path / "demo.log", env) as demo:
        assert httpx.post(f"{demo.url}/api/items", json={"name": name}, headers=login(demo.url)).json()["success"]
        assert demo.stop() == 0, demo.output()
    with sqlite3.connect(tmp_path / "site" / "data" / "demo.db") as db:
        assert db.execute("select name from demo_item").fetchall() == [(name,)]
    own = REPO / "examples" / "demo" / "data" / "demo.db"
    if own.exists():
        with sqlite3.connect(own) as db:
            assert (name,) not in db.execute("select name from demo_item").fetchall()

    generated = subprocess.run(
        [str(REPO / ".venv" / "bin" / "python"), str(REPO / "examples" / "generate_code.py"), "--config", str(config),
         "--engine", "Demo", "--default-schema", "site_generated", "--table", "demo_item", "--output", str(tmp_path / "out")],
        cwd=tmp_path, env=env_without(), capture_output=True, text=True, timeout=300)
    assert generated.returncode == 0, generated.stdout + generated.stderr
    assert (tmp_path / "out" / "site_generated" / "generate" / "entity_table" / "demo_item.py").is_file()


def test_a_ctrl_c_during_the_set_up_stops_it_with_one_line(tmp_path):
    """A clone without its virtual environment: the set-up makes one, and is stopped while its pip
    waits for the package index (one that takes the connection and never answers)."""
    clone = tmp_path / "clone"
    (clone / "bench").mkdir(parents=True)
    shutil.copytree(REPO / "scripts", clone / "scripts")
    shutil.copy(REPO / "requirements.txt", clone)
    shutil.copy(REPO / "bench" / "requirements.txt", clone / "bench")
    port = free_port()
    log = tmp_path / "demo.log"
    with socket.create_server(("127.0.0.1", 0)) as index, log.open("wb") as out:
        # pip asks that index alone, whatever the machine's pip configuration names
        env = env_without("KORVELL_DEMO_SKIP_SETUP", "PIP_FIND_LINKS", PIP_CONFIG_FILE=os.devnull,
                          PIP_INDEX_URL=f"http://127.0.0.1:{index.getsockname()[1]}/simple")
        demo = subprocess.Popen(["bash", "scripts/demo.sh", "--port", str(port)], cwd=clone, env=env, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            index.settimeout(120)
            asking, _ = index.accept()  # the set-up is in pip, waiting for an answer
            with asking:
                os.killpg(demo.pid, signal.SIGINT)  # Ctrl+C: to the terminal's foreground process group
                assert demo.wait(timeout=60) == 130
        finally:
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
    assert log.read_text(encoding="utf-8").splitlines() == ["demo.sh: set-up interrupted; nothing was served"]
    # nothing of the set-up runs on
    wait_for(lambda: not [p for p in Path("/proc").glob("[0-9]*") if str(clone).encode() in cmdline(p)], 30)
    with pytest.raises(httpx.HTTPError):
        httpx.get(f"http://127.0.0.1:{port}/openapi.json", timeout=2)
    # the next start takes up the set-up again
    assert subprocess.run(["bash", "scripts/setup.sh", "--check"], cwd=clone).returncode == 1


def cmdline(process: Path) -> bytes:
    try:
        return (process / "cmdline").read_bytes()
    except OSError:
        return b""
