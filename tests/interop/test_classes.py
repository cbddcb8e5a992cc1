"""Classes made through the support library's class builder behave like Python-defined ones."""

import enum

import pytest

from korvell_probes import _probe as p


class Recorded:
    """A pure-Python base that records its subclasses and the keywords they were made with."""

    subclasses = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Recorded.subclasses.append(cls)


class Named:
    """A descriptor that learns its owner and name from __set_name__."""

    def __set_name__(self, owner, name):
        self.owner, self.name = owner, name

    def __get__(self, obj, owner=None):
        return self.name


@pytest.mark.parametrize(
    "bases",
    [(), (Exception,), (enum.Enum,), (enum.IntEnum,), (Recorded,)],
    ids=["object", "Exception", "Enum", "IntEnum", "python-base"],
)
def test_class_on_each_base(bases):
    field = Named()
    C = p.make_class(bases, "Probe", {"field": field})
    assert (C.__module__, C.__qualname__, C.__name__, C.__doc__) == (
        "korvell_probes._probe", "Probe", "Probe", "A probe class.")
    assert C.__bases__ == (bases or (object,))
    assert (field.owner, field.name) == (C, "field")
    assert C.kind() == "Probe"
    assert C.twice(3) == 6
    assert C.describe.__qualname__ == "Probe.describe"


def test_init_subclass_of_a_python_base_runs_with_the_new_class():
    C = p.make_class((Recorded,), "Recorded1")
    assert Recorded.subclasses[-1] is C
    obj = C()
    assert obj.describe("!") == "Recorded1!" and obj.tag == "tag:Recorded1"
    obj.extra = 1
    assert obj.__dict__ == {"extra": 1}


def test_subclass_of_a_built_class_reaches_its_members():
    C = p.make_class((), "Parent")

    class Child(C):
        pass

    assert Child().describe("?") == "Child?"
    assert Child.kind() == "Child"
    assert Child().tag == "tag:Child"


@pytest.mark.parametrize("base", [enum.Enum, enum.IntEnum])
def test_enum_members_are_only_the_plain_values(base):
    C = p.make_class((base,), "Colour", {"GREEN": 2})
    assert list(C) == [C.RED, C.GREEN]
    assert C(1) is C.RED and C.RED.value == 1 and C.RED.name == "RED"
    assert C.RED.describe("!") == "Colour!"
    assert C.RED.tag == "tag:Colour"
    assert C.kind() == "Colour"
    assert set(C.__members__) == {"RED", "GREEN"}
    assert (C.RED == 1) is (base is enum.IntEnum)


def test_exception_class_raises_catches_and_reprs():
    C = p.make_class((Exception,), "ProbeFailure")
    with pytest.raises(C) as err:
        raise C("bad", 2)
    assert err.value.args == ("bad", 2)
    assert repr(err.value) == "ProbeFailure('bad', 2)"
    assert str(err.value) == "('bad', 2)"
    assert err.value.describe(":") == "ProbeFailure:"
    err.value.note = "n"
    assert err.value.__dict__ == {"note": "n"}
    with pytest.raises(Exception):
        raise C()


def test_exception_with_cxx_init_through_super():
    err = p.ProbeError("failed", code=7)
    assert (err.args, err.code) == (("failed",), 7)
    assert str(err) == "failed" and repr(err) == "ProbeError('failed')"
    with pytest.raises(p.ProbeError) as caught:
        p.raise_probe_error("from C++", 3)
    assert (str(caught.value), caught.value.code) == ("from C++", 3)
    assert isinstance(caught.value, Exception)


def test_new_and_super_go_through_the_class_named_explicitly():
    pt = p.Point(3)
    assert type(pt) is p.Point and pt.x == 3
    assert repr(pt).startswith("Point:<korvell_probes._probe.Point object at ")
    assert pt.shifted(2) == 5
    pt.label = "a"
    assert pt.__dict__ == {"x": 3, "label": "a"}
    assert (p.Point.__module__, p.Point.__qualname__, p.Point.__doc__) == (
        "korvell_probes._probe", "Point", "A point on a line.")
    assert isinstance(p.Point.__dict__["__new__"], staticmethod)


def test_new_and_super_in_a_python_subclass():
    class Sub(p.Point):
        def shifted(self, by):
            return ("sub", super().shifted(by))

    s = Sub(1)
    assert type(s) is Sub and s.x == 1
    assert s.shifted(1) == ("sub", 2)
    assert repr(s).startswith("Point:<" + __name__ + ".test_new_and_super_in_a_python_subclass.<locals>.Sub object")


def test_new_refuses_missing_argument_like_python():
    with pytest.raises(TypeError, match=r"^Point.__new__\(\) missing 1 required positional argument: 'x'$"):
        p.Point()
