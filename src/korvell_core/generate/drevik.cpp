// The metadata of one database table for the generator's templates: names, columns with their
// mapped types, keys and defaults, the three column selections, relationship records in both
// directions, the entity module's import lines, its table arguments and type-checking block.
// Every operation is reached through the object, so the view metadata's replacements take effect.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvell_core/generate/module_code.hpp"
#include "korvell_core/generate/value_types.hpp"

namespace {

using namespace korvell::generate::module_code;
namespace gen = korvell::generate;

const char* const kSaTypeDoc = "根据 column_type 类型获取 sql_type 对应的 SQLAlchemy 作为sa_type 给SQLModel ";

// ---- small helpers -----------------------------------------------------------------------------

// mapping.get(key, fallback)
py::object get(py::handle mapping, py::handle key, py::handle fallback) {
    if (!PyDict_CheckExact(mapping.ptr())) return call_method(mapping, "get"_n, key, fallback);
    py::object v = optional_item(mapping, key);
    return v ? v : py::reinterpret_borrow<py::object>(fallback);
}

// A record's key into another schema: its table belongs to another registry, so it gets no
// relationship and its target names that schema.
py::object foreign_schema(py::handle record, py::handle schema_name) {
    py::object referred = get(record, "referred_schema"_n, py::none());
    if (!truthy(referred) || equal(referred, schema_name)) return py::none();
    return referred;
}

bool is_local(py::handle foreign_key) { return !truthy(attr_or_none(foreign_key, "referred_schema"_n)); }

// Names collected in first-use order, each once, written as "prefix a, b, c".
class NameList {
public:
    void add(std::string_view name) {
        for (auto& n : names_)
            if (n == name) return;
        names_.emplace_back(name);
    }
    bool empty() const { return names_.empty(); }
    py::str line(std::string_view prefix) const {
        if (names_.empty()) return py::str("");
        std::string out(prefix);
        for (std::size_t i = 0; i < names_.size(); ++i) out += (i ? ", " : "") + names_[i];
        return py::str(out);
    }

private:
    std::vector<std::string> names_;
};

// ---- construction ------------------------------------------------------------------------------

// Two database names that would share one file or attribute name would overwrite each other.
void refuse_shared(py::dict& seen, py::handle real, py::handle safe, const char* what, py::handle table) {
    py::object earlier = py::reinterpret_borrow<py::object>(PyDict_SetDefault(seen.ptr(), safe.ptr(), real.ptr()));
    if (!earlier) throw_python_error();
    if (earlier.is(real) || equal(earlier, real)) return;
    raise_value_error(py::str("{} {!r} and {!r} of table {!r} both become the identifier {!r}")
                          .format(what, earlier, real, table, safe));
}

void check_table_names(py::handle self, py::handle parent_foreign_keys) {
    py::object table = self.attr("table_or_view_name"_n), schema = self.attr("schema_name"_n);
    py::dict seen;
    auto note = [&](py::handle name) {
        if (PyUnicode_CheckExact(name.ptr()))
            refuse_shared(seen, name, gen::safe_identifier(name, gen::NameRole::Table), "tables", table);
    };
    note(table);
    for (py::handle record : parent_foreign_keys) {
        if (!PyDict_Check(record.ptr())) continue;
        note(get(record, "table_name"_n, py::none()));
        if (foreign_schema(record, schema).is_none()) note(get(record, "referred_table"_n, py::none()));
    }
}

void check_column_names(py::handle self) {
    py::object table = self.attr("table_or_view_name"_n);
    py::dict seen;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object name = column.attr("name"_n);
        if (PyUnicode_Check(name.ptr()))
            refuse_shared(seen, name, gen::safe_identifier(name, gen::NameRole::Column), "columns", table);
    }
}

py::list get_key_columns(py::handle self);
py::object get_mapper_args(py::handle self);

