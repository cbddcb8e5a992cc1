// Where a rendered module goes in the generated tree: R/S/generate/C/F.py, for the output root R,
// the schema S, the child path C and the module's name F. The writer and the service that reports
// what it wrote both take the place from here.
#pragma once

#include "interop/interop.hpp"
#include "korvell_core/generate/source_text.hpp"

namespace korvell::generate {

inline py::object join(py::handle path, py::handle part) {
    return interop::checked(PyNumber_TrueDivide(path.ptr(), part.ptr()));
}

// The schema's directory and registry names: its identifier form; the empty schema adds no level.
inline py::object schema_identifier(py::handle schema_name) {
    if (PyUnicode_Check(schema_name.ptr()) && PyUnicode_GET_LENGTH(schema_name.ptr()) == 0) return py::str("");
    return safe_identifier(schema_name, NameRole::Table);
}

struct ModuleTarget {
    py::object directory;  // R/S/generate/C
    py::object file_name;  // F, the identifier form of the record's file name
    py::object path;       // the module's file; None for a file name that is no text, which the writer refuses
};

inline ModuleTarget module_target(py::handle output, py::handle meta_model, py::handle child_path) {
    using interop::operator""_n;
    ModuleTarget t;
    py::object schema = meta_model.attr("schema_name"_n);
    t.directory = join(join(join(output, schema_identifier(schema)), py::str("generate")), child_path);
    t.file_name = meta_model.attr("file_name"_n);
    if (PyUnicode_CheckExact(t.file_name.ptr())) t.file_name = safe_identifier(t.file_name, NameRole::Table);
    t.path = PyUnicode_Check(t.file_name.ptr()) ? join(t.directory, py::str(t.file_name) + py::str(".py")) : py::none();
    return t;
}

}  // namespace korvell::generate
