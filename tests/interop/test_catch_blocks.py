"""No Python code inside a C++ catch block (src/interop/errors.hpp says why): every catch block of
src/ may only keep the error, set a flag or rethrow. Setting the error indicator is no exception:
restoring a kept Python error may run Python code (the kept class called on a changed value, a newer
traceback released), so the error is set after the block. The check reads the source: each call
written in a catch block must be one of a few known to run no Python code. The body of every
unhandled_exception is read as a catch block too: the compiler calls it from its own handler around
a coroutine body.

What it sees: calls written in the block itself, nested or chained (`a.b(c(d))`), item access
(`x[...]`), lambdas and co_await there. What it cannot see: what a called function or a destructor
does (it trusts the allowed names, and the predicate `catching` is given, which by its contract
only matches classes), and an assignment that releases the last reference to an object."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"

# Calls that run no Python code: keeping or rethrowing the error, asking its class, parking a thread
# ended at exit.
ALLOWED = {
    "caught", "current_exception", "move", "emplace", "Caught", "is_ordinary", "keeps", "ptr", "is",
    "Py_TYPE", "reinterpret_cast", "static_cast", "park_thread",
}
# Methods allowed only on the caught exception itself (`e.matches(...)`, not `other.matches(...)`).
OF_THE_CAUGHT = {"matches", "value", "what"}
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "throw", "decltype", "noexcept"}

LITERAL_OR_COMMENT = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S,
)
CALL = re.compile(r"(?:(\w+)\s*(?:\.|->)\s*)?([A-Za-z_]\w*)\s*(?:<[^;{}()]*>)?\s*\(")


def blank(match):
    """The text with everything but line breaks blanked, so offsets and lines stay."""
    return re.sub(r"[^\n]", " ", match.group(0))


def closing(text, at, open_, close):
    """The index just past the bracket that closes the one at `at`."""
    depth = 0
    for i in range(at, len(text)):
        if text[i] == open_:
            depth += 1
        elif text[i] == close:
            depth -= 1
            if depth == 0:
                return i + 1
    raise ValueError("unbalanced brackets")


def handlers(code):
    """(opening brace, name of the caught exception or None) of each catch block and of each
    unhandled_exception defined."""
    for clause in re.finditer(r"\bcatch\s*\(", code):
        after = closing(code, clause.end() - 1, "(", ")")
        declared = re.search(r"(\w+)\s*\)$", code[clause.end() : after])
        yield code.index("{", after), declared.group(1) if declared else None
    for definition in re.finditer(r"\bunhandled_exception\s*\(\s*\)[^;{}()]*\{", code):
        yield definition.end() - 1, None


def findings(source):
    """(line, what) for each thing in a catch block that may run Python code."""
    code = LITERAL_OR_COMMENT.sub(blank, source)
    found = []
    for start, caught in sorted(handlers(code)):
        body = code[start + 1 : closing(code, start, "{", "}") - 1]
        line = code.count("\n", 0, start) + 1
        for call in CALL.finditer(body):
            receiver, name = call.groups()
            if name in ALLOWED or name in KEYWORDS or (name in OF_THE_CAUGHT and receiver == caught):
                continue
            found.append((line, f"calls {name}"))
        for shape, what in ((r"\[", "item access or a lambda"), (r"\bco_(await|yield)\b", "awaits")):
            if re.search(shape, body):
                found.append((line, what))
    return found


SAMPLES = [
    ("keeps the error", "try { f(); } catch (py::error_already_set& e) { failure = std::move(e); }", []),
    ("rethrows what it does not keep",
     "try { f(); } catch (py::error_already_set& e) {\n if (!e.matches(PyExc_KeyError)) throw;\n gone = true;\n}", []),
    ("catch-all keeping the exception", "try { f(); } catch (...) { failure = caught(); }", []),
    ("a catch only in a comment or a string",
     '// catch (x) { log(); }\nconst char* t = "catch (y) { log(); }";', []),
    ("logs", 'try { f(); } catch (py::error_already_set& e) { logging.attr("warning")(e.value()); }',
     [(1, "calls attr")]),
    ("builds a message", "try { f(); } catch (py::error_already_set& e) {\n  raise(py::str(source));\n}",
     [(1, "calls raise"), (1, "calls str")]),
    ("reports through the unraisable hook",
     'try { f(); } catch (py::error_already_set& e) { e.discard_as_unraisable("x"); }',
     [(1, "calls discard_as_unraisable")]),
    ("restores something else than the error",
     "try { f(); } catch (py::error_already_set&) { snapshot.restore(record); throw; }", [(1, "calls restore")]),
    ("sets the indicator from the error", "try { f(); } catch (py::error_already_set& e) { e.restore(); }",
     [(1, "calls restore")]),
    ("converts the error in the block", "try { f(); } catch (...) { set_python_error(caught()); return -1; }",
     [(1, "calls set_python_error")]),
    ("sets an error of its own", "try { f(); } catch (std::bad_alloc&) { PyErr_NoMemory(); }",
     [(1, "calls PyErr_NoMemory")]),
    ("the compiler's handler keeps the error",
     "void unhandled_exception();\nvoid Promise::unhandled_exception() { core_->raised = caught(); }", []),
    ("the compiler's handler sets the error",
     "void Promise::unhandled_exception() noexcept {\n  set_python_error(caught());\n}",
     [(1, "calls set_python_error")]),
    ("reads an item", "try { f(); } catch (py::error_already_set& e) { x = e.value()[0]; }",
     [(1, "item access or a lambda")]),
    ("nested block in a handler",
     "try { f(); } catch (...) {\n  if (kept) {\n    handle(kept);\n  }\n  throw;\n}", [(1, "calls handle")]),
]


@pytest.mark.parametrize("source, expected", [s[1:] for s in SAMPLES], ids=[s[0] for s in SAMPLES])
def test_the_check_sees_python_code_in_handlers(source, expected):
    assert findings(source) == expected


def test_no_catch_block_of_ours_runs_python_code():
    files = sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp"))
    assert files
    seen = {f"{p.relative_to(SRC)}:{line}: {what}" for p in files for line, what in findings(p.read_text())}
    assert not seen, "\n".join(sorted(seen))