void construct(py::dict g, py::handle self, py::handle inspector, py::handle table_or_view_name, py::handle schema_name,
               py::handle default_schema_name, py::handle support_schema, py::handle parent_foreign_keys) {
    set(self, "inspector"_n, inspector);
    set(self, "schema_name"_n, schema_name);
    set(self, "support_schema"_n, support_schema);
    set(self, "table_or_view_name"_n, table_or_view_name);
    set(self, "file_name"_n, call_method(self, "_get_file_name"_n, table_or_view_name));
    set(self, "class_name"_n, call_method(self, "_get_class_name"_n, table_or_view_name));
    check_table_names(self, parent_foreign_keys);
    set(self, "_child_foreign_keys"_n, call_method(self, "_get_child_foreign_keys"_n, parent_foreign_keys));
    set(self, "child_columns"_n, py::list());
    // (column, type) of each column the generator cannot serve: left out of the entity and named.
    set(self, "left_out"_n, py::list());
    set(self, "_columns"_n, call_method(self, "get_columns"_n));
    check_column_names(self);
    set(self, "parent_columns"_n, call_method(self, "_get_parent_columns"_n, parent_foreign_keys));
    set(self, "base_columns"_n, call_method(self, "get_base_columns"_n));
    set(self, "key_columns"_n, get_key_columns(self));
    set(self, "mapper_args"_n, get_mapper_args(self));
    set(self, "database_columns"_n, call_method(self, "get_database_columns"_n));
    set(self, "response_columns"_n, call_method(self, "get_response_columns"_n));
    set(self, "comment"_n, call_method(self, "get_comment"_n));
    py::object now = call_method(g["datetime"_n], "now"_n);
    set(self, "generated_date"_n, call_method(now, "strftime"_n, py::str("%Y/%m/%d %H:%M:%S")));
    set(self, "entity_imports"_n, call_method(self, "_get_entity_imports"_n));
    set(self, "init_file"_n, call(g["MetaInitFile"_n]));
    set(self, "table_args"_n, call_method(self, "_get_table_args"_n));
    if (!truthy(schema_name)) set(self, "schema_name"_n, default_schema_name);
}

// ---- columns -----------------------------------------------------------------------------------

py::list get_database_columns(py::handle self) {
    py::list keys, related, rest;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        if (truthy(column.attr("is_primary"_n)))
            append_to(keys, column);
        else if (!py::object(column.attr("foreign_key"_n)).is_none())
            append_to(related, column);
        else
            append_to(rest, column);
    }
    for (py::handle c : related) append_to(keys, c);
    for (py::handle c : rest) append_to(keys, c);
    return keys;
}

// The create and update bodies: no stamp, no key, nothing only the database writes.
py::list get_base_columns(py::handle self) {
    py::list out;
    py::object skipped = self.attr("_default_field"_n);
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        if (contains(skipped, column.attr("name"_n))) continue;
        if (truthy(column.attr("is_primary"_n))) continue;
        if (text_is(column.attr("filled"_n), "generated")) continue;
        append_to(out, column);
    }
    return out;
}

py::list get_response_columns(py::handle self) {
    py::list out;
    py::object skipped = self.attr("_default_response_field"_n);
    for (py::handle column : py::object(self.attr("_columns"_n)))
        if (!contains(skipped, column.attr("name"_n))) append_to(out, column);
    return out;
}

// A missing or None comment is empty; commas become "-" (the description is one literal).
py::object clean_comment(py::handle entry) {
    py::object comment = get(entry, "comment"_n, py::none());
    if (comment.is_none()) return py::str("");
    return call_method(py::str(comment), "replace"_n, py::str(","), py::str("-"));
}

