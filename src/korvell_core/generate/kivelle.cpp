// The registry module (package initialiser) of one schema's generated package, as a bare record:
// made without arguments, its attributes assigned afterwards.
#include "interop/interop.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::dict annotations;
    annotations["schema_name"] = builtins["str"];
    annotations["db_config_name"] = builtins["str"];
    m.add("MetaInitFile", m.klass("MetaInitFile").attr("__annotations__", annotations).build());
}

}  // namespace

KORVELL_MODULE(kivelle, body)
