"""The support library's function type, seen from Python: signature, binding, exact types,
descriptor behaviour, coroutine markers, GC and error crossing."""

import asyncio
import re
import collections
import enum
import functools
import gc
import inspect
import weakref

import pytest
from fastapi import FastAPI
from fastapi.dependencies.models import _is_async_gen_callable, _is_coroutine_callable, _is_gen_callable
from fastapi.testclient import TestClient
from starlette._utils import is_async_callable

from korvell_probes import _probe as p

P = inspect.Parameter


# ---- introspection -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "name, expected",
    [
        ("first", "(a, b)"),
        ("echo", "(a, b=2, *args, c=None, **kwargs)"),
        ("positional_only", "(a, /, b)"),
        ("positional_only_kwargs", "(a, /, **kwargs)"),
        ("keyword_only", "(a, *, b, c=3)"),
        ("typed", "(s: str, i: int, d: dict, b: bytes, o: str = None, e: Exception = None, loose: str = None) -> str"),
        ("returns_int", "(value) -> int"),
    ],
)
def test_signature_matches_the_parameter_table(name, expected):
    assert str(inspect.signature(getattr(p, name))) == expected


def test_signature_carries_kinds_defaults_and_annotations_as_objects():
    sig = inspect.signature(p.typed)
    assert [q.kind for q in sig.parameters.values()] == [P.POSITIONAL_OR_KEYWORD] * 7
    assert sig.parameters["s"].annotation is str
    assert sig.parameters["e"].annotation is Exception
    assert sig.parameters["s"].default is P.empty
    assert sig.return_annotation is str
    kinds = [q.kind for q in inspect.signature(p.echo).parameters.values()]
    assert kinds == [P.POSITIONAL_OR_KEYWORD, P.POSITIONAL_OR_KEYWORD, P.VAR_POSITIONAL, P.KEYWORD_ONLY, P.VAR_KEYWORD]
    assert inspect.signature(p.first).return_annotation is inspect.Signature.empty


def test_names_doc_and_repr():
    f = p.echo
    assert (f.__name__, f.__qualname__, f.__module__) == ("echo", "echo", "korvell_probes._probe")
    assert f.__doc__ == "Echoes its arguments."
    assert p.first.__doc__ is None
    assert repr(f) == f"<function echo at {id(f):#x}>"
    assert p.typed.__annotations__ == {
        "s": str, "i": int, "d": dict, "b": bytes, "o": str, "e": Exception, "loose": str, "return": str}


def test_method_qualname_and_repr_name_the_class():
    C = p.make_class((), "Named")
    assert C.describe.__qualname__ == "Named.describe"
    assert C.__dict__["kind"].__func__.__qualname__ == "Named.kind"
    assert repr(C.describe).startswith("<function Named.describe at ")


def test_instance_dict_and_weak_references():
    f = p.fresh(None, None)
    f.extra = 1
    f.__dict__["other"] = 2
    assert (f.extra, f.other) == (1, 2)
    ref = weakref.ref(f)
    assert ref() is f
    del f
    assert ref() is None


# ---- binding -------------------------------------------------------------------------------

def py_first(a, b): return a
def py_echo(a, b=2, *args, c=None, **kwargs): pass
def py_with_default(a, items=[]): pass  # noqa: B006
def py_positional_only(a, /, b): pass
def py_keyword_only(a, *, b, c=3): pass


