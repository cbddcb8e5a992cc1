"""LabelEnum: members that are integers carrying a label and a description."""

import enum
import inspect

import pytest

from korvell_core.enum import nixwell
from korvell_core.enum.nixwell import LabelEnum

SUBCLASS_NOTE = "Subclasses of built-in types are refused"


class Dictionaries:
    # Nested, so that the class's __name__ and __qualname__ differ.
    class Status(LabelEnum):
        ENABLED = 1, "启用", "可以使用"
        DISABLED = 0, "禁用"
        SHADOW = 1, "影子", "别名的标签不被保留"
        REPEAT = 2, "启用"
        OPEN = 3, "Open"


Status = Dictionaries.Status


class Text(str):
    pass


class Raises:
    def __init__(self, kind, message):
        self.kind, self.message = kind, message


EDGE_CASES = [
    # two or three items
    ("two items: empty description", lambda: Status.DISABLED.description, ""),
    ("three items: the description", lambda: Status.ENABLED.description, "可以使用"),
    ("label", lambda: Status.ENABLED.label, "启用"),
    ("value is exactly int", lambda: type(Status.ENABLED.value), int),
    # integer behaviour
    ("equals its value", lambda: Status.ENABLED == 1 and 1 == Status.ENABLED, True),
    ("hashes like its value", lambda: {1: "x"}[Status.ENABLED], "x"),
    ("orders with integers", lambda: Status.DISABLED < Status.ENABLED < 2 <= Status.REPEAT, True),
    ("arithmetic", lambda: Status.REPEAT * 10 + Status.ENABLED, 21),
    ("plain text form", lambda: (str(Status.OPEN), f"{Status.OPEN}"), ("3", "3")),
    ("is an int", lambda: isinstance(Status.OPEN, int), True),
    # aliases
    ("alias is the earlier member", lambda: Status.SHADOW is Status.ENABLED, True),
    ("alias label not kept", lambda: Status.SHADOW.label, "启用"),
    ("iteration skips aliases", lambda: [m.name for m in Status], ["ENABLED", "DISABLED", "REPEAT", "OPEN"]),
    ("alias label is no label", lambda: Status("影子"), Raises(ValueError, "'影子' is not a valid Dictionaries.Status")),
    # duplicate labels: the earlier member wins, labels lists both
    ("labels in member order", lambda: Status.labels(), ["启用", "禁用", "启用", "Open"]),
    ("labels is a new list", lambda: Status.labels() is not Status.labels(), True),
    ("from_label first match", lambda: Status.from_label("启用"), Status.ENABLED),
    ("lookup by label first match", lambda: Status("启用"), Status.ENABLED),
    ("_missing_ first match", lambda: Status._missing_("启用"), Status.ENABLED),
    # exact from_label
    ("from_label", lambda: Status.from_label("Open"), Status.OPEN),
    ("from_label by keyword", lambda: Status.from_label(label="禁用"), Status.DISABLED),
    ("from_label letter case", lambda: Status.from_label("open"), Raises(ValueError, "无效的标签: 'open' in Status")),
    ("from_label blank", lambda: Status.from_label("Open "), Raises(ValueError, "无效的标签: 'Open ' in Status")),
    ("from_label str subclass", lambda: Status.from_label(Text("Open")),
     Raises(TypeError, "Argument 'label' has incorrect type (expected str, got Text)")),
    ("from_label number", lambda: Status.from_label(1),
     Raises(TypeError, "Argument 'label' has incorrect type (expected str, got int)")),
    ("from_label none", lambda: Status.from_label(None),
     Raises(TypeError, "Argument 'label' has incorrect type (expected str, got NoneType)")),
    ("from_label arity", lambda: Status.from_label(),
     Raises(TypeError, "LabelEnum.from_label() missing 1 required positional argument: 'label'")),
    # lookup by value and by label
    ("value", lambda: Status(3), Status.OPEN),
    ("label", lambda: Status("禁用"), Status.DISABLED),
    ("label of a str subclass", lambda: Status(Text("Open")), Status.OPEN),
    ("unknown value", lambda: Status(9), Raises(ValueError, "9 is not a valid Dictionaries.Status")),
    ("digits as text", lambda: Status("1"), Raises(ValueError, "'1' is not a valid Dictionaries.Status")),
    ("unknown label", lambda: Status("停用"), Raises(ValueError, "'停用' is not a valid Dictionaries.Status")),
    ("true finds 1", lambda: Status(True), Status.ENABLED),
    ("false finds 0", lambda: Status(False), Status.DISABLED),
    ("_missing_ of an unknown integer", lambda: Status._missing_(5), None),
    ("_missing_ of a member's integer", lambda: Status._missing_(1), None),
    ("_missing_ of bytes", lambda: Status._missing_(b"Open"), None),
    # the base class itself has no members
    ("base labels", lambda: LabelEnum.labels(), []),
    ("base from_label", lambda: LabelEnum.from_label("x"), Raises(ValueError, "无效的标签: 'x' in LabelEnum")),
]


