"""Package scanner: walk order, keys, what counts as a match, failures and their log lines,
on small packages written to a temporary directory."""

import collections
import inspect
import itertools
import logging
import sys
import textwrap

import pytest

from korvell_core.logger.logging_ import logging as package_logger
from korvell_core.tools.tulvane import ClassScanner

_counter = itertools.count()

BASE = """
class Router:
    def __init__(self, name):
        self.name = name
    def __repr__(self):
        return f"Router({self.name!r})"

class SubRouter(Router):
    pass
"""


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes {relative path: source} under a fresh package name and returns that name; the package
    `base` module (Router, SubRouter) is always there. Modules it imported are forgotten afterwards."""
    monkeypatch.syspath_prepend(str(tmp_path))
    names = []

    def make(files):
        name = f"scanned_{next(_counter)}"
        names.append(name)
        for relative, source in {"__init__.py": "", "base.py": BASE, **files}.items():
            path = tmp_path / name / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(source).replace("PKG", name), encoding="utf-8")
        return name

    yield make
    for module in [m for m in sys.modules if m.split(".")[0] in names]:
        del sys.modules[module]


@pytest.fixture
def errors():
    """The ERROR lines the package logger writes during the test, without the environment markers."""
    package_logger._setup_logging()  # its first use replaces the handlers of the logger
    lines = []

    class Keep(logging.Handler):
        def emit(self, record):
            if record.levelno == logging.ERROR:
                lines.append(record.getMessage().removeprefix("❌ ").removesuffix(" ❌").removeprefix("[ERROR] "))

    handler = Keep()
    logging.getLogger("Welkara").addHandler(handler)
    yield lines
    logging.getLogger("Welkara").removeHandler(handler)


def router(package):
    return sys.modules[f"{package}.base"].Router


TREE = {
    "__init__.py": """
        from .base import Router
        from .b_mod import shared as again
        class InitRouter(Router):
            pass
        top = Router("top")
    """,
    "a_mod.py": """
        from .base import Router, SubRouter
        RouterAlias = SubRouter
        zeta = Router("a.zeta")
        alpha = SubRouter("a.alpha")
    """,
    "b_mod.py": """
        from .base import Router
        shared = Router("b.shared")
        other_name = shared
    """,
    "c_mod.py": """
        from collections import OrderedDict
        from .base import Router
        c = Router("c")
    """,
    "sub/__init__.py": """
        from ..base import Router
        in_sub_init = Router("sub.init")
    """,
    "sub/inner.py": """
        from ..base import Router
        inner = Router("sub.inner")
    """,
    # No initialiser: not a subpackage to the walker, so never imported.
    "loose/hidden.py": "raise RuntimeError('must not be imported')",
}


def test_instances_in_walk_order_then_the_package_itself(make_package, errors):
    pkg = make_package(TREE)
    __import__(f"{pkg}.base")  # the base class; the walk itself imports the rest
    assert f"{pkg}.a_mod" not in sys.modules
    found = ClassScanner.find_classes_instances(package_name=pkg, base_class=router(pkg), predicate=None)
    assert type(found) is dict
    assert {key: value.name for key, value in found.items()} == {
        f"{pkg}.a_mod.alpha": "a.alpha",  # members of one module in name order; the alias class is skipped
        f"{pkg}.a_mod.zeta": "a.zeta",
        f"{pkg}.b_mod.other_name": "b.shared",  # one object, once per binding
        f"{pkg}.b_mod.shared": "b.shared",
        f"{pkg}.c_mod.c": "c",
        f"{pkg}.sub.in_sub_init": "sub.init",  # a subpackage, then everything below it
        f"{pkg}.sub.inner.inner": "sub.inner",
        f"{pkg}.again": "b.shared",  # the package's own bindings come last
        f"{pkg}.top": "top",
    }
    assert found[f"{pkg}.again"] is found[f"{pkg}.b_mod.shared"]
    assert f"{pkg}.loose.hidden" not in sys.modules
    assert errors == []
    # A second walk finds the same, with no module run twice.
    assert ClassScanner.find_classes_instances(pkg, router(pkg)) == found
    assert ClassScanner.find_classes_instances(pkg, router(pkg)) is not found


def test_classes_keyed_by_their_defining_module(make_package):
    pkg = make_package(TREE)
    __import__(pkg)
    found = ClassScanner.find_classes(pkg, router(pkg))
    # SubRouter is first met, under an alias, in a_mod (walked before base); Router itself never;
    # InitRouter lives only in the initialiser, which find_classes does not scan.
    assert found == {f"{pkg}.base.SubRouter": sys.modules[f"{pkg}.base"].SubRouter}

    everything = ClassScanner.find_classes(pkg)
    assert list(everything)[:3] == [f"{pkg}.base.Router", f"{pkg}.base.SubRouter", "collections.OrderedDict"]
    assert "builtins.object" not in everything and object not in everything.values()


def test_default_base_class_finds_every_non_class_member(make_package):
    pkg = make_package({"only.py": "import json\nvalue = 3\ndef helper(): pass\nclass Kind: pass\n"})
    found = ClassScanner.find_classes_instances(pkg)
    only = {key.removeprefix(f"{pkg}.only."): value for key, value in found.items() if key.startswith(f"{pkg}.only.")}
    assert only["value"] == 3 and inspect.isfunction(only["helper"]) and only["json"] is sys.modules["json"]
    assert "Kind" not in only and all(not inspect.isclass(v) for v in found.values())
    assert f"{pkg}.only" in found  # the submodule bound on the package's own module


def test_predicate_sees_only_kind_matches_and_any_true_value_admits(make_package):
    pkg = make_package(TREE)
    __import__(pkg)
    seen = []

    def predicate(candidate):
        seen.append(candidate.name)
        return "yes" if candidate.name.startswith("a.") else ""

    found = ClassScanner.find_classes_instances(pkg, router(pkg), predicate)
    assert list(found) == [f"{pkg}.a_mod.alpha", f"{pkg}.a_mod.zeta"]
    assert seen == ["a.alpha", "a.zeta", "b.shared", "b.shared", "c", "sub.init", "sub.inner", "b.shared", "top"]

    classes_seen = []
    ClassScanner.find_classes(pkg, router(pkg), lambda cls: classes_seen.append(cls.__name__))
    assert classes_seen == ["SubRouter", "SubRouter", "SubRouter"]  # a_mod twice (alias, name), then base


def test_plain_module_is_scanned_alone_by_both(make_package):
    pkg = make_package(TREE)
    __import__(pkg)
    assert ClassScanner.find_classes_instances(f"{pkg}.b_mod", router(pkg)) == {
        f"{pkg}.b_mod.other_name": sys.modules[f"{pkg}.b_mod"].shared,
        f"{pkg}.b_mod.shared": sys.modules[f"{pkg}.b_mod"].shared,
    }
    assert list(ClassScanner.find_classes(f"{pkg}.a_mod", router(pkg))) == [f"{pkg}.base.SubRouter"]


def test_initialiser_only_match(make_package):
    init = "class Marker: pass\nclass Mine(Marker): pass\nmine = Marker()\n"
    pkg = make_package({"__init__.py": init})
    marker = __import__(pkg).Marker
    assert list(ClassScanner.find_classes_instances(pkg, marker)) == [f"{pkg}.mine"]
    assert ClassScanner.find_classes(pkg, marker) == {}

    # Imported by a module below, the class is found there, keyed by the initialiser module.
    pkg = make_package({"__init__.py": init, "user.py": "from . import Mine\n"})
    assert ClassScanner.find_classes(pkg, __import__(pkg).Marker) == {f"{pkg}.Mine": sys.modules[pkg].Mine}


@pytest.mark.parametrize(
    "init, missing",
    [("", "no_such_package_q7"), ("import missing_dependency_q7\n", "missing_dependency_q7")],
    ids=["unknown name", "initialiser imports a missing module"],
)
def test_package_not_found_is_logged_and_empty(make_package, errors, init, missing):
    name = make_package({"__init__.py": init}) if init else missing
    assert ClassScanner.find_classes_instances(name) == {}
    assert ClassScanner.find_classes(name) == {}
    assert errors == [f"无法导入包 {name}: No module named '{missing}'"] * 2


@pytest.mark.parametrize(
    "init, error",
    [
        ("raise ValueError('bad settings')\n", ValueError),
        ("from os import no_such_name_q7\n", ImportError),
        (None, ValueError),  # "": nothing to import
        (".relative", TypeError),  # a relative name without an anchor package
    ],
    ids=["value error", "name not importable", "empty name", "relative name"],
)
def test_other_package_import_errors_reach_the_caller(make_package, errors, init, error):
    if init is None or init.startswith("."):
        name = init or ""
    else:
        name = make_package({"__init__.py": init})
    for operation in (ClassScanner.find_classes, ClassScanner.find_classes_instances):
        with pytest.raises(error) as caught:
            operation(name)
        assert type(caught.value) is not ModuleNotFoundError
    assert errors == []


def test_failing_modules_are_logged_and_the_walk_goes_on(make_package, errors):
    pkg = make_package({
        "a_first.py": "from .base import Router\nfirst = Router('first')\n",
        "b_broken.py": "from .base import Router\nlost = Router('lost')\nraise RuntimeError('broken at import')\n",
        "c_badsub/__init__.py": "raise LookupError('no sub today')\n",
        "c_badsub/below.py": "from ..base import Router\nbelow = Router('below')\n",
        "d_last.py": "from .base import Router\nlast = Router('last')\n",
    })
    __import__(f"{pkg}.base")
    found = ClassScanner.find_classes_instances(pkg, router(pkg))
    assert [r.name for r in found.values()] == ["first", "last"]
    assert errors == [
        f"导入模块 {pkg}.b_broken 失败: broken at import",
        f"导入模块 {pkg}.c_badsub 失败: no sub today",  # the step's own import
        f"导入错误: {pkg}.c_badsub",  # the walker's, to descend: nothing below is visited
    ]
    # A failed import is not cached: the next call runs and logs it again.
    errors.clear()
    ClassScanner.find_classes(pkg, router(pkg))
    assert len(errors) == 3 and f"{pkg}.c_badsub.below" not in sys.modules


def test_interrupt_while_importing_reaches_the_caller(make_package, errors):
    pkg = make_package({"a.py": "raise KeyboardInterrupt\n", "b.py": ""})
    with pytest.raises(KeyboardInterrupt):
        ClassScanner.find_classes_instances(pkg)
    assert errors == [] and f"{pkg}.b" not in sys.modules


def test_failing_predicate(make_package, errors):
    pkg = make_package({
        "__init__.py": "from .base import Router\nboom_top = Router('boom')\n",
        "m.py": "from .base import Router\na = Router('keep')\nb = Router('boom')\nc = Router('never seen')\n",
        "n.py": "from .base import Router\nn = Router('next module')\n",
    })
    __import__(pkg)
    seen = []

    def predicate(candidate):
        seen.append(candidate.name)
        if candidate.name == "boom" and candidate is not sys.modules[pkg].boom_top:
            raise ValueError("predicate failed")
        return True

    found = ClassScanner.find_classes_instances(pkg, router(pkg), predicate)
    assert [r.name for r in found.values()] == ["keep", "next module", "boom"]
    assert seen == ["keep", "boom", "next module", "boom"]
    assert errors == [f"导入模块 {pkg}.m 失败: predicate failed"]

    # On the package's own module (or a plain module) the same failure is not caught.
    def strict(candidate):
        if candidate.name == "boom":
            raise ValueError("predicate failed")
        return True

    errors.clear()
    with pytest.raises(ValueError, match="predicate failed"):
        ClassScanner.find_classes_instances(pkg, router(pkg), strict)
    with pytest.raises(ValueError, match="predicate failed"):
        ClassScanner.find_classes_instances(f"{pkg}.m", router(pkg), strict)
    assert errors == [f"导入模块 {pkg}.m 失败: predicate failed"]  # the walked m only


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, b"pkg", Text("pkg"), 3], ids=["None", "bytes", "str subclass", "int"])
def test_package_name_must_be_exactly_text(make_package, bad):
    pkg = make_package({"__init__.py": "raise AssertionError('imported')\n"})
    name = Text(pkg) if isinstance(bad, Text) else bad
    for operation in (ClassScanner.find_classes, ClassScanner.find_classes_instances):
        with pytest.raises(TypeError) as caught:
            operation(name)
        assert "package_name" in str(caught.value) and "str" in str(caught.value)
        assert type(name).__name__ in str(caught.value)


@pytest.mark.parametrize("result", [collections.OrderedDict(), collections.UserDict(), []], ids=["dict subclass",
                                                                                                  "mapping", "list"])
def test_scan_steps_want_exactly_a_dict(result):
    for step in (ClassScanner._scan_module, ClassScanner._scan_module_for_instances):
        with pytest.raises(TypeError, match="'result'"):
            step(collections, object, None, result)
    found = {}
    ClassScanner._scan_module(module=collections, base_class=dict, predicate=None, result=found)
    assert found == {"collections.Counter": collections.Counter, "collections.OrderedDict": collections.OrderedDict,
                     "collections.defaultdict": collections.defaultdict}


def test_scan_steps_are_reached_through_the_class(make_package):
    pkg = make_package({"m.py": "x = 1\n"})
    scanned = []

    class Tracing(ClassScanner):
        @classmethod
        def _scan_module_for_instances(cls, module, base_class, predicate, result):
            scanned.append(module.__name__)
            result[module.__name__] = module

    assert list(Tracing.find_classes_instances(pkg)) == [f"{pkg}.base", f"{pkg}.m", pkg]
    assert scanned == [f"{pkg}.base", f"{pkg}.m", pkg]


def test_class_surface():
    assert [name for name in vars(ClassScanner) if not name.startswith("__")] == [
        "find_classes", "_scan_module", "find_classes_instances", "_scan_module_for_instances"]
    assert ClassScanner.__doc__ == "通用类扫描器：递归扫描包，找出满足条件的类"
    assert ClassScanner.find_classes.__doc__.splitlines()[1] == ':param package_name: 要扫描的包名（如 "myapp.models"）'
    assert list(inspect.signature(ClassScanner.find_classes_instances).parameters) == [
        "package_name", "base_class", "predicate"]
    assert inspect.signature(ClassScanner.find_classes).parameters["base_class"].default is object
