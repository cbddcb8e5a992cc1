// The code generator's working object: it reflects one configured database, collects and numbers
// a schema's foreign keys, makes the metadata of each table and view, renders it through the
// templates (with the column filters below) and writes the generated source tree.
// Every database text that lands in a literal is escaped, and the re-flow never breaks inside one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvell_core/generate/module_code.hpp"
#include "korvell_core/generate/output_tree.hpp"
#include "korvell_core/generate/value_types.hpp"

namespace {

using namespace korvell::generate::module_code;
namespace gen = korvell::generate;

// ---- re-flow -----------------------------------------------------------------------------------

// Splits at `separator` outside double-quoted literals; a literal's escaped quote does not end it.
// With `keep`, each piece keeps its separator.
std::vector<Text> split_outside_literals(const Text& text, char32_t separator, bool keep) {
    std::vector<Text> pieces;
    bool literal = false, escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (literal) {
            if (escaped)
                escaped = false;
            else if (c == U'\\')
                escaped = true;
            else if (c == U'"')
                literal = false;
        } else if (c == U'"') {
            literal = true;
        } else if (c == separator) {
            pieces.push_back(text.substr(start, i - start + (keep ? 1 : 0)));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

Text reflow(const Text& source, long long prefix_length) {
    if (source.empty()) return {};
    const std::size_t limit = prefix_length > 10 ? 113 : 110;
    const Text indent(prefix_length > 0 ? static_cast<std::size_t>(prefix_length) : 0, U' ');
    std::vector<Text> lines;
    for (const Text& paragraph : split_outside_literals(source, U'\n', false)) {
        if (gen::blank(paragraph)) {
            lines.emplace_back();
            continue;
        }
        std::vector<Text> segments = split_outside_literals(paragraph, U',', true);
        Text current = gen::strip(segments[0]);
        for (std::size_t i = 1; i < segments.size(); ++i) {
            Text segment = gen::strip(segments[i]);
            if (current.size() + segment.size() + 1 > limit) {
                lines.push_back(gen::strip(current, false, true));
                current = indent + segment;
            } else {
                current += U' ';
                current += segment;
            }
        }
        if (!gen::blank(current)) lines.push_back(gen::strip(current, false, true));
    }
    Text out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            out = gen::strip(lines[0], true, false);
            continue;
        }
        out += U'\n';
        const Text& line = lines[i];
        if (!line.empty() && line.compare(0, indent.size(), indent) != 0) {
            out += indent;
            out += gen::strip(line, true, false);
        } else {
            out += line;
        }
    }
    return out;
}

py::object format_line_output(py::handle source_text, py::handle prefix_length) {
    if (!truthy(source_text)) return py::str("");
    require_exact(source_text, Check::Str, "source_text");
    long long prefix = PyLong_AsLongLong(prefix_length.ptr());
    if (prefix == -1 && PyErr_Occurred()) throw_python_error();
    return gen::to_str(reflow(gen::text_of(source_text), prefix));
}

// ---- declarations ------------------------------------------------------------------------------

// "name: type" or "name: Optional[type]"; a name that cannot stand in source gets its safe form.
Text head(py::handle column) {
    Text out;
    gen::append(out, gen::safe_identifier(column.attr("name"_n), gen::NameRole::Column));
    gen::append(out, ": ");
    py::object type = column.attr("type"_n);
    if (truthy(column.attr("nullable"_n))) {
        if (!PyUnicode_Check(type.ptr()))
            raise_type_error(std::string("can only concatenate str (not \"") + Py_TYPE(type.ptr())->tp_name + "\") to str");
        gen::append(out, "Optional[");
        gen::append(out, type);
        gen::append(out, "]");
    } else {
        gen::append_value(out, type);
    }
    return out;
}

using Options = std::vector<Text>;

Text option(std::string_view name, py::handle value) {
    Text t;
    gen::append(t, name);
    gen::append_value(t, value);
    return t;
}

Text literal_option(std::string_view name, py::handle value) {
    Text t;
    gen::append(t, name);
    gen::append_quoted(t, value);
    return t;
}

Text plain(std::string_view text) { return Text(text.begin(), text.end()); }

void add_default(Options& options, py::handle column) {
    py::object value = column.attr("default"_n);
    if (truthy(value)) {
        options.push_back(text_is(column.attr("type"_n), "int") ? option("default=", value)
                                                                : literal_option("default=", value));
    } else if (truthy(column.attr("nullable"_n))) {
        options.push_back(plain("default=None"));
    }
}

void drop_default_none(Options& options) {
    const Text none = plain("default=None");
    for (auto it = options.begin(); it != options.end(); ++it)
        if (*it == none) {
            options.erase(it);
            return;
        }
}

void add_digits(Options& options, py::handle column, py::handle sa_type) {
    if (!truthy(sa_type) || !gen::contains(sa_type, "Numeric") || gen::is_enum_declaration(sa_type)) return;
    py::object precision = column.attr("precision"_n), scale = column.attr("scale"_n);
    if (truthy(precision)) options.push_back(option("max_digits=", precision));
    if (truthy(scale)) options.push_back(option("decimal_places=", scale));
}

void add_description(Options& options, py::handle column) {
    py::object comment = column.attr("comment"_n);
    if (truthy(comment)) options.push_back(literal_option("description=", comment));
}

// The target as the registry resolves it: the schema in hand at load time, or the other schema named.
Text foreign_key_option(py::handle fk) {
    Text t;
    py::object schema = attr_or_none(fk, "referred_schema"_n);
    py::object table = fk.attr("referred_table"_n), column = fk.attr("referred_column"_n);
    if (truthy(schema)) {
        gen::append(t, "foreign_key=\"");
        gen::append_escaped(t, schema);
        t += U'.';
    } else {
        gen::append(t, "foreign_key=f\"{get_foreign_schema()}");
    }
    const bool fstring = !truthy(schema);
    gen::append_escaped(t, table, fstring);
    t += U'.';
    gen::append_escaped(t, column, fstring);
    t += U'"';
    return t;
}

py::object declaration(py::handle cls, const Text& head_text, const Options& options, bool paragraph,
                       long long prefix_length) {
    Text text = head_text;
    if (!options.empty()) {
        gen::append(text, paragraph ? " = Field(\n" : " = Field(");
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (i) gen::append(text, ", ");
            text += options[i];
        }
        text += U')';
    }
    return call_method(cls, "_format_line_output"_n, gen::to_str(text), py::int_(prefix_length));
}

