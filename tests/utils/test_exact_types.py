"""The exact-type rule at every enforced parameter and result of the core utility modules."""

from collections import OrderedDict, defaultdict

import pytest

from korvell_core.utils.plimsor import CoreUtil
from korvell_core.utils.wexmire import generate_unique_util, get_primary_id


class Text(str):
    pass


def argument(expected, got):
    return f"^Argument 'source' has incorrect type \\(expected {expected}, got {got}\\)$"


def result(expected, got):
    return f"^Expected {expected}, got {got}$"


def drawing(value):
    """Calls `draw` with the process-wide generator yielding `value`."""

    def call(monkeypatch, draw):
        monkeypatch.setattr(generate_unique_util, "generator", iter([value]))
        return draw()

    return call


def calling(*args):
    return lambda monkeypatch, f: f(*args)


@pytest.mark.parametrize(
    "function, call, message",
    [
        (CoreUtil.dict_to_bytes, calling(OrderedDict(a=1)), argument("dict", "collections.OrderedDict")),
        (CoreUtil.dict_to_bytes, calling(None), argument("dict", "NoneType")),
        (CoreUtil.dict_to_str, calling(defaultdict(int)), argument("dict", "collections.defaultdict")),
        (CoreUtil.dict_to_str, calling([("a", 1)]), argument("dict", "list")),
        (CoreUtil.bytes_to_dict, calling(bytearray(b"{}")), argument("bytes", "bytearray")),
        (CoreUtil.bytes_to_dict, calling("{}"), argument("bytes", "str")),
        (CoreUtil.bytes_to_dict, calling(None), argument("bytes", "NoneType")),
        (CoreUtil.str_to_dict, calling(Text("{}")), argument("str", "Text")),
        (CoreUtil.str_to_dict, calling(b"{}"), argument("str", "bytes")),
        (CoreUtil.str_to_dict, calling(None), argument("str", "NoneType")),
        (CoreUtil.str_to_dict, calling("[1]"), result("dict", "list")),
        (CoreUtil.str_to_dict, calling('"text"'), result("dict", "str")),
        (CoreUtil.bytes_to_dict, calling(b"1"), result("dict", "int")),
        (generate_unique_util.generate_id, drawing(True), result("int", "bool")),
        (get_primary_id, drawing(True), result("int", "bool")),
        (get_primary_id, drawing(1.0), result("int", "float")),
        (get_primary_id, drawing("1"), result("int", "str")),
    ],
)
def test_exact_type_rule(monkeypatch, function, call, message):
    with pytest.raises(TypeError, match=message):
        call(monkeypatch, function)


def test_source_is_also_checked_when_given_by_keyword():
    with pytest.raises(TypeError, match=argument("dict", "collections.OrderedDict")):
        CoreUtil.dict_to_str(source=OrderedDict())
    assert CoreUtil.str_to_dict(source='{"a": 1}') == {"a": 1}