PYTHON_TWINS = {"first": py_first, "echo": py_echo, "with_default": py_with_default,
                "positional_only": py_positional_only, "keyword_only": py_keyword_only}


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("first", (1,), {}),
        ("first", (), {}),
        ("first", (), {"b": 2}),
        ("first", (1, 2, 3), {}),
        ("first", (1,), {"a": 2}),
        ("first", (1, 2), {"c": 3}),
        ("with_default", (1, 2, 3), {}),
        ("with_default", (), {"items": 1}),
        ("echo", (), {}),
        ("echo", (1, 2), {"b": 3}),
        ("positional_only", (), {"a": 1, "b": 2}),
        ("keyword_only", (1,), {}),
        ("keyword_only", (), {}),
        ("keyword_only", (1, 2), {}),
        ("keyword_only", (1,), {"b": 2, "d": 4}),
    ],
)
def test_binding_errors_read_like_python(name, args, kwargs):
    with pytest.raises(TypeError) as ours:
        getattr(p, name)(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        PYTHON_TWINS[name](*args, **kwargs)
    assert str(ours.value) == str(theirs.value).replace("py_", "", 1)


def test_binding_fills_every_kind_of_parameter():
    assert p.echo(1) == (1, 2, (), None, {})
    assert p.echo(1, 5, 6, 7, c=8, z=9) == (1, 5, (6, 7), 8, {"z": 9})
    assert p.echo(b=5, a=1) == (1, 5, (), None, {})
    assert p.keyword_only(1, b=2) == (1, 2, 3)
    assert p.positional_only(1, b=2) == (1, 2)


# Keywords in any order, names made at run time (not the interned ones the table holds), defaults
# left out: bound as Python binds them, whichever of the binder's paths takes the call.
@pytest.mark.parametrize(
    "name, args, kwargs, expected",
    [
        ("first", (), {"b": 2, "a": 1}, 1),
        ("first", (1,), {"".join(["b"]): 2}, 1),
        ("with_default", (), {"a": 1}, (1, [])),
        ("keyword_only", (), {"c": 5, "b": 4, "a": 3}, (3, 4, 5)),
        ("keyword_only", (1,), {"".join(["b"]): 2, "".join(["c"]): 6}, (1, 2, 6)),
        ("positional_only", (1,), {"".join(["b"]): 2}, (1, 2)),
    ],
)
def test_keyword_calls_bind_like_python(name, args, kwargs, expected):
    assert getattr(p, name)(*args, **kwargs) == expected


def test_positional_only_name_passed_by_keyword_goes_to_kwargs():
    assert p.positional_only_kwargs(1, a=2) == (1, {"a": 2})


def test_defaults_are_the_same_objects_on_every_call():
    _, first = p.with_default(1)
    first.append("kept")
    _, second = p.with_default(2)
    assert second is first and second == ["kept"]
    first.clear()


# ---- exact types ---------------------------------------------------------------------------

class Text(str):
    pass


class Flag(enum.IntEnum):
    ON = 1


GOOD = {"s": "x", "i": 1, "d": {}, "b": b""}


@pytest.mark.parametrize(
    "name, value, got",
    [
        ("s", 1, "int"),
        ("s", Text("x"), "Text"),
        ("s", None, "NoneType"),
        ("i", True, "bool"),
        ("i", Flag.ON, "Flag"),
        ("i", 1.0, "float"),
        ("i", None, "NoneType"),
        ("d", collections.OrderedDict(), "collections.OrderedDict"),
        ("d", [], "list"),
        ("b", bytearray(b"x"), "bytearray"),
        ("b", "x", "str"),
        ("o", 1, "int"),
        ("o", Text("x"), "Text"),
        ("e", "boom", "str"),
        ("e", ValueError, "type"),
        ("e", KeyboardInterrupt(), "KeyboardInterrupt"),
    ],
)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_exact_type_refused_before_the_body_runs(name, value, got, by_keyword):
    args = {**GOOD, "o": None, "e": None, "loose": None, name: value}
    expected = {"s": "str", "i": "int", "d": "dict", "b": "bytes", "o": "str", "e": "Exception"}[name]
    before = len(p.typed_calls)
    with pytest.raises(TypeError) as err:
        p.typed(**args) if by_keyword else p.typed(*args.values())
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert len(p.typed_calls) == before


@pytest.mark.parametrize(
    "extra",
    [
        {},
        {"o": None},
        {"o": "text"},
        {"e": ValueError("x")},
        {"e": KeyError("k")},
        {"loose": 1},
        {"loose": Text("x")},
    ],
)
def test_exact_type_admits_the_type_itself_and_the_allowed_none(extra):
    assert p.typed(**GOOD, **extra) == "x"
    assert p.typed_calls[-1] == "x"


@pytest.mark.parametrize(
    "value, error",
    [
        (1, None),
        (True, "Expected int, got bool"),
        ("1", "Expected int, got str"),
        (None, None),
    ],
)
def test_return_check(value, error):
    if error is None:
        assert p.returns_int(value) is value
    else:
        with pytest.raises(TypeError, match=f"^{error}$"):
            p.returns_int(value)


# ---- descriptor behaviour ------------------------------------------------------------------

def test_binds_like_a_python_function():
    class K:
        method = p.first
        static = staticmethod(p.first)
        klass = classmethod(p.first)
        prop = property(p.echo)

    k = K()
    assert k.method(2) is k
    assert K.method(1, 2) == 1
    assert K.static(1, 2) == 1
    assert K.klass(1) is K and k.klass(1) is K
    assert k.prop[0] is k
    bound = k.method
    assert inspect.ismethod(bound) and bound.__func__ is p.first and bound.__self__ is k
    assert p.first.__get__(None, K) is p.first


def test_functools_cache_wraps_methods_and_class_methods():
    class K:
        cached = functools.cache(p.first)
        per_class = classmethod(functools.cache(p.first))

    class Sub(K):
        pass

    k = K()
    assert k.cached(1) is k
    assert K.per_class(1) is K and K.per_class(1) is K
    assert Sub.per_class(1) is Sub
    info = K.__dict__["per_class"].__func__.cache_info()
    assert (info.hits, info.misses) == (1, 2)


def test_inspect_sees_a_routine():
    assert inspect.isroutine(p.first)
    assert inspect.ismethoddescriptor(p.first)
    assert not inspect.isclass(p.first) and not inspect.ismethod(p.first)
    assert callable(p.first)


MARKERS = [
    ("first", False, False),
    ("coroutine_marked", True, False),
    ("asyncgen_marked", False, True),
]


@pytest.mark.parametrize("name, coroutine, asyncgen", MARKERS)
def test_function_kind_markers(name, coroutine, asyncgen):
    f = getattr(p, name)

    class K:
        method = f

    for target in (f, K().method):
        assert inspect.iscoroutinefunction(target) is coroutine
        assert asyncio.iscoroutinefunction(target) is coroutine
        assert inspect.isasyncgenfunction(target) is asyncgen
        assert is_async_callable(target) is coroutine


@pytest.mark.parametrize("name, coroutine, asyncgen", MARKERS)
def test_fastapi_classifies_the_callable(name, coroutine, asyncgen):
    f = getattr(p, name)
    assert _is_coroutine_callable(f) is coroutine
    assert _is_async_gen_callable(f) is asyncgen
    assert _is_gen_callable(f) is False


def test_fastapi_route_reads_the_signature():
    app = FastAPI()
    app.add_api_route("/greet", p.greet, methods=["GET"])
    with TestClient(app) as client:
        assert client.get("/greet", params={"name": "ann"}).json() == "hello ann"
        assert client.get("/greet").status_code == 422


# ---- GC ------------------------------------------------------------------------------------

def collected(make_cycle):
    fired = []
    f = p.fresh(None, None)
    ref = weakref.ref(f, lambda _: fired.append(True))
    make_cycle(f)
    del f
    gc.collect()
    return fired == [True] and ref() is None


def test_cycle_through_the_instance_dict_is_collected():
    def cycle(f):
        f.me = f
    assert collected(cycle)


def test_cycle_through_a_default_is_collected():
    fired = []
    box = []
    f = p.fresh(box, None)
    box.append(f)
    ref = weakref.ref(f, lambda _: fired.append(True))
    del f, box
    gc.collect()
    assert fired == [True] and ref() is None


def test_cycle_through_an_annotation_is_collected():
    fired = []

    class Owner:
        pass

    Owner.method = p.fresh(None, Owner)
    ref = weakref.ref(Owner.method, lambda _: fired.append(True))
    del Owner
    gc.collect()
    assert fired == [True] and ref() is None


# ---- errors --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: p.raise_value_error("bad value"), ValueError, "bad value"),
        (p.raise_runtime, RuntimeError, "boom"),
    ],
)
def test_cxx_exceptions_become_python_ones(call, error, text):
    with pytest.raises(error) as err:
        call()
    assert type(err.value) is error and str(err.value) == text