py::object make_child(py::dict g, py::handle self, py::handle record, py::handle column_name) {
    py::object table = self.attr("table_or_view_name"_n), referred = lookup(record, "referred_table"_n);
    py::object schema = self.attr("schema_name"_n);
    return call(g["MetaForeignColumn"_n], schema, lookup(record, "alias_index"_n), table, self.attr("class_name"_n),
                column_name, call_method(self, "_get_file_name"_n, table), referred,
                call_method(self, "_get_class_name"_n, referred), first(lookup(record, "referred_columns"_n)),
                call_method(self, "_get_file_name"_n, referred), foreign_schema(record, schema));
}

// Whether only the database writes the column: a generated column (GENERATED ALWAYS AS ...) or an
// identity that takes no value (GENERATED ALWAYS AS IDENTITY). It refuses every value, NULL included.
bool database_only(py::handle entry) {
    if (truthy(get(entry, "computed"_n, py::none()))) return true;
    py::object identity = get(entry, "identity"_n, py::none());
    return truthy(identity) && truthy(get(identity, "always"_n, py::none()));
}

// Whether the database fills the column when an insert leaves it out: a DEFAULT or an identity.
bool database_fills(py::handle entry) {
    return !get(entry, "default"_n, py::none()).is_none() || truthy(get(entry, "identity"_n, py::none()));
}

// Whether a sequence fills the column: an identity, or a DEFAULT that takes the next value of one
// (`serial`). Another DEFAULT (`gen_random_uuid()`, a constant) only stands in for a value not sent.
bool sequence_fills(py::handle entry) {
    if (truthy(get(entry, "identity"_n, py::none()))) return true;
    py::object fallback = get(entry, "default"_n, py::none());
    return PyUnicode_Check(fallback.ptr()) && gen::contains(fallback, "nextval(");
}

bool holds_key(py::handle children, py::handle name, bool is_primary) {
    if (is_primary) return true;
    for (py::handle record : children)
        if (contains(lookup(record, "constrained_columns"_n), name)) return true;
    return false;
}

py::list get_columns(py::dict g, py::handle self) {
    py::list columns;
    std::vector<py::object> keys;
    py::object inspector = self.attr("inspector"_n), table = self.attr("table_or_view_name"_n);
    py::object schema = self.attr("schema_name"_n), children = self.attr("_child_foreign_keys"_n);
    py::object entries = call_method(inspector, "get_columns"_n, table, schema);
    py::object meta_column = g["MetaColumn"_n];
    py::object stamps = self.attr("_default_field"_n);
    for (py::handle entry : entries) {
        py::object pk = call_method(inspector, "get_pk_constraint"_n, table, schema);
        py::object key_names = get(pk, "constrained_columns"_n, py::list());
        const bool one_key = PyObject_Length(key_names.ptr()) == 1;
        py::object name = lookup(entry, "name"_n);
        bool is_primary = contains(key_names, name);
        py::object reflected = lookup(entry, "type"_n);
        py::object column_type = gen::underlying_type(reflected);
        py::object type_name = gen::value_type_name(column_type);
        py::object sa_type = gen::own_sa_type(column_type, schema);
        if (sa_type.is_none()) sa_type = call_method(self, "get_sa_type"_n, column_type, py::bool_(is_primary));
        if (sa_type.is_none() && gen::sqlite_key_integer(inspector, column_type) &&
            holds_key(children, name, is_primary))
            sa_type = py::str("BigInteger");
        if (!gen::mappable(type_name, sa_type)) {
            py::object type_text = gen::left_out_type(inspector, schema, table, name, reflected);
            call_method(self.attr("left_out"_n), "append"_n, py::make_tuple(name, type_text));
            continue;
        }
        py::object relation = py::none();
        for (py::handle record : children) {
            if (!equal(first(lookup(record, "constrained_columns"_n)), name)) continue;
            relation = make_child(g, self, record, name);
            if (is_local(relation)) call_method(self, "_add_child_columns"_n, relation);
        }
        // A key holds no null, though SQLite lets a key column without NOT NULL hold one.
        py::object nullable = is_primary ? py::object(py::bool_(false)) : lookup(entry, "nullable"_n);
        // Only a lone 64-bit key without a database default takes the generated id (no mark), unless
        // it is a foreign key too: then it names a row elsewhere, and the client says which. A
        // NOT NULL date or time without a default is the current time when a create leaves it out,
        // a nullable one NULL.
        py::object filled = py::none(), date_mark = gen::unfilled_date_mark(type_name, truthy(nullable));
        if (database_only(entry))
            filled = py::str("generated");
        else if (database_fills(entry))
            filled = py::str(is_primary && !sequence_fills(entry) ? "default" : "database");
        else if (!date_mark.is_none())
            filled = date_mark;
        else if (is_primary && (!(one_key && text_is(sa_type, "BigInteger")) || !relation.is_none()))
            filled = py::str("client");
        else if (!is_primary && !truthy(nullable) && contains(stamps, name))
            filled = py::str("stamp");
        py::object column = call(meta_column, name, type_name, sa_type, nullable, py::none(), py::bool_(is_primary),
                                 clean_comment(entry), gen::declared_length(column_type),
                                 attr_or_none(column_type, "precision"_n), attr_or_none(column_type, "scale"_n), relation,
                                 filled);
        append_to(columns, column);
        if (is_primary) keys.push_back(name);
    }
    for (py::object& key : keys) {
        py::object parent = call_method(key, "replace"_n, py::str("_id"), py::str("_pid"));
        // A key without "_id" names no parent column: it must not take "-1" as its own default.
        bool has_parent = !equal(parent, key);
        for (py::handle column : snapshot(columns)) {  // a column's name may be Python code
            py::object name = column.attr("name"_n);
            if (has_parent && equal(name, parent))
                set(column, "default"_n, py::str("-1"));
            else if (text_is(name, "sort_order"))
                set(column, "default"_n, py::str("10"));
        }
    }
    return columns;
}

