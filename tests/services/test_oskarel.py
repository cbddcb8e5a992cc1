"""EnumService.resolve_field: the reconciliation behind a service class, and the argument checks
both entry points share."""

import inspect
from collections import OrderedDict, defaultdict

import pytest

from korvell_core.enum.nixwell import LabelEnum
from korvell_core.enum.tessivan import tessivan_field
from korvell_core.services import oskarel
from korvell_core.services.oskarel import EnumService

SUBCLASS_NOTE = "Subclasses of built-in types are refused"


class Shade(LabelEnum):
    LIGHT = 1, "浅"
    DARK = 2, "深"


class Data(dict):
    pass


class Text(str):
    pass


ENTRY_POINTS = [tessivan_field, EnumService.resolve_field]


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=["tessivan_field", "resolve_field"])
@pytest.mark.parametrize(
    "data, field_name, message, note",
    [
        (OrderedDict(), "shade", "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)", True),
        (defaultdict(int), "shade", "Argument 'data' has incorrect type (expected dict, got collections.defaultdict)", True),
        (Data(), "shade", "Argument 'data' has incorrect type (expected dict, got Data)", True),
        ([("shade", 1)], "shade", "Argument 'data' has incorrect type (expected dict, got list)", False),
        (None, "shade", "Argument 'data' has incorrect type (expected dict, got NoneType)", False),
        ({}, Text("shade"), "Argument 'field_name' has incorrect type (expected str, got Text)", True),
        ({}, b"shade", "Argument 'field_name' has incorrect type (expected str, got bytes)", False),
        (OrderedDict(), 1, "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)", True),
    ],
)
def test_argument_types(entry, data, field_name, message, note):
    before = None if data is None else list(data)
    with pytest.raises(TypeError) as info:
        entry(data, field_name, Shade)
    assert str(info.value) == message
    assert any(SUBCLASS_NOTE in n for n in getattr(info.value, "__notes__", [])) is note
    assert (None if data is None else list(data)) == before


def test_resolve_field_reconciles_in_place():
    data = {"shade_label": "深", "name": "x"}
    assert EnumService.resolve_field(data, "shade", Shade) is None
    assert data == {"name": "x", "shade": 2}
    data = {"shade": 2, "shade_label": "浅"}
    with pytest.raises(ValueError, match=r"^shade\(2\) 与 shade_label\('浅'\) 不一致，应为 '深'$"):
        EnumService.resolve_field(data=data, field_name="shade", enum_cls=Shade)
    assert data == {"shade": 2, "shade_label": "浅"}


def test_resolve_field_looks_the_reconciler_up_on_every_call(monkeypatch):
    calls = []
    failure = LookupError("从替身抛出")

    def stand_in(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) == 2:
            raise failure
        return "discarded"

    data = {"shade": 1}
    assert EnumService.resolve_field(data, "shade", Shade) is None  # the real one, first
    monkeypatch.setattr(oskarel, "tessivan_field", stand_in)
    assert EnumService.resolve_field(data, field_name="shade", enum_cls=Shade) is None
    assert calls == [((data, "shade", Shade), {})]
    with pytest.raises(LookupError) as info:
        EnumService.resolve_field(data, "shade", Shade)
    assert info.value is failure
    # the argument checks stay with the service, before the reconciler is reached
    with pytest.raises(TypeError):
        EnumService.resolve_field(OrderedDict(), "shade", Shade)
    assert len(calls) == 2
    monkeypatch.undo()
    EnumService.resolve_field(data, "shade", Shade)
    assert len(calls) == 2


def test_service_shape():
    assert EnumService.__bases__ == (object,)
    assert EnumService.__doc__ and EnumService.resolve_field.__doc__
    assert isinstance(EnumService.__dict__["resolve_field"], classmethod)
    assert str(inspect.signature(EnumService.resolve_field)) == (
        "(data: dict, field_name: str, enum_cls: type[korvell_core.enum.nixwell.LabelEnum]) -> None"
    )
    assert {name for name in vars(oskarel) if not name.startswith("__")} == {"EnumService", "LabelEnum", "tessivan_field"}
    assert oskarel.tessivan_field is tessivan_field
