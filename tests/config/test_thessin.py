import inspect

import pytest

from korvell_core import RunningConfig


@pytest.mark.parametrize("method", ["get_sqlmodel_schema", "get_controller_schema"])
@pytest.mark.parametrize(
    "given, keeps",
    [("", False), (None, False), (False, False), ("public", True), (["x"], True), (0, False)],
)
def test_schema_rules(method, given, keeps):
    rule = getattr(RunningConfig, method)
    for result in (rule(given), rule(schema_name=given)):
        assert result is (given if keeps else None)


def test_schema_rule_passes_truth_test_errors():
    class Broken:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        RunningConfig.get_sqlmodel_schema(Broken())


@pytest.mark.parametrize("engine_name, schema_name", [("Auth", "s"), ("Auth", None), (None, "s")])
def test_engine_name_is_returned_unchanged(engine_name, schema_name):
    assert RunningConfig.get_engine_name(engine_name, schema_name) is engine_name
    assert RunningConfig.get_engine_name(engine_name=engine_name, schema_name=schema_name) is engine_name


@pytest.mark.parametrize(
    "call",
    [
        lambda: RunningConfig.get_sqlmodel_schema(),
        lambda: RunningConfig.get_controller_schema(name="x"),
        lambda: RunningConfig.get_engine_name("Auth"),
    ],
)
def test_bad_calls_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_shape():
    assert RunningConfig.__module__ == "korvell_core.config.thessin"
    assert RunningConfig.__bases__ == (object,)
    assert str(inspect.signature(RunningConfig.get_engine_name)) == "(engine_name, schema_name)"
    assert str(inspect.signature(RunningConfig.get_sqlmodel_schema)) == "(schema_name)"
    for name in ("get_sqlmodel_schema", "get_controller_schema", "get_engine_name"):
        assert isinstance(inspect.getattr_static(RunningConfig, name), classmethod)
