"""Declaration text and table metadata against plain-Python versions of the same algorithms.

1. The declaration filters (table, base, response, child, parent) over 10,000 column records.
2. MetaTable over a fake inspector (40 columns, 12 foreign-key records in the schema).

Rounds alternate one run of ours with one run of the baseline; the best of each is kept. A control
line times the baseline against itself, so the noise of the machine is visible next to the ratios.
Run from the repository root: .venv/bin/python bench/bench_declarations.py [--rounds N] [--quick]
"""

import argparse
import keyword
import time
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Optional

import example_config  # noqa: F401
import harness  # noqa: E402

from sqlalchemy import BigInteger, DateTime, Integer, Numeric, String, Text  # noqa: E402

from korvell_core.generate.drevik import MetaTable  # noqa: E402
from korvell_core.generate.jarnish import MetaColumn  # noqa: E402
from korvell_core.generate.strovel import MetaForeignColumn  # noqa: E402
from korvell_core.generate.vostrel import TemplateBuilder  # noqa: E402

# ---- plain Python: records ---------------------------------------------------------------------


@dataclass
class PyForeign:
    schema_name: str
    alias_index: str
    constrained_table: str
    constrained_class: str
    constrained_column: str
    constrained_name: str
    referred_table: str
    referred_class: str
    referred_column: str
    referred_name: str
    referred_schema: Optional[str] = None

    def get_plural_name(self, source):
        if source.startswith("t_"):
            source = source[2:]
        if source.startswith("v_"):
            source = source[2:]
        head, _, tail = source.rpartition("_")
        if not _:
            head = tail = source
        plural = self._make_plural_entity(tail)
        return plural if head == tail else head + "_" + plural

    @classmethod
    def get_property_name(cls, source):
        if type(source) is not str:
            raise TypeError("Argument 'source' has incorrect type")
        return source[:-3] if source.endswith("_id") else source

    @classmethod
    def _make_plural_entity(cls, word):
        if word.lower() in IRREGULAR:
            return IRREGULAR[word.lower()]
        if word.endswith(("s", "x", "z", "sh", "ch")):
            return word + "es"
        if word.endswith("y") and len(word) >= 2 and word[-2] not in "aeiou":
            return word[:-1] + "ies"
        if word.endswith("f"):
            return word[:-1] + "ves"
        if word.endswith("fe"):
            return word[:-2] + "ves"
        return word + "s"


IRREGULAR = {"person": "people", "child": "children", "index": "indices"}


@dataclass
class PyColumn:
    name: str
    type: Any
    sa_type: Optional[str]
    nullable: bool
    default: Optional[str]
    is_primary: bool
    comment: str = ""
    max_length: Optional[int] = None
    precision: Optional[int] = None
    scale: Optional[int] = None
    foreign_key: Optional[PyForeign] = None
    filled: Optional[str] = None


# ---- plain Python: the filters --------------------------------------------------------------------