@pytest.mark.parametrize("case, compute, expected", EDGE_CASES, ids=[row[0] for row in EDGE_CASES])
def test_edge_cases(case, compute, expected):
    if isinstance(expected, Raises):
        with pytest.raises(expected.kind) as info:
            compute()
        assert str(info.value) == expected.message
        assert info.value.__cause__ is None
    else:
        result = compute()
        assert result == expected and type(result) is type(expected)
        if isinstance(expected, LabelEnum):
            assert result is expected


def test_from_label_refuses_a_subclass_with_a_note():
    with pytest.raises(TypeError) as info:
        Status.from_label(Text("Open"))
    assert any(SUBCLASS_NOTE in note for note in info.value.__notes__)
    with pytest.raises(TypeError) as info:
        Status.from_label(3)
    assert not hasattr(info.value, "__notes__")


def test_members_hold_value_label_and_description_in_that_order():
    assert list(vars(Status.ENABLED))[:3] == ["_value_", "_label", "_description"]
    assert (Status.ENABLED._value_, Status.ENABLED._label, Status.ENABLED._description) == (1, "启用", "可以使用")


@pytest.mark.parametrize(
    "stored, expected",
    [("替换", "替换"), (None, None), (Text("x"), TypeError("Expected str, got Text")), (7, TypeError("Expected str, got int"))],
)
@pytest.mark.parametrize("prop", ["label", "description"])
def test_properties_return_only_exact_text_or_none(prop, stored, expected):
    class Flag(LabelEnum):
        ON = 1, "开", "打开"

    setattr(Flag.ON, f"_{prop}", stored)
    if isinstance(expected, Exception):
        with pytest.raises(TypeError, match=f"^{expected}$"):
            getattr(Flag.ON, prop)
    else:
        assert getattr(Flag.ON, prop) == expected


# --- declarations that make subclass creation fail --------------------------------------

BAD_DECLARATIONS = [
    ("True, '是'", "Argument 'value' has incorrect type (expected int, got bool)"),
    ("5", "LabelEnum.__new__() missing 1 required positional argument: 'label'"),
    ("1, Text('标签')", "Argument 'label' has incorrect type (expected str, got Text)"),
    ("1, '标签', None", "Argument 'description' has incorrect type (expected str, got NoneType)"),
    ("'1', '标签'", "Argument 'value' has incorrect type (expected int, got str)"),
    ("(1,)", "LabelEnum.__new__() missing 1 required positional argument: 'label'"),
    ("1, 'a', 'b', 'c'", "LabelEnum.__new__() takes from 3 to 4 positional arguments but 5 were given"),
]


@pytest.mark.parametrize("declaration, message", BAD_DECLARATIONS)
def test_bad_member_declaration_fails_subclass_creation(declaration, message):
    namespace = {"LabelEnum": LabelEnum, "Text": Text}
    with pytest.raises(TypeError) as info:
        exec(f"class Broken(LabelEnum):\n    GOOD = 9, '好'\n    BAD = {declaration}\n", namespace)
    assert str(info.value) == message
    assert "Broken" not in namespace


