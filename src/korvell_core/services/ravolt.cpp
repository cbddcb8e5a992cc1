// Class-level access to the named SQL engines and to asynchronous ORM sessions over them.
#include "interop/async_with.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

// A session whose connection was lost fails to close (its rollback cannot reach the server). The
// pool has already dropped that connection and the request has its answer: the failure is logged,
// and an error thrown in passes on as it came.
void log_close_failure(const py::dict& g, const py::error_already_set& e) {
    call_method(lookup(g, "logging"_n), "warning"_n, py::str("数据库会话关闭失败: ") + py::str(e.value()));
}

// One session over the engine that `cls.<engine_of>(*args)` gives at the first iteration (looked up
// then, as the class is then), yielded from inside its context (`async with`): leaving it (next
// iteration, an exception thrown in, closing) closes the session; nothing is committed here.
AsyncGenerator session_over(py::dict g, py::object cls, py::object engine_of, py::tuple args) {
    return async_with(
        [g, cls = std::move(cls), engine_of = std::move(engine_of), args = std::move(args)]() -> py::object {
            return call(lookup(g, "AsyncSession"_n), cls.attr(engine_of)(*args));
        },
        [g](const py::error_already_set& e) { log_close_failure(g, e); });
}

void body(Module& m) {
    py::dict g = m.globals();
    py::object str = import_module("builtins").attr("str");
    m.add("AsyncSession", import_module("sqlmodel.ext.asyncio.session").attr("AsyncSession"));
    m.add("DatabaseEngine", import_module("korvell_core.engine.grestle").attr("DatabaseEngine"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    Param name = Param("database_config_name").ann(str);
    py::object cls =
        m.klass("DBEngineService")
            .classmethod("get_async_engine", {"cls", name},
                         [g](py::handle, py::handle database_config_name) {
                             return call_kw<"async_engine">(lookup(g, "DatabaseEngine"_n), database_config_name,
                                                            py::handle(Py_True));
                         })
            .classmethod("get_engine", {"cls", name},
                         [g](py::handle, py::handle database_config_name) {
                             return call_kw<"async_engine">(lookup(g, "DatabaseEngine"_n), database_config_name,
                                                            py::handle(Py_False));
                         })
            .classmethod("get_async_session", {"cls", name},
                         [g](py::object cls, py::object database_config_name) {
                             return session_over(g, cls, py::reinterpret_borrow<py::object>("get_async_engine"_n),
                                                 py::make_tuple(database_config_name));
                         })
            .classmethod("get_auth_async_engine", {"cls"},
                         [](py::handle cls) { return call_method(cls, "get_async_engine"_n, "Auth"_n); })
            .classmethod("get_auth_engine", {"cls"}, [](py::handle cls) { return call_method(cls, "get_engine"_n, "Auth"_n); })
            .classmethod("get_auth_async_session", {"cls"},
                         [g](py::object cls) {
                             return session_over(g, cls, py::reinterpret_borrow<py::object>("get_auth_async_engine"_n),
                                                 py::tuple());
                         })
            .build();
    m.add("DBEngineService", cls);
}

}  // namespace

KORVELL_MODULE(ravolt, body)