// A record without a mark (`filled`) is declared from its fields alone. Reflection's marks depart from
// that where the plain reading would write over what the database declares or stop a create: a
// DEFAULT or generated value is left to the database, a nullable date or time to NULL, a stamp to the
// data layer, and a key the client sends takes no generated id.
py::object format_column(py::handle cls, py::handle column) {
    Text h = head(column);
    Options options;
    py::object type = column.attr("type"_n);
    const bool nullable = truthy(column.attr("nullable"_n));
    py::object filled = attr_or_none(column, "filled"_n);
    const char* factory = gen::current_time_factory(column);
    add_default(options, column);
    // Filled when the row is written: the model holds no value of its own until then.
    const bool later = gen::database_writes(filled) || text_is(filled, "stamp");
    if (later && !nullable && !truthy(column.attr("default"_n))) options.push_back(plain("default=None"));
    if (truthy(column.attr("is_primary"_n))) {
        // A date or time key keeps its own factory, never the generated id: one field takes one
        // default_factory.
        if (truthy(cls.attr("default_factory"_n)) && filled.is_none() && !gen::date_factory(type)) {
            options.push_back(plain("default_factory=get_primary_id"));
            if (nullable) drop_default_none(options);
        }
        options.push_back(plain("primary_key=True"));
    }
    if (factory) {
        options.push_back(plain(factory));
        if (nullable) drop_default_none(options);
    }
    py::object max_length = column.attr("max_length"_n);
    if (truthy(max_length)) options.push_back(option("max_length=", max_length));
    if (nullable) options.push_back(plain("nullable=True"));
    py::object sa_type = column.attr("sa_type"_n);
    add_digits(options, column, sa_type);
    if (truthy(sa_type)) options.push_back(option("sa_type=", sa_type));
    add_description(options, column);
    py::object fk = column.attr("foreign_key"_n);
    const bool related = truthy(fk);
    if (related) options.push_back(foreign_key_option(fk));
    py::object name = column.attr("name"_n);
    py::str safe = gen::safe_identifier(name, gen::NameRole::Column);
    // The database's value stays the database's: the insert leaves the column out.
    const bool database = gen::database_writes(filled);
    if (!safe.is(name) || database) {
        Text kwargs = plain("sa_column_kwargs={");
        if (!safe.is(name)) kwargs += literal_option("\"name\": ", name);
        if (database) kwargs += plain(safe.is(name) ? "\"server_default\": FetchedValue()" : ", \"server_default\": FetchedValue()");
        options.push_back(kwargs + plain("}"));
    }
    return declaration(cls, h, options, related, related ? 8 : static_cast<long long>(h.size()) + 13);
}

void add_big_integer(Options& options, py::handle column) {
    if (text_is(column.attr("sa_type"_n), "BigInteger")) options.push_back(plain("sa_type=BigInteger"));
}

py::object format_column_base(py::handle cls, py::handle column) {
    Text h = head(column);
    Options options;
    add_default(options, column);
    // Left out, the database's default or the current time applies; a null is still refused where the
    // column holds none.
    py::object filled = attr_or_none(column, "filled"_n);
    if ((text_is(filled, "database") || text_is(filled, "default") || text_is(filled, "clock")) &&
        !truthy(column.attr("nullable"_n)) &&
        !truthy(column.attr("default"_n)))
        options.push_back(plain("default=None"));
    py::object max_length = column.attr("max_length"_n);
    if (truthy(max_length)) options.push_back(option("max_length=", max_length));
    add_big_integer(options, column);
    add_digits(options, column, column.attr("sa_type"_n));
    add_description(options, column);
    return declaration(cls, h, options, false, static_cast<long long>(h.size()) + 13);
}

py::object format_column_response(py::handle cls, py::handle column) {
    Text h = head(column);
    Options options;
    add_description(options, column);
    if (truthy(column.attr("nullable"_n))) options.push_back(plain("default=None"));
    add_big_integer(options, column);
    return declaration(cls, h, options, false, static_cast<long long>(h.size()) + 13);
}

// ---- relationship lines ------------------------------------------------------------------------

struct RelationNames {
    Text property;  // the attribute on the holding side
    Text plural;    // the list attribute on the referred side, with the alias index
    Text kwargs;    // ", sa_relationship_kwargs={...}" or empty, per side
    Text child_kwargs;
};

Text kwargs_text(const std::vector<Text>& entries) {
    if (entries.empty()) return {};
    Text t = plain(", sa_relationship_kwargs={");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) gen::append(t, ", ");
        t += entries[i];
    }
    t += U'}';
    return t;
}

