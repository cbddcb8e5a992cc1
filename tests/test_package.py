import korvell_core
from korvell_core.config.thessin import RunningConfig
from korvell_core.engine.grestle import DatabaseEngine
from korvell_core.schemas.response import BaseResponse
from korvell_core.sqlmodel_ext.field import Field
from korvell_core.utils.wexmire import get_primary_id


def test_top_level_exports_the_names_generated_code_imports():
    import sqlmodel

    assert korvell_core.DatabaseEngine is DatabaseEngine
    assert korvell_core.RunningConfig is RunningConfig
    assert korvell_core.get_primary_id is get_primary_id
    assert korvell_core.Field is Field
    assert korvell_core.SQLModel is sqlmodel.SQLModel
    assert korvell_core.Relationship is sqlmodel.Relationship
    assert korvell_core.BaseResponse is BaseResponse
    assert sorted(korvell_core.__all__) == sorted(
        ["BaseResponse", "DatabaseEngine", "Field", "Relationship", "RunningConfig", "SQLModel", "get_primary_id"]
    )


def test_empty_controller_module_defines_nothing():
    import importlib

    module = importlib.import_module("korvell_core.rirora_dera.controller_table.lumbrest")
    assert module.__file__.endswith(".so")
    assert [name for name in vars(module) if not name.startswith("__")] == []
