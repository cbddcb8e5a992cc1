"""A coroutine frame outlives the call that made it, so the support library refuses, at compile time,
coroutine functions that take a parameter pointing into memory the frame does not own."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11
import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
COMPILER = shutil.which("g++") or shutil.which("c++")

PRELUDE = """
#include "interop/interop.hpp"
using namespace interop;
struct State { int n; };
"""

# (declaration, refused)
CASES = [
    ("Task by_value(py::object x, py::dict g) { co_return x; }", False),
    ("Task shared(std::shared_ptr<const State> s, bool flag, py::object x) { co_return x; }", False),
    ("AsyncGenerator gen(py::object x) { co_yield x; }", False),
    ("AsyncContextManager managed(py::object x) { co_yield x; }", False),
    # a lambda coroutine's own closure, kept alive by interop::function()
    ("py::object made = function(FunctionSpec{.name = \"f\", .params = {\"x\"}}, "
     "[kept = py::object()](py::object x) -> Task { co_return x; });", False),
    ("Task const_ref(const py::dict& g) { co_return g; }", True),
    ("Task ref(py::object& x) { co_return x; }", True),
    ("Task state_ref(const State& s, py::object x) { co_return x; }", True),
    ("Task pointer(const State* s, py::object x) { co_return x; }", True),
    ("Task borrowed(py::handle h) { co_return h; }", True),
    ("AsyncGenerator gen_ref(const py::object& x) { co_yield x; }", True),
    ("AsyncContextManager managed_ref(const py::dict& g) { co_yield g; }", True),
]


def compile_errors(tmp_path, body):
    source = tmp_path / "case.cpp"
    source.write_text(PRELUDE + body + "\n")
    run = subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", f"-I{SRC}", f"-I{pybind11.get_include()}",
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, timeout=300,
    )
    return run.returncode, run.stderr


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler on this machine")
def test_only_owned_parameters_compile(tmp_path):
    allowed = "\n".join(decl for decl, refused in CASES if not refused)
    code, stderr = compile_errors(tmp_path, allowed)
    assert code == 0, stderr[-3000:]

    refused = [decl for decl, refused in CASES if refused]
    code, stderr = compile_errors(tmp_path, "\n".join(refused))
    assert code != 0
    # one refusal per declaration, each naming the rule
    assert stderr.count("a coroutine takes its parameters by value") == len(refused), stderr[-3000:]
