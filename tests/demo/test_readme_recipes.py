"""The README's commands and snippets run as written, in a scratch copy of the repository as a fresh
clone holds it. Only what a shared machine forces is changed: the port (a free one for 8000) and, on
PostgreSQL, the names of the role and database the several-workers recipe makes. The suite command
itself (`bash scripts/test.sh`) is what runs this; the set-up step of `scripts/demo.sh` is skipped."""

import json
import os
import re
import secrets
import sqlite3
import subprocess
import uuid

import httpx
import pytest
import yaml

from demo.readme import README, Served, block, free_port, scratch_clone, shell_env

# A sanitizer build loads only under its preloaded runtime, which hangs the recipes' own programs
# (curl, psql); the served demo is checked under the sanitizer by the other demo tests.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="a reader's shell commands cannot run under a sanitizer run's preload")


def with_port(command: str, port: int) -> str:
    assert "127.0.0.1:8000" in command or "scripts/demo.sh" in command, command
    return command.replace("127.0.0.1:8000", f"127.0.0.1:{port}")


def serve(command: str, clone, port, tmp_path, name="demo", **env):
    """A serving command of the README, on its own free port."""
    assert command.rstrip().endswith(("scripts/demo.sh",)) or "scripts/demo.sh " in command, command
    return Served(f"{command} --port {port}", clone, port, tmp_path / f"{name}.log", shell_env(**env))


def answers(text: str) -> list:
    """The JSON answers curl printed one after the other."""
    decoder, found, at = json.JSONDecoder(), [], 0
    while at < len(text):
        value, at = decoder.raw_decode(text, at)
        found.append(value)
        while at < len(text) and text[at].isspace():
            at += 1
    return found


@pytest.fixture
def clone(tmp_path):
    return scratch_clone(tmp_path / "clone")


def login(url, password="admin"):
    answer = httpx.post(f"{url}/auth/token", data={"username": "admin", "password": password}).json()
    assert answer["success"], answer
    return {"Authorization": f"Bearer {answer['data']['access_token']}"}


