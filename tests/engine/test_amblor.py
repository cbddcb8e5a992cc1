"""Disk storage directories: loading under the project root, look-ups, child directories."""

import json
import os

import pytest

from helpers import from_threads, run_snippet


def config(entries):
    return (
        "Welkara:\n  webapp: {host: 127.0.0.1}\n  environment: {model: prod, logging_level: debug}\n"
        f"  storage:\n    disk: {json.dumps(entries)}\n"
    )


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "work").mkdir(parents=True)
    (root / "pyproject.toml").write_text("")
    return root


def run(project, code, entries):
    proc = run_snippet(
        "import json\nfrom korvell_core.engine.amblor import DiskEngine\n" + code,
        config=config(entries),
        cwd=project / "work",
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1]), proc.stderr.splitlines()


def test_load_places_directories_under_the_root_and_last_entry_wins(project, tmp_path):
    outside = tmp_path / "elsewhere" / "abs"
    entries = [
        {"name": "off", "enabled": False, "path": "never"},
        {"name": "files", "path": "data/first"},
        {"name": "tenant", "path": "tenant_a/files"},
        {"name": "absolute", "path": str(outside)},
        {"name": "files", "path": "data/second"},
        {"name": "off", "path": "later"},
    ]
    result, log = run(project, """
engine = DiskEngine()
print(json.dumps({name: str(path) for name, path in engine._pools.items()}))
""", entries)
    assert result == {
        "files": str(project / "data/second"),
        "tenant": str(project / "tenant_a/files"),
        "absolute": str(outside),
        "off": str(project / "later"),
    }
    for directory in ("data/first", "data/second", "tenant_a/files", "later"):
        assert (project / directory).is_dir()
    assert outside.is_dir() and not (project / "never").exists()
    dashes = "Welkara:DEBUG  : " + "-" * 60
    assert log == [
        dashes,
        "Welkara:DEBUG  : 加载: .yaml - storage - disk",
        dashes,
        "Welkara:WARNING: [WARN] disk 禁用 name: off 如需启用，请设置 enabled: true",
        f"Welkara:DEBUG  : disk 载入 name: files -> {project / 'data/first'}",
        f"Welkara:DEBUG  : disk 载入 name: tenant -> {project / 'tenant_a/files'}",
        f"Welkara:DEBUG  : disk 载入 name: absolute -> {outside}",
        f"Welkara:DEBUG  : disk 载入 name: files -> {project / 'data/second'}",
        f"Welkara:DEBUG  : disk 载入 name: off -> {project / 'later'}",
    ]


def test_get_path(project):
    result, _ = run(project, """
import shutil
engine = DiskEngine()
stored = engine.get_path("files")
outcome = {
    "same": stored is engine.get_path("files", "") is engine.get_path(name="files", child_path=""),
    "child": str(engine.get_path("files", "user/123/avatar")),
    "again": str(engine.get_path("files", child_path="user/123/avatar")),
}
shutil.rmtree(stored)
outcome["stored_after_removal"] = engine.get_path("files") is stored
try:
    engine.get_path("nope")
except KeyError as exc:
    outcome["missing"] = [exc.args[0], repr(exc.__context__)]
print(json.dumps(outcome))
""", [{"name": "files", "path": "data/files"}])
    child = str(project / "data/files/user/123/avatar")
    assert result == {
        "same": True,
        "child": child,
        "again": child,
        "stored_after_removal": True,
        "missing": ["磁盘存储配置 'nope' 未启用或不存在，请检查 selvath.yaml", "KeyError('nope')"],
    }


@pytest.mark.parametrize("child", ["/etc/evil", "../outside", "a/../../outside", "link/escape"])
def test_child_paths_leaving_the_directory_are_refused(project, tmp_path, child):
    storage = project / "data/files"
    storage.mkdir(parents=True)
    os.symlink(tmp_path, storage / "link")
    result, _ = run(project, f"""
engine = DiskEngine()
try:
    engine.get_path("files", {child!r})
except ValueError as exc:
    print(json.dumps(str(exc)))
""", [{"name": "files", "path": "data/files"}])
    assert result == f"child_path '{child}' leaves the storage directory"
    assert not (tmp_path / "outside").exists() and not (tmp_path / "escape").exists()


def test_empty_list_finaliser_and_close(project):
    result, log = run(project, """
engine = DiskEngine()
outcome = {"pools": dict(engine._pools), "close": engine.close()}
engine.__del__()
engine.close()
try:
    engine.get_path("files")
except TypeError:
    outcome["after_del"] = "TypeError"
outcome["same"] = DiskEngine() is engine
print(json.dumps(outcome))
""", [])
    assert result == {"pools": {}, "close": None, "after_del": "TypeError", "same": True}
    assert len(log) == 3


class Text(str):
    pass


@pytest.mark.parametrize("kwargs", [{"name": None}, {"name": 5}, {"name": Text("files")},
                                    {"name": "files", "child_path": None}, {"name": "files", "child_path": b"x"}])
def test_arguments_must_be_exactly_text(kwargs):
    from korvell_core.engine.amblor import DiskEngine

    with pytest.raises(TypeError, match=f"'{list(kwargs)[-1]}'"):
        DiskEngine().get_path(**kwargs)


def test_construction_from_many_threads_loads_once(project):
    result, log = run(project, from_threads("DiskEngine()"), [{"name": "files", "path": "data/files"}])
    assert result == 1
    assert sum("加载: .yaml - storage - disk" in line for line in log) == 1
