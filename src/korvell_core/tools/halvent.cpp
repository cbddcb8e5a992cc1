// Creates the tables of an ORM metadata that a configured database lacks. It only ever creates:
// existing tables are left as they are, and tables keyed as views are never created.
#include "interop/async_with.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kDoc = "安全创建表，手动检查是否存在";

void warn(py::dict g, py::handle message) { call_method(lookup(g, "logging"_n), "warning"_n, message); }
void debug(py::dict g, const char* message) { call_method(lookup(g, "logging"_n), "debug"_n, py::str(message)); }

// Whether the source holds tables of several schemas and none without one, as the shared collection
// of a database's generated packages does: each copy then keeps its own schema, since their keys
// cross schemas.
bool several_schemas(py::handle source) {
    py::object seen = checked(PySet_New(nullptr));
    for (py::handle table : source.attr("tables"_n).attr("values"_n)()) {
        py::object schema = table.attr("schema"_n);
        if (schema.is_none()) return false;
        checked_status(PySet_Add(seen.ptr(), schema.ptr()));
    }
    return PySet_GET_SIZE(seen.ptr()) > 1;
}

// The copies of the source's non-view tables, all in `schema_name`, or each in its own with `own`.
py::object copy_tables(py::dict g, py::handle source, py::handle schema_name, bool own) {
    py::object target = call(lookup(g, "MetaData"_n));
    for (py::handle item : source.attr("tables"_n).attr("items"_n)()) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        py::object key = pair[0], table = pair[1];
        py::object schema = own ? py::object(table.attr("schema"_n)) : py::reinterpret_borrow<py::object>(schema_name);
        py::object prefix = schema.is_none() ? py::str("v_") : py::str(schema) + py::str(".v_");
        if (truthy(call_method(py::str(key), "startswith"_n, prefix))) continue;
        call_method_kw<"schema">(table, "to_metadata"_n, target, own ? lookup(g, "RETAIN_SCHEMA"_n) : schema);
    }
    return target;
}

// The names of the tables that exist in each of `schemas`: "<schema>.<name>" while a schema is in force.
py::object table_lister(py::object schemas) {
    return function(make_spec("korvell_core.tools.halvent", "list_tables", "list_tables", {"sync_conn"}, {}),
                    [schemas](py::handle sync_conn) -> py::object {
                        py::object dialect = sync_conn.attr("dialect"_n);
                        py::list existing;
                        for (py::handle schema : schemas) {
                            if (!truthy(schema)) {
                                for (py::handle name : call_method(dialect, "get_table_names"_n, sync_conn))
                                    existing.append(name);
                                continue;
                            }
                            for (py::handle name : call_method_kw<"schema">(dialect, "get_table_names"_n, sync_conn, schema))
                                existing.append(py::str(schema) + py::str(".") + py::str(name));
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
Task check_and_create(py::dict g, py::object connection, py::object engine_name, py::object schemas,
                      py::object target, py::object auto_create) {
    py::object names = co_await call_method(connection, "run_sync"_n, table_lister(schemas));
    py::object existing = checked(PySet_New(names.ptr()));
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

// The first table in dependency order. Ordering resolves every foreign key, and a key into a table of
// another metadata resolves to nothing: then the first table added stands in, rather than the
// start-up failing on tables that may all exist.
py::object first_table(py::dict g, py::handle source) {
    PyObject* sorted = PyObject_GetAttr(source.ptr(), "sorted_tables"_n.ptr());
    if (sorted) return py::list(py::reinterpret_steal<py::object>(sorted))[0];
    if (!PyErr_ExceptionMatches(lookup(g, "NoReferencedTableError"_n).ptr())) throw_python_error();
    PyErr_Clear();
    return py::list(source.attr("tables"_n).attr("values"_n)())[0];
}

// `async with engine.connect() as connection:` around check_and_create.
Task metadata_to_database(py::dict g, py::object source, py::object engine_name, py::object auto_create) {
    if (py::len(source.attr("tables"_n)) == 0) co_return source;
    py::object databases = call(lookup(g, "DatabaseEngine"_n));
    bool schemas = truthy(call_method(databases, "support_schema"_n, engine_name));
    py::object engine = call_method(databases, "get_async_engine"_n, engine_name);
    const bool own = schemas && several_schemas(source);
    py::object schema_name = py::none();
    if (schemas && !own) schema_name = first_table(g, source).attr("schema"_n);
    py::object target = copy_tables(g, source, schema_name, own);
    py::list listed;
    if (own) {
        for (py::handle table : target.attr("tables"_n).attr("values"_n)())
            if (!contains(listed, table.attr("schema"_n))) listed.append(table.attr("schema"_n));
    } else {
        listed.append(schema_name);
    }

    Task checked = async_with(call_method(engine, "connect"_n),
                              [g, engine_name, listed, target, auto_create](py::object connection) {
                                  return check_and_create(g, std::move(connection), engine_name, listed, target,
                                                          auto_create);
                              });
    co_return co_await checked;
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    m.add("MetaData", import_module("sqlalchemy").attr("MetaData"));
    m.add("StatementError", import_module("sqlalchemy.exc").attr("StatementError"));
    m.add("NoReferencedTableError", import_module("sqlalchemy.exc").attr("NoReferencedTableError"));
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