// The client's part of the key: the key columns that neither a sequence nor the id generator fill
// (a date or time the client may leave to the current time, a key to its DEFAULT).
py::list get_key_columns(py::handle self) {
    py::list out;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object filled = column.attr("filled"_n);
        if (truthy(column.attr("is_primary"_n)) &&
            (text_is(filled, "client") || text_is(filled, "clock") || text_is(filled, "default")))
            append_to(out, column);
    }
    return out;
}

// A table without a key is mapped by all its columns, so the ORM can track the rows it writes; the
// table itself gets no key, and its routes none by key.
py::object get_mapper_args(py::handle self) {
    py::object columns = self.attr("_columns"_n);
    for (py::handle column : columns)
        if (truthy(column.attr("is_primary"_n))) return py::str("");
    if (PyObject_Length(columns.ptr()) <= 0) return py::str("");
    gen::Text out;
    gen::append(out, "{\"primary_key\": [");
    bool first_name = true;
    for (py::handle column : columns) {
        if (!first_name) gen::append(out, ", ");
        first_name = false;
        gen::append_quoted(out, column.attr("name"_n));
    }
    gen::append(out, "]}");
    return gen::to_str(out);
}

py::object get_sa_type(py::dict g, py::handle column_type, py::handle is_primary) {
    // A bare datetime field maps to an aware type that refuses the naive values of the column's
    // default factory: the column names its own type, with the time zone it has in the database.
    if (is_instance(column_type, g["DateTime"_n]))
        return py::str(truthy(attr_or_none(column_type, "timezone"_n)) ? "DateTime(timezone=True)" : "DateTime");
    static const std::unordered_map<std::string, const char*> names{
        {"BIGINT", "BigInteger"}, {"SMALLINT", "SmallInteger"}, {"TEXT", "Text"},     {"NVARCHAR", "Unicode"},
        {"DOUBLE", "Double"},     {"TINYINT(1)", "Boolean"},    {"BOOLEAN", "Boolean"}, {"NUMERIC", "Numeric"},
        // JSON documents map only with the column type named; None is SQL NULL, not the document null.
        {"JSON", "JSON(none_as_null=True)"}, {"JSONB", "JSON(none_as_null=True)"}};
    py::object sql_type = call_method(py::str(column_type), "upper"_n);
    std::string text(utf8_of(sql_type));
    if (!truthy(is_primary) && text.find("NUMERIC") != std::string::npos) return py::str("Numeric");
    auto it = names.find(text);
    if (it == names.end()) return py::none();
    return py::str(it->second);
}

