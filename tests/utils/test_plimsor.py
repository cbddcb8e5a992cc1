import json
import os
from collections import OrderedDict
from pathlib import Path

import pytest

from helpers import run_snippet
from korvell_core.utils.plimsor import CoreUtil

MARKERS = ["README.md", "requirements.txt", "setup.py", ".git", "pyproject.toml"]
NOTICE = "没找到项目目录，设置项目目录为当前目录"

# Prints, as one JSON line after anything the calls print themselves: the root of CoreUtil
# (twice, with identity), the root after a change of working directory, and a subclass's root.
ROOT_SNIPPET = """
    import json, os, sys
    from korvell_core.utils.plimsor import CoreUtil
    first = CoreUtil.get_root_path()
    second = CoreUtil.get_root_path()
    os.chdir(sys.argv[1] if len(sys.argv) > 1 else "/")
    after_chdir = CoreUtil.get_root_path()
    os.chdir({cwd!r})
    class Sub(CoreUtil):
        pass
    sub = Sub.get_root_path()
    print(json.dumps({{"root": str(first), "same": first is second and first is after_chdir,
                      "sub": str(sub)}}))
"""


def discover_root(cwd: Path) -> tuple[dict, list[str]]:
    """Runs root discovery with `cwd` as working directory; returns the result and other stdout lines."""
    result = run_snippet(ROOT_SNIPPET.format(cwd=str(cwd)), cwd=cwd)
    assert result.returncode == 0, result.stderr
    *printed, last = result.stdout.splitlines()
    return json.loads(last), printed


def has_marker_above(path: Path) -> bool:
    return any((d / m).exists() for d in [path, *path.parents] for m in MARKERS)


@pytest.fixture
def tree(tmp_path):
    """A directory with the working directory two levels below it, with no marker inside."""
    top = tmp_path.resolve() / "top"
    work = top / "a" / "b"
    work.mkdir(parents=True)
    return top, work


# --- Project root ----------------------------------------------------------


@pytest.mark.parametrize("marker", MARKERS)
@pytest.mark.parametrize("as_dir", [False, True], ids=["file", "dir"])
def test_marker_in_working_directory_makes_it_the_root(tree, marker, as_dir):
    _, work = tree
    (work / marker).mkdir() if as_dir else (work / marker).write_text("")
    found, printed = discover_root(work)
    assert found["root"] == str(work)
    assert found["same"] and printed == []


def test_marker_two_levels_up_is_the_root_and_the_nearest_marker_wins(tree):
    top, work = tree
    (top / ".git").write_text("gitdir: elsewhere\n")  # a linked work tree's .git is a file
    assert discover_root(work)[0]["root"] == str(top)
    (top / "a" / "README.md").write_text("")
    assert discover_root(work)[0]["root"] == str(top / "a")


def test_dangling_symlink_marker_does_not_count(tree):
    top, work = tree
    (work / "pyproject.toml").symlink_to(work / "missing")
    (top / "setup.py").write_text("")
    assert discover_root(work)[0]["root"] == str(top)


def test_working_directory_reached_through_a_symlink_is_resolved(tree, tmp_path):
    top, work = tree
    (top / "pyproject.toml").write_text("")
    link = tmp_path / "link"
    link.symlink_to(work, target_is_directory=True)
    assert discover_root(link)[0]["root"] == str(top)


def test_no_marker_anywhere_prints_the_notice_once_per_class(tree):
    _, work = tree
    if has_marker_above(work):
        pytest.skip("a project marker lies above the temporary directory")
    found, printed = discover_root(work)
    # One notice for CoreUtil (the second call and the call after chdir are memoised), one for Sub.
    assert printed == [NOTICE, NOTICE]
    assert found == {"root": str(work), "same": True, "sub": str(work)}


def test_subclass_searches_on_its_own(tree):
    top, work = tree
    (top / "pyproject.toml").write_text("")
    found, _ = discover_root(work)
    assert found == {"root": str(top), "same": True, "sub": str(top)}


# --- Paths under the root --------------------------------------------------


@pytest.fixture
def places(tmp_path, monkeypatch):
    """Working directory and home in a temporary tree; returns (root, cwd, home)."""
    # Read before the chdir: the root is found once per process, and found from a temporary working
    # directory it would be that directory for every later test.
    root = CoreUtil.get_root_path().resolve()
    cwd = tmp_path.resolve() / "cwd"
    home = tmp_path.resolve() / "home"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    monkeypatch.setenv("HOME", str(home))
    assert root != cwd  # else the table's root and working-directory rows would not be told apart
    return root, cwd, home


@pytest.mark.parametrize(
    "given, expected",
    [
        (None, "{cwd}"),
        ("", "{cwd}"),
        (".", "{cwd}"),
        ("~/a/../b", "{home}/a/../b"),  # expanded, not resolved
        ("~user/x", "{root}/~user/x"),
        ("/srv/a/../b", "/srv/a/../b"),  # absolute: unresolved
        ("data/x", "{root}/data/x"),
        ("./data", "{root}/data"),
        ("../data", "{cwd_parent}/data"),
        (".env", "{cwd}/.env"),
        (Path("data"), "{root}/data"),
    ],
)
def test_get_path(places, given, expected):
    root, cwd, home = places
    wanted = expected.format(root=root, cwd=cwd, home=home, cwd_parent=cwd.parent)
    assert str(CoreUtil.get_path(given)) == wanted


def test_get_path_returns_an_absolute_path_object_itself():
    path = Path("/srv/x/../y")
    assert CoreUtil.get_path(path) is path