ESCAPES = {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escaped(value, fstring=False):
    out = []
    for c in str(value):
        if c in ESCAPES:
            out.append(ESCAPES[c])
        elif c in "{}":
            out.append(c * 2 if fstring else c)
        elif ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0:
            out.append(f"\\x{ord(c):02x}")
        else:
            out.append(c)
    return "".join(out)


def safe(name, column=True):
    if name.isidentifier() and not keyword.iskeyword(name) and not (column and name.startswith("_")):
        return name
    out = "".join(c if ("a" + c).isidentifier() else "_" for c in name) or "f"
    if out[0].isdigit():
        out = "f_" + out
    elif column and out[0] == "_":
        out = "f" + out
    return out + "_" if keyword.iskeyword(out) else out


def split_outside(text, sep, keep):
    pieces, literal, esc, start = [], False, False, 0
    for i, c in enumerate(text):
        if literal:
            if esc:
                esc = False
            elif c == "\\":
                esc = True
            elif c == '"':
                literal = False
        elif c == '"':
            literal = True
        elif c == sep:
            pieces.append(text[start : i + 1 if keep else i])
            start = i + 1
    pieces.append(text[start:])
    return pieces


DICT_METHODS = {"clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem", "setdefault", "update", "values"}


class PlainBuilder:
    default_factory = True

    @classmethod
    def _format_line_output(cls, source_text, prefix_length):
        if not source_text:
            return ""
        limit = 113 if prefix_length > 10 else 110
        indent = " " * prefix_length
        lines = []
        for paragraph in split_outside(source_text, "\n", False):
            if not paragraph.strip():
                lines.append("")
                continue
            segments = [s.strip() for s in split_outside(paragraph, ",", True)]
            current = segments[0]
            for segment in segments[1:]:
                if len(current) + len(segment) + 1 > limit:
                    lines.append(current.rstrip())
                    current = indent + segment
                else:
                    current += " " + segment
            if current.strip():
                lines.append(current.rstrip())
        lines[0] = lines[0].lstrip()
        for i in range(1, len(lines)):
            if lines[i] and not lines[i].startswith(indent):
                lines[i] = indent + lines[i].lstrip()
        return "\n".join(lines)

    @staticmethod
    def _head(column):
        type_def = f"Optional[{column.type}]" if column.nullable else column.type
        return f"{safe(column.name)}: {type_def}"

    @staticmethod
    def _default(column, options):
        if column.default:
            value = column.default if column.type == "int" else f'"{escaped(column.default)}"'
            options.append(f"default={value}")
        elif column.nullable:
            options.append("default=None")

    @staticmethod
    def _digits(column, options):
        if column.sa_type and "Numeric" in column.sa_type:
            if column.precision:
                options.append(f"max_digits={column.precision}")
            if column.scale:
                options.append(f"decimal_places={column.scale}")

    @classmethod
    def format_column(cls, column):
        head, options = cls._head(column), []
        cls._default(column, options)
        factories = {"datetime": "datetime.now()", "date": "datetime.now().date()", "time": "datetime.now().time()"}
        # an unmarked record reads as its fields say; reflection marks the columns without the current time
        factory = factories.get(column.type) if column.filled in (None, "clock") else None
        database = column.filled in ("database", "default", "generated")
        if (database or column.filled == "stamp") and not column.nullable and not column.default:
            options.append("default=None")
        if column.is_primary:
            if cls.default_factory and column.filled is None and column.type not in factories:
                options.append("default_factory=get_primary_id")
                if column.nullable and "default=None" in options:
                    options.remove("default=None")
            options.append("primary_key=True")
        if factory:
            options.append(f"default_factory=lambda: {factory}")
            if column.nullable and "default=None" in options:
                options.remove("default=None")
        if column.max_length:
            options.append(f"max_length={column.max_length}")
        if column.nullable:
            options.append("nullable=True")
        cls._digits(column, options)
        if column.sa_type:
            options.append(f"sa_type={column.sa_type}")
        if column.comment:
            options.append(f'description="{escaped(column.comment)}"')
        fk = column.foreign_key
        if fk:
            options.append(f'foreign_key=f"{{get_foreign_schema()}}{escaped(fk.referred_table, True)}.'
                           f'{escaped(fk.referred_column, True)}"')
        if safe(column.name) != column.name:
            options.append(f'sa_column_kwargs={{"name": "{escaped(column.name)}"}}')
        text = head if not options else f"{head} = Field({chr(10) if fk else ''}{', '.join(options)})"
        return cls._format_line_output(text, 8 if fk else len(head) + 13)

    @classmethod
    def format_column_table(cls, column):
        return cls.format_column(column)

    @classmethod
    def format_column_base(cls, column):
        head, options = cls._head(column), []
        cls._default(column, options)
        if column.filled in ("database", "default", "clock") and not column.nullable and not column.default:
            options.append("default=None")
        if column.max_length:
            options.append(f"max_length={column.max_length}")
        if column.sa_type == "BigInteger":
            options.append("sa_type=BigInteger")
        cls._digits(column, options)
        if column.comment:
            options.append(f'description="{escaped(column.comment)}"')
        text = head if not options else f"{head} = Field({', '.join(options)})"
        return cls._format_line_output(text, len(head) + 13)

    @classmethod
    def format_column_response(cls, column):
        head, options = cls._head(column), []
        if column.comment:
            options.append(f'description="{escaped(column.comment)}"')
        if column.nullable:
            options.append("default=None")
        if column.sa_type == "BigInteger":
            options.append("sa_type=BigInteger")
        text = head if not options else f"{head} = Field({', '.join(options)})"
        return cls._format_line_output(text, len(head) + 13)

    @staticmethod
    def _names(record):
        prop = record.get_property_name(record.constrained_column)
        prop = safe(record.constrained_column) + "_ref" if not prop or prop == record.constrained_column else safe(prop)
        plural = safe(record.get_plural_name(record.constrained_name)) + record.alias_index
        # a relationship named like a dict method would be handed the method when a create validates a dict
        prop, plural = (name + "_" if name in DICT_METHODS else name for name in (prop, plural))
        shared = []
        if record.alias_index:
            shared.append(f'"foreign_keys": "[{record.constrained_class}.{safe(record.constrained_column)}]"')
        child = list(shared)
        if record.constrained_table == record.referred_table:
            child.append(f'"remote_side": "[{record.referred_class}.{safe(record.referred_column)}]"')
        kw = lambda e: f", sa_relationship_kwargs={{{', '.join(e)}}}" if e else ""  # noqa: E731
        return prop, plural, kw(shared), kw(child)

    @staticmethod
    def format_column_child(record):
        prop, plural, _, child = PlainBuilder._names(record)
        return f'{prop}: "{record.referred_class}" = Relationship(back_populates="{plural}"{child})'

    @staticmethod
    def format_column_parent(record):
        prop, plural, shared, _ = PlainBuilder._names(record)
        return f'{plural}: list["{record.constrained_class}"] = Relationship(back_populates="{prop}"{shared})'


# ---- plain Python: table metadata ------------------------------------------------------------------


def class_name_of(name):
    return "".join(p.capitalize() for p in safe(name, False).split("_"))


class PlainMetaTable:
    _default_field = ["create_by", "create_at", "update_by", "update_at", "tenant_id"]
    _default_response_field = ["tenant_id"]

    def __init__(self, *, inspector, table_or_view_name, schema_name, default_schema_name, support_schema,
                 parent_foreign_keys):
        self.inspector, self.schema_name, self.support_schema = inspector, schema_name, support_schema
        self.table_or_view_name = table_or_view_name
        self.file_name = self._get_file_name(table_or_view_name)
        self.class_name = self._get_class_name(table_or_view_name)
        tables = {safe(table_or_view_name, False): table_or_view_name}
        for record in parent_foreign_keys:
            names = [record.get("table_name")]
            if not foreign_schema(record, schema_name):
                names.append(record.get("referred_table"))
            for name in names:
                if type(name) is str and tables.setdefault(safe(name, False), name) != name:
                    raise ValueError("shared identifier")
        self._child_foreign_keys = [dict(r) for r in parent_foreign_keys if r["table_name"] == table_or_view_name]
        self.child_columns = []
        self._columns = self.get_columns()
        seen = {}
        for c in self._columns:
            if seen.setdefault(safe(c.name), c.name) != c.name:
                raise ValueError("shared identifier")
        self.parent_columns = self._get_parent_columns(parent_foreign_keys)
        self.base_columns = [c for c in self._columns
                             if c.name not in self._default_field and not c.is_primary and c.filled != "generated"]
        self.database_columns = ([c for c in self._columns if c.is_primary]
                                 + [c for c in self._columns if c.foreign_key is not None and not c.is_primary]
                                 + [c for c in self._columns if c.foreign_key is None and not c.is_primary])
        self.response_columns = [c for c in self._columns if c.name not in self._default_response_field]
        self.comment = self.inspector.get_table_comment(table_or_view_name, schema_name)["text"] if support_schema else ""
        self.generated_date = datetime.now().strftime("%Y/%m/%d %H:%M:%S")
        self.entity_imports = self._get_entity_imports()
        self.table_args = '{"schema": get_table_schema()' + (f', "comment": "{escaped(self.comment)}"}}' if self.comment else "}")
        if not schema_name:
            self.schema_name = default_schema_name

    @staticmethod
    def _get_file_name(name):
        if type(name) is not str:
            raise TypeError("Argument 'table_or_view_name' has incorrect type")
        return safe(name, False)

    def _get_class_name(self, name):
        return class_name_of(self._get_file_name(name))

    @staticmethod
    def get_sa_type(column_type, is_primary):
        # A naive date-time column names its own type (a bare datetime field would be time-zone aware).
        if isinstance(column_type, DateTime):
            return "DateTime(timezone=True)" if column_type.timezone else "DateTime"
        sql_type = str(column_type).upper()
        if not is_primary and "NUMERIC" in sql_type:
            return "Numeric"
        return SA_TYPES.get(sql_type)

    def get_columns(self):
        columns, keys = [], []
        for entry in self.inspector.get_columns(self.table_or_view_name, self.schema_name):
            pk = self.inspector.get_pk_constraint(self.table_or_view_name, self.schema_name)
            pk_names = pk.get("constrained_columns", [])
            is_primary = entry["name"] in pk_names
            relation = None
            for record in self._child_foreign_keys:
                if record["constrained_columns"][0] == entry["name"]:
                    referred = record["referred_table"]
                    relation = PyForeign(self.schema_name, record["alias_index"], self.table_or_view_name, self.class_name,
                                         entry["name"], self._get_file_name(self.table_or_view_name), referred,
                                         self._get_class_name(referred), record["referred_columns"][0],
                                         self._get_file_name(referred), foreign_schema(record, self.schema_name))
                    if not relation.referred_schema:
                        self.child_columns.append(relation)
            column_type = entry["type"]
            type_name = column_type.python_type.__name__
            sa_type = self.get_sa_type(column_type, is_primary)
            if not (sa_type or "").startswith("JSON(") and type_name not in MAPPED:
                raise ValueError("unmappable")
            comment = entry.get("comment")
            nullable = False if is_primary else entry["nullable"]
            columns.append(PyColumn(entry["name"], type_name, sa_type,
                                    nullable, None, is_primary, "" if comment is None else str(comment).replace(",", "-"),
                                    getattr(column_type, "length", None), getattr(column_type, "precision", None),
                                    getattr(column_type, "scale", None), relation,
                                    self._filled(entry, type_name, sa_type, nullable, is_primary, len(pk_names) == 1)))
            if is_primary:
                keys.append(entry["name"])
        for key in keys:
            parent = key.replace("_id", "_pid")
            for column in columns:
                if parent != key and column.name == parent:
                    column.default = "-1"
                elif column.name == "sort_order":
                    column.default = "10"
        return columns

    def _filled(self, entry, type_name, sa_type, nullable, is_primary, one_key):
        """Who fills the column a create leaves out."""
        identity = entry.get("identity")
        if entry.get("computed") or (identity and identity.get("always")):
            return "generated"
        if entry.get("default") is not None or identity:
            # a key's DEFAULT that is no sequence only stands in for a value the client may send
            sequence = identity or "nextval(" in str(entry.get("default"))
            return "default" if is_primary and not sequence else "database"
        if type_name in ("datetime", "date", "time"):
            return "null" if nullable else "clock"
        if is_primary and not (one_key and sa_type == "BigInteger"):
            return "client"
        if not is_primary and not nullable and entry["name"] in self._default_field:
            return "stamp"
        return None

    def _get_parent_columns(self, records):
        out = []
        for column in self._columns:
            for r in records:
                if (column.name == r["referred_columns"][0] and self.table_or_view_name == r["referred_table"]
                        and not foreign_schema(r, self.schema_name)):
                    out.append(PyForeign(self.schema_name, r["alias_index"], r["table_name"], self._get_class_name(r["table_name"]),
                                         r["constrained_columns"][0], self._get_file_name(r["table_name"]), r["referred_table"],
                                         self._get_class_name(r["referred_table"]), r["referred_columns"][0],
                                         self._get_file_name(r["referred_table"])))
        return out

    def _get_entity_imports(self):
        dates, typing, sa = [], [], []
        for c in self._columns:
            if c.type in ("datetime", "date", "time", "timedelta"):
                # the current-time factories call datetime.now()
                factory = c.type != "timedelta" and c.filled in (None, "clock")
                for name in (c.type, "datetime") if factory else (c.type,):
                    if name not in dates:
                        dates.append(name)
            if c.nullable and "Optional" not in typing:
                typing.append("Optional")
            if c.foreign_key and c.foreign_key.referred_class != self.class_name and "TYPE_CHECKING" not in typing:
                typing.append("TYPE_CHECKING")
            if c.sa_type:
                name = "Numeric" if "Numeric" in c.sa_type else c.sa_type.split("(")[0]
                if name not in sa:
                    sa.append(name)
        if any(p.constrained_class != self.class_name for p in self.parent_columns) and "TYPE_CHECKING" not in typing:
            typing.append("TYPE_CHECKING")
        lines = []
        if dates:
            lines.append("from datetime import " + ", ".join(dates))
        if any(c.type == "Decimal" for c in self._columns):
            lines.append("from decimal import Decimal")
        if any(c.type == "UUID" for c in self._columns):
            lines.append("from uuid import UUID")
        if typing:
            lines.append("from typing import " + ", ".join(typing))
        if lines:
            lines.append("")
        if sa:
            lines += ["from sqlalchemy import " + ", ".join(sa), ""]
        related = any(c.foreign_key for c in self._columns)
        lines.append("from korvell_core import SQLModel, Field" + (", Relationship" if related or self.parent_columns else ""))
        lines.append("from korvell_core import get_primary_id, BaseResponse")
        lines.append("from ... import RegistryModel, get_table_schema" + (", get_foreign_schema" if related else ""))
        block = ["\nif TYPE_CHECKING:"] if related else []
        for c in self._columns:
            fk = c.foreign_key
            if fk and fk.referred_class != self.class_name:
                line = f"    from .{fk.referred_name} import {fk.referred_class}"
                if line not in block:
                    block.append(line)
        if self.parent_columns:
            if "\nif TYPE_CHECKING:" not in block:
                block.insert(0, "\nif TYPE_CHECKING:")
            for p in self.parent_columns:
                line = f"    from .{p.constrained_name} import {p.constrained_class}"
                if p.constrained_class != self.class_name and line not in block:
                    block.append(line)
        if len(block) > 1:
            lines.append("\n".join(block))
        return lines


MAPPED = {"int", "str", "float", "bool", "bytes", "Decimal", "UUID", "date", "time", "datetime", "timedelta"}


def foreign_schema(record, schema_name):
    referred = record.get("referred_schema")
    return referred if referred and referred != schema_name else None


SA_TYPES = {"BIGINT": "BigInteger", "SMALLINT": "SmallInteger", "TEXT": "Text", "NVARCHAR": "Unicode", "DOUBLE": "Double",
            "TINYINT(1)": "Boolean", "BOOLEAN": "Boolean", "NUMERIC": "Numeric", "JSON": "JSON(none_as_null=True)",
            "JSONB": "JSON(none_as_null=True)"}


class FakeInspector:
    def __init__(self, columns, pk):
        self.columns, self.pk = columns, {"constrained_columns": pk}

    def get_columns(self, table, schema):
        return self.columns

    def get_pk_constraint(self, table, schema):
        return self.pk

    def get_table_comment(self, table, schema):
        return {"text": "Orders, all of them"}


# ---- workloads -------------------------------------------------------------------------------------


def records(column_class, foreign_class):
    kinds = [
        dict(type="int", sa_type="BigInteger", nullable=False, is_primary=True, comment="Order number"),
        dict(type="str", sa_type=None, nullable=True, max_length=120, comment="Short title shown in lists"),
        dict(type="Decimal", sa_type="Numeric", nullable=True, precision=12, scale=2, comment="Total amount, gross"),
        dict(type="datetime", sa_type=None, nullable=True, comment="Time the order was placed"),
        dict(type="int", sa_type="BigInteger", nullable=True, comment="Customer who placed the order", fk=True),
        dict(type="str", sa_type="Text", nullable=False, comment='Said "hi" \\ {x}'),
    ]
    out = []
    for i in range(10_000):
        k = dict(kinds[i % len(kinds)])
        fk = None
        if k.pop("fk", False):
            fk = foreign_class("", str(i % 3 or ""), "shop_order", "ShopOrder", f"customer_{i}_id", "shop_order",
                               "shop_customer", "ShopCustomer", "customer_id", "shop_customer")
        out.append(column_class(f"column_{i}", k.pop("type"), k.pop("sa_type"), k.pop("nullable"), None,
                                k.pop("is_primary", False), foreign_key=fk, **k))
    return out


def run_filters(builder, columns):
    for c in columns:
        builder.format_column_table(c)
        builder.format_column_base(c)
        builder.format_column_response(c)
        fk = c.foreign_key
        if fk is not None:
            builder.format_column_child(fk)
            builder.format_column_parent(fk)


def table_inputs():
    types = [BigInteger(), String(50), Numeric(12, 2), DateTime(), Integer(), Text()]
    columns = [{"name": f"c{i}_id" if i % 5 == 0 else f"c{i}", "type": types[i % len(types)], "nullable": i % 2 == 0,
                "comment": f"Column {i}, described"} for i in range(40)]
    columns[0]["name"] = "order_id"
    columns.append({"name": "sort_order", "type": Integer(), "nullable": False})
    fks = [{"table_name": "t_order", "constrained_columns": [f"c{i}_id"], "referred_table": f"t_ref{i % 4}",
            "referred_columns": ["ref_id"], "alias_index": str(i % 3 or ""), "name": None} for i in range(5, 40, 5)]
    fks += [{"table_name": f"t_other{i}", "constrained_columns": ["order_id"], "referred_table": "t_order",
             "referred_columns": ["order_id"], "alias_index": "", "name": None} for i in range(5)]
    return FakeInspector(columns, ["order_id"]), fks


def run_tables(cls, inspector, fks, n=200):
    for _ in range(n):
        cls(inspector=inspector, table_or_view_name="t_order", schema_name="sales", default_schema_name="public",
            support_schema=True, parent_foreign_keys=fks)


def check_same_output():
    ours, plain = records(MetaColumn, MetaForeignColumn), records(PyColumn, PyForeign)
    for a, b in zip(ours, plain):
        for name in ("format_column_table", "format_column_base", "format_column_response"):
            assert getattr(TemplateBuilder, name)(a) == getattr(PlainBuilder, name)(b), (name, a)
        if a.foreign_key:
            assert TemplateBuilder.format_column_child(a.foreign_key) == PlainBuilder.format_column_child(b.foreign_key)
            assert TemplateBuilder.format_column_parent(a.foreign_key) == PlainBuilder.format_column_parent(b.foreign_key)
    inspector, fks = table_inputs()
    mine = MetaTable(inspector=inspector, table_or_view_name="t_order", schema_name="sales", default_schema_name="public",
                     support_schema=True, parent_foreign_keys=fks)
    theirs = PlainMetaTable(inspector=inspector, table_or_view_name="t_order", schema_name="sales",
                            default_schema_name="public", support_schema=True, parent_foreign_keys=fks)
    for name in ("entity_imports", "table_args", "class_name", "file_name"):
        assert getattr(mine, name) == getattr(theirs, name), name
    assert [c.name for c in mine.database_columns] == [c.name for c in theirs.database_columns]
    assert [(c.default, c.comment, c.sa_type, c.type) for c in mine._columns] == [
        (c.default, c.comment, c.sa_type, c.type) for c in theirs._columns]
    assert len(mine.child_columns) == len(theirs.child_columns) and len(mine.parent_columns) == len(theirs.parent_columns)


def timed(f):
    start = time.perf_counter()
    f()
    return time.perf_counter() - start


def run_library(inspector, n=200):
    """The reflection library's share of run_tables: the inspector's answers and the type texts."""
    for _ in range(n):
        for entry in inspector.get_columns("t_order", "sales"):
            inspector.get_pk_constraint("t_order", "sales")
            str(entry["type"])
            entry["type"].python_type.__name__
        inspector.get_table_comment("t_order", "sales")


def compare(label, ours, plain, rounds, library=None):
    best_ours = best_plain = best_control = best_library = float("inf")
    for _ in range(rounds):
        best_ours = min(best_ours, timed(ours))
        best_plain = min(best_plain, timed(plain))
        best_control = min(best_control, timed(plain))
        if library:
            best_library = min(best_library, timed(library))
    print(f"{label:34} {best_ours * 1e3:9.2f} {best_plain * 1e3:11.2f} {best_ours / best_plain:7.2f}x "
          f"{'ok' if best_ours <= best_plain else 'MISSED'} (target <= 1.0x; control {best_control / best_plain:.2f}x)")
    if library:
        own = (best_ours - best_library) / (best_plain - best_library)
        print(f"{'  own share, library ' + format(best_library * 1e3, '.2f') + ' ms':34} "
              f"{(best_ours - best_library) * 1e3:9.2f} {(best_plain - best_library) * 1e3:11.2f} {own:7.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = harness.parse(parser, quick={"rounds": 1})
    check_same_output()
    ours, plain = records(MetaColumn, MetaForeignColumn), records(PyColumn, PyForeign)
    inspector, fks = table_inputs()
    print(f"{'workload':34} {'ours ms':>9} {'Python ms':>11} {'ratio':>8}")
    compare("filters, 10,000 records", lambda: run_filters(TemplateBuilder, ours), lambda: run_filters(PlainBuilder, plain),
            args.rounds)
    compare("MetaTable x200, fake inspector", lambda: run_tables(MetaTable, inspector, fks),
            lambda: run_tables(PlainMetaTable, inspector, fks), args.rounds, lambda: run_library(inspector))


if __name__ == "__main__":
    main()
