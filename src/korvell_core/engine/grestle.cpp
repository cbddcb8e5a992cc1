// The SQL engines of the configured data sources: one asynchronous and one synchronous engine per
// enabled entry, kept under the entry's name for the life of the process, each with the pool the
// entry sets.
#include "interop/interop.hpp"
#include "interop/mappings.hpp"

#include <datetime.h>

namespace {

using namespace interop;

const char* const kDoc =
    "数据库引擎：为每个启用的数据源创建一个异步引擎和一个同步引擎，按名称管理，进程内唯一。";

// URLs are logged with the password hidden, as SQLAlchemy renders them.
py::str loggable_url(py::handle url) { return py::str(import_module("sqlalchemy.engine").attr("make_url"_n)(url)); }

// connect_args are logged with the values of secret-looking keys hidden.
py::str loggable_args(py::handle connect_args) {
    if (!PyDict_Check(connect_args.ptr())) return py::str(connect_args);
    py::dict shown;
    for (const auto& [key, value] : items_of(connect_args)) {
        py::object lowered = call_method(text_of(key), "lower"_n);
        bool secret = contains(lowered, "password"_n) || contains(lowered, "secret"_n) || contains(lowered, "token"_n);
        set_item(shown, key, secret ? "***"_n : py::handle(value));
    }
    return py::str(shown);
}

// factory(url, connect_args=..., echo=..., and the entry's pool options for that URL).
py::object make_engine(py::handle factory, py::handle entry, py::handle url, py::handle connect_args, py::handle echo) {
    py::dict options = dict_of(call_method(entry, "get_pool_options"_n, url));
    options["connect_args"_n] = connect_args;
    options["echo"_n] = echo;
    // Errors and echoed statements never show parameter values: they carry password hashes.
    options["hide_parameters"_n] = py::bool_(true);
    // Network addresses as text, as psycopg2 gives them: asyncpg would answer address objects.
    py::object backend = import_module("sqlalchemy.engine").attr("make_url"_n)(url).attr("get_backend_name"_n)();
    if (backend.equal(py::str("postgresql"))) options["native_inet_types"_n] = py::bool_(false);
    return call_unpacked(factory, py::make_tuple(url), options);
}

// SQLite checks declared foreign keys only on connections that ask for it, so every connection
// the engine opens asks, and references hold as on the other databases.
void enforce_foreign_keys(py::dict g, py::handle engine) {
    if (!py::object(engine.attr("dialect"_n).attr("name"_n)).equal("sqlite"_n)) return;
    g["listen"_n](engine, "connect", g["_foreign_keys_on"_n]);
}

void foreign_keys_on(py::handle dbapi_connection) {
    py::object cursor = call_method(dbapi_connection, "cursor"_n);
    call_method(cursor, "execute"_n, py::str("PRAGMA foreign_keys=ON"));
    call_method(cursor, "close"_n);
}

// SQLite stores a date-time as text and drops an offset: a value sent with one is written as the
// naive local time the query builder compares it as, the same instant. A column declared with a
// time zone keeps the value as given, as the query builder does.
py::object local_time(py::handle value) {
    if (!PyDateTime_Check(value.ptr()) || PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None)
        return py::reinterpret_borrow<py::object>(value);
    py::object local = call_method(value, "astimezone"_n);
    return call_method_kw<"tzinfo">(local, "replace"_n, py::none());
}

py::object local_date_time_type(Module& m) {
    py::object base = import_module("sqlalchemy.dialects.sqlite").attr("DATETIME");
    FunctionSpec processor = m.spec("process", {"value"}, {});
    return m.klass("_LocalDateTime", py::make_tuple(base))
        .doc("SQLite's date-time, written as the naive local time of a value sent with an offset.")
        .method("bind_processor", {"self", "dialect"},
                [base, processor](py::handle self, py::handle dialect) -> py::object {
                    py::object stored = call(base.attr("bind_processor"_n), self, dialect);
                    if (truthy(self.attr("timezone"_n))) return stored;
                    return function(processor, [stored](py::handle value) { return call(stored, local_time(value)); });
                })
        .build();
}

void keep_instants(py::dict g, py::handle engine) {
    py::object dialect = engine.attr("dialect"_n);
    if (!py::object(dialect.attr("name"_n)).equal("sqlite"_n)) return;
    py::dict types = dict_of(dialect.attr("colspecs"_n));
    types[g["DateTime"_n]] = g["_LocalDateTime"_n];
    dialect.attr("colspecs"_n) = types;
}

void load(py::dict g, py::handle self) {
    py::dict async_pools, pools;
    self.attr("_async_pools"_n) = async_pools;
    self.attr("_pools"_n) = pools;
    py::object logging = g["logging"_n];
    logging.attr("debug_line"_n)();
    logging.attr("debug"_n)("加载: .yaml - storage - database");
    for (py::handle entry : py::object(g["AppConfig"_n].attr("storage"_n).attr("database"_n))) {
        if (!truthy(entry.attr("enabled"_n))) {
            logging.attr("warning"_n)(py::str("database 禁用 name: ") + py::str(entry.attr("name"_n)) +
                                    py::str(" 如需启用，请设置 enabled: true "));
            continue;
        }
        py::object name = entry.attr("name"_n);
        py::object echo = entry.attr("echo"_n), connect_args = entry.attr("connect_args"_n);
        logging.attr("debug_line"_n)();
        logging.attr("debug"_n)(py::str("数据源 载入 name: ") + py::str(name) + py::str("  - 日志") +
                              py::str(truthy(echo) ? "启用" : "抑制"));
        logging.attr("debug"_n)(py::str("异步请求 url: ") + loggable_url(entry.attr("get_async_url"_n)()) + py::str(" "));
        async_pools[name] = make_engine(g["create_async_engine"_n], entry, entry.attr("get_async_url"_n)(), connect_args, echo);
        enforce_foreign_keys(g, async_pools[name].attr("sync_engine"_n));
        keep_instants(g, async_pools[name].attr("sync_engine"_n));
        logging.attr("debug"_n)(py::str("同步请求 url: ") + loggable_url(entry.attr("get_url"_n)()) + py::str(" "));
        logging.attr("debug"_n)(py::str("请求参数 args: ") + loggable_args(connect_args) + py::str(" "));
        pools[name] = make_engine(g["create_engine"_n], entry, entry.attr("get_url"_n)(), connect_args, echo);
        enforce_foreign_keys(g, pools[name]);
        keep_instants(g, pools[name]);
    }
}

py::object construct(py::handle cls, py::handle name, py::handle async_engine) {
    py::object instance = singleton_instance(cls);
    if (name.is_none()) return instance;
    return call_method(instance, truthy(async_engine) ? "get_async_engine"_n : "get_engine"_n, name);
}

bool support_schema(py::handle self, py::handle name) {
    py::object engine = self.attr("_pools"_n)[name];
    return !py::object(engine.attr("dialect"_n).attr("name"_n)).equal("sqlite"_n);
}

void close(py::handle self) {
    py::object pools = self.attr("_pools"_n);
    for (py::handle engine : py::object(pools.attr("values"_n)())) engine.attr("dispose"_n)();
    pools.attr("clear"_n)();
}

// Disposes every asynchronous engine concurrently on the running loop; the synchronous ones stay.
Task async_close(py::dict g, py::object self) {
    py::object async_pools = self.attr("_async_pools"_n);
    py::list tasks;
    for (py::handle engine : py::object(async_pools.attr("values"_n)())) tasks.append(engine.attr("dispose"_n)());
    if (!tasks.empty()) co_await g["asyncio"_n].attr("gather"_n)(*tasks);
    async_pools.attr("clear"_n)();
    co_return py::none();
}

void finalize(py::dict g, py::handle self) {
    except_ordinary([&] { self.attr("close"_n)(); }, [&](py::handle error) {
        g["logging"_n].attr("warning"_n)(py::str("DatabaseEngine.__del__ 同步资源关闭异常: ") + py::str(error));
    });
}

void body(Module& m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_python_error();
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::module_ sa_asyncio = import_module("sqlalchemy.ext.asyncio");
    m.add("asyncio", import_module("asyncio"));
    m.add("threading", import_module("threading"));
    m.add("create_async_engine", sa_asyncio.attr("create_async_engine"));
    m.add("AsyncEngine", sa_asyncio.attr("AsyncEngine"));
    m.add("Engine", import_module("sqlalchemy.engine").attr("Engine"));
    m.add("create_engine", import_module("sqlmodel").attr("create_engine"));
    m.add("listen", import_module("sqlalchemy.event").attr("listen"));
    m.add("DateTime", import_module("sqlalchemy").attr("DateTime"));
    m.add("_LocalDateTime", local_date_time_type(m));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    py::object str = builtins["str"];
    m.add("_foreign_keys_on", function(m.spec("_foreign_keys_on", {"dbapi_connection", "connection_record"}, {}),
                                       [](py::handle connection, py::handle) { foreign_keys_on(connection); }));
    py::object cls =
        m.klass("DatabaseEngine")
            .doc(kDoc)
            .attr("_instance", py::none())
            .attr("_lock", g["threading"].attr("Lock")())
            .new_({"cls", Param("name").ann(str).def(py::none()), Param("async_engine").ann(builtins["bool"]).def(py::bool_(true))},
                  construct)
            .method("_load", {"self"}, [g](py::handle self) { load(g, self); })
            .method("get_async_engine", {"self", Param("name").ann(str)},
                    [](py::handle self, py::handle name) { return self.attr("_async_pools"_n)[name]; },
                    {.returns = g["AsyncEngine"]})
            .method("get_engine", {"self", Param("name").ann(str)},
                    [](py::handle self, py::handle name) { return self.attr("_pools"_n)[name]; },
                    {.returns = g["Engine"]})
            .method("support_schema", {"self", Param("name").ann(str)}, support_schema, {.returns = builtins["bool"]})
            .method("close", {"self"}, close)
            .method("async_close", {"self"}, [g](py::object self) { return async_close(g, self); })
            .method("__del__", {"self"}, [g](py::handle self) { finalize(g, self); })
            .build();
    m.add("DatabaseEngine", cls);
}

}  // namespace

KORVELL_MODULE(grestle, body)
