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


def test_the_declared_ranges_hold_the_pinned_versions():
    """Every dependency the package declares (extras included) admits the version requirements.txt pins:
    the set-up installs the package without its dependencies, so nothing else tells a pin moved out."""
    import tomllib
    from pathlib import Path

    from packaging.requirements import Requirement
    from packaging.utils import canonicalize_name

    root = Path(__file__).resolve().parents[1]
    project = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    pins = dict(line.split("==") for line in (root / "requirements.txt").read_text(encoding="utf-8").split("\n")
                if "==" in line and not line.startswith("#"))
    pins = {canonicalize_name(name): version.strip() for name, version in pins.items()}
    declared = [Requirement(text) for text in project["dependencies"]]
    declared += [Requirement(text) for extra in project["optional-dependencies"].values() for text in extra]
    outside = [str(r) for r in declared if not r.specifier.contains(pins.get(canonicalize_name(r.name), "0"))]
    assert outside == []