@pytest.mark.parametrize("method, name", [("get_config_path", "config"), ("get_web_path", "web"), ("get_admin_path", "admin")])
def test_named_directories_lie_under_the_root_and_are_not_created(method, name):
    path = getattr(CoreUtil, method)()
    assert path == CoreUtil.get_root_path().resolve() / name
    assert path.exists() == (CoreUtil.get_root_path() / name).exists()


def test_root_is_remembered():
    assert CoreUtil.get_root_path() is CoreUtil.get_root_path()


# --- Removal ---------------------------------------------------------------


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working directory with a file and a nested directory in it."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file.txt").write_text("x")
    (tmp_path / "dir" / "sub").mkdir(parents=True)
    (tmp_path / "dir" / "sub" / "leaf.txt").write_text("y")
    return tmp_path


def entries(path: Path) -> list[str]:
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


@pytest.mark.parametrize("given", [None, "", "missing", Path("missing"), "dir/missing.txt"])
def test_remove_path_of_nothing_does_nothing(workdir, given):
    before = entries(workdir)
    assert CoreUtil.remove_path(given) is None
    assert entries(workdir) == before


@pytest.mark.parametrize("as_path", [False, True], ids=["str", "Path"])
def test_remove_path_removes_a_file(workdir, as_path):
    target = workdir / "file.txt"
    CoreUtil.remove_path(target if as_path else "file.txt")
    assert not target.exists()
    assert (workdir / "dir" / "sub" / "leaf.txt").exists()


def test_remove_path_removes_a_directory_tree(workdir):
    CoreUtil.remove_path(str(workdir / "dir"))
    assert entries(workdir) == ["file.txt"]


def test_remove_path_of_symlink_to_file_removes_only_the_link(workdir):
    link = workdir / "link"
    link.symlink_to(workdir / "file.txt")
    CoreUtil.remove_path(link)
    assert not link.is_symlink()
    assert (workdir / "file.txt").read_text() == "x"


def test_remove_path_of_symlink_to_directory_fails_and_keeps_the_target(workdir):
    link = workdir / "link"
    link.symlink_to(workdir / "dir", target_is_directory=True)
    with pytest.raises(OSError):
        CoreUtil.remove_path(link)
    assert link.is_symlink()
    assert (workdir / "dir" / "sub" / "leaf.txt").exists()


def test_remove_path_leaves_a_pipe_alone(workdir):
    fifo = workdir / "pipe"
    os.mkfifo(fifo)
    CoreUtil.remove_path(fifo)
    assert fifo.exists()


# --- JSON ------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, text",
    [
        ({"a": 1}, '{"a": 1}'),
        ({"键": "值"}, '{"\\u952e": "\\u503c"}'),
        ({"b": [1, None, True], "a": {"x": 1.5}}, '{"b": [1, null, true], "a": {"x": 1.5}}'),
        ({}, "{}"),
    ],
)
def test_dict_to_str_and_bytes(source, text):
    assert CoreUtil.dict_to_str(source) == text
    assert CoreUtil.dict_to_bytes(source) == text.encode("ascii")
    assert CoreUtil.str_to_dict(text) == source
    assert CoreUtil.bytes_to_dict(text.encode("utf-8")) == source


def circular() -> dict:
    d = {"a": 1}
    d["self"] = d
    return d


@pytest.mark.parametrize(
    "source, display",
    [
        ({"a": {1}}, "{'a': {1}}"),
        ({(1, 2): "v"}, "{(1, 2): 'v'}"),
        (circular(), "{'a': 1, 'self': {...}}"),
    ],
)
@pytest.mark.parametrize("method, target", [("dict_to_str", "str"), ("dict_to_bytes", "bytes")])
def test_unencodable_mapping_raises_type_error_chained_to_the_cause(source, display, method, target):
    with pytest.raises(TypeError) as info:
        getattr(CoreUtil, method)(source)
    assert str(info.value) == f"无法将 dict：{display} 转为 {target}"
    assert isinstance(info.value.__context__, (TypeError, ValueError))
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("text", ["", "{", "{'a': 1}", "nul"])
def test_str_to_dict_of_invalid_json_raises_value_error(text):
    with pytest.raises(ValueError) as info:
        CoreUtil.str_to_dict(text)
    assert str(info.value) == f"无法将 str '{text}' 转换为 dict"
    assert isinstance(info.value.__context__, json.JSONDecodeError)


def test_str_to_dict_of_null_is_none():
    assert CoreUtil.str_to_dict("null") is None
    assert CoreUtil.bytes_to_dict(b"null") is None


def test_bytes_to_dict_errors():
    with pytest.raises(UnicodeDecodeError):
        CoreUtil.bytes_to_dict(b'{"a": "\xff"}')
    with pytest.raises(ValueError, match="^无法将 str '' 转换为 dict$"):
        CoreUtil.bytes_to_dict(b"")


def test_bytes_to_dict_goes_through_str_to_dict_of_the_class():
    class Recording(CoreUtil):
        seen = []

        @staticmethod
        def str_to_dict(source):
            Recording.seen.append(source)
            return {"via": "subclass"}

    assert Recording.bytes_to_dict("{}".encode()) == {"via": "subclass"}
    assert Recording.seen == ["{}"]


def test_ordered_mapping_is_refused_before_encoding():
    with pytest.raises(TypeError, match="^Argument 'source' has incorrect type") as info:
        CoreUtil.dict_to_str(OrderedDict(a={1}))
    assert info.value.__context__ is None