Text column_list(std::string_view key, py::handle cls_name, py::handle column) {
    Text t;
    gen::append(t, "\"");
    gen::append(t, key);
    gen::append(t, "\": \"[");
    gen::append_escaped(t, cls_name);
    t += U'.';
    gen::append(t, gen::safe_identifier(column, gen::NameRole::Column));
    gen::append(t, "]\"");
    return t;
}

// A create validates the client's values as a dict, and the table class then looks each relationship
// up on that dict by attribute: one named like a dict method would be handed the method. Such a name
// gets "_" after it, as a name the table class reserves does; relationships are not on the wire.
void keep_off_dict_methods(Text& name) {
    static constexpr std::array<std::string_view, 11> methods{
        "clear", "copy", "fromkeys", "get", "items", "keys", "pop", "popitem", "setdefault", "update", "values"};
    for (auto method : methods) {
        if (std::equal(name.begin(), name.end(), method.begin(), method.end())) {
            name.push_back(U'_');
            return;
        }
    }
}

RelationNames relation_names(py::handle record) {
    RelationNames n;
    py::object column = record.attr("constrained_column"_n);
    py::object property = call_method(record, "get_property_name"_n, column);
    // Without "_id" the property would replace the column itself; empty it would not compile.
    if (!truthy(property) || py::str(property).equal(column)) {
        gen::append(n.property, gen::safe_identifier(column, gen::NameRole::Column));
        gen::append(n.property, "_ref");
    } else {
        gen::append(n.property, gen::safe_identifier(property, gen::NameRole::Column));
    }
    py::object plural = call_method(record, "get_plural_name"_n, record.attr("constrained_name"_n));
    gen::append(n.plural, gen::safe_identifier(plural, gen::NameRole::Column));
    py::object alias = record.attr("alias_index"_n);
    if (!PyUnicode_Check(alias.ptr()))
        raise_type_error(std::string("can only concatenate str (not \"") + Py_TYPE(alias.ptr())->tp_name + "\") to str");
    gen::append(n.plural, alias);
    keep_off_dict_methods(n.property);
    keep_off_dict_methods(n.plural);
    std::vector<Text> shared;
    // Several keys between the same two tables: each side names the column it joins on.
    if (truthy(alias)) shared.push_back(column_list("foreign_keys", record.attr("constrained_class"_n), column));
    std::vector<Text> child = shared;
    // A key into its own table: the many-to-one side names the referred column as remote.
    if (py::str(record.attr("constrained_table"_n)).equal(record.attr("referred_table"_n)))
        child.push_back(column_list("remote_side", record.attr("referred_class"_n), record.attr("referred_column"_n)));
    n.kwargs = kwargs_text(shared);
    n.child_kwargs = kwargs_text(child);
    return n;
}

// `name: "Class" = Relationship(back_populates="back"...)`; on the many side the class stands in list[].
py::object relationship_line(const Text& name, py::handle cls, bool many, const Text& back, const Text& kwargs) {
    Text t = name;
    gen::append(t, many ? ": list[" : ": ");
    gen::append_quoted(t, cls);
    gen::append(t, many ? "] = Relationship(back_populates=\"" : " = Relationship(back_populates=\"");
    t += back;
    t += U'"';
    t += kwargs;
    t += U')';
    return gen::to_str(t);
}

py::object format_column_child(py::handle record) {
    RelationNames n = relation_names(record);
    return relationship_line(n.property, record.attr("referred_class"_n), false, n.plural, n.child_kwargs);
}

py::object format_column_parent(py::handle record) {
    RelationNames n = relation_names(record);
    return relationship_line(n.plural, record.attr("constrained_class"_n), true, n.property, n.kwargs);
}

// ---- set-up ------------------------------------------------------------------------------------

using gen::join;

// ---- reflection of a schema at once -------------------------------------------------------------

// Cached for the module's life: what the builder's inspector needs of the reflection library,
// objects of another package that nothing here or in the tests rebinds.
struct State {
    py::object any_kind, any_scope, default_multi, metadata;
};
using StatePtr = std::shared_ptr<const State>;

// The builder's inspector: answers the per-table questions of the metadata and the foreign-key
// collection from one reflection of the whole schema per kind of question, and hands everything
// else to the library's inspector. Asking table by table costs several queries per table.
// Only dialects that reflect many tables in one query are answered in bulk; anything the bulk
// answer does not hold (a table made since, a call with options) is asked of the database as before.
bool bulk_ready(py::handle self, py::handle schema) {
    return truthy(self.attr("_native"_n)) && (schema.is_none() || PyUnicode_CheckExact(schema.ptr()));
}

py::object answered(const State& b, py::handle self, py::handle single, py::handle multi, const Args& a) {
    py::handle table = a[1], schema = a[2];
    py::object real = self.attr("_inspector"_n);
    if (PyDict_GET_SIZE(a[3].ptr()) == 0 && PyUnicode_CheckExact(table.ptr()) && bulk_ready(self, schema)) {
        py::object answers = self.attr("_answers"_n);
        py::object key = py::make_tuple(multi, schema);
        py::object store = optional_item(answers, key);
        if (!store) {
            store = call_kw<"schema", "kind", "scope">(real.attr(multi), schema, b.any_kind, b.any_scope);
            set_item(answers, key, store);
        }
        if (PyDict_Check(store.ptr())) {
            py::object found = optional_item(store, py::make_tuple(schema, table));
            if (found) return found;
        }
    }
    py::object args = py::make_tuple(table, schema);
    return checked(PyObject_Call(py::object(real.attr(single)).ptr(), args.ptr(), a[3].ptr()));
}

