from typing import Optional

import pytest
from sqlalchemy import create_engine, event, text
from sqlalchemy.exc import IntegrityError
from sqlalchemy.orm import registry
from sqlmodel import Session, SQLModel

import korvell_core
from korvell_core import Relationship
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
    assert korvell_core.Relationship.__module__ == "korvell_core"
    assert korvell_core.BaseResponse is BaseResponse
    assert sorted(korvell_core.__all__) == sorted(
        ["BaseResponse", "DatabaseEngine", "Field", "Relationship", "RunningConfig", "SQLModel", "generated_metadata",
         "get_primary_id"]
    )


def test_generated_packages_of_one_database_share_one_table_collection():
    import korvell_core
    from sqlalchemy import MetaData

    shared = korvell_core.generated_metadata("One")
    assert isinstance(shared, MetaData)
    assert korvell_core.generated_metadata("One") is shared
    assert korvell_core.generated_metadata("Other") is not shared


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


# ---- relationships leave deletes to the database ----------------------------------------------------

class Base(SQLModel, registry=registry()):
    pass


class Parent(Base, table=True):
    __tablename__ = "parent"
    id: int = Field(primary_key=True)
    restricts: list["Restricted"] = Relationship(back_populates="parent")
    no_actions: list["Unruled"] = Relationship(back_populates="parent")
    cascades: list["Cascaded"] = Relationship(back_populates="parent")
    set_nulls: list["Nulled"] = Relationship(back_populates="parent")
    owned: list["Owned"] = Relationship(back_populates="parent", cascade_delete=True)


# The declarations an application writes: the rule in the key, relationships as the generator writes them.
class Restricted(Base, table=True):
    id: int = Field(primary_key=True)
    parent_id: Optional[int] = Field(default=None, foreign_key="parent.id", ondelete="RESTRICT")
    parent: Optional[Parent] = Relationship(back_populates="restricts")


class Unruled(Base, table=True):
    id: int = Field(primary_key=True)
    parent_id: Optional[int] = Field(default=None, foreign_key="parent.id")
    parent: Optional[Parent] = Relationship(back_populates="no_actions")


class Cascaded(Base, table=True):
    id: int = Field(primary_key=True)
    parent_id: int = Field(foreign_key="parent.id", ondelete="CASCADE")
    parent: Optional[Parent] = Relationship(back_populates="cascades")


class Nulled(Base, table=True):
    id: int = Field(primary_key=True)
    parent_id: Optional[int] = Field(default=None, foreign_key="parent.id", ondelete="SET NULL")
    parent: Optional[Parent] = Relationship(back_populates="set_nulls")


# A relationship that asks for the ORM's own cascade keeps it.
class Owned(Base, table=True):
    id: int = Field(primary_key=True)
    parent_id: Optional[int] = Field(default=None, foreign_key="parent.id")
    parent: Optional[Parent] = Relationship(back_populates="owned")


@pytest.fixture
def engine(tmp_path):
    made = create_engine(f"sqlite:///{tmp_path / 'rules.db'}")
    event.listen(made, "connect", lambda connection, _: connection.execute("PRAGMA foreign_keys=ON"))
    Base.metadata.create_all(made)
    yield made
    made.dispose()


# child class -> what deleting its parent leaves: the parent refused and the child's key kept, the
# child gone, or the child's key NULL
@pytest.mark.parametrize("child, left", [(Restricted, "refused"), (Unruled, "refused"), (Cascaded, "gone"),
                                         (Nulled, None), (Owned, "gone")])
def test_deletes_follow_the_database(engine, child, left):
    with Session(engine) as session:
        session.add(Parent(id=1))
        session.add(child(id=10, parent_id=1))
        session.commit()
    with Session(engine) as session:
        parent = session.get(Parent, 1)
        assert [c.id for rel in ("restricts", "no_actions", "cascades", "set_nulls", "owned")
                for c in getattr(parent, rel)] == [10]  # the children loaded, as a session may hold them
        session.delete(parent)
        if left == "refused":
            with pytest.raises(IntegrityError):
                session.commit()
        else:
            session.commit()
    with engine.connect() as connection:
        parents = connection.execute(text("SELECT id FROM parent")).all()
        children = connection.execute(text(f"SELECT parent_id FROM {child.__tablename__}")).all()
    assert parents == ([(1,)] if left == "refused" else [])
    assert children == {"refused": [(1,)], "gone": []}.get(left, [(None,)])
