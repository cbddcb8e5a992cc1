// The global exception handlers: every failure that reaches the web framework while it serves a
// request is answered with the error envelope and HTTP status 200.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// "<kind> (<full request URL>)"; `kind` is a str.
py::object kind_with_url(py::handle kind, py::handle request) {
    return concat({kind, " ("_n, text_of(request.attr("url"_n)), ")"_n});
}

// A value kept for the life of the process (an interned text, an int constant) as a value of a Row.
py::object fixed(py::handle value) { return py::reinterpret_borrow<py::object>(value); }

// What a handler passes to ResponseUtil.error. A braced list evaluates left to right, so the four
// values are computed in the order of the envelope's keywords.
struct Row {
    py::object code, name, message, error;
};

py::object respond(py::handle error, const Row& row) {
    return call_kw<"code", "name", "message", "error">(error, row.code, row.name, row.message, row.error);
}

// Every handler looks ResponseUtil.error up (at call time) before it computes anything.
py::object response_error(py::dict g) { return lookup(g, "ResponseUtil"_n).attr("error"_n); }

// An HTTP status given as an integer enumeration member is answered with its plain number.
py::object status_code(py::handle exc) {
    PyObject* code = PyNumber_Index(exc.attr("status_code"_n).ptr());
    if (!code) throw_python_error();
    return py::reinterpret_steal<py::object>(code);
}

// format(name, "") for anything but a plain str.
py::object kind_text(py::object name) {
    if (PyUnicode_CheckExact(name.ptr())) return name;
    PyObject* text = PyObject_Format(name.ptr(), nullptr);
    if (!text) throw_python_error();
    return py::reinterpret_steal<py::object>(text);
}

py::object integrity_detail(py::handle exc) {
    py::object args = exc.attr("args"_n);
    py::object first = args[py::int_(0)];
    return truthy(first) ? text_of(first) : text_of(exc);
}

// 422, as a plain number: this Starlette warns on every read of its HTTP_422_UNPROCESSABLE_ENTITY name.
py::object unprocessable() { return fixed(int_constant<422>()); }

Task korvell_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{exc.attr("code"_n), kind_with_url(kind_text(exc.attr("name"_n)), request),
                                 exc.attr("message"_n), exc.attr("errors"_n)});
}

Task request_validation_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{unprocessable(), kind_with_url("RequestValidationError"_n, request),
                                 fixed("验证失败"_n), call(lookup(g, "format_request_validation_error"_n), exc)});
}

Task validation_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{unprocessable(), kind_with_url("ValidationError"_n, request),
                                 fixed("验证失败"_n), call(lookup(g, "format_pydantic_validation_error"_n), exc)});
}

Task http_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{status_code(exc), kind_with_url("HTTPException"_n, request), fixed("请求异常"_n),
                                 exc.attr("detail"_n)});
}

Task integrity_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{fixed(int_constant<500>()), kind_with_url("IntegrityError"_n, request),
                                 fixed("数据库内部错误,不允许重复数据"_n), integrity_detail(exc)});
}

Task any_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{fixed(int_constant<500>()), kind_with_url("Exception"_n, request), fixed("服务器内部错误"_n),
                                 text_of(exc)});
}

// `message` is an interned text, which lives as long as the process.
Task status_answer(py::dict g, py::object request, py::object exc, py::handle message) {
    py::object error = response_error(g);
    co_return respond(error, Row{status_code(exc), kind_with_url("HTTPException"_n, request),
                                 py::reinterpret_borrow<py::object>(message), text_of(exc)});
}

void register_exception_handlers(py::dict g, py::handle app) {
    // The nested functions, named as nested Python functions are.
    auto local = [&](const char* name, std::vector<Param> params) {
        return make_spec(py::str(g["__name__"]), std::string("register_exception_handlers.<locals>.") + name, name,
                         std::move(params), {});
    };
    auto handler = [&](const char* name, py::handle annotation) {
        return local(name, {Param("request").ann(g["Request"]), Param("exc").ann(annotation)});
    };
    auto on = [&](py::handle key, py::object function) { app.attr("exception_handler")(key)(function); };

    app.attr("middleware")("http")(function(
        local("log_exceptions_middleware", {Param("request").ann(g["Request"]), "call_next"}),
        [](py::object request, py::object call_next) -> Task { co_return co_await call(call_next, request); }));
    for (const char* kind : {"KorvellException", "AuthException"}) {
        on(g[kind], function(handler("exception_login_handler", g[kind]),
                             [g](py::object request, py::object exc) { return korvell_answer(g, request, exc); }));
    }
    on(g["RequestValidationError"],
       function(handler("exception_request_validation_error_handler", g["RequestValidationError"]),
                [g](py::object request, py::object exc) { return request_validation_answer(g, request, exc); }));
    on(g["ValidationError"], function(handler("exception_validation_error_handler", g["ValidationError"]),
                                      [g](py::object request, py::object exc) { return validation_answer(g, request, exc); }));
    // Keyed on Starlette's class, which FastAPI's derives from: Starlette raises its own (a body that is
    // not valid UTF-8, say), and those too are answered with the envelope.
    on(g["StarletteHTTPException"], function(handler("exception_http_handler", g["HTTPException"]),
                                    [g](py::object request, py::object exc) { return http_answer(g, request, exc); }));
    on(g["IntegrityError"], function(handler("exception_integrity_error_handler", g["IntegrityError"]),
                                     [g](py::object request, py::object exc) { return integrity_answer(g, request, exc); }));
    on(py::handle(PyExc_Exception), function(handler("exception_handler", py::handle(PyExc_Exception)),
                                             [g](py::object request, py::object exc) { return any_answer(g, request, exc); }));
    on(py::int_(404), function(handler("exception_http_404_handler", g["HTTPException"]),
                               [g](py::object request, py::object exc) { return status_answer(g, request, exc, "未找到"_n); }));
    on(py::int_(405), function(handler("exception_http_405_handler", g["HTTPException"]),
                               [g](py::object request, py::object exc) { return status_answer(g, request, exc, "方法不允许"_n); }));
}

void body(Module& m) {
    py::dict g = m.globals();
    py::module_ fastapi = import_module("fastapi");
    m.add("FastAPI", fastapi.attr("FastAPI"));
    m.add("Request", fastapi.attr("Request"));
    m.add("HTTPException", fastapi.attr("HTTPException"));
    m.add("StarletteHTTPException", import_module("starlette.exceptions").attr("HTTPException"));
    m.add("status", fastapi.attr("status"));
    m.add("RequestValidationError", import_module("fastapi.exceptions").attr("RequestValidationError"));
    m.add("ValidationError", import_module("pydantic").attr("ValidationError"));
    m.add("IntegrityError", import_module("sqlalchemy.exc").attr("IntegrityError"));
    py::module_ dunvane = import_module("korvell_core.exception.dunvane");
    m.add("format_request_validation_error", dunvane.attr("format_request_validation_error"));
    m.add("format_pydantic_validation_error", dunvane.attr("format_pydantic_validation_error"));
    py::module_ ferrisk = import_module("korvell_core.exception.ferrisk");
    m.add("KorvellException", ferrisk.attr("KorvellException"));
    m.add("AuthException", ferrisk.attr("AuthException"));
    m.add("ResponseUtil", import_module("korvell_core.utils.gordell").attr("ResponseUtil"));
    m.def("register_exception_handlers", {Param("app").ann(g["FastAPI"])},
          [g](py::handle app) { register_exception_handlers(g, app); });
}

}  // namespace

KORVELL_MODULE(falvern, body)
