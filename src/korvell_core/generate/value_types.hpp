// The value type of a reflected column, as the generated declarations name it, and whether the
// ORM can map a field of that type. A column the generator cannot serve is left out and named.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "korvell_core/generate/objects.hpp"
#include "korvell_core/generate/source_text.hpp"

namespace korvell::generate {

using interop::operator""_n;

// A domain stands for its base type: the database casts the base type's values into it, and
// compares them as the base type.
inline py::object underlying_type(py::handle column_type) {
    py::object type = py::reinterpret_borrow<py::object>(column_type);
    py::object domain = interop::import_module("sqlalchemy.dialects.postgresql").attr("DOMAIN"_n);
    for (int depth = 0; depth < 8 && interop::is_instance(type, domain); ++depth) type = type.attr("data_type"_n);
    return type;
}

// SQLite's INTEGER holds 64 bits: the columns that hold keys (a table's own, another's through a
// foreign key, the column a view is read by) take the generated ids and answer them as text; the
// others stay plain integers.
inline bool sqlite_key_integer(py::handle inspector, py::handle column_type) {
    py::object dialect = attr_or_none(inspector, "dialect"_n);
    if (dialect.is_none() || !text_is(attr_or_none(dialect, "name"_n), "sqlite")) return false;
    return text_is(interop::call_method(py::str(column_type), "upper"_n), "INTEGER");
}

inline py::object network_sa_type(py::handle column_type);
inline py::object array_item_sa_type(py::handle column_type);
inline py::object enum_sa_type(py::handle column_type, py::handle table_schema);

// The name of the value type the column type reports (`python_type`), or None where it reports none.
inline py::object value_type_name(py::handle column_type) {
    if (!network_sa_type(column_type).is_none()) return py::str("str");
    if (!array_item_sa_type(column_type).is_none())
        // an array may hold NULL among its items
        return py::str("list[Optional[") + column_type.attr("item_type"_n).attr("python_type"_n).attr("__name__"_n) +
               py::str("]]");
    try {
        return column_type.attr("python_type"_n).attr("__name__"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return py::none();
}

// The type as the database names it, for the line that names a column left out; a domain with its base.
inline py::str type_text(py::handle column_type) {
    py::module_ postgresql = interop::import_module("sqlalchemy.dialects.postgresql");
    py::object module = interop::class_of(column_type).attr("__module__"_n);
    bool native = PyUnicode_Check(module.ptr()) &&
                  PyUnicode_Tailmatch(module.ptr(), py::str("sqlalchemy.dialects.postgresql").ptr(), 0, 30, -1) == 1;
    if (!native && !interop::is_instance(column_type, postgresql.attr("ARRAY"_n))) return py::str(column_type);
    py::object dialect = postgresql.attr("dialect"_n)();
    py::str text(interop::call_method_kw<"dialect">(column_type, "compile"_n, dialect));
    if (!interop::is_instance(column_type, postgresql.attr("DOMAIN"_n))) return text;
    return py::str(text + py::str(" (") + type_text(column_type.attr("data_type"_n)) + py::str(")"));
}

// The type of a column left out, for its line: one reflection does not know (SQLAlchemy's NULL type)
// as PostgreSQL spells it, where the database answers; any other as `type_text` gives it.
inline py::object left_out_type(py::handle inspector, py::handle schema, py::handle table, py::handle column,
                                py::handle reflected) {
    py::object dialect = attr_or_none(inspector, "dialect"_n);
    bool unknown = interop::is_instance(reflected, interop::import_module("sqlalchemy.types").attr("NullType"_n));
    if (!unknown || dialect.is_none() || !text_is(attr_or_none(dialect, "name"_n), "postgresql")) return type_text(reflected);
    py::dict params;
    params["schema"_n] = interop::truthy(schema) ? py::reinterpret_borrow<py::object>(schema) : py::object(py::none());
    params["table"_n] = table;
    params["column"_n] = column;
    py::object query = interop::call(interop::import_module("sqlalchemy").attr("text"_n), py::str(
        "SELECT upper(format_type(a.atttypid, a.atttypmod)) FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
        "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = :table AND a.attname = :column "
        "AND n.nspname = coalesce(:schema, current_schema())"));
    py::object found;
    // Not answered (the database refuses the look-up), the line names the type as reflected.
    interop::Caught unanswered = interop::catching([&] {
        py::object connection = interop::call_method(inspector.attr("bind"_n), "connect"_n);
        interop::Finally closing([&] { interop::call_method(connection, "close"_n); });
        found = interop::call_method(interop::call_method(connection, "execute"_n, query, params), "scalar"_n);
    });
    if (unanswered || !interop::truthy(found)) return type_text(reflected);
    return found;
}

inline bool is_enum_type(py::handle column_type) {
    return interop::is_instance(column_type, interop::import_module("sqlalchemy.dialects.postgresql").attr("ENUM"_n));
}

// The length a text field checks; an enum's is that of its longest value, which the type checks itself.
inline py::object declared_length(py::handle column_type) {
    if (is_enum_type(column_type)) return py::none();
    py::object length = interop::optional_attr(column_type, "length"_n);
    return length ? length : py::none();
}

// The declared type of a column served through a type of its own (an enum, a network address, an
// array, case-insensitive text), or None for the common types.
inline py::object own_sa_type(py::handle column_type, py::handle table_schema) {
    if (is_enum_type(column_type)) return enum_sa_type(column_type, table_schema);
    // citext binds as itself, so the database compares it as it declares (ignoring case); plain text
    // would bind as VARCHAR and compare case-sensitively.
    if (interop::is_instance(column_type, interop::import_module("sqlalchemy.dialects.postgresql").attr("CITEXT"_n)))
        return py::str("CITEXT");
    py::object network = network_sa_type(column_type);
    if (!network.is_none()) return network;
    py::object item = array_item_sa_type(column_type);
    if (!item.is_none()) return py::str("ARRAY(") + item + py::str(")");
    return py::none();
}

// A PostgreSQL enum binds as its own type, or the database refuses `enum = character varying`.
// Its schema is the table's own (as the registry maps it at load time) or the one it names.
inline py::object enum_sa_type(py::handle column_type, py::handle table_schema) {
    Text t;
    append(t, "ENUM(");
    for (py::handle value : py::object(column_type.attr("enums"_n))) {
        append_quoted(t, value);
        append(t, ", ");
    }
    append(t, "name=");
    append_quoted(t, column_type.attr("name"_n));
    py::object schema = column_type.attr("schema"_n);
    if (!schema.is_none()) {
        if (interop::equal(schema, table_schema)) {
            append(t, ", schema=get_table_schema()");
        } else {
            append(t, ", schema=");
            append_quoted(t, schema);
        }
    }
    append(t, ", create_type=False)");
    return to_str(t);
}

// A network address type, served as its text: its PostgreSQL type's name, or None.
inline py::object network_sa_type(py::handle column_type) {
    py::module_ postgresql = interop::import_module("sqlalchemy.dialects.postgresql");
    for (const char* name : {"INET", "CIDR", "MACADDR", "MACADDR8"})
        if (interop::is_instance(column_type, postgresql.attr(py::str(name)))) return py::str(name);
    return py::none();
}

// The SQLAlchemy type of a one-dimensional array's items where the array is served (integers, text,
// truth values), or None. The query builder compares such an array with a list of its items.
inline py::object array_item_sa_type(py::handle column_type) {
    if (!interop::is_instance(column_type, interop::import_module("sqlalchemy").attr("ARRAY"_n))) return py::none();
    py::object dimensions = column_type.attr("dimensions"_n);
    if (!dimensions.is_none() && !dimensions.equal(py::int_(1))) return py::none();
    py::object item = column_type.attr("item_type"_n);
    py::module_ sqlalchemy = interop::import_module("sqlalchemy");
    static const std::pair<const char*, const char*> items[] = {
        {"SmallInteger", "SmallInteger"}, {"BigInteger", "BigInteger"}, {"Integer", "Integer"},
        {"Text", "Text"}, {"Enum", nullptr}, {"String", "String"}, {"Boolean", "Boolean"}};
    for (auto [kind, name] : items)
        if (interop::is_instance(item, sqlalchemy.attr(py::str(kind)))) return name ? py::object(py::str(name)) : py::none();
    return py::none();
}

// Types the entity module imports from the PostgreSQL dialect rather than from SQLAlchemy itself.
inline py::object postgresql_type_name(py::handle sa_type) {
    if (!PyUnicode_Check(sa_type.ptr())) return py::none();
    for (const char* name : {"ENUM", "INET", "CIDR", "MACADDR8", "MACADDR", "CITEXT"}) {
        py::str prefix(name);
        if (PyUnicode_Tailmatch(sa_type.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) return prefix;
    }
    return py::none();
}

inline bool is_enum_declaration(py::handle sa_type) {
    return PyUnicode_Check(sa_type.ptr()) && PyUnicode_Tailmatch(sa_type.ptr(), py::str("ENUM(").ptr(), 0, 5, -1) == 1;
}

// The current-time factory of a date or time value type, or nullptr for any other type.
inline const char* date_factory(py::handle type_name) {
    if (text_is(type_name, "datetime")) return "default_factory=lambda: datetime.now()";
    if (text_is(type_name, "date")) return "default_factory=lambda: datetime.now().date()";
    if (text_is(type_name, "time")) return "default_factory=lambda: datetime.now().time()";
    return nullptr;
}

// The factory a date or time column takes, or nullptr. A record that says nothing of who fills it
// takes its type's factory, nullable or not; reflection marks the columns that must not take one:
// the current time would replace the database's DEFAULT ("database", "generated") or the NULL a
// nullable column is left at ("null"). Only its NOT NULL columns without a DEFAULT ("clock") keep it.
inline const char* current_time_factory(py::handle column) {
    py::object filled = attr_or_none(column, "filled"_n);
    if (!filled.is_none() && !text_is(filled, "clock")) return nullptr;
    return date_factory(column.attr("type"_n));
}

// The mark of a reflected date or time column that the database does not fill: NULL where the
// column takes one ("null"), otherwise the current time ("clock"); None for any other type.
inline py::object unfilled_date_mark(py::handle type_name, bool nullable) {
    if (!date_factory(type_name)) return py::none();
    return py::str(nullable ? "null" : "clock");
}

// Value types a field maps without help, and those whose imports the entity module carries; a
// document and the arrays above with their type named.
inline bool mappable(py::handle type_name, py::handle sa_type) {
    static constexpr std::array<std::string_view, 11> mapped{"int",  "str",  "float", "bool",      "bytes", "Decimal",
                                                             "UUID", "date", "time",  "datetime", "timedelta"};
    if (PyUnicode_Check(sa_type.ptr()) && PyUnicode_Tailmatch(sa_type.ptr(), py::str("JSON(").ptr(), 0, 5, -1) == 1)
        return true;
    if (PyUnicode_Check(sa_type.ptr()) && PyUnicode_Tailmatch(sa_type.ptr(), py::str("ARRAY(").ptr(), 0, 6, -1) == 1)
        return true;
    if (!PyUnicode_Check(type_name.ptr())) return false;
    std::string_view v = interop::utf8_of(type_name);
    for (auto name : mapped)
        if (name == v) return true;
    return false;
}

// Whether the database writes a column that a create leaves out, as the metadata marks it: from its
// DEFAULT or identity ("database"; "default" for a key the client may also send), or alone ("generated").
inline bool database_writes(py::handle filled) {
    return text_is(filled, "database") || text_is(filled, "default") || text_is(filled, "generated");
}

}  // namespace korvell::generate