// The schema's views, materialized ones after the plain ones where the database has them: both are
// served as views.
py::object view_names(py::handle inspector, py::handle schema) {
    py::object names = call_method(inspector, "get_view_names"_n, schema);
    try {
        py::object materialized = call_method(inspector, "get_materialized_view_names"_n, schema);
        if (truthy(materialized)) names = py::list(names) + py::list(materialized);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
    }
    return names;
}

// A view of the schema as a table description, reflected with the schema's other views in one
// pass; None when the view is not among them (the caller then reflects it alone).
py::object reflected_view(const State& b, py::handle self, py::handle view_name, py::handle schema) {
    if (!PyUnicode_CheckExact(view_name.ptr()) || !bulk_ready(self, schema)) return py::none();
    py::object views = self.attr("_views"_n);
    py::object metadata = optional_item(views, schema);
    if (!metadata) {
        py::object real = self.attr("_inspector"_n);
        py::object names = checked(PySet_New(view_names(real, schema).ptr()));
        FunctionSpec spec;
        spec.name = "only";
        spec.module = "korvell_core.generate.vostrel";
        spec.params = {"name", "metadata"};
        py::object only = function(std::move(spec), [names](py::handle name, py::handle) {
            return py::bool_(checked_status(PySet_Contains(names.ptr(), name.ptr())) == 1);
        });
        metadata = call(b.metadata);
        call_kw<"bind", "schema", "views", "only">(metadata.attr("reflect"_n), real.attr("bind"_n), schema, Py_True,
                                                   only);
        set_item(views, schema, metadata);
    }
    py::object key = schema.is_none() ? py::reinterpret_borrow<py::object>(view_name)
                                      : py::object(py::str(schema) + py::str(".") + py::str(view_name));
    return call_method(metadata.attr("tables"_n), "get"_n, key);
}

void init_cached_inspector(const State& b, py::handle self, py::handle inspector) {
    set(self, "_inspector"_n, inspector);
    py::object dialect = attr_or_none(inspector, "dialect"_n);
    bool native = false;
    if (!dialect.is_none()) {
        py::object multi = attr_or_none(class_of(dialect), "get_multi_columns"_n);
        native = !multi.is_none() && !multi.is(b.default_multi);
    }
    set(self, "_native"_n, py::bool_(native));
    set(self, "_answers"_n, py::dict());
    set(self, "_views"_n, py::dict());
}

py::object forwarded(py::handle self, py::handle name) {
    py::object dict = checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    // held while its attribute is read: the look-up may drop the instance's own reference
    py::object real = optional_item(dict, "_inspector"_n);
    if (!real) {
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw_python_error();
    }
    return checked(PyObject_GetAttr(real.ptr(), name.ptr()));
}

py::object cached_inspector_class(Module& m, const StatePtr& b) {
    auto builder = m.klass("CachedInspector");
    builder.method("__init__", {"self", "inspector"},
                   [b](py::handle self, py::handle inspector) { init_cached_inspector(*b, self, inspector); });
    for (auto [single, multi] : {std::pair{"get_columns", "get_multi_columns"},
                                 std::pair{"get_pk_constraint", "get_multi_pk_constraint"},
                                 std::pair{"get_foreign_keys", "get_multi_foreign_keys"},
                                 std::pair{"get_table_comment", "get_multi_table_comment"}}) {
        builder.method(single, {"self", "table_name", Param("schema").def(py::none()), "**kw"},
                       [b, s = intern(single), mu = intern(multi)](const Args& a) {
                           return answered(*b, a[0], s, mu, a);
                       });
    }
    builder.method("reflected_view", {"self", "view_name", "schema"},
                   [b](py::handle self, py::handle view, py::handle schema) {
                       return reflected_view(*b, self, view, schema);
                   });
    builder.method("clear_cache", {"self"}, [](py::handle self) {
        set(self, "_answers"_n, py::dict());
        set(self, "_views"_n, py::dict());
        return call_method(self.attr("_inspector"_n), "clear_cache"_n);
    });
    builder.method("__getattr__", {"self", "name"}, forwarded);
    return builder.build();
}

void construct(py::dict g, py::handle cached_inspector, py::handle self, py::handle config) {
    py::object name = config.attr("grestle_name"_n);
    py::object grestle = call(g["DatabaseEngine"_n]);
    set(self, "_grestle"_n, grestle);
    py::object engine = call_method(grestle, "get_engine"_n, name);
    set(self, "_engine"_n, engine);
    set(self, "_inspector"_n, call(cached_inspector, call(g["inspect"_n], engine)));
    set(self, "support_schema"_n, call_method(grestle, "support_schema"_n, name));
    set(self, "_output_db_engine_name"_n, name);
    set(self, "_foreign_keys"_n, py::list());
    // The schema the cached records were collected for: they serve no other.
    set(self, "_foreign_keys_schema"_n, py::none());
    py::object output_path = config.attr("output_path"_n);
    py::object root = truthy(output_path) ? output_path : py::object(py::str("src/korvell_generate"));
    set(self, "output"_n, call_method(g["CoreUtil"_n], "get_path"_n, root));
    py::object jinja = g["jinja2"_n];
    py::object loader = call(jinja.attr("FileSystemLoader"_n), py::str("templates"));
    py::handle yes = Py_True;
    py::object env = call_kw<"loader", "trim_blocks", "lstrip_blocks", "keep_trailing_newline">(
        jinja.attr("Environment"_n), loader, yes, yes, yes);
    set(self, "_env"_n, env);
    py::object filters = env.attr("filters"_n);
    const std::pair<const char*, py::handle> table[] = {{"format_column_base", "format_column_base"_n},
                                                        {"format_column_response", "format_column_response"_n},
                                                        {"format_column_database", "format_column_table"_n},
                                                        {"format_column_parent", "format_column_parent"_n},
                                                        {"format_column_child", "format_column_child"_n}};
    for (const auto& [filter, operation] : table)
        set_item(filters, py::str(filter), self.attr(operation));
}

