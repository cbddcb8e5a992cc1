"""The generator command as the README gives it, run as written from the repository root: its
`--help` needs no configuration, and with the demo's configuration it reads the demo's database
where the demo keeps it (relative paths taken from where the demo is served)."""

import os
import shlex
import shutil
import sqlite3
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def readme_command() -> list[str]:
    lines = (REPO / "README.md").read_text(encoding="utf-8").splitlines()
    return shlex.split(next(line for line in lines if line.strip().startswith(".venv/bin/python examples/generate_code.py")))


def run(args, cwd):
    env = {k: v for k, v in os.environ.items() if k != "KORVELL_CONFIG"}
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def option(args, name, value):
    index = args.index(name)
    return args[: index + 1] + [str(value)] + args[index + 2:]


def test_help_needs_no_configuration(tmp_path):
    done = run([str(REPO / ".venv" / "bin" / "python"), str(REPO / "examples" / "generate_code.py"), "--help"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "--config" in done.stdout and "--engine" in done.stdout


def test_readme_command_generates_from_the_demo_database(tmp_path):
    # A copy of the demo's project with its item table: the configuration says `data/demo.db`.
    project = tmp_path / "demo"
    shutil.copytree(REPO / "examples" / "demo" / "config", project / "config")
    shutil.copy(REPO / "examples" / "demo" / "README.md", project)
    (project / "data").mkdir()
    with sqlite3.connect(project / "data" / "demo.db") as db:
        db.execute("CREATE TABLE demo_item (id BIGINT PRIMARY KEY, name VARCHAR(100) NOT NULL, note VARCHAR(500))")
    command = readme_command()
    assert command[command.index("--config") + 1] == "examples/demo/config/selvath.yaml"
    command = option(option(command, "--config", project / "config" / "selvath.yaml"), "--output", tmp_path / "out")

    done = run(command, REPO)
    assert done.returncode == 0, done.stdout + done.stderr
    package = tmp_path / "out" / command[command.index("--default-schema") + 1]
    entity = package / "generate" / "entity_table" / "demo_item.py"
    controller = package / "generate" / "controller_table" / "demo_item.py"
    for module in (package / "__init__.py", entity, controller):
        compile(module.read_text(encoding="utf-8"), str(module), "exec")
    assert "demo_item" in entity.read_text(encoding="utf-8")
    # nothing was made where the path would have pointed from the repository root
    assert not (REPO / "data" / "demo.db").exists()
