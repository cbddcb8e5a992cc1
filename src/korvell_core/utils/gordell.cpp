// The response envelope: every route answers with it, success and failure alike, always with HTTP
// status 200; the outcome travels in `success` and `code`.
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kProductionNotice = "生产环境不提供详细错误，请联系管理员解决遇到的问题";

// The kind label: the given name (even ""), else the payload's class name, else `fallback`.
py::object kind_name(py::handle name, py::handle payload, py::handle fallback) {
    // A name that is passed, even "", wins over the payload.
    if (!name.is_none()) return py::reinterpret_borrow<py::object>(name);
    // Otherwise the payload's class name is used: a list payload gives "list", a pydantic model
    // its class name.
    if (!payload.is_none()) return class_of(payload).attr("__name__"_n);
    return py::reinterpret_borrow<py::object>(fallback);
}

// The names are looked up in the module on every call, so that rebinding them is seen.
py::object respond(py::dict g, py::handle body) {
    // jsonable_encoder first turns models, dates and the like into JSON-ready values; JSONResponse
    // is left at its default status of 200.
    return call_kw<"content">(lookup(g, "JSONResponse"_n), call(lookup(g, "jsonable_encoder"_n), body));
}

py::object data_envelope(py::dict g, bool success, py::handle code, py::handle message, py::handle data,
                         py::handle name) {
    // The envelope fields are given to DataResponse by keyword, so its validation applies to code,
    // message and name.
    py::object body = model<"success", "code", "message", "data", "name">(
        lookup(g, "DataResponse"_n), py::bool_(success), code, message, data, name);
    return respond(g, body);
}

py::object error_envelope(py::dict g, py::handle error, py::handle message, py::handle code, py::handle name) {
    py::object body = model<"success", "code", "message", "error", "name">(
        lookup(g, "ErrorResponse"_n), py::bool_(false), code, message, error, name);
    // Read on every call: production strips the detail whatever the caller passed.
    if (truthy(lookup(g, "AppConfig"_n).attr("environment"_n).attr("is_prod"_n))) {
        py::object current = body.attr("message"_n);
        // The notice is appended to whatever message the caller gave, and the error detail is
        // dropped entirely.
        body.attr("message"_n) = current + py::str(kProductionNotice);
        body.attr("error"_n) = py::none();
    }
    return respond(g, body);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], integer = builtins["int"];
    py::module_ typing = import_module("typing");
    py::module_ responses = import_module("fastapi.responses");
    py::module_ schemas = import_module("korvell_core.schemas.response");
    m.add("Optional", typing.attr("Optional"));
    m.add("Any", typing.attr("Any"));
    m.add("jsonable_encoder", import_module("fastapi.encoders").attr("jsonable_encoder"));
    m.add("JSONResponse", responses.attr("JSONResponse"));
    m.add("Response", responses.attr("Response"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("DataResponse", schemas.attr("DataResponse"));
    m.add("ErrorResponse", schemas.attr("ErrorResponse"));

    py::object none = py::none();
    py::object optional_any = g["Optional"][g["Any"]];
    py::object optional_str = g["Optional"][str];
    // Each of the three operations is annotated as returning a Response.
    MethodOptions returns_response{.returns = g["Response"]};
    m.add("ResponseUtil",
          m.klass("ResponseUtil")
              .classmethod("success",
                           {"cls", "*", Param("message").ann(str).def(py::str("操作成功")),
                            Param("data").ann(optional_any).def(none), Param("name").ann(optional_str).def(py::none())},
                           [g](py::handle, py::handle message, py::handle data, py::handle name) {
                               // Success always carries code 200, and its kind falls back to None
                               // when there is neither a name nor data.
                               return data_envelope(g, true, py::int_(200), message, data,
                                                    kind_name(name, data, py::none()));
                           },
                           returns_response)
              .classmethod("failure",
                           {"cls", "*", Param("message").ann(str).def(py::str("操作失败")),
                            Param("code").ann(integer).def(py::int_(500)), Param("data").ann(optional_any).def(none),
                            Param("name").ann(optional_str).def(py::none())},
                           [g](py::handle, py::handle message, py::handle code, py::handle data, py::handle name) {
                               // Failure keeps the caller's code (500 by default), and its kind
                               // falls back to "" instead of None.
                               return data_envelope(g, false, code, message, data,
                                                    kind_name(name, data, py::str("")));
                           },
                           returns_response)
              .classmethod("error",
                           {"cls", "*", Param("error").ann(optional_any),
                            Param("message").ann(str).def(py::str("服务器异常")),
                            Param("code").ann(integer).def(py::int_(500)), Param("name").ann(optional_str).def(py::none())},
                           [g](py::handle, py::handle error, py::handle message, py::handle code, py::handle name) {
                               // The kind is taken from the error object's class when no name is
                               // given, so a ValueError gives "ValueError".
                               return error_envelope(g, error, message, code,
                                                     kind_name(name, error, py::str("")));
                           },
                           returns_response)
              .build());
}

}  // namespace

KORVELL_MODULE(gordell, body)