// ---- listings and metadata ---------------------------------------------------------------------

py::object get_schema_names(py::handle self) {
    py::object names = call_method(self.attr("_inspector"_n), "get_schema_names"_n);
    for (py::handle hidden : {"information_schema"_n, "main"_n}) {
        if (contains(names, hidden)) call_method(names, "remove"_n, hidden);
    }
    return names;
}

// A listing points the foreign-key cache at its schema: a new empty list.
py::object list_names(py::handle self, py::handle schema_name, py::handle operation) {
    set(self, "_foreign_keys"_n, py::list());
    set(self, "_foreign_keys_schema"_n, schema_name);
    return call_method(self.attr("_inspector"_n), operation, schema_name);
}

// meta_class(inspector=..., schema_name=..., ...): the metadata of one table or view.
py::object meta_call(py::handle meta_class, py::handle self, py::handle schema_name, py::handle default_schema_name,
                     py::handle name, py::handle parent_foreign_keys) {
    py::object inspector = self.attr("_inspector"_n), support_schema = self.attr("support_schema"_n);
    return call_kw<"inspector", "schema_name", "default_schema_name", "table_or_view_name", "support_schema",
                   "parent_foreign_keys">(meta_class, inspector, schema_name, default_schema_name, name, support_schema,
                                          parent_foreign_keys);
}

py::object get_table_meta(py::dict g, py::handle self, py::handle table_name, py::handle schema_name,
                          py::handle default_schema_name) {
    set(g["TemplateBuilder"_n], "default_factory"_n, Py_True);
    py::object records = call_method(self, "_get_foreign_keys"_n, schema_name);
    return meta_call(g["MetaTable"_n], self, schema_name, default_schema_name, table_name, records);
}

py::object get_view_meta(py::dict g, py::handle self, py::handle view_name, py::handle schema_name,
                         py::handle default_schema_name) {
    set(g["TemplateBuilder"_n], "default_factory"_n, Py_False);
    return meta_call(g["MetaView"_n], self, schema_name, default_schema_name, view_name, py::list());
}

// A record's name as a grouping key: a str (a subclass too) as its own text, not what its __str__
// says; anything else by str(). Each ends with NUL, which keeps the joined keys of a record apart.
std::string key_text(py::handle value) {
    py::str text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
    return std::string(utf8_of(text)) + '\0';
}

py::object first_referred(py::handle record) { return first(lookup(record, "referred_columns"_n)); }

void log_number(py::dict g, py::handle record, long number) {
    py::str line = py::str(lookup(record, "table_name"_n)) + py::str(" . ") + py::str(first_referred(record)) +
                   py::str(" . ") + py::str(std::to_string(number));
    call_method(g["logging"_n], "debug"_n, line);
}

// Numbers the records of each group (one holding table, one first referred column) 1, 2, 3 in
// list order; a record alone in its group keeps "". Then, among the records of one holding table
// that refer to one table, every record gets an index of its own: the referred class names its
// list attribute after the holding table and that index, and relationships between the same two
// tables need the index to name their join columns.
void number_records(py::dict g, py::handle records) {
    py::tuple list = snapshot(records);
    std::vector<std::string> group_of, pair_of;
    std::map<std::string, long> group_size, pair_size;
    for (py::handle record : list) {
        std::string table = key_text(lookup(record, "table_name"_n));
        py::object schema = PyDict_Check(record.ptr()) ? optional_item(record, "referred_schema"_n) : py::object();
        std::string referred_schema = schema && !schema.is_none() ? key_text(schema) : std::string(1, '\0');
        group_of.push_back(table + key_text(first_referred(record)));
        pair_of.push_back(table + referred_schema + key_text(lookup(record, "referred_table"_n)));
        ++group_size[group_of.back()];
        ++pair_size[pair_of.back()];
    }
    std::vector<std::string> alias(list.size());
    std::map<std::string, long> counter;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (group_size[group_of[i]] < 2) continue;
        long number = ++counter[group_of[i]];
        alias[i] = std::to_string(number);
        if (number >= 2) log_number(g, list[i], number);
    }
    std::map<std::string, std::set<std::string>> taken, claimed;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!alias[i].empty()) taken[pair_of[i]].insert(alias[i]);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (pair_size[pair_of[i]] < 2) continue;
        auto& mine = claimed[pair_of[i]];
        if (!alias[i].empty() && mine.insert(alias[i]).second) continue;
        auto& used = taken[pair_of[i]];
        long number = 1;
        while (used.count(std::to_string(number))) ++number;
        alias[i] = std::to_string(number);
        used.insert(alias[i]);
        mine.insert(alias[i]);
        if (number >= 2) log_number(g, list[i], number);
    }
    for (std::size_t i = 0; i < list.size(); ++i)
        set_item(list[i], "alias_index"_n, py::str(alias[i]));
}