py::object get_comment(py::handle self) {
    if (!truthy(self.attr("support_schema"_n))) return py::str("");
    py::object result = call_method(self.attr("inspector"_n), "get_table_comment"_n, self.attr("table_or_view_name"_n),
                                    self.attr("schema_name"_n));
    return lookup(result, "text"_n);
}

py::object get_file_name(py::handle table_or_view_name) {
    require_exact(table_or_view_name, Check::Str, "table_or_view_name");
    return gen::safe_identifier(table_or_view_name, gen::NameRole::Table);
}

py::object get_class_name(py::handle self, py::handle table_or_view_name) {
    require_exact(table_or_view_name, Check::Str, "table_or_view_name");
    py::object file = call_method(self, "_get_file_name"_n, table_or_view_name);
    py::object parts = checked(PyUnicode_Split(file.ptr(), py::str("_").ptr(), -1));
    py::list capitalised;
    for (py::handle part : parts) append_to(capitalised, call_method(part, "capitalize"_n));
    py::str name = py::str("").attr("join"_n)(capitalised);
    // The joined words can form a keyword (none -> None) or start with a digit (_1a -> 1a).
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || !gen::is_identifier(name)) name = py::str(py::str("T") + name);
    if (gen::is_keyword(name)) name = py::str(name + py::str("_"));
    return name;
}

// ---- import lines, table arguments, relationships ---------------------------------------------

py::object get_import_datetime(py::handle self) {
    NameList names;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object type = column.attr("type"_n);
        for (const char* t : {"datetime", "date", "time", "timedelta"}) {
            if (!text_is(type, t)) continue;
            names.add(t);
            // The current-time factories of date and time columns call datetime.now().
            if (gen::current_time_factory(column)) names.add("datetime");
        }
    }
    return names.line("from datetime import ");
}

py::object get_import_decimal(py::handle self) {
    for (py::handle column : py::object(self.attr("_columns"_n)))
        if (text_is(column.attr("type"_n), "Decimal")) return py::str("from decimal import Decimal");
    return py::str("");
}

py::object get_import_uuid(py::handle self) {
    for (py::handle column : py::object(self.attr("_columns"_n)))
        if (text_is(column.attr("type"_n), "UUID")) return py::str("from uuid import UUID");
    return py::str("");
}

// The relationship record of a column that gets relationship lines (same schema), or None.
py::object local_relation(py::handle column) {
    py::object fk = column.attr("foreign_key"_n);
    if (fk.is_none() || !is_local(fk)) return py::none();
    return fk;
}

bool any_local_relation(py::handle self) {
    for (py::handle column : py::object(self.attr("_columns"_n)))
        if (!local_relation(column).is_none()) return true;
    return false;
}

py::object get_import_type(py::handle self) {
    NameList names;
    py::object own = self.attr("class_name"_n);
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        if (truthy(column.attr("nullable"_n)) || gen::contains(column.attr("type"_n), "Optional[")) names.add("Optional");
        py::object fk = local_relation(column);
        if (!fk.is_none() && !equal(fk.attr("referred_class"_n), own)) names.add("TYPE_CHECKING");
    }
    for (py::handle parent : py::object(self.attr("parent_columns"_n)))
        if (!equal(parent.attr("constrained_class"_n), own)) names.add("TYPE_CHECKING");
    return names.line("from typing import ");
}

