// The global exception handlers: every failure that reaches the web framework while it serves a
// request is answered with the error envelope and HTTP status 200.
#include <string_view>
#include <vector>

#include "interop/interop.hpp"
#include "interop/lookups.hpp"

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
py::object status_code(py::handle exc) { return checked(PyNumber_Index(py::object(exc.attr("status_code"_n)).ptr())); }

// format(name, "") for anything but a plain str.
py::object kind_text(py::object name) {
    if (PyUnicode_CheckExact(name.ptr())) return name;
    return checked(PyObject_Format(name.ptr(), nullptr));
}

py::object integrity_detail(py::handle exc) {
    py::object args = exc.attr("args"_n);
    py::object first = args[py::int_(0)];
    return truthy(first) ? text_of(first) : text_of(exc);
}

// The kinds of integrity refusal, each with the message that names it and how each database tells
// it: PostgreSQL by SQLSTATE (which its drivers give as `pgcode` or `sqlstate`), SQLite by the start of
// its text. PostgreSQL refuses a row that no partition takes, or one moved out of its partition, as a
// CHECK whose text names the partition.
struct Refusal {
    std::string_view sqlstate, sqlite_text;
    bool names_partition;  // PostgreSQL's text names a partition
    const char* message;
};
constexpr Refusal kRefusals[] = {
    {"23505", "UNIQUE constraint failed", false, "数据库内部错误,不允许重复数据"},
    {"23503", "FOREIGN KEY constraint failed", false, "数据库内部错误,违反外键约束"},
    {"23502", "NOT NULL constraint failed", false, "数据库内部错误,违反非空约束"},
    {"23P01", {}, false, "数据库内部错误,违反排他约束"},
    {"23514", {}, true, "数据库内部错误,没有容纳该行的分区"},
    {"23514", "CHECK constraint failed", false, "数据库内部错误,违反检查约束"},
};

// The refusal of `exc` named; one not told apart is named only as an integrity refusal, never as a
// duplicate.
py::object integrity_message(py::handle exc) {
    py::object orig = optional_attr(exc, "orig"_n);
    if (!orig || orig.is_none()) return py::str("数据库内部错误,违反完整性约束");
    py::object code;
    for (py::handle name : {"pgcode"_n, "sqlstate"_n}) {
        code = optional_attr(orig, name);
        if (code && PyUnicode_Check(code.ptr())) break;
        code = py::object();
    }
    const std::string_view sqlstate = code ? utf8_of(code) : std::string_view();
    py::object text = text_of(orig);
    const std::string_view words = utf8_of(text);
    const bool partition = words.find("partition") != std::string_view::npos;
    for (const Refusal& refusal : kRefusals) {
        if (code ? sqlstate == refusal.sqlstate && (partition || !refusal.names_partition)
                 : !refusal.sqlite_text.empty() && words.starts_with(refusal.sqlite_text))
            return py::str(refusal.message);
    }
    return py::str("数据库内部错误,违反完整性约束");
}

// 422, as a plain number: this Starlette warns on every read of its HTTP_422_UNPROCESSABLE_ENTITY name.
py::object unprocessable() { return fixed(int_constant<422>()); }

// An answered failure lets go of its tracebacks (its own and those of the failures it was raised
// from or while handling): their frames hold the request's objects, the body among them, in cycles
// that only a later cyclic collection would free.
void release(py::handle clear_frames, py::handle exc) {
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(exc)}, done;
    while (!pending.empty()) {
        py::object failure = std::move(pending.back());
        pending.pop_back();
        bool seen = false;
        for (const py::object& other : done) seen = seen || other.is(failure);
        if (seen || !PyExceptionInstance_Check(failure.ptr())) continue;
        py::object traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(failure.ptr()));
        if (traceback) {
            call(clear_frames, traceback);
            checked_status(PyException_SetTraceback(failure.ptr(), Py_None));
        }
        for (PyObject* linked : {PyException_GetCause(failure.ptr()), PyException_GetContext(failure.ptr())})
            if (linked) pending.push_back(py::reinterpret_steal<py::object>(linked));
        done.push_back(std::move(failure));
    }
}

// The details as the envelope carries them: a not-found key (an integer on the exception) as
// decimal text, as rows carry 64-bit integers, since a JSON number loses digits in JavaScript. Only
// that key is ours to write; an application's own details go as it gave them.
py::object wire_errors(py::handle not_found, py::handle exc, py::object errors) {
    if (!PyDict_CheckExact(errors.ptr()) || !is_instance(exc, not_found)) return errors;
    py::object key = optional_item(errors, "primary_id"_n);
    if (!key || !PyLong_CheckExact(key.ptr())) return errors;
    py::object copy = checked(PyDict_Copy(errors.ptr()));
    set_item(copy, "primary_id"_n, text_of(key));
    return copy;
}

Task korvell_answer(py::dict g, py::object not_found, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{exc.attr("code"_n), kind_with_url(kind_text(exc.attr("name"_n)), request),
                                 exc.attr("message"_n), wire_errors(not_found, exc, exc.attr("errors"_n))});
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
                                 integrity_message(exc), integrity_detail(exc)});
}

py::object server_error(py::dict g, py::handle request, py::handle exc) {
    py::object error = response_error(g);
    return respond(error, Row{fixed(int_constant<500>()), kind_with_url("Exception"_n, request), fixed("服务器内部错误"_n),
                              text_of(exc)});
}

Task any_answer(py::dict g, py::object request, py::object exc) { co_return server_error(g, request, exc); }

