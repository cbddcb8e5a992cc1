"""Generator records: MetaColumn, MetaForeignColumn with its naming of relationship properties,
and MetaInitFile."""

import dataclasses

import pytest

from korvell_core.generate.jarnish import MetaColumn
from korvell_core.generate.kivelle import MetaInitFile
from korvell_core.generate.strovel import MetaForeignColumn


class Text(str):
    pass


def relation(**fields):
    values = dict.fromkeys(f.name for f in dataclasses.fields(MetaForeignColumn) if f.name != "referred_schema")
    return MetaForeignColumn(**{k: "" for k in values} | fields)


@pytest.mark.parametrize(
    "source, plural",
    [
        ("t_user", "users"),
        ("t_order_item", "order_items"),
        ("v_sales_summary", "sales_summaries"),
        ("t_v_log", "logs"),
        ("v_t_log", "t_logs"),
        ("t_user_person", "user_people"),
        ("T_user", "T_users"),
        ("t_log_log", "logs"),
        ("user_", "user_s"),
        ("t_", "s"),
    ],
)
def test_plural_name(source, plural):
    assert relation().get_plural_name(source) == plural


@pytest.mark.parametrize(
    "word, plural",
    [
        ("Person", "people"),
        ("PERSON", "people"),
        ("analysis", "analyses"),
        ("status", "statuses"),
        ("data", "datas"),
        ("box", "boxes"),
        ("BOX", "BOXs"),
        ("quiz", "quizes"),
        ("church", "churches"),
        ("wish", "wishes"),
        ("city", "cities"),
        ("day", "days"),
        ("CITY", "CITYs"),
        ("bAy", "bAies"),
        ("y", "ys"),
        ("leaf", "leaves"),
        ("roof", "rooves"),
        ("knife", "knives"),
        ("safe", "saves"),
        ("", "s"),
    ],
)
def test_make_plural_entity(word, plural):
    assert MetaForeignColumn._make_plural_entity(word) == plural


@pytest.mark.parametrize(
    "source, name",
    [("user_id", "user"), ("user_id_id", "user_id"), ("_id", ""), ("id", "id"), ("paid", "paid"), ("user_ID", "user_ID")],
)
def test_property_name(source, name):
    assert MetaForeignColumn.get_property_name(source) == name
    assert relation().get_property_name(source) == name


def test_plural_goes_through_the_record():
    class Loud(MetaForeignColumn):
        @classmethod
        def _make_plural_entity(cls, entity_name):
            return entity_name.upper()

    assert Loud(*[""] * 10).get_plural_name("t_order_item") == "order_ITEM"


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (5, "int"), (b"x_id", "bytes"), (Text("x_id"), "Text")])
def test_property_name_takes_exactly_text(value, got):
    with pytest.raises(TypeError, match=rf"^Argument 'source' has incorrect type \(expected str, got {got}\)") as info:
        MetaForeignColumn.get_property_name(value)
    assert bool(getattr(info.value, "__notes__", None)) == isinstance(value, str)


def test_plural_fails_on_non_text():
    with pytest.raises(AttributeError):
        relation().get_plural_name(None)
    with pytest.raises(AttributeError):
        MetaForeignColumn._make_plural_entity(3)


def test_column_record_defaults_equality_and_assignment():
    column = MetaColumn("note", "str", None, False, None, False)
    assert (column.comment, column.max_length, column.precision, column.scale, column.foreign_key, column.filled) == (
        "", None, None, None, None, None)
    assert [f.name for f in dataclasses.fields(MetaColumn)] == [
        "name", "type", "sa_type", "nullable", "default", "is_primary", "comment", "max_length", "precision", "scale",
        "foreign_key", "filled",
    ]
    by_name = MetaColumn(name="note", type="str", sa_type=None, nullable=False, default=None, is_primary=False)
    assert column == by_name
    by_name.default = "10"
    assert column != by_name
    with pytest.raises(TypeError):
        MetaColumn("note", "str", None, False, None)
    # No types are tested on construction.
    assert MetaColumn(1, 2, 3, 4, 5, 6).name == 1


def test_foreign_record_fields_in_order():
    names = [f.name for f in dataclasses.fields(MetaForeignColumn)]
    assert names[:10] == [
        "schema_name", "alias_index", "constrained_table", "constrained_class", "constrained_column", "constrained_name",
        "referred_table", "referred_class", "referred_column", "referred_name",
    ]
    record = MetaForeignColumn(*"abcdefghij")
    assert record.referred_name == "j" and record.referred_schema is None
    assert record == MetaForeignColumn(*"abcdefghij") != MetaForeignColumn(*"abcdefghiX")
    with pytest.raises(TypeError):
        MetaForeignColumn(*"abcdefghi")


def test_init_file_is_bare_until_assigned():
    record = MetaInitFile()
    assert not hasattr(record, "schema_name") and not hasattr(record, "db_config_name")
    record.schema_name = "sales"
    assert record.schema_name == "sales" and not hasattr(record, "db_config_name")
    with pytest.raises(TypeError):
        MetaInitFile("sales")
