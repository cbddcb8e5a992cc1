// Drives a code-generation run: the whole database, one schema, one table or one view, each table
// and view rendered into its entity and controller modules, with progress lines in the log.
// Every step goes through the object (its builder, its configuration, its own operations), so a
// subclass's override is the one that runs.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "interop/exact_type.hpp"
#include "interop/interop.hpp"
#include "korvell_core/generate/objects.hpp"
#include "korvell_core/generate/output_tree.hpp"
#include "korvell_core/generate/source_text.hpp"

namespace {

using namespace interop;
namespace gen = korvell::generate;

void require_text(py::handle value, const char* name) { require_exact(value, Check::Str, name); }

void require_text_or_none(py::handle value, const char* name) {
    if (!value.is_none()) require_exact(value, Check::Str, name);
}

// Two names that become one identifier would share one module (or one package) and the later
// would silently replace the earlier: the run stops before either is written.
void refuse_shared_identifiers(py::handle names, const char* what, py::handle schema_name) {
    std::map<std::string, py::object> seen;
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        if (what[0] == 's' && PyUnicode_GET_LENGTH(name.ptr()) == 0) continue;
        std::string id = py::str(gen::safe_identifier(name, gen::NameRole::Table)).cast<std::string>();
        auto [it, fresh] = seen.emplace(id, py::reinterpret_borrow<py::object>(name));
        if (fresh) continue;
        raise(py::handle(PyExc_ValueError)(
            py::str("{} {!r} and {!r}{} both become the module name {!r}: rename one of them before generating")
                .format(py::str(what), it->second, name,
                        schema_name.is_none() ? py::str("") : py::str(" of schema {!r}").format(schema_name), py::str(id))));
    }
}

void count_line(py::dict g, py::handle schema_name, py::handle names, const char* kind) {
    bool named = PyUnicode_Check(schema_name.ptr()) && PyUnicode_GET_LENGTH(schema_name.ptr()) > 0;
    Py_ssize_t n = PyObject_Length(names.ptr());
    if (n < 0) throw_python_error();
    py::str text = (named ? py::str(schema_name) : py::str("database")) + py::str(" -> ") + py::str(std::to_string(n)) +
                   py::str(kind) + py::str(names);
    call_method(g["logging"_n], "info"_n, text);
}

void generator_all(py::handle self) {
    py::object names = call_method(self.attr("builder"_n), "get_schema_names"_n);
    if (truthy(names) && PyObject_Length(names.ptr()) >= 1) {
        refuse_shared_identifiers(names, "schemas", py::none());
        for (py::handle name : names) call_method(self, "generator_schema"_n, name);
        return;
    }
    if (PyErr_Occurred()) throw_python_error();
    call_method(self, "generator_schema"_n);
}

bool flagged(py::handle self, py::handle flag) {
    py::object value = gen::attr_or_none(self, flag);
    return !value.is_none() && truthy(value);
}

// While a schema is generated whole, its tables' links need no rendering of their own.
bool in_schema_run(py::handle self) { return flagged(self, "_schema_run"_n); }

// Runs one operation; the outermost of a run starts its list of the columns left out, to which the
// operations it calls add, so the list is that run's status alone.
template <class F>
void as_run(py::handle self, F&& operation) {
    if (flagged(self, "_running"_n)) return operation();
    self.attr("left_out"_n) = py::list();
    gen::set(self, "_running"_n, Py_True);
    Finally done([self] { gen::set(self, "_running"_n, Py_False); });
    operation();
}

void generator_schema(py::dict g, py::handle self, py::handle schema_name) {
    gen::set(self, "_schema_run"_n, Py_True);
    Finally whole([self] { gen::set(self, "_schema_run"_n, Py_False); });
    py::object logging = g["logging"_n];
    call_method(logging, "info_line"_n);
    py::object tables = call_method_kw<"schema_name">(self.attr("builder"_n), "get_table_names"_n, schema_name);
    count_line(g, schema_name, tables, " tables: ");
    refuse_shared_identifiers(tables, "tables", schema_name);
    for (py::handle table : tables) call_method(self, "generator_table"_n, table, schema_name);
    py::object views = call_method_kw<"schema_name">(self.attr("builder"_n), "get_view_names"_n, schema_name);
    count_line(g, schema_name, views, " views: ");
    refuse_shared_identifiers(views, "views", schema_name);
    for (py::handle view : views) call_method(self, "generator_view"_n, view, schema_name);
}

struct Templates {
    py::handle describe;
    const char* entity_dir;
    const char* entity_template;
    const char* controller_dir;
    const char* controller_template;
};

// Each column the generator cannot serve: one line at generation time, kept for the run's status.
void name_left_out(py::dict g, py::handle self, py::handle meta) {
    py::object left_out = gen::attr_or_none(meta, "left_out"_n);
    if (left_out.is_none()) return;
    for (py::handle entry : snapshot(left_out)) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
        py::str line = py::str("left out (no mapping for its type): {}.{}.{} {}")
                           .format(meta.attr("schema_name"_n), meta.attr("table_or_view_name"_n), item[0], item[1]);
        call_method(g["logging"_n], "warning"_n, line);
        call_method(self.attr("left_out"_n), "append"_n, line);
    }
}

void render(py::handle self, py::handle meta, const char* dir, const char* template_name) {
    call_method_kw<"child_path", "meta_model", "template_name">(self.attr("builder"_n), "render_template"_n, py::str(dir),
                                                                 meta, py::str(template_name));
}

