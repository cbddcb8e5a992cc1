// The router of the enum values table. Values are read and queried here, never written: the
// create, update and delete routes are switched off.
#include "interop/from_import.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    py::dict g = m.globals();
    from_import(m, "korvell_core.portal_enum", {"get_engine_name"_n, "get_schema_name"_n});
    from_import(m, "korvell_core.portal_enum.entity_table.fendrak",
                {"TEnumValue"_n, "TEnumValueResponse"_n, "TEnumValueCreate"_n, "TEnumValueUpdate"_n});
    from_import(m, "korvell_core.controller.router_config", {"RouterConfig"_n});
    from_import(m, "korvell_core.controller.table_controller", {"AuthController"_n});

    // Keyword values in the order they are passed, each evaluated once.
    py::object create = g["AuthController"_n].attr("create"_n);
    py::object engine_name = call(g["get_engine_name"_n]);
    py::object schema_name = call(g["get_schema_name"_n]);
    py::object model = g["TEnumValue"_n], create_schema = g["TEnumValueCreate"_n],
               update_schema = g["TEnumValueUpdate"_n], response_schema = g["TEnumValueResponse"_n];
    py::object config = g["RouterConfig"_n];
    py::object off_create = call_kw<"enabled">(config, Py_False);
    py::object off_update = call_kw<"enabled">(config, Py_False);
    py::object off_delete = call_kw<"enabled">(config, Py_False);
    m.add("TEnumValue_Router",
          call_kw<"db_config_name", "schema_name", "table_name", "model_class", "create_schema", "update_schema",
                  "response_schema", "create_router", "update_router", "delete_router">(
              create, engine_name, schema_name, py::str("fendrak"), model, create_schema, update_schema,
              response_schema, off_create, off_update, off_delete));
}

}  // namespace

KORVELL_MODULE(fendrak, body)
