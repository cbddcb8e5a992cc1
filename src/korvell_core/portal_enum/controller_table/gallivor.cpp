// The router of the enum schemas table, under its own prefix, with every route of the factory.
#include "interop/from_import.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

void body(Module& m) {
    py::dict g = m.globals();
    from_import(m, "korvell_core.portal_enum", {"get_engine_name"_n, "get_schema_name"_n});
    from_import(m, "korvell_core.portal_enum.entity_table.gallivor",
                {"TEnumSchema"_n, "TEnumSchemaResponse"_n, "TEnumSchemaCreate"_n, "TEnumSchemaUpdate"_n});
    from_import(m, "korvell_core.controller.table_controller", {"AuthController"_n});

    // Keyword values in the order they are passed, each evaluated once.
    py::object create = g["AuthController"_n].attr("create"_n);
    py::object prefix = py::str("/v1/enums/schema");
    py::object engine_name = call(g["get_engine_name"_n]);
    py::object schema_name = call(g["get_schema_name"_n]);
    py::object model = g["TEnumSchema"_n], create_schema = g["TEnumSchemaCreate"_n],
               update_schema = g["TEnumSchemaUpdate"_n], response_schema = g["TEnumSchemaResponse"_n];
    m.add("TEnumSchema_Router",
          call_kw<"prefix", "db_config_name", "schema_name", "table_name", "model_class", "create_schema",
                  "update_schema", "response_schema">(create, prefix, engine_name, schema_name, py::str("gallivor"),
                                                      model, create_schema, update_schema, response_schema));
}

}  // namespace

KORVELL_MODULE(gallivor, body)