py::object get_import_sqlalchemy(py::handle self) {
    NameList names;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object sa_type = column.attr("sa_type"_n);
        if (sa_type.is_none() || !truthy(sa_type)) continue;
        // The import names the type alone, without the arguments the declaration gives it.
        if (!gen::postgresql_type_name(sa_type).is_none()) continue;  // imported from the PostgreSQL dialect
        std::string name = gen::contains(sa_type, "Numeric") ? std::string("Numeric") : std::string(utf8_of(sa_type));
        std::size_t open = name.find('(');
        names.add(name.substr(0, open));
        // An array names its item type too.
        if (name.rfind("ARRAY(", 0) == 0) names.add(name.substr(open + 1, name.size() - open - 2));
    }
    for (py::handle column : py::object(self.attr("_columns"_n)))
        if (gen::database_writes(column.attr("filled"_n))) names.add("FetchedValue");
    return names.line("from sqlalchemy import ");
}

py::object get_import_postgresql(py::handle self) {
    NameList names;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object name = gen::postgresql_type_name(column.attr("sa_type"_n));
        if (!name.is_none()) names.add(utf8_of(name));
    }
    return names.line("from sqlalchemy.dialects.postgresql import ");
}

py::object get_import_sqlmodel(py::handle self) {
    bool related = any_local_relation(self) || truthy(self.attr("parent_columns"_n));
    return py::str(related ? "from korvell_core import SQLModel, Field, Relationship" : "from korvell_core import SQLModel, Field");
}

py::object get_import_foreign_key(py::handle self) {
    return py::str(any_local_relation(self) ? "from ... import RegistryModel, get_table_schema, get_foreign_schema"
                                            : "from ... import RegistryModel, get_table_schema");
}

// "    from .<module> import <class>", both names read from `owner`.
std::string import_line(py::handle owner, py::handle module_name, py::handle class_name) {
    py::str module(owner.attr(module_name)), cls(owner.attr(class_name));
    return std::string("    from .").append(utf8_of(module)).append(" import ").append(utf8_of(cls));
}

py::object get_foreign_key(py::handle self) {
    const char* header = "\nif TYPE_CHECKING:";
    std::vector<std::string> lines;
    auto add = [&](std::string line) {
        for (auto& l : lines)
            if (l == line) return;
        lines.push_back(std::move(line));
    };
    py::object own = self.attr("class_name"_n);
    py::object columns = self.attr("_columns"_n);
    if (any_local_relation(self)) lines.emplace_back(header);
    for (py::handle column : columns) {
        py::object fk = local_relation(column);
        if (fk.is_none() || equal(fk.attr("referred_class"_n), own)) continue;
        add(import_line(fk, "referred_name"_n, "referred_class"_n));
    }
    py::object parents = self.attr("parent_columns"_n);
    if (truthy(parents)) {
        add(header);
        for (py::handle parent : parents) {
            if (equal(parent.attr("constrained_class"_n), own)) continue;
            add(import_line(parent, "constrained_name"_n, "constrained_class"_n));
        }
    }
    if (lines.size() <= 1) return py::str("");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return py::str(out);
}

// The entity modules of the tables that keys into other schemas name, each imported once: their tables
// must be in the one table collection when the key is resolved, whichever packages an application
// serves. A module is named by its schema's package and its table, as the generator writes them.
// Without that package the class still maps; the application's start-up names the key it cannot.
py::object import_other_schemas(py::handle self) {
    std::vector<std::string> lines;
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object fk = column.attr("foreign_key"_n);
        if (fk.is_none() || is_local(fk)) continue;
        std::string line = std::string("import ")
                               .append(utf8_of(gen::safe_identifier(fk.attr("referred_schema"_n), gen::NameRole::Table)))
                               .append(".generate.entity_table.")
                               .append(utf8_of(py::str(fk.attr("referred_name"_n))));
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
    if (lines.empty()) return py::str("");
    std::string out = "from contextlib import suppress\n\nwith suppress(ModuleNotFoundError):";
    for (auto& line : lines) out += "\n    " + line;
    return py::str(out);
}

