// The code generator's working object. Here: the column filters that write the field and
// relationship declarations of generated entities, and the re-flow of long declarations.
// Every database text that lands in a literal is escaped, and the re-flow never breaks inside one.
#include <string_view>
#include <vector>

#include "interop/interop.hpp"
#include "korvell_core/generate/source_text.hpp"

namespace {

using namespace interop;
namespace gen = korvell::generate;
using gen::Text;

bool text_is(py::handle value, std::string_view text) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!p) throw_python_error();
    return std::string_view(p, static_cast<std::size_t>(n)) == text;
}

py::object attr_or_none(py::handle obj, py::handle name) {
    // The look-up getattr(obj, name, None) makes: a missing attribute raises nothing on the way.
    PyObject* v = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &v) < 0) throw_python_error();
    return v ? py::reinterpret_steal<py::object>(v) : py::none();
}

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
    gen::require_exact_str(source_text, "source_text");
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
    if (!truthy(sa_type) || !gen::contains(sa_type, "Numeric")) return;
    py::object precision = column.attr("precision"_n), scale = column.attr("scale"_n);
    if (truthy(precision)) options.push_back(option("max_digits=", precision));
    if (truthy(scale)) options.push_back(option("decimal_places=", scale));
}

void add_description(Options& options, py::handle column) {
    py::object comment = column.attr("comment"_n);
    if (truthy(comment)) options.push_back(literal_option("description=", comment));
}

const char* date_factory(py::handle type) {
    if (text_is(type, "datetime")) return "default_factory=lambda: datetime.now()";
    if (text_is(type, "date")) return "default_factory=lambda: datetime.now().date()";
    if (text_is(type, "time")) return "default_factory=lambda: datetime.now().time()";
    return nullptr;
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

py::object format_column(py::handle cls, py::handle column) {
    Text h = head(column);
    Options options;
    py::object type = column.attr("type"_n);
    const bool nullable = truthy(column.attr("nullable"_n));
    const char* factory = date_factory(type);
    add_default(options, column);
    if (truthy(column.attr("is_primary"_n))) {
        // A date or time key keeps its own factory: a second default_factory would not compile.
        if (truthy(cls.attr("default_factory"_n)) && !factory) {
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
    if (!safe.is(name)) options.push_back(literal_option("sa_column_kwargs={\"name\": ", name) + plain("}"));
    return declaration(cls, h, options, related, related ? 8 : static_cast<long long>(h.size()) + 13);
}

void add_big_integer(Options& options, py::handle column) {
    if (text_is(column.attr("sa_type"_n), "BigInteger")) options.push_back(plain("sa_type=BigInteger"));
}

py::object format_column_base(py::handle cls, py::handle column) {
    Text h = head(column);
    Options options;
    add_default(options, column);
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

py::object format_column_child(py::handle record) {
    RelationNames n = relation_names(record);
    Text t = n.property;
    gen::append(t, ": ");
    gen::append_quoted(t, record.attr("referred_class"_n));
    gen::append(t, " = Relationship(back_populates=\"");
    t += n.plural;
    t += U'"';
    t += n.child_kwargs;
    t += U')';
    return gen::to_str(t);
}

py::object format_column_parent(py::handle record) {
    RelationNames n = relation_names(record);
    Text t = n.plural;
    gen::append(t, ": list[");
    gen::append_quoted(t, record.attr("constrained_class"_n));
    gen::append(t, "] = Relationship(back_populates=\"");
    t += n.property;
    t += U'"';
    t += n.kwargs;
    t += U')';
    return gen::to_str(t);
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
    py::object meta_column = g["MetaColumn"], meta_foreign = g["MetaForeignColumn"];
    auto column = [&] { return Param("column").ann(meta_column).unchecked(); };
    auto relation = [&] { return Param("column").ann(meta_foreign).unchecked(); };
    m.add("TemplateBuilder",
          m.klass("TemplateBuilder")
              .doc("模版工具")
              // One switch for the process: true while a table is rendered, false for a view.
              .attr("default_factory", py::bool_(true))
              // Construction (the database, inspector, output root and template environment) goes here.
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
              // Rendering and output files, then the listings and metadata of tables and views, follow here.
              .build());
}

}  // namespace

KORVELL_MODULE(vostrel, body)