// Where the builder wrote a record's module: its output root, by the writer's own rule.
py::object written_path(py::handle self, py::handle meta, const char* dir) {
    return gen::module_target(self.attr("builder"_n).attr("output"_n), meta, py::str(dir)).path;
}

void generate_one(py::dict g, py::handle self, py::handle name, py::handle schema_name, const Templates& t) {
    py::object default_schema = self.attr("config"_n).attr("default_schema_name"_n);
    py::object meta = call_method(self.attr("builder"_n), t.describe, name, schema_name, default_schema);
    name_left_out(g, self, meta);
    render(self, meta, t.entity_dir, t.entity_template);
    render(self, meta, t.controller_dir, t.controller_template);
    py::str line = py::str(meta.attr("schema_name"_n)) + py::str(" - ") + py::str(meta.attr("table_or_view_name"_n));
    call_method(g["logging"_n], "info"_n, line);
}

// The tables linked to `table` by foreign keys within its schema, directly or through others: each
// entity names the classes at the other ends of its keys, and a package maps only when all exist.
std::vector<py::object> linked_tables(py::handle self, py::handle table, py::handle schema_name) {
    py::object records = call_method(self.attr("builder"_n), "_get_foreign_keys"_n, schema_name);
    std::vector<std::pair<py::object, py::object>> links;
    for (py::handle record : snapshot(records)) {
        py::object referred_schema = call_method(record, "get"_n, "referred_schema"_n);
        if (!referred_schema.is_none() && !equal(referred_schema, schema_name)) continue;
        links.emplace_back(call_method(record, "get"_n, "table_name"_n), call_method(record, "get"_n, "referred_table"_n));
    }
    std::vector<py::object> found{py::reinterpret_borrow<py::object>(table)};
    auto known = [&](py::handle name) {
        for (auto& f : found)
            if (equal(f, name)) return true;
        return false;
    };
    for (std::size_t i = 0; i < found.size(); ++i)
        for (auto& [holder, referred] : links) {
            if (equal(holder, found[i]) && !known(referred)) found.push_back(referred);
            if (equal(referred, found[i]) && !known(holder)) found.push_back(holder);
        }
    found.erase(found.begin());
    return found;
}

// One table alone: its modules, and the entity modules of the tables linked to it rendered anew, so
// that every class a relationship names is there; each of those other modules is said.
void generator_table(py::dict g, py::handle self, py::handle name, py::handle schema, const Templates& t) {
    generate_one(g, self, name, schema, t);
    if (in_schema_run(self)) return;
    py::object default_schema = self.attr("config"_n).attr("default_schema_name"_n);
    for (py::object& other : linked_tables(self, name, schema)) {
        py::object meta = call_method(self.attr("builder"_n), t.describe, other, schema, default_schema);
        name_left_out(g, self, meta);
        render(self, meta, t.entity_dir, t.entity_template);
        call_method(g["logging"_n], "info"_n, py::str("rewrote {}").format(written_path(self, meta, t.entity_dir)));
    }
}

void body(Module& m) {
    py::dict g = m.globals();
    m.add("GeneratorConfig", import_module("korvell_core.generate.config").attr("GeneratorConfig"));
    m.add("TemplateBuilder", import_module("korvell_core.generate.vostrel").attr("TemplateBuilder"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"];
    py::object optional_str = import_module("typing").attr("Optional")[str];
    auto table = std::make_shared<const Templates>(
        Templates{"get_table_meta"_n, "entity_table", "table_entity.txt", "controller_table", "table_controller.txt"});
    auto view = std::make_shared<const Templates>(
        Templates{"get_view_meta"_n, "entity_view", "view_entity.txt", "controller_view", "view_controller.txt"});
    m.add("GeneratorService",
          m.klass("GeneratorService")
              .method("__init__", {"self", Param("config").ann(g["GeneratorConfig"]).unchecked()},
                      [g](py::handle self, py::handle config) {
                          self.attr("config"_n) = config;
                          self.attr("builder"_n) = call_kw<"config">(g["TemplateBuilder"_n], config);
                          // one line per column the last run left out, its status when it ends
                          self.attr("left_out"_n) = py::list();
                      })
              .method("generator_all", {"self"}, [](py::handle self) { as_run(self, [&] { generator_all(self); }); })
              .method("generator_schema", {"self", Param("schema_name").ann(optional_str).def(py::none()).unchecked()},
                      [g](py::handle self, py::handle schema) {
                          require_text_or_none(schema, "schema_name");
                          as_run(self, [&] { generator_schema(g, self, schema); });
                      })
              .method("generator_table",
                      {"self", Param("table_name").ann(str).unchecked(), Param("schema_name").ann(optional_str).unchecked()},
                      [g, table](py::handle self, py::handle name, py::handle schema) {
                          require_text(name, "table_name");
                          require_text_or_none(schema, "schema_name");
                          as_run(self, [&] { generator_table(g, self, name, schema, *table); });
                      })
              .method("generator_view",
                      {"self", Param("view_name").ann(str).unchecked(), Param("schema_name").ann(optional_str).unchecked()},
                      [g, view](py::handle self, py::handle name, py::handle schema) {
                          require_text(name, "view_name");
                          require_text_or_none(schema, "schema_name");
                          as_run(self, [&] { generate_one(g, self, name, schema, *view); });
                      })
              .build());
}

}  // namespace

KORVELL_MODULE(kelmoor, body)