py::list get_entity_imports(py::handle self) {
    py::list out;
    bool leading = false;
    for (py::handle op : {"_get_import_datetime"_n, "_get_import_decimal"_n, "_get_import_uuid"_n, "_get_import_type"_n}) {
        py::object line = call_method(self, op);
        if (truthy(line)) append_to(out, line), leading = true;
    }
    if (leading) append_to(out, py::str(""));
    py::object sa = call_method(self, "_get_import_sqlalchemy"_n);
    py::object pg = get_import_postgresql(self);
    if (truthy(sa)) append_to(out, sa);
    if (truthy(pg)) append_to(out, pg);
    if (truthy(sa) || truthy(pg)) append_to(out, py::str(""));
    py::object model = call_method(self, "get_import_sqlmodel"_n);
    if (truthy(model)) append_to(out, model);
    append_to(out, call_method(self, "get_import_korvell_core"_n));
    py::object registry = call_method(self, "_get_import_foreign_key"_n);
    if (truthy(registry)) append_to(out, registry);
    py::object others = import_other_schemas(self);
    if (truthy(others)) append_to(out, others);
    py::object checking = call_method(self, "_get_foreign_key"_n);
    if (truthy(checking)) append_to(out, checking);
    return out;
}

py::object get_table_args(py::handle self) {
    set(self.attr("init_file"_n), "schema_name"_n, self.attr("schema_name"_n));
    py::object comment = self.attr("comment"_n);
    gen::Text out;
    gen::append(out, "{\"schema\": get_table_schema()");
    bool empty = comment.is_none() || (PyUnicode_Check(comment.ptr()) && PyUnicode_GET_LENGTH(comment.ptr()) == 0);
    if (!empty) {
        gen::append(out, ", \"comment\": ");
        gen::append_quoted(out, py::str(comment));
    }
    out.push_back(U'}');
    return gen::to_str(out);
}

py::object get_parent_columns(py::dict g, py::handle self, py::handle parent_foreign_keys) {
    py::list out;
    py::object table = self.attr("table_or_view_name"_n), schema = self.attr("schema_name"_n);
    for (py::handle column : py::object(self.attr("_columns"_n))) {
        py::object name = column.attr("name"_n);
        for (py::handle record : parent_foreign_keys) {
            if (!equal(name, first(lookup(record, "referred_columns"_n))) ||
                !equal(table, lookup(record, "referred_table"_n)))
                continue;
            if (!foreign_schema(record, schema).is_none()) continue;
            py::object holder = lookup(record, "table_name"_n), referred = lookup(record, "referred_table"_n);
            py::object foreign = call(g["MetaForeignColumn"_n], schema, lookup(record, "alias_index"_n), holder,
                                      call_method(self, "_get_class_name"_n, holder),
                                      first(lookup(record, "constrained_columns"_n)),
                                      call_method(self, "_get_file_name"_n, holder), referred,
                                      call_method(self, "_get_class_name"_n, referred),
                                      first(lookup(record, "referred_columns"_n)),
                                      call_method(self, "_get_file_name"_n, referred));
            append_to(out, foreign);
        }
    }
    return out;
}