py::object get_foreign_keys(py::dict g, py::handle self, py::handle schema_name) {
    py::object cached = self.attr("_foreign_keys"_n);
    if (truthy(cached) && equal(self.attr("_foreign_keys_schema"_n), schema_name)) return cached;
    py::object tables = call_kw<"schema_name">(self.attr("get_table_names"_n), schema_name);
    py::object records = self.attr("_foreign_keys"_n);
    py::object inspector = self.attr("_inspector"_n);
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    for (py::handle table : tables) {
        for (py::handle reflected : call_method(inspector, "get_foreign_keys"_n, table, schema_name)) {
            py::object record = PyDict_CheckExact(reflected.ptr()) ? checked(PyDict_Copy(reflected.ptr()))
                                                                   : call(dict_type, reflected);
            set_item(record, "table_name"_n, table);
            set_item(record, "alias_index"_n, py::str(""));
            call_method(records, "append"_n, record);
        }
    }
    if (!PyList_Check(records.ptr())) raise_type_error("the foreign-key cache must be a list");
    number_records(g, records);
    return records;
}

// ---- rendering and output tree -------------------------------------------------------------------

const char* const kMarker = "# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 ";

using gen::schema_identifier;

// Without a schema a record has no place in the tree: the configuration must name one.
void require_schema(py::handle meta_model, py::handle schema_name) {
    if (!schema_name.is_none()) return;
    raise_value_error(
        py::str("{!r} has no schema to be generated into: set default_schema_name in the generator configuration")
            .format(meta_model.attr("table_or_view_name"_n)));
}

long current_year(py::dict g) {
    py::object now = call_method(g["datetime"_n], "now"_n);
    return as_long(now.attr("year"_n));
}

gen::Text year_line(long year) {
    gen::Text t;
    gen::append(t, "# Generated by the korvell_core code generator, ");
    gen::append(t, std::to_string(year));
    return t;
}

void line(gen::Text& out, std::string_view text) {
    gen::append(out, text);
    out.push_back(U'\n');
}

gen::Text quoted(py::handle value) {
    gen::Text t;
    t.push_back(U'"');
    gen::append_escaped(t, value);
    t.push_back(U'"');
    return t;
}

py::str registry_text(py::handle schema_name, py::handle engine_name, long year) {
    gen::Text id = gen::text_of(schema_identifier(schema_name)), s = quoted(schema_name), e = quoted(engine_name);
    gen::Text out;
    line(out, "#!/usr/bin/env python3");
    line(out, "# -*- coding:utf-8 -*-");
    out += year_line(year) + U"\n";
    line(out, "");
    line(out, "from sqlalchemy.orm import registry");
    line(out, "from sqlmodel import SQLModel");
    line(out, "");
    line(out, "from korvell_core import DatabaseEngine, RunningConfig, generated_metadata");
    line(out, "");
    // One table collection for the database's packages: keys into another schema find their table.
    out += id + U"_registry = registry(metadata=generated_metadata(" + e + U"))\n";
    line(out, "");
    line(out, "");
    out += U"class RegistryModel(SQLModel, registry=" + id + U"_registry):\n";
    line(out, "    ...");
    line(out, "    ");
    line(out, "    ");
    out += U"# 用于 Controller \n";
    line(out, "def get_engine_name():");
    out += U"    return RunningConfig.get_engine_name(" + e + U", " + s + U")\n";
    line(out, "    ");
    line(out, "");
    line(out, "# noinspection DuplicatedCode");
    out += U"setattr(" + id + U"_registry, \"engine_name\", get_engine_name())\n";
    line(out, "");
    line(out, "");
    out += U"# 用于 Controller \n";
    line(out, "def get_schema_name():");
    out += U"    return RunningConfig.get_controller_schema(" + s + U")\n";
    line(out, "");
    line(out, "");
    out += U"# SQLModel 类: __table_args__ = {\"schema\": \"用于这里\"}\n";
    line(out, "def get_table_schema():");
    line(out, "    if DatabaseEngine().support_schema(name=get_engine_name()):");
    out += U"        return RunningConfig.get_sqlmodel_schema(" + s + U")\n";
    line(out, "    return None");
    line(out, "    ");
    line(out, "    ");
    out += U"# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id\"\n";
    line(out, "def get_foreign_schema():");
    line(out, "    table_schema = get_table_schema()");
    line(out, "    return table_schema + \".\" if table_schema else \"\"          ");
    gen::append(out, " ");
    return gen::to_str(out);
}

py::str marker_text(long year) {
    gen::Text out;
    line(out, "#!/usr/bin/env python3");
    line(out, "# -*- coding:utf-8 -*-");
    out += year_line(year) + U"\n";
    line(out, "");
    out += U"# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n";
    return gen::to_str(out);
}

bool exists(py::handle path) { return truthy(call_method(path, "exists"_n)); }

void save_init_file(py::dict g, py::handle self, py::handle meta_model) {
    py::object schema_name = meta_model.attr("schema_name"_n);
    require_schema(meta_model, schema_name);
    py::object directory = join(self.attr("output"_n), schema_identifier(schema_name));
    py::str registry = registry_text(schema_name, self.attr("_output_db_engine_name"_n), current_year(g));
    py::str init = py::str("__init__");
    if (!exists(join(directory, py::str("__init__.py")))) call_method(self, "_save_to_file"_n, registry, directory, init);
    py::str marker = marker_text(current_year(g));
    py::object generate = join(directory, py::str("generate"));
    call_method(self, "_save_to_file"_n, marker, generate, init);
    for (const char* child : {"controller_table", "controller_view", "entity_table", "entity_view"}) {
        py::object path = join(generate, py::str(child));
        if (exists(path)) call_method(self, "_save_to_file"_n, marker, path, init);
    }
}

