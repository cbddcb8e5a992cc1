// The package's exceptions: KorvellException carries the code, name, message and errors of the
// error envelope; each subclass fixes its code and name.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// The record has the shape of the web framework's own error for a bad query parameter.
[[noreturn]] void raise_request_validation_error(py::dict g, py::handle loc_type, py::handle msg) {
    py::dict record;
    record["loc"] = py::make_tuple("query", loc_type);
    record["msg"] = msg;
    record["type"] = "value_error";
    py::list errors;
    errors.append(record);
    raise(g["RequestValidationError"](errors));
}

[[noreturn]] void raise_permission_exception(py::dict g, py::handle message, py::handle errors) {
    raise(g["PermissionException"](py::arg("message") = message, py::arg("errors") = errors));
}

void korvell_exception_init(py::dict g, py::handle self, py::handle code, py::handle name, py::handle message,
                            py::handle errors) {
    self.attr("code") = code;
    self.attr("name") = name;
    self.attr("errors") = errors;
    self.attr("message") = message;
    super(g["KorvellException"], self).attr("__init__")(self.attr("message"));
}

struct FixedKind {
    const char* cls;
    const char* doc;
    int code;
    const char* name;
};

// The four subclasses that only fix code and name; `errors` is a text or None.
const FixedKind kFixedKinds[] = {
    {"LoginException", " 自定义 登录异常 ", 401, "LoginError"},
    {"AuthException", " 自定义 令牌异常 ", 401, "AuthError"},
    {"PermissionException", " 自定义 权限异常 ", 403, "PermissionError"},
    {"ServiceErrorException", " 自定义 服务异常 ", 500, "ServiceError"},
};

py::object fixed_kind_class(Module& m, py::dict g, py::handle str, const FixedKind& kind) {
    auto init = [g, cls = std::string(kind.cls), code = py::int_(kind.code), name = py::str(kind.name)](
                    py::handle self, py::handle message, py::handle errors) {
        super(g[cls.c_str()], self).attr("__init__")(code, name, message, errors);
    };
    return m.klass(kind.cls, py::make_tuple(g["KorvellException"]))
        .doc(kind.doc)
        .method("__init__", {"self", "*", Param("message").ann(str), Param("errors").ann(str).def(py::none())}, init)
        .build();
}

void data_not_found_init(py::dict g, py::handle self, py::handle message, py::handle model_class,
                         py::handle primary_id, py::handle primary_field) {
    py::dict errors;
    errors["model_class"] = model_class;
    errors["primary_field"] = primary_field;
    errors["primary_id"] = primary_id;
    super(g["DataNotFoundException"], self).attr("__init__")(404, "DataNotFoundError", message, errors);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], integer = builtins["int"];
    py::module_ typing = import_module("typing");
    m.add("RequestValidationError", import_module("fastapi.exceptions").attr("RequestValidationError"));
    for (const char* name : {"Optional", "Any", "Union", "List"}) m.add(name, typing.attr(name));

    m.def("raise_request_validation_error", {"*", Param("loc_type").ann(str), Param("msg").ann(str)},
          [g](py::handle loc_type, py::handle msg) { raise_request_validation_error(g, loc_type, msg); });
    m.def("raise_permission_exception", {"*", Param("message").ann(str), Param("errors").ann(str).def(py::none())},
          [g](py::handle message, py::handle errors) { raise_permission_exception(g, message, errors); });

    m.add("KorvellException",
          m.klass("KorvellException", py::make_tuple(py::handle(PyExc_Exception)))
              .method("__init__",
                      {"self", Param("code").ann(integer), Param("name").ann(str), Param("message").ann(str),
                       Param("errors").ann(g["Any"]).def(py::none())},
                      [g](py::handle self, py::handle code, py::handle name, py::handle message, py::handle errors) {
                          korvell_exception_init(g, self, code, name, message, errors);
                      })
              .build());
    for (const FixedKind& kind : kFixedKinds) m.add(kind.cls, fixed_kind_class(m, g, str, kind));

    py::object none = py::none();
    py::object union_ = g["Union"];
    py::object field_type = union_[py::make_tuple(str, g["List"][str], none)];
    m.add("DataNotFoundException",
          m.klass("DataNotFoundException", py::make_tuple(g["KorvellException"]))
              .doc("自定义项目未找到异常")
              .method("__init__",
                      {"self", "*", Param("message").ann(str).def(py::str("数据未找到")),
                       Param("model_class").ann(g["Optional"][str]).def(py::none()),
                       Param("primary_id").ann(g["Optional"][integer]).def(py::none()),
                       Param("primary_field").ann(field_type).def(none)},
                      [g](py::handle self, py::handle message, py::handle model_class, py::handle primary_id,
                          py::handle primary_field) {
                          data_not_found_init(g, self, message, model_class, primary_id, primary_field);
                      })
              .build());
}

}  // namespace

KORVELL_MODULE(ferrisk, body)