def test_demo_serves_the_curl_session_and_the_query_body(clone, tmp_path):
    port = free_port()
    with serve(block("bash scripts/demo.sh"), clone, port, tmp_path) as demo:
        done = subprocess.run(["bash", "-c", "set -e\n" + with_port(block("curl -s -X POST"), port)], cwd=clone,
                              env=shell_env(), capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        created, found = answers(done.stdout)
        assert created["success"] and created["data"]["name"] == "apple", created
        assert found["success"] and [row["id"] for row in found["data"]["rows"]] == [created["data"]["id"]], found

        body = json.loads(block('"fields": ["id", "name as title", "quantity"]'))
        page = httpx.post(f"{demo.url}/api/items/query", json=body, headers=login(demo.url)).json()
        assert page["success"], page
        assert page["data"]["rows"] == [{"id": created["data"]["id"], "title": "apple", "quantity": 3}]
        assert demo.stop() == 0
    # the demo's project root is its own folder: the data lands there
    with sqlite3.connect(clone / "examples" / "demo" / "data" / "demo.db") as db:
        assert db.execute("select name from demo_item").fetchall() == [("apple",)]


def test_generated_package_is_mounted_and_serves_the_item_table(clone, tmp_path):
    port = free_port()
    # "The demo's database exists once the demo has started (bash scripts/demo.sh, then Ctrl+C)"
    with serve(block("bash scripts/demo.sh"), clone, port, tmp_path, "first") as first:
        made = httpx.post(f"{first.url}/api/items", json={"name": "pear", "quantity": 2}, headers=login(first.url)).json()
        assert first.stop() == 0

    generate = block("examples/generate_code.py --config")
    done = subprocess.run(["bash", "-c", generate], cwd=clone, env=shell_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    package = clone / "examples" / "generated" / "demo_generated"
    written = sorted(str(p.relative_to(package)) for p in package.rglob("*.py"))
    assert written == ["__init__.py", "generate/__init__.py", "generate/controller_table/__init__.py",
                       "generate/controller_table/demo_item.py", "generate/entity_table/__init__.py",
                       "generate/entity_table/demo_item.py"]

    recipe = block("PYTHONPATH=examples/generated")
    config_step, serve_step = recipe.rsplit("\n", 1)
    done = subprocess.run(["bash", "-c", config_step], cwd=clone, env=shell_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with serve(serve_step, clone, port, tmp_path, "mounted") as demo:
        paths = httpx.get(f"{demo.url}/openapi.json").json()["paths"]
        prefix = "/api/demo_generated/demo_item"
        assert {f"{prefix}/create", f"{prefix}/query", f"{prefix}/read/{{primary_id}}"} <= set(paths)
        headers = login(demo.url)
        read = httpx.get(f"{demo.url}{prefix}/read/{made['data']['id']}", headers=headers).json()
        assert read["success"] and read["data"]["name"] == "pear", read
        new = httpx.post(f"{demo.url}{prefix}/create", json={"name": "plum", "quantity": 5}, headers=headers).json()
        assert new["success"], new
        # the same table, seen through the demo's own routes too
        own = httpx.get(f"{demo.url}/api/items/{new['data']['id']}", headers=headers).json()
        assert own["success"] and own["data"]["name"] == "plum", own
        assert demo.stop() == 0
    assert "无法导入包" not in demo.output()


def test_mounting_an_unimportable_package_is_logged_as_an_error(clone, tmp_path):
    """The recipe served before anything was generated: the missing package is named at ERROR."""
    recipe = block("PYTHONPATH=examples/generated")
    config_step, serve_step = recipe.rsplit("\n", 1)
    (clone / "examples" / "generated").mkdir()
    subprocess.run(["bash", "-c", config_step], cwd=clone, env=shell_env(), check=True)
    port = free_port()
    with serve(serve_step, clone, port, tmp_path) as demo:
        assert demo.stop() == 0
    assert re.search(r"ERROR.*无法导入包 demo_generated", demo.output()), demo.output()


@pytest.fixture
def postgres_role(postgres_database):
    """A role and database name of this run's own for the recipe's `demo` (roles are shared by the server)."""
    name = f"{os.environ.get('KORVELL_TEST_DATABASE_PREFIX', '')}readme_{uuid.uuid4().hex[:10]}"
    yield name
    for statement in (f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)', f'DROP ROLE IF EXISTS "{name}"'):
        subprocess.run(["psql", "-h", "127.0.0.1", "-U", "postgres", "-c", statement], capture_output=True,
                       env=shell_env())


def test_several_workers_recipe_on_postgresql(clone, tmp_path, postgres_role):
    name = postgres_role
    psql = block("CREATE ROLE demo LOGIN")
    psql = psql.replace("ROLE demo ", f"ROLE {name} ").replace("DATABASE demo OWNER demo", f"DATABASE {name} OWNER {name}")
    done = subprocess.run(["bash", "-c", "set -e\n" + psql], cwd=clone, env=shell_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr

    snippet = block("token_jwt_secret_key: <the key you made>")
    # the key as the README makes it
    make_key = re.search(r'`(python3 -c "import secrets; [^`]*)`', README.read_text(encoding="utf-8")).group(1)
    key = subprocess.run(["bash", "-c", make_key], capture_output=True, text=True, check=True).stdout.strip()
    assert len(key) >= 40
    password = secrets.token_urlsafe(12)
    text = (snippet.replace("<the key you made>", key).replace("<a password of your own>", password)
            .replace("user: demo,", f"user: {name},").replace("database: demo}", f"database: {name}}}"))
    assert yaml.safe_load(text).keys() == {"Welkara"}
    site = tmp_path / "site"
    steps = block("mkdir -p /path/to/site/config/casbin").replace("/path/to/site", str(site))
    done = subprocess.run(["bash", "-c", "set -e\n" + steps], cwd=clone, env=shell_env(), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    (site / "config" / "selvath.yaml").write_text(text, encoding="utf-8")

    command = block("DEMO_CONFIG=/path/to/site/config/selvath.yaml").replace("/path/to/site", str(site))
    port = free_port()
    with serve(command, clone, port, tmp_path) as demo:
        headers = login(demo.url, password)
        made = [httpx.post(f"{demo.url}/api/items", json={"name": f"item {n}", "quantity": n}, headers=headers).json()
                for n in range(8)]
        assert all(m["success"] for m in made), made
        assert len({m["data"]["id"] for m in made}) == 8
        page = httpx.post(f"{demo.url}/api/items/query", json={"page": 1, "size": 50}, headers=headers).json()
        assert page["data"]["total"] == 8, page
        assert httpx.post(f"{demo.url}/auth/token", data={"username": "admin", "password": "admin"}).json()["code"] == 401
        assert demo.stop() == 0
    log = demo.output()
    assert log.count("Started server process") == 4, log
    assert "guessable credentials" not in log
    # nothing went to the demo's SQLite files: the configuration was read whole
    assert not (clone / "examples" / "demo" / "data" / "demo.db").exists()