// A target that normalises to a place outside the output root is refused before anything is written.
void require_inside(py::handle root, py::handle target) {
    py::object os_path = import_module("os").attr("path"_n);
    py::object base = call(os_path.attr("abspath"_n), root), file = call(os_path.attr("abspath"_n), target);
    py::object common = call(os_path.attr("commonpath"_n), py::make_tuple(base, file));
    if (equal(common, base) && !equal(file, base)) return;
    raise_value_error(py::str("refusing to write {!s}: it lies outside the output directory {!s}").format(file, base));
}

void render_template(py::dict g, py::handle self, py::handle meta_model, py::handle template_name,
                     py::handle child_path) {
    require_exact(template_name, Check::Str, "template_name");
    require_exact(child_path, Check::Str, "child_path");
    py::object found = call_method(self.attr("_env"_n), "get_template"_n, template_name);
    py::object schema_name = meta_model.attr("schema_name"_n);
    require_schema(meta_model, schema_name);
    py::dict context;
    auto put = [&](py::handle key, py::handle value) { set_item(context, key, value); };
    put("file_name"_n, meta_model.attr("file_name"_n));
    put("class_name"_n, meta_model.attr("class_name"_n));
    put("table_or_view_name"_n, meta_model.attr("table_or_view_name"_n));
    put("base_columns"_n, meta_model.attr("base_columns"_n));
    put("database_columns"_n, meta_model.attr("database_columns"_n));
    put("response_columns"_n, meta_model.attr("response_columns"_n));
    put("foreign_child_columns"_n, meta_model.attr("child_columns"_n));
    put("foreign_parent_columns"_n, meta_model.attr("parent_columns"_n));
    py::object comment = meta_model.attr("comment"_n);
    bool has_comment = PyUnicode_Check(comment.ptr()) && PyUnicode_GET_LENGTH(comment.ptr()) > 0;
    put("comment"_n, has_comment ? comment : py::object(py::str("")));
    put("table_args"_n, meta_model.attr("table_args"_n));
    put("schema_name"_n, meta_model.attr("schema_name"_n));
    py::object now = call_method(g["datetime"_n], "now"_n);
    put("generated_date"_n, call_method(now, "strftime"_n, py::str("%Y/%m/%d %H:%M:%S")));
    put("entity_imports"_n, meta_model.attr("entity_imports"_n));
    put("db_engine_name"_n, self.attr("_output_db_engine_name"_n));
    put("auth_role_name"_n, meta_model.attr("schema_name"_n));
    py::object schema_text = meta_model.attr("schema_name"_n);
    put("schema_name2"_n, checked(PyNumber_Add(schema_text.ptr(), py::str(".").ptr())));
    // The key a create sends, and the key the ORM tracks a keyless table's rows by.
    put("key_columns"_n, meta_model.attr("key_columns"_n));
    put("mapper_args"_n, meta_model.attr("mapper_args"_n));
    py::object text = call_method(found, "render"_n, context);
    gen::ModuleTarget target = gen::module_target(self.attr("output"_n), meta_model, child_path);
    if (!target.path.is_none()) require_inside(self.attr("output"_n), target.path);
    call_method(self, "_save_to_file"_n, text, target.directory, target.file_name);
    call_method(self, "save_init_file"_n, meta_model);
}

[[noreturn]] void raise_os_error(int error, py::handle path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw_python_error();
}

std::string fs_bytes(py::handle path) {
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &bytes)) throw_python_error();
    py::object owned = py::reinterpret_steal<py::object>(bytes);
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

std::string random_suffix() {
    static thread_local std::mt19937_64 source{std::random_device{}() ^ static_cast<unsigned long>(getpid())};
    static const char* const hex = "0123456789abcdef";
    std::string out;
    std::uint64_t v = source();
    for (int i = 0; i < 16; ++i, v >>= 4) out.push_back(hex[v & 0xF]);
    return out;
}

// Whether the regular file at `path` holds exactly these bytes. Anything that cannot be read
// counts as different, so the write that follows reports the trouble.
bool holds(const std::string& path, const char* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) == size;
    std::string held;
    if (same) {
        held.resize(size);
        std::size_t got = 0;
        while (got < size) {
            ssize_t r = ::read(fd, held.data() + got, size - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        same = got == size && held.compare(0, size, data, size) == 0;
    }
    ::close(fd);
    return same;
}

// The text goes to a temporary file beside the target, which then replaces the target in one
// step: a failed write leaves the old file (or none), never a part of the new one. A target that
// already holds the text is left as it is: replacing a file by renaming costs the file system a
// flush, and a run rewrites the same package markers hundreds of times.
void write_replacing(py::handle target, py::handle directory, py::handle file_name, py::handle content) {
    std::string_view text = utf8_of(content);  // kept by `content`, which the caller holds
    const char* data = text.data();
    const std::size_t size = text.size();
    std::string final_path = fs_bytes(target);
    if (holds(final_path, data, size)) return;
    py::object temporary = join(directory, py::str(".") + py::str(file_name) + py::str(".py.") +
                                               py::str(random_suffix()) + py::str(".tmp"));
    std::string temp_path = fs_bytes(temporary);
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) raise_os_error(errno, temporary);
    std::size_t written = 0;
    int error = 0;
    while (written < size) {
        ssize_t r = ::write(fd, data + written, size - written);
        if (r < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(r);
    }
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        error = errno;
        ::unlink(temp_path.c_str());
        raise_os_error(error, target);
    }
    if (error) {
        ::unlink(temp_path.c_str());
        raise_os_error(error, temporary);
    }
}

