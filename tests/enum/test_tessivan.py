"""tessivan_field: a field given as value, label or both, reconciled and written back in place."""

import copy
import inspect

import pytest

from korvell_core.enum import tessivan
from korvell_core.enum.nixwell import LabelEnum
from korvell_core.enum.tessivan import tessivan_field


class Level(LabelEnum):
    LOW = 0, "低"
    HIGH = 1, "高"
    TOP = 2, "最高"
    SAME = 1, "同值"  # an alias: neither listed nor found by its label


VALUES = "[0, 1, 2]"
LABELS = "['低', '高', '最高']"
D = f"level 或 level_label 无效。允许的 level: {VALUES}，允许的 level_label: {LABELS}"


class Error:
    def __init__(self, message, cause=None, kind=ValueError):
        self.message, self.cause, self.kind = message, cause, kind


def not_valid(value):
    return f"{value!r} is not a valid Level"


CASES = [
    # neither present
    ({"other": 1}, {"other": 1, "level": None}),
    ({"level": None, "level_label": None, "other": 1}, {"level": None, "other": 1}),
    # only the label
    ({"level_label": "高", "other": 1}, {"other": 1, "level": 1}),
    ({"level": None, "level_label": "低"}, {"level": 0}),
    ({"level_label": "中"}, Error(f"无效的 level_label: '中'，允许值: {LABELS}", "无效的标签: '中' in Level")),
    ({"level_label": "同值"}, Error(f"无效的 level_label: '同值'，允许值: {LABELS}", "无效的标签: '同值' in Level")),
    ({"level_label": 5}, Error("Argument 'label' has incorrect type (expected str, got int)", kind=TypeError)),
    # only the value
    ({"level": 2, "level_label": None, "other": 1}, {"level": 2, "other": 1}),
    ({"level": 0}, {"level": 0}),
    ({"level": True}, {"level": True}),
    ({"level": "最高"}, {"level": "最高"}),
    ({"level": "1"}, Error(f"无效的 level: 1，允许值: {VALUES}", not_valid("1"))),
    ({"level": 7}, Error(f"无效的 level: 7，允许值: {VALUES}", not_valid(7))),
    ({"level": ""}, Error(f"无效的 level: ，允许值: {VALUES}", not_valid(""))),
    ({"level": [1]}, Error(f"无效的 level: [1]，允许值: {VALUES}", not_valid([1]))),
    # both
    ({"level": 1, "level_label": "高", "other": 1}, {"level": 1, "other": 1}),
    ({"level": "高", "level_label": "高"}, {"level": "高"}),
    ({"level": 1, "level_label": "低"}, Error("level(1) 与 level_label('低') 不一致，应为 '高'")),
    ({"level": "最高", "level_label": "低"}, Error("level(最高) 与 level_label('低') 不一致，应为 '最高'")),
    ({"level": 1, "level_label": 5}, Error("level(1) 与 level_label('5') 不一致，应为 '高'")),
    ({"level": 7, "level_label": "高"}, Error(D, not_valid(7))),
    ({"level": "1", "level_label": "高"}, Error(D, not_valid("1"))),
    # a mismatch whose own text says "invalid" reads as an invalid pair
    ({"level": 1, "level_label": "无效"}, Error(D, "level(1) 与 level_label('无效') 不一致，应为 '高'")),
    ({"level": 0, "level_label": "Not A Valid"}, Error(D, "level(0) 与 level_label('Not A Valid') 不一致，应为 '低'")),
]


@pytest.mark.parametrize("given, expected", CASES)
def test_reconciliation(given, expected):
    data = copy.deepcopy(given)
    if isinstance(expected, Error):
        with pytest.raises(expected.kind) as info:
            tessivan_field(data, "level", Level)
        error = info.value
        assert str(error) == expected.message
        if expected.cause is None:
            assert error.__cause__ is None
        else:
            assert type(error.__cause__) is ValueError and str(error.__cause__) == expected.cause
            assert error.__context__ is error.__cause__
        # nothing written, key order kept
        assert list(data.items()) == list(given.items())
    else:
        assert tessivan_field(data, "level", Level) is None
        assert list(data.items()) == list(expected.items())
        assert [type(v) for v in data.values()] == [type(v) for v in expected.values()]


def test_a_mismatch_is_raised_as_the_error_itself():
    data = {"level": 1, "level_label": "低"}
    with pytest.raises(ValueError) as info:
        tessivan_field(data, "level", Level)
    assert info.value.__cause__ is None and info.value.__context__ is None


@pytest.mark.parametrize(
    "field, given, message",
    [
        # "无效" in the field name turns a mismatch into the invalid-pair message
        ("无效项", {"无效项": 1, "无效项_label": "低"},
         f"无效项 或 无效项_label 无效。允许的 无效项: {VALUES}，允许的 无效项_label: {LABELS}"),
        ("a", {"a": 1, "a_label": "低"}, "a(1) 与 a_label('低') 不一致，应为 '高'"),
    ],
)
def test_field_name_makes_the_companion_key(field, given, message):
    data = dict(given)
    with pytest.raises(ValueError) as info:
        tessivan_field(data, field, Level)
    assert str(info.value) == message
    assert data == given
    data = {field + "_label": "最高"}
    tessivan_field(data=data, field_name=field, enum_cls=Level)
    assert data == {field: 2}


def test_other_errors_pass_through_and_leave_data_alone():
    import enum

    class Plain(enum.IntEnum):
        ONE = 1

    data = {"n_label": "一"}
    with pytest.raises(AttributeError, match="from_label"):
        tessivan_field(data, "n", Plain)
    assert data == {"n_label": "一"}
    data = {"n": 1, "n_label": "一"}
    with pytest.raises(AttributeError, match="label"):
        tessivan_field(data, "n", Plain)
    assert data == {"n": 1, "n_label": "一"}


def test_signature_and_namespace():
    assert str(inspect.signature(tessivan_field)) == (
        "(data: dict, field_name: str, enum_cls: type[korvell_core.enum.nixwell.LabelEnum]) -> None"
    )
    assert "_label" in tessivan_field.__doc__
    assert {name for name in vars(tessivan) if not name.startswith("__")} == {"tessivan_field", "LabelEnum"}
    with pytest.raises(TypeError, match=r"^tessivan_field\(\) missing 1 required positional argument: 'enum_cls'$"):
        tessivan_field({}, "level")
    with pytest.raises(TypeError, match=r"^tessivan_field\(\) got an unexpected keyword argument 'enum'$"):
        tessivan_field({}, "level", enum=Level)