@pytest.mark.parametrize(
    "args, note",
    [
        ((True, "是"), True),
        ((1, Text("标签")), True),
        ((1, "标签", Text("说明")), True),
        ((1.0, "标签"), False),
        ((1, None), False),
    ],
)
def test_member_construction_notes_refused_subclasses(args, note):
    # The enumeration machinery re-creates an error raised while a class is built from its text
    # alone, so the note is seen on a direct call of the member constructor.
    with pytest.raises(TypeError, match="^Argument '.*' has incorrect type") as info:
        LabelEnum.__new_member__(Status, *args)
    assert any(SUBCLASS_NOTE in n for n in getattr(info.value, "__notes__", [])) is note


# --- annotations, help texts, namespace -------------------------------------------------


def test_class_shape():
    assert type(LabelEnum) is enum.EnumType
    assert LabelEnum.__bases__ == (enum.IntEnum,)
    assert list(LabelEnum) == []
    declared = ["__new__", "from_label", "labels", "label", "description", "_missing_"]
    assert [name for name in LabelEnum.__dict__ if name in declared] == declared

    class Plain(enum.IntEnum):
        pass

    # beyond what the enumeration machinery gives every class, only the declared operations
    extra = set(LabelEnum.__dict__) - set(Plain.__dict__)
    assert extra == {"from_label", "labels", "label", "description", "_missing_", "__new_member__"}
    assert isinstance(LabelEnum.__dict__["from_label"], classmethod)
    assert isinstance(LabelEnum.__dict__["labels"], classmethod)
    assert isinstance(LabelEnum.__dict__["_missing_"], classmethod)
    assert isinstance(LabelEnum.__dict__["label"], property)
    assert LabelEnum.__dict__["label"].fset is None


def test_annotations_and_help_texts():
    new = LabelEnum.__new_member__
    assert str(inspect.signature(new)) == "(cls, value: int, label: str, description: str = '')"
    assert str(inspect.signature(Status.from_label)) == "(label: str)"
    assert str(inspect.signature(Status.labels)) == "() -> list[str]"
    assert LabelEnum.label.fget.__annotations__ == {"return": str}
    assert LabelEnum.description.fget.__annotations__ == {"return": str}
    assert str(inspect.signature(Status._missing_)) == "(value)"
    assert Status.from_label.__doc__ == "根据 label 查找枚举成员"
    assert Status.labels.__doc__ == "获取所有标签"
    for undocumented in (LabelEnum, new, LabelEnum.label, LabelEnum.description, LabelEnum._missing_):
        assert undocumented.__doc__ is None
    assert Status.from_label.__qualname__ == "LabelEnum.from_label"
    assert new.__module__ == "korvell_core.enum.nixwell"


def test_module_namespace_holds_only_the_enumeration_and_its_base():
    public = {name for name in vars(nixwell) if not name.startswith("__")}
    assert public == {"LabelEnum", "IntEnum"}
    assert nixwell.IntEnum is enum.IntEnum
    assert LabelEnum.__module__ == "korvell_core.enum.nixwell"


# --- label walks read each member through its `label` attribute -------------------------


def test_walks_honour_an_overridden_label():
    class Loud(LabelEnum):
        A = 1, "a"
        B = 2, "b"

        @property
        def label(self):
            return self._label.upper()

    assert Loud.labels() == ["A", "B"]
    assert Loud.from_label("B") is Loud.B and Loud("A") is Loud.A
    with pytest.raises(ValueError):
        Loud.from_label("b")


def test_walks_follow_the_metaclass_iteration():
    class Backwards(enum.EnumType):
        def __iter__(cls):
            return reversed(list(super().__iter__()))

    class Twins(LabelEnum, metaclass=Backwards):
        FIRST = 1, "同"
        SECOND = 2, "同"

    assert Twins.from_label("同") is Twins.SECOND
    assert Twins("同") is Twins.SECOND


def test_walks_see_a_replaced_label():
    class Slot(LabelEnum):
        A = 1, "a"
        B = 2, "b"

    Slot.A._label = None
    assert Slot.labels() == [None, "b"]
    assert Slot.from_label("b") is Slot.B
    Slot.A._label = Text("a")
    for walk in (Slot.labels, lambda: Slot.from_label("b"), lambda: Slot("b")):
        with pytest.raises(TypeError, match="^Expected str, got Text$"):
            walk()