def test_python_exception_crosses_back_as_the_same_object():
    raised = KeyError("mine")

    def callback(*args, **kwargs):
        assert (args, kwargs) == ((1,), {"k": 2})
        raise raised

    with pytest.raises(KeyError) as err:
        p.call(callback, 1, k=2)
    assert err.value is raised
    assert p.call(lambda x: x + 1, 1) == 2


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"x": None}, None),
        ({"x": 5}, "Argument 'x' has incorrect type (expected str, got int)"),
        ({"x": None, "y": None}, None),
        ({"x": None, "y": b""}, "Argument 'y' has incorrect type (expected str, got bytes)"),
        ({"x": "text"}, "Expected int, got str"),
    ],
)
def test_optional_annotations_are_enforced_and_admit_none(kwargs, error):
    if error is None:
        assert p.optional_text(**kwargs) is None
    else:
        with pytest.raises(TypeError, match=f"^{re.escape(error)}$"):
            p.optional_text(**kwargs)


class Text(str):
    pass


@pytest.mark.parametrize(
    "parts",
    [
        ("", "", ""),
        ("Exception (", "http://x/1", ")"),
        ("é", "ascii", "ÿ"),  # Latin-1 and ASCII in one byte per character
        ("服务", "ascii é", ""),  # one-byte parts widened to two
        ("😀", "é", "服"),  # every width widened to four
        ("", "😀", "a"),
        (Text("sub"), "class", Text("é")),
    ],
)
def test_concat_joins_texts_of_every_width(parts):
    joined = p.concat3(*parts)
    assert type(joined) is str
    assert joined == "".join(parts)


def test_concat_refuses_a_non_text_part():
    with pytest.raises(TypeError, match="sequence item: expected str instance, int found"):
        p.concat3("a", 1, "b")
