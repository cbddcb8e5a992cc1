"""The generator command as a reader meets it: a bad argument is one line on standard error naming
its option, exit status 2 and no traceback, with nothing written; the README's command run on a
database that the "Auth" data source shares writes the item table alone, so no generated route can
answer password hashes; the view folders are written only where there are views."""

import os
import shlex
import sqlite3
import subprocess
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
PYTHON = str(REPO / ".venv" / "bin" / "python")
PROGRAM = str(REPO / "examples" / "generate_code.py")


def readme_command() -> list[str]:
    lines = (REPO / "README.md").read_text(encoding="utf-8").splitlines()
    return shlex.split(next(l for l in lines if l.strip().startswith(".venv/bin/python examples/generate_code.py")))


def run(args, cwd=REPO):
    env = {k: v for k, v in os.environ.items() if k != "KORVELL_CONFIG"}
    return subprocess.run([PYTHON, PROGRAM, *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def project(tmp_path, *statements, shared=False, databases=None):
    """A demo-like project whose "Demo" SQLite file holds `statements`; with `shared` the "Auth"
    entry names the same file, as when both sources share one database."""
    root = tmp_path / "project"
    (root / "config").mkdir(parents=True)
    (root / "data").mkdir()
    (root / "README.md").write_text("scratch\n")
    with sqlite3.connect(root / "data" / "demo.db") as db:
        for statement in statements:
            db.execute(statement)
    entries = databases or [{"name": "Auth", "dialect": "sqlite", "path": "data/demo.db" if shared else "data/auth.db"},
                            {"name": "Demo", "dialect": "sqlite", "path": "data/demo.db"},
                            {"name": "Later", "dialect": "sqlite", "path": "data/later.db"}]
    config = root / "config" / "selvath.yaml"
    settings = {"webapp": {"host": "127.0.0.1"}, "environment": {"model": "dev", "logging_level": "DEBUG"},
                "storage": {"database": entries}}
    config.write_text(yaml.safe_dump({"Welkara": settings}), encoding="utf-8")
    return config


ITEM = "CREATE TABLE demo_item (id BIGINT PRIMARY KEY, name VARCHAR(100) NOT NULL, note VARCHAR(500))"
AUTH_USER = "CREATE TABLE auth_user (id BIGINT PRIMARY KEY, user_name VARCHAR(64) NOT NULL, pass_word VARCHAR(128))"

# extra arguments -> the option the one line names
REFUSED = [
    (["--engine", "Nope", "--default-schema", "main"], "--engine"),
    (["--engine", "Demo"], "--default-schema"),
    (["--engine", "Demo", "--table", "demo_item"], "--default-schema"),
    (["--engine", "Demo", "--default-schema", "main", "--table", "nope"], "--table"),
    (["--engine", "Demo", "--default-schema", "main", "--view", "nope"], "--view"),
    (["--engine", "Demo", "--default-schema", "main", "--schema", "nope"], "--schema"),
    (["--engine", "Demo", "--table", "demo_item", "--view", "v"], "--view"),
    (["--engine", "Demo", "--default-schema", "main", "--output", "{file}"], "--output"),
    (["--engine", "Demo", "--bogus"], "--bogus"),
    (["--engine", "Later", "--default-schema", "main"], "--engine"),  # its file is not made yet
]


@pytest.mark.parametrize("args, option", REFUSED, ids=[" ".join(a[2:]) or a[1] for a, _ in REFUSED])
def test_bad_argument_is_one_line_naming_its_option(tmp_path, args, option):
    config = project(tmp_path, ITEM)
    a_file = tmp_path / "a-file"
    a_file.write_text("")
    out = tmp_path / "out"
    args = [a.format(file=a_file) for a in args]
    done = run(["--config", str(config), "--output", str(out), *args])
    assert done.returncode == 2, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith("generate_code.py: error: ") and option in line, line
    assert not out.exists() and not (config.parent.parent / "data" / "later.db").exists()


@pytest.mark.parametrize("content", [None, "Welkara:\n  storage: 5\n"], ids=["missing", "invalid"])
def test_bad_configuration_file_names_config(tmp_path, content):
    config = tmp_path / "selvath.yaml"
    if content is not None:
        config.write_text(content)
    done = run(["--config", str(config), "--default-schema", "main"])
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
    # the loader's own logged error may come first; the refusal is the last line
    assert done.stderr.splitlines()[-1].startswith("generate_code.py: error: --config: ")


def test_readme_command_on_a_database_shared_with_auth_writes_only_the_item_table(tmp_path):
    config = project(tmp_path, ITEM, AUTH_USER, "INSERT INTO auth_user VALUES (1, 'admin', '$2b$12$hash')", shared=True)
    command = readme_command()
    args = command[command.index("--config"):]
    args[args.index("--config") + 1] = str(config)
    args[args.index("--output") + 1] = str(tmp_path / "out")
    done = run(args)
    assert done.returncode == 0, done.stderr
    files = sorted(p.name for p in (tmp_path / "out").rglob("*.py") if p.name != "__init__.py")
    assert files == ["demo_item.py", "demo_item.py"]
    assert not any("pass_word" in p.read_text(encoding="utf-8") for p in (tmp_path / "out").rglob("*.py"))


@pytest.mark.parametrize("statements, folders", [
    ([ITEM], ["controller_table", "entity_table"]),
    ([ITEM, "CREATE VIEW v_item AS SELECT id, name FROM demo_item"],
     ["controller_table", "controller_view", "entity_table", "entity_view"]),
])
def test_view_folders_only_where_there_are_views(tmp_path, statements, folders):
    config = project(tmp_path, *statements)
    done = run(["--config", str(config), "--engine", "Demo", "--default-schema", "app", "--output", str(tmp_path / "out")])
    assert done.returncode == 0, done.stderr
    generate = tmp_path / "out" / "app" / "generate"
    assert sorted(p.name for p in generate.iterdir() if p.is_dir()) == folders


def test_postgresql_table_needs_a_schema_or_a_default(tmp_path, fresh_postgres):
    url = fresh_postgres()
    import sqlalchemy

    engine = sqlalchemy.create_engine(url)
    with engine.begin() as connection:
        connection.execute(sqlalchemy.text(ITEM))
    engine.dispose()
    async_url = url.replace("+psycopg2", "+asyncpg")
    config = project(tmp_path, databases=[{"name": "Demo", "url": url, "async_url": async_url}])
    out = tmp_path / "out"
    refused = run(["--config", str(config), "--engine", "Demo", "--table", "demo_item", "--output", str(out)])
    assert refused.returncode == 2 and refused.stderr.splitlines()[-1].endswith(
        "--schema public --table demo_item"), refused.stderr
    done = run(["--config", str(config), "--engine", "Demo", "--schema", "public", "--table", "demo_item", "--output", str(out)])
    assert done.returncode == 0, done.stderr
    assert (out / "public" / "generate" / "entity_table" / "demo_item.py").is_file()
    whole = run(["--config", str(config), "--engine", "Demo", "--output", str(tmp_path / "whole")])
    assert whole.returncode == 0, whole.stderr