py::list get_child_foreign_keys(py::handle self, py::handle parent_foreign_keys) {
    py::list out;
    py::object table = self.attr("table_or_view_name"_n);
    for (py::handle record : parent_foreign_keys) {
        if (!equal(lookup(record, "table_name"_n), table)) continue;
        append_to(out, PyDict_CheckExact(record.ptr()) ? checked(PyDict_Copy(record.ptr()))
                                                    : py::module_::import("copy").attr("copy"_n)(record));
    }
    return out;
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], boolean = builtins["bool"];
    m.add("dataclass", import_module("dataclasses").attr("dataclass"));
    m.add("datetime", import_module("datetime").attr("datetime"));
    m.add("inspect", import_module("sqlalchemy").attr("inspect"));
    m.add("DateTime", import_module("sqlalchemy").attr("DateTime"));
    m.add("MetaColumn", import_module("korvell_core.generate.jarnish").attr("MetaColumn"));
    m.add("MetaForeignColumn", import_module("korvell_core.generate.strovel").attr("MetaForeignColumn"));
    m.add("MetaInitFile", import_module("korvell_core.generate.kivelle").attr("MetaInitFile"));
    py::object column_list = import_module("builtins").attr("list")[g["MetaColumn"]];
    MethodOptions columns{.returns = column_list};
    MethodOptions text{.returns = str};
    py::list default_field, default_response_field;
    for (const char* f : {"create_by", "create_at", "update_by", "update_at", "tenant_id"}) default_field.append(py::str(f));
    default_response_field.append(py::str("tenant_id"));

    py::object cls =
        m.klass("MetaTable")
            .attr("_default_field", default_field)
            .attr("_default_response_field", default_response_field)
            .method("__init__",
                    {"self", "*", Param("inspector").ann(g["inspect"]).unchecked(), "table_or_view_name", "schema_name",
                     "default_schema_name", "support_schema", "parent_foreign_keys"},
                    [g](py::handle self, py::handle inspector, py::handle name, py::handle schema, py::handle fallback,
                        py::handle support, py::handle fks) { construct(g, self, inspector, name, schema, fallback, support, fks); })
            .method("get_database_columns", {"self"}, get_database_columns, columns)
            .method("get_base_columns", {"self"}, get_base_columns, columns)
            .method("get_response_columns", {"self"}, get_response_columns, columns)
            .method("get_columns", {"self"}, [g](py::handle self) { return get_columns(g, self); }, columns)
            .staticmethod("get_sa_type", {"column_type", Param("is_primary").ann(boolean).unchecked()},
                          [g](py::handle column_type, py::handle is_primary) { return get_sa_type(g, column_type, is_primary); },
                          {.doc = kSaTypeDoc, .returns = str})
            .method("get_comment", {"self"}, get_comment)
            .staticmethod("_get_file_name", {Param("table_or_view_name").ann(str).unchecked()}, get_file_name, text)
            .method("_get_class_name", {"self", Param("table_or_view_name").ann(str).unchecked()}, get_class_name, text)
            .method("_get_import_datetime", {"self"}, get_import_datetime)
            .method("_get_import_decimal", {"self"}, get_import_decimal)
            .method("_get_import_uuid", {"self"}, get_import_uuid)
            .method("_get_import_type", {"self"}, get_import_type)
            .method("get_import_korvell_core", {"self"},
                    [](py::handle) { return py::str("from korvell_core import get_primary_id, BaseResponse"); })
            .method("_get_entity_imports", {"self"}, get_entity_imports)
            .method("_get_table_args", {"self"}, get_table_args)
            .method("_get_import_foreign_key", {"self"}, get_import_foreign_key)
            .method("_get_foreign_key", {"self"}, get_foreign_key)
            .method("get_import_sqlmodel", {"self"}, get_import_sqlmodel)
            .method("_get_import_sqlalchemy", {"self"}, get_import_sqlalchemy)
            .method("_add_child_columns", {"self", "foreign_key"},
                    [](py::handle self, py::handle fk) { call_method(self.attr("child_columns"_n), "append"_n, fk); })
            .method("_get_parent_columns", {"self", "parent_foreign_keys"},
                    [g](py::handle self, py::handle fks) { return get_parent_columns(g, self, fks); })
            .method("_get_child_foreign_keys", {"self", "parent_foreign_keys"}, get_child_foreign_keys)
            .build();
    // A data class without fields: equal within one class, unhashable, shown as "MetaTable()".
    m.add("MetaTable", g["dataclass"](cls));
}

}  // namespace

KORVELL_MODULE(drevik, body)
