// Schema and engine-name rules that generated registry modules ask for at run time.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// A non-empty schema name is returned as given; anything false means "no schema".
py::object schema_or_none(py::handle, py::handle schema_name) {
    return truthy(schema_name) ? py::reinterpret_borrow<py::object>(schema_name) : py::object(py::none());
}

void body(Module& m) {
    py::object cls =
        m.klass("RunningConfig")
            .classmethod("get_sqlmodel_schema", {"cls", "schema_name"}, schema_or_none)
            .classmethod("get_controller_schema", {"cls", "schema_name"}, schema_or_none)
            .classmethod("get_engine_name", {"cls", "engine_name", "schema_name"},
                         [](py::handle, py::handle engine_name, py::handle) { return engine_name; })
            .build();
    m.add("RunningConfig", cls);
}

}  // namespace

KORVELL_MODULE(thessin, body)
