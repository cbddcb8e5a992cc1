// Creates the tables of an ORM metadata that a configured database lacks. It only ever creates:
// existing tables are left as they are, and tables keyed as views are never created.
#include "interop/async_with.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kDoc = "安全创建表，手动检查是否存在";

void warn(py::dict g, py::handle message) { call_method(lookup(g, "logging"_n), "warning"_n, message); }
void debug(py::dict g, const char* message) { call_method(lookup(g, "logging"_n), "debug"_n, py::str(message)); }

// The copies of the source's non-view tables: each in its own schema where the engine has schemas
// (the packages of one database share one collection, and keys cross their schemas), else in none.
py::object copy_tables(py::dict g, py::handle source, bool schemas) {
    py::object target = call(lookup(g, "MetaData"_n));
    py::object retain = lookup(g, "RETAIN_SCHEMA"_n);
    for (py::handle table : source.attr("tables"_n).attr("values"_n)()) {
        if (truthy(call_method(py::str(table.attr("name"_n)), "startswith"_n, py::str("v_")))) continue;
        call_method_kw<"schema">(table, "to_metadata"_n, target, schemas ? retain : py::handle(Py_None));
    }
    return target;
}

// The names of the tables that exist in the schemas of `target`: "<schema>.<name>" in a schema.
py::object table_lister(py::object target) {
    return function(make_spec("korvell_core.tools.halvent", "list_tables", "list_tables", {"sync_conn"}, {}),
                    [target](py::handle sync_conn) -> py::object {
                        py::object dialect = sync_conn.attr("dialect"_n);
                        py::object existing = checked(PySet_New(nullptr)), seen = checked(PySet_New(nullptr));
                        for (py::handle table : target.attr("tables"_n).attr("values"_n)()) {
                            py::object schema = table.attr("schema"_n);
                            if (checked_status(PySet_Contains(seen.ptr(), schema.ptr()))) continue;
                            checked_status(PySet_Add(seen.ptr(), schema.ptr()));
                            py::object names = truthy(schema)
                                                   ? call_method_kw<"schema">(dialect, "get_table_names"_n, sync_conn, schema)
                                                   : call_method(dialect, "get_table_names"_n, sync_conn);
                            for (py::handle name : names) {
                                py::object shown = truthy(schema) ? py::object(py::str(schema) + py::str(".") + py::str(name))
                                                                  : py::reinterpret_borrow<py::object>(name);
                                checked_status(PySet_Add(existing.ptr(), shown.ptr()));
                            }
                        }
                        return existing;
                    });
}

py::object table_creator(py::object target) {
    return function(make_spec("korvell_core.tools.halvent", "create_tables", "create_tables", {"sync_conn"}, {}),
                    [target](py::handle sync_conn) {
                        return call_method_kw<"bind", "checkfirst">(target, "create_all"_n, sync_conn, py::handle(Py_True));
                    });
}

// The failure of the creation step, in warnings; a failure of the logging itself is dropped too.
// A statement's error is told by the driver's own message: the statement text and its parameters
// stay out of the log.
void report_failure(py::dict g, py::handle engine_name, py::handle error) {
    except_ordinary(
        [&] {
            warn(g, py::str("创建 ") + py::str(engine_name) + py::str(" 数据库时，发生异常"));
            bool statement = is_instance(error, lookup(g, "StatementError"_n));
            warn(g, py::str(statement ? py::object(error.attr("orig"_n)) : py::reinterpret_borrow<py::object>(error)));
        },
        [](py::handle) {});
}

// Steps run inside the open connection; nothing is returned when the creation step fails.
Task check_and_create(py::dict g, py::object connection, py::object engine_name, py::object target,
                      py::object auto_create) {
    py::object existing = co_await call_method(connection, "run_sync"_n, table_lister(target));
    py::object declared = checked(PySet_New(target.attr("tables"_n).attr("keys"_n)().ptr()));
    if (truthy(call_method(declared, "issubset"_n, existing))) {
        debug(g, "所有表已存在，跳过创建");
        co_return target;
    }
    // Only ordinary errors are a failed creation; a cancellation or an interrupt goes on up.
    py::object failure;
    try {
        if (truthy(auto_create)) {
            co_await call_method(connection, "run_sync"_n, table_creator(target));
            debug(g, "所有表已创建完成");
            co_await call_method(connection, "commit"_n);
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (!failure) co_return target;
    report_failure(g, engine_name, failure);
    co_return py::none();
}

// `async with engine.connect() as connection:` around check_and_create.
Task metadata_to_database(py::dict g, py::object source, py::object engine_name, py::object auto_create) {
    if (py::len(source.attr("tables"_n)) == 0) co_return source;
    py::object databases = call(lookup(g, "DatabaseEngine"_n));
    bool schemas = truthy(call_method(databases, "support_schema"_n, engine_name));
    py::object engine = call_method(databases, "get_async_engine"_n, engine_name);
    py::object target = copy_tables(g, source, schemas);

    Task checked = async_with(call_method(engine, "connect"_n), [g, engine_name, target, auto_create](py::object connection) {
        return check_and_create(g, std::move(connection), engine_name, target, auto_create);
    });
    co_return co_await checked;
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    m.add("MetaData", import_module("sqlalchemy").attr("MetaData"));
    m.add("StatementError", import_module("sqlalchemy.exc").attr("StatementError"));
    m.add("RETAIN_SCHEMA", import_module("sqlalchemy.schema").attr("SchemaConst").attr("RETAIN_SCHEMA"));
    m.add("DatabaseEngine", import_module("korvell_core.engine.grestle").attr("DatabaseEngine"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("DatabaseChecker",
          m.klass("DatabaseChecker")
              .staticmethod("metadata_to_database",
                            {Param("source_metadata").ann(g["MetaData"]), Param("engine_name").ann(builtins["str"]).unchecked(),
                             Param("auto_create").ann(builtins["bool"]).def(py::bool_(true))},
                            [g](py::object source, py::object engine_name, py::object auto_create) {
                                return metadata_to_database(g, source, engine_name, auto_create);
                            },
                            {.doc = kDoc})
              .build());
}

}  // namespace

KORVELL_MODULE(halvent, body)
