"""The README's "An application of your own", run as written: its shell step, its files under the names
it gives them, and its serve commands (uvicorn alone, gunicorn with uvicorn's worker class), in a
scratch directory. Only the port (a free one for 8000) and the place of the repository change. It is
served from the set-up's environment, and from a fresh one made by the section's install step on a
copy of the checkout (its files as a clone holds them), alone on `PATH`."""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import uuid
from pathlib import Path

import httpx
import pytest
import yaml

from demo.readme import README, REPO, Served, code_blocks, free_port, shell_env
from helpers import wait_for

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a reader's shell commands cannot run under a sanitizer run's preload")

FILE_HEADER = re.compile(r"# ([\w/]+\.(?:py|yaml))")


def section_blocks() -> list[str]:
    text = README.read_text(encoding="utf-8")
    start = text.index("\n## An application of your own\n")
    section = text[start:text.index("\n## ", start + 1)]
    indented = lambda block: "\n".join("    " + line if line else "" for line in block.splitlines())
    return [block for block in code_blocks() if indented(block) in section]


def the_block(blocks, starting: str) -> str:
    found = [block for block in blocks if block.startswith(starting)]
    assert len(found) == 1, (starting, found)
    return found[0]


def reader_env(environment: Path = REPO / ".venv") -> dict:
    """A reader's shell with `environment` (the set-up's by default) first on PATH."""
    return shell_env(PATH=f"{environment / 'bin'}:{os.environ['PATH']}")


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> Path:
    """A fresh virtual environment made by the section's install step, on a copy of the checkout's
    files (tracked and new ones, as a clone of the branch holds them, no build folder, no `.venv`).
    The wheel is built once per run; the packages come from the configured package indexes."""
    work = tmp_path_factory.mktemp("installed")
    clone = work / "korvell_core"
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=REPO, check=True,
                            capture_output=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        if (REPO / name).is_file():
            (clone / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPO / name, clone / name)
    steps = the_block(section_blocks(), "python3.12 -m venv .venv")
    # A Python 3.12 on PATH, as the section asks; nothing else of this run's environment.
    env = shell_env(PATH=f"{Path(sys._base_executable).parent}:{os.environ['PATH']}")
    done = subprocess.run(["bash", "-c", "set -e\n" + steps.replace("/path/to/korvell_core", str(clone))],
                          cwd=work, env=env, capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-5000:]
    venv = work / ".venv"
    where = subprocess.run([venv / "bin" / "python", "-c", "import importlib.util; print(importlib.util.find_spec('korvell_core').origin)"],
                           cwd=work, env=env, capture_output=True, text=True)
    assert where.stdout.startswith(str(venv / "lib")), where.stdout + where.stderr
    return venv


