// Class-level access to the named SQL engines and to asynchronous ORM sessions over them.
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kAuth = "Auth";

// One session over the engine that `cls.<engine_of>(*args)` gives at the first iteration (looked up
// then, as the class is then), yielded from inside its context: leaving the context (next
// iteration, an exception thrown in, closing) closes it; nothing is committed here.
AsyncGenerator session_over(py::dict g, py::object cls, py::str engine_of, py::tuple args) {
    py::object session = g["AsyncSession"](cls.attr(engine_of)(*args));
    py::object entered = co_await session.attr("__aenter__")();
    py::object failure;
    try {
        co_yield entered;
    } catch (py::error_already_set& e) {
        failure = e.value();  // no co_await inside a catch block: leave it first
    }
    if (!failure) {
        co_await session.attr("__aexit__")(py::none(), py::none(), py::none());
        co_return;
    }
    py::object suppressed = co_await session.attr("__aexit__")(py::type::handle_of(failure), failure,
                                                               failure.attr("__traceback__"));
    if (!truthy(suppressed)) raise(failure);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::object str = import_module("builtins").attr("str");
    m.add("AsyncSession", import_module("sqlmodel.ext.asyncio.session").attr("AsyncSession"));
    m.add("DatabaseEngine", import_module("korvell_core.engine.grestle").attr("DatabaseEngine"));
    Param name = Param("database_config_name").ann(str);
    py::object cls =
        m.klass("DBEngineService")
            .classmethod("get_async_engine", {"cls", name},
                         [g](py::handle, py::handle database_config_name) {
                             return g["DatabaseEngine"](database_config_name, py::arg("async_engine") = true);
                         })
            .classmethod("get_engine", {"cls", name},
                         [g](py::handle, py::handle database_config_name) {
                             return g["DatabaseEngine"](database_config_name, py::arg("async_engine") = false);
                         })
            .classmethod("get_async_session", {"cls", name},
                         [g](py::object cls, py::object database_config_name) {
                             return session_over(g, cls, py::str("get_async_engine"), py::make_tuple(database_config_name));
                         })
            .classmethod("get_auth_async_engine", {"cls"},
                         [](py::handle cls) { return cls.attr("get_async_engine")(kAuth); })
            .classmethod("get_auth_engine", {"cls"}, [](py::handle cls) { return cls.attr("get_engine")(kAuth); })
            .classmethod("get_auth_async_session", {"cls"},
                         [g](py::object cls) {
                             return session_over(g, cls, py::str("get_auth_async_engine"), py::tuple());
                         })
            .build();
    m.add("DBEngineService", cls);
}

}  // namespace

KORVELL_MODULE(ravolt, body)
