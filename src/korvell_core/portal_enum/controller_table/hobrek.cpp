// The router of the enum fields table, with the factory's prefix and every route of the factory.
#include "interop/from_import.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    py::dict g = m.globals();
    from_import(m, "korvell_core.portal_enum", {"get_engine_name"_n, "get_schema_name"_n});
    from_import(m, "korvell_core.portal_enum.entity_table.hobrek",
                {"TEnumField"_n, "TEnumFieldResponse"_n, "TEnumFieldCreate"_n, "TEnumFieldUpdate"_n});
    from_import(m, "korvell_core.controller.table_controller", {"AuthController"_n});

    // Keyword values in the order they are passed, each evaluated once.
    py::object create = g["AuthController"_n].attr("create"_n);
    py::object engine_name = call(g["get_engine_name"_n]);
    py::object schema_name = call(g["get_schema_name"_n]);
    py::object model = g["TEnumField"_n], create_schema = g["TEnumFieldCreate"_n],
               update_schema = g["TEnumFieldUpdate"_n], response_schema = g["TEnumFieldResponse"_n];
    m.add("TEnumField_Router",
          call_kw<"db_config_name", "schema_name", "table_name", "model_class", "create_schema", "update_schema",
                  "response_schema">(create, engine_name, schema_name, py::str("hobrek"), model, create_schema,
                                     update_schema, response_schema));
}

}  // namespace

KORVELL_MODULE(hobrek, body)