void save_to_file(py::dict g, py::handle content, py::handle save_path, py::handle file_name) {
    require_exact(content, Check::Str, "content");
    require_exact(file_name, Check::Str, "file_name");
    py::object directory = call(g["Path"_n], save_path);
    py::handle yes = Py_True;
    call_kw<"parents", "exist_ok">(directory.attr("mkdir"_n), yes, yes);
    py::object target = join(directory, py::str(file_name) + py::str(".py"));
    write_replacing(target, directory, file_name, content);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], integer = builtins["int"];
    m.add("datetime", import_module("datetime").attr("datetime"));
    m.add("Path", import_module("pathlib").attr("Path"));
    m.add("jinja2", import_module("jinja2"));
    m.add("inspect", import_module("sqlalchemy").attr("inspect"));
    m.add("GeneratorConfig", import_module("korvell_core.generate.config").attr("GeneratorConfig"));
    m.add("MetaColumn", import_module("korvell_core.generate.jarnish").attr("MetaColumn"));
    m.add("MetaForeignColumn", import_module("korvell_core.generate.strovel").attr("MetaForeignColumn"));
    m.add("MetaTable", import_module("korvell_core.generate.drevik").attr("MetaTable"));
    m.add("MetaView", import_module("korvell_core.generate.palgrin").attr("MetaView"));
    m.add("DatabaseEngine", import_module("korvell_core.engine.grestle").attr("DatabaseEngine"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("CoreUtil", import_module("korvell_core.utils.plimsor").attr("CoreUtil"));

    MethodOptions text{.returns = str};
    auto state = std::make_shared<State>();
    py::module_ reflection = import_module("sqlalchemy.engine.reflection");
    state->any_kind = reflection.attr("ObjectKind").attr("ANY");
    state->any_scope = reflection.attr("ObjectScope").attr("ANY");
    state->default_multi = import_module("sqlalchemy.engine.default").attr("DefaultDialect").attr("get_multi_columns");
    state->metadata = import_module("sqlalchemy").attr("MetaData");
    py::object cached_inspector = cached_inspector_class(m, state);
    py::object config_type = g["GeneratorConfig"], meta_table = g["MetaTable"];
    py::object meta_column = g["MetaColumn"], meta_foreign = g["MetaForeignColumn"];
    auto column = [&] { return Param("column").ann(meta_column).unchecked(); };
    auto relation = [&] { return Param("column").ann(meta_foreign).unchecked(); };
    m.add("TemplateBuilder",
          m.klass("TemplateBuilder")
              .doc("模版工具")
              // One switch for the process: true while a table is rendered, false for a view.
              .attr("default_factory", py::bool_(true))
              .method("__init__", {"self", "*", Param("config").ann(config_type).unchecked()},
                      [g, cached_inspector](py::handle self, py::handle config) {
                          construct(g, cached_inspector, self, config);
                      })
              .staticmethod("format_column_child", {relation()}, format_column_child, text)
              .staticmethod("format_column_parent", {relation()}, format_column_parent, text)
              .classmethod("format_column_base", {"cls", column()}, format_column_base, text)
              .classmethod("format_column_table", {"cls", column()},
                           [](py::handle cls, py::handle c) { return call_method(cls, "format_column"_n, c); }, text)
              .classmethod("format_column_response", {"cls", column()}, format_column_response, text)
              .classmethod("format_column", {"cls", column()}, format_column, text)
              .classmethod("_format_line_output",
                           {"cls", Param("source_text").ann(str).unchecked(), Param("prefix_length").ann(integer)},
                           [](py::handle, py::handle source, py::handle prefix) { return format_line_output(source, prefix); },
                           text)
              .method("render_template",
                      {"self", "*", Param("meta_model").ann(meta_table).unchecked(), Param("template_name").ann(str).unchecked(),
                       Param("child_path").ann(str).unchecked()},
                      [g](py::handle self, py::handle meta, py::handle name, py::handle child) {
                          render_template(g, self, meta, name, child);
                      })
              .method("save_init_file", {"self", Param("meta_model").ann(meta_table).unchecked()},
                      [g](py::handle self, py::handle meta) { save_init_file(g, self, meta); })
              .staticmethod("_save_to_file",
                            {Param("content").ann(str).unchecked(), Param("save_path").ann(g["Path"]).unchecked(),
                             Param("file_name").ann(str).unchecked()},
                            [g](py::handle content, py::handle path, py::handle name) {
                                save_to_file(g, content, path, name);
                            })
              .method("get_table_meta", {"self", "table_name", "schema_name", "default_schema_name"},
                      [g](py::handle self, py::handle table, py::handle schema, py::handle fallback) {
                          return get_table_meta(g, self, table, schema, fallback);
                      },
                      {.returns = meta_table})
              .method("get_view_meta", {"self", "view_name", "schema_name", "default_schema_name"},
                      [g](py::handle self, py::handle view, py::handle schema, py::handle fallback) {
                          return get_view_meta(g, self, view, schema, fallback);
                      },
                      {.returns = g["MetaView"]})
              .method("_get_foreign_keys", {"self", "schema_name"},
                      [g](py::handle self, py::handle schema) { return get_foreign_keys(g, self, schema); })
              .method("get_table_names", {"self", "*", "schema_name"},
                      [](py::handle self, py::handle schema) { return list_names(self, schema, "get_table_names"_n); })
              .method("get_view_names", {"self", "*", "schema_name"},
                      [](py::handle self, py::handle schema) {
                          set(self, "_foreign_keys"_n, py::list());
                          set(self, "_foreign_keys_schema"_n, schema);
                          return view_names(self.attr("_inspector"_n), schema);
                      })
              .method("get_schema_names", {"self"}, get_schema_names)
              .build());
}

}  // namespace

KORVELL_MODULE(vostrel, body)