// A value the database cannot hold (SQLSTATE class 22: out of range, invalid text, ...) is the
// client's error. The driver's own words are kept; the statement and its parameters are not.
Task data_answer(py::dict g, py::object request, py::object exc) {
    py::object error = response_error(g);
    co_return respond(error, Row{unprocessable(), kind_with_url("DataError"_n, request), fixed("数据不合法"_n),
                                 text_of(exc.attr("orig"_n))});
}

// A plain failure of a route is answered here rather than raised on: raised, the server would drop
// the keep-alive connection after the answer, and the client's next request on it would go unanswered.
// Nothing is logged: the answer carries the failure's text, and what to log is the application's call.
Task guarded(py::dict g, py::object clear_frames, py::object request, py::object call_next) {
    py::object failure;
    try {
        co_return co_await call(call_next, request);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
    }
    py::object answer = server_error(g, request, failure);
    release(clear_frames, failure);
    co_return answer;
}

Task status_answer(py::dict g, py::object request, py::object exc, py::object message) {
    py::object error = response_error(g);
    co_return respond(error, Row{status_code(exc), kind_with_url("HTTPException"_n, request), message, text_of(exc)});
}

// The answer of `respond`, after which the failure lets go of its tracebacks.
Task answered(py::object clear_frames, Task respond, py::object exc) {
    py::object answer = co_await respond;
    release(clear_frames, exc);
    co_return answer;
}

void register_exception_handlers(py::dict g, py::object clear_frames, py::object not_found, py::handle app) {
    // The nested functions, named as nested Python functions are.
    auto local = [&](const char* name, std::vector<Param> params) {
        return make_spec(py::str(g["__name__"_n]), std::string("register_exception_handlers.<locals>.") + name, name,
                         std::move(params), {});
    };
    auto handler = [&](const char* name, py::handle annotation) {
        return local(name, {Param("request").ann(g["Request"_n]), Param("exc").ann(annotation)});
    };
    auto on = [&](py::handle key, py::object function) { app.attr("exception_handler"_n)(key)(function); };
    // Answers through `answer(g, request, exc)`, then frees what the failure holds.
    using Answer = Task (*)(py::dict, py::object, py::object);
    auto freeing = [g, clear_frames](Answer answer) {
        return [g, clear_frames, answer](py::object request, py::object exc) {
            return answered(clear_frames, answer(g, request, exc), exc);
        };
    };

    app.attr("middleware"_n)("http")(function(
        local("log_exceptions_middleware", {Param("request").ann(g["Request"_n]), "call_next"}),
        [g, clear_frames](py::object request, py::object call_next) {
            return guarded(g, clear_frames, request, call_next);
        }));
    for (const char* kind : {"KorvellException", "AuthException"}) {
        on(g[kind], function(handler("exception_login_handler", g[kind]),
                             [g, clear_frames, not_found](py::object request, py::object exc) {
                                 return answered(clear_frames, korvell_answer(g, not_found, request, exc), exc);
                             }));
    }
    on(g["RequestValidationError"_n],
       function(handler("exception_request_validation_error_handler", g["RequestValidationError"_n]),
                freeing(request_validation_answer)));
    on(g["ValidationError"_n], function(handler("exception_validation_error_handler", g["ValidationError"_n]),
                                      freeing(validation_answer)));
    // Keyed on Starlette's class, which FastAPI's derives from: Starlette raises its own (a body that is
    // not valid UTF-8, say), and those too are answered with the envelope.
    on(g["StarletteHTTPException"_n], function(handler("exception_http_handler", g["HTTPException"_n]),
                                    freeing(http_answer)));
    on(g["IntegrityError"_n], function(handler("exception_integrity_error_handler", g["IntegrityError"_n]),
                                     freeing(integrity_answer)));
    on(py::handle(PyExc_Exception), function(handler("exception_handler", py::handle(PyExc_Exception)),
                                             [g](py::object request, py::object exc) { return any_answer(g, request, exc); }));
    on(py::int_(404), function(handler("exception_http_404_handler", g["HTTPException"_n]),
                               [g](py::object request, py::object exc) {
                                   return status_answer(g, request, exc, py::reinterpret_borrow<py::object>("未找到"_n));
                               }));
    on(py::int_(405), function(handler("exception_http_405_handler", g["HTTPException"_n]),
                               [g](py::object request, py::object exc) {
                                   return status_answer(g, request, exc, py::reinterpret_borrow<py::object>("方法不允许"_n));
                               }));
    on(g["DataError"_n], function(handler("exception_data_error_handler", g["DataError"_n]), freeing(data_answer)));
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
    m.add("DataError", import_module("sqlalchemy.exc").attr("DataError"));
    py::module_ dunvane = import_module("korvell_core.exception.dunvane");
    m.add("format_request_validation_error", dunvane.attr("format_request_validation_error"));
    m.add("format_pydantic_validation_error", dunvane.attr("format_pydantic_validation_error"));
    py::module_ ferrisk = import_module("korvell_core.exception.ferrisk");
    m.add("KorvellException", ferrisk.attr("KorvellException"));
    m.add("AuthException", ferrisk.attr("AuthException"));
    m.add("ResponseUtil", import_module("korvell_core.utils.gordell").attr("ResponseUtil"));
    py::object clear_frames = import_module("traceback").attr("clear_frames");
    // Held by the handlers, not published: the not-found answer alone writes its key as text.
    py::object not_found = ferrisk.attr("DataNotFoundException");
    m.def("register_exception_handlers", {Param("app").ann(g["FastAPI"])},
          [g, clear_frames, not_found](py::handle app) { register_exception_handlers(g, clear_frames, not_found, app); });
}

}  // namespace

KORVELL_MODULE(falvern, body)
