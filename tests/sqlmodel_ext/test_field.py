from typing import Optional

import pytest
from pydantic_core import PydanticUndefined
from sqlalchemy import create_engine, inspect
from sqlalchemy.dialects import mysql
from sqlalchemy.schema import CreateTable
from sqlmodel import Session, SQLModel, select

import korvell_core
from korvell_core import Field, get_primary_id


class FieldArticle(SQLModel, table=True):
    __tablename__ = "field_article"

    id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, description="主键")
    title: str = Field(max_length=50, description="标题", sa_column_kwargs={"index": True})
    body: Optional[str] = Field(default=None)


def column(model, name):
    return model.__table__.c[name]


def test_description_becomes_the_column_comment():
    assert column(FieldArticle, "id").comment == "主键"
    assert column(FieldArticle, "title").comment == "标题"
    assert column(FieldArticle, "title").index is True
    assert column(FieldArticle, "body").comment is None
    assert FieldArticle.model_fields["title"].description == "标题"
    assert korvell_core.Field is Field


def test_comments_reach_the_ddl_of_a_dialect_with_inline_comments():
    ddl = str(CreateTable(FieldArticle.__table__).compile(dialect=mysql.dialect()))
    assert "COMMENT '主键'" in ddl and "COMMENT '标题'" in ddl


def test_table_works_on_sqlite_with_snowflake_keys():
    engine = create_engine("sqlite://")
    SQLModel.metadata.create_all(engine, tables=[FieldArticle.__table__])
    with Session(engine) as session:
        session.add_all([FieldArticle(title="a"), FieldArticle(title="b")])
        session.commit()
        rows = session.exec(select(FieldArticle).order_by(FieldArticle.id)).all()
    assert [r.title for r in rows] == ["a", "b"]
    assert all(type(r.id) is int and r.id > 1 << 22 for r in rows)
    assert {c["name"] for c in inspect(engine).get_columns("field_article")} == {"id", "title", "body"}


def test_one_mapping_given_to_several_fields_holds_the_last_comment():
    # The caller's mapping is changed in place: fields built from one mapping share it.
    shared = {"nullable": True}
    first = Field(default=None, description="名称", sa_column_kwargs=shared)
    second = Field(default=None, description="编码", sa_column_kwargs=shared)
    assert first.sa_column_kwargs is shared and second.sa_column_kwargs is shared
    assert shared == {"nullable": True, "comment": "编码"}


@pytest.mark.parametrize("description", [None, ""])
def test_presence_of_description_alone_sets_the_comment(description):
    info = Field(description=description)
    assert info.sa_column_kwargs == {"comment": description}
    assert info.description == description


class Options(dict):
    """A mapping of the caller's own kind, which must stay the object SQLModel receives."""


@pytest.mark.parametrize("kind", [dict, Options])
def test_the_callers_mapping_gains_the_comment_beside_its_other_options(kind):
    options = kind(index=True, comment="old")
    info = Field(description="new", sa_column_kwargs=options)
    assert info.sa_column_kwargs is options and type(options) is kind
    assert options == {"index": True, "comment": "new"}


def test_a_mapping_refusing_item_assignment_fails_before_sqlmodel():
    from types import MappingProxyType

    with pytest.raises(TypeError, match="item assignment"):
        Field(description="d", sa_column_kwargs=MappingProxyType({}))


def test_without_description_the_call_passes_through():
    assert Field().sa_column_kwargs is PydanticUndefined
    options = {"index": True}
    assert Field(sa_column_kwargs=options).sa_column_kwargs is options
    assert options == {"index": True}


def test_description_with_column_options_of_none_raises_type_error():
    with pytest.raises(TypeError):
        Field(description="d", sa_column_kwargs=None)


def test_positional_arguments_pass_in_order():
    info = Field(5, description="five", ge=0)
    assert info.default == 5
    assert info.sa_column_kwargs == {"comment": "five"}
    with pytest.raises(TypeError):
        Field(5, 6)  # SQLModel's own error: it takes one positional argument