def written(directory, with_model=True):
    """The section's directory: its shell step, then each file it shows."""
    blocks = section_blocks()
    steps = the_block(blocks, "mkdir -p config/casbin")
    if not with_model:
        steps = "\n".join(line for line in steps.splitlines() if not line.startswith("cp "))
    directory.mkdir()
    done = subprocess.run(["bash", "-c", "set -e\n" + steps.replace("/path/to/korvell_core", str(REPO))],
                          cwd=directory, env=reader_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    files = {FILE_HEADER.fullmatch(b.splitlines()[0]).group(1): b for b in blocks if FILE_HEADER.fullmatch(b.splitlines()[0])}
    assert set(files) == {"config/selvath.yaml", "app.py", "notes/__init__.py"}, set(files)
    for name, text in files.items():
        (directory / name).write_text(text + "\n", encoding="utf-8")
    return yaml.safe_load(files["config/selvath.yaml"])["Welkara"]


@pytest.fixture
def on_postgresql(postgres_database):
    """Storage entries of the section's names on a throwaway PostgreSQL database of their own."""
    from helpers import throwaway_postgres_database

    with throwaway_postgres_database(f"{postgres_database}_readme_{uuid.uuid4().hex[:6]}") as name:
        yield [{"name": entry, "dialect": "postgresql", "host": "127.0.0.1", "port": 5432, "user": "postgres",
                "database": name} for entry in ("Auth", "Main")]


def stored_notes(app, storage) -> list:
    if storage is None:  # the section's SQLite files, under the application's directory, its project root
        with sqlite3.connect(app / "data" / "main.db") as db:
            return sorted(db.execute("select text from note"))
    import psycopg2

    with psycopg2.connect(host="127.0.0.1", port=5432, user="postgres", dbname=storage[0]["database"]) as db:
        with db.cursor() as cursor:
            cursor.execute("select text from note")
            return sorted(cursor.fetchall())


@pytest.mark.parametrize("server, environment, database", [
    ("uvicorn", "set-up", "sqlite"),
    ("gunicorn", "set-up", "sqlite"),
    ("uvicorn", "installed", "sqlite"),
    ("gunicorn", "installed", "postgresql"),
])
def test_the_application_serves_logs_in_and_answers_a_query(tmp_path, request, server, environment, database):
    app = tmp_path / "notes-app"
    settings = written(app)
    storage = request.getfixturevalue("on_postgresql") if database == "postgresql" else None
    if storage:
        config = app / "config" / "selvath.yaml"
        text = yaml.safe_load(config.read_text(encoding="utf-8"))
        text["Welkara"]["storage"]["database"] = storage
        config.write_text(yaml.safe_dump(text), encoding="utf-8")
    env = reader_env(request.getfixturevalue("installed") if environment == "installed" else REPO / ".venv")
    command = the_block(section_blocks(), f"{server} app:app")
    assert command.count("8000") == 1, command
    port = free_port()
    workers = int(re.search(r"--workers (\d+)", command).group(1)) if "--workers" in command else 1
    with Served(command.replace("8000", str(port)), app, port, tmp_path / "serve.log", env) as served:
        # every worker serves (one stopped in its start-up ends with the start's cancellation)
        wait_for(lambda: served.output().count("Application startup complete.") == workers, 120)
        password = settings["auth"]["default_admin_password"]
        login = httpx.post(f"{served.url}/auth/token", data={"username": "admin", "password": password}).json()
        assert login["success"], login
        headers = {"Authorization": f"Bearer {login['data']['access_token']}"}
        made = [httpx.post(f"{served.url}/api/notes", json={"text": text}, headers=headers).json()
                for text in ("hello", "world")]
        assert all(m["success"] for m in made), made
        query = {"format": "list", "conditions": [{"field": "text", "op": "=", "val": "hello"}]}
        found = httpx.post(f"{served.url}/api/notes/query", json=query, headers=headers).json()
        assert found["success"] and found["data"] == [made[0]["data"]], found
        assert served.stop() == 0, served.output()
    # the configuration's relative paths are taken from the application's directory, its project root
    assert stored_notes(app, storage) == [("hello",), ("world",)]
    output = served.output()
    assert "没找到项目目录" not in output and "Traceback" not in output and "ERROR" not in output, output


def test_without_the_access_model_the_start_fails_with_one_line_naming_it(tmp_path):
    app = tmp_path / "notes-app"
    written(app, with_model=False)
    done = subprocess.run([str(REPO / ".venv" / "bin" / "python"), "-c", "import app"], cwd=app, env=reader_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    model = app / "config" / "casbin" / "model.conf"
    assert done.stderr.splitlines()[-1] == (
        f"FileNotFoundError: No access model: {model} does not exist (the Casbin model is read from "
        "config/casbin/model.conf under the project root)"), done.stderr


def test_without_an_auth_data_source_the_start_fails_naming_it(tmp_path):
    app = tmp_path / "notes-app"
    written(app)
    config = app / "config" / "selvath.yaml"
    settings = yaml.safe_load(config.read_text(encoding="utf-8"))
    storage = settings["Welkara"]["storage"]
    storage["database"] = [entry for entry in storage["database"] if entry["name"] != "Auth"]
    config.write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    done = subprocess.run([str(REPO / ".venv" / "bin" / "python"), "-c", "import app"], cwd=app, env=reader_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == "KeyError: 'Auth'", done.stderr
