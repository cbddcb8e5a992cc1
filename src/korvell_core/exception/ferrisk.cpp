// The package's exceptions: KorvellException carries the code, name, message and errors of the
// error envelope; each subclass fixes its code and name.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// The record has the shape of the web framework's own error for a bad query parameter.
[[noreturn]] void raise_request_validation_error(py::dict g, py::handle loc_type, py::handle msg) {
    py::dict record;
    // Through dunvane's request_field, this two-part loc reports loc_type itself as the field.
    record["loc"_n] = py::make_tuple("query"_n, loc_type);
    record["msg"_n] = msg;
    record["type"_n] = "value_error"_n;
    py::list errors;
    errors.append(record);
    // RequestValidationError is looked up when raising, so a rebound module name is the class
    // raised. The single record becomes the exception's errors() list.
    raise(call(lookup(g, "RequestValidationError"_n), errors));
}

// The class is looked up when called: an application may rebind the name to a subclass.
[[noreturn]] void raise_permission_exception(py::dict g, py::handle message, py::handle errors) {
    // Both values are passed by keyword, matching the keyword-only constructor that
    // PermissionException gets from kFixedKinds.
    raise(call_kw<"message", "errors">(lookup(g, "PermissionException"_n), message, errors));
}

// Each constructor reaches the base constructor of the class it was defined for (its class cell),
// whatever the module's name for that class is bound to now.
void korvell_exception_init(const ClassCell& own, py::handle self, py::handle code, py::handle name,
                            py::handle message, py::handle errors) {
    // The four attributes are set before the base constructor runs, and the message given to it is
    // read back from the attribute. The exception's args are then (message,).
    self.attr("code"_n) = code;
    self.attr("name"_n) = name;
    self.attr("errors"_n) = errors;
    self.attr("message"_n) = message;
    call_method(super(own.get(), self), "__init__"_n, self.attr("message"_n));
}

// One subclass that only fixes its code and name: its class name, its docstring, the code and the
// envelope name.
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

// The subclass is built on `base`, with a keyword-only constructor taking `message` and an
// optional `errors`.
py::object fixed_kind_class(Module& m, py::handle base, py::handle str, const FixedKind& kind) {
    ClassBuilder builder = m.klass(kind.cls, py::make_tuple(base));
    // The code and name are made into Python objects once per class, not on each construction.
    auto init = [own = builder.class_cell(), code = py::int_(kind.code), name = py::str(kind.name)](
                    py::handle self, py::handle message, py::handle errors) {
        // The base constructor receives the fixed code and name first. For example,
        // LoginException(message="m") sets code 401, name "LoginError", errors None.
        call_method(super(own.get(), self), "__init__"_n, code, name, message, errors);
    };
    return builder.doc(kind.doc)
        .method("__init__", {"self", "*", Param("message").ann(str), Param("errors").ann(str).def(py::none())}, init)
        .build();
}

void data_not_found_init(const ClassCell& own, py::handle self, py::handle message, py::handle model_class,
                         py::handle primary_id, py::handle primary_field) {
    // The three keys are always present, None when not given.
    py::dict errors;
    errors["model_class"_n] = model_class;
    errors["primary_field"_n] = primary_field;
    errors["primary_id"_n] = primary_id;
    // The code is always 404 and the name "DataNotFoundError", whatever the caller passes.
    call_method(super(own.get(), self), "__init__"_n, py::int_(404), "DataNotFoundError"_n, message, errors);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    // These are the builtins' own str and int, used only as annotations.
    py::object str = builtins["str"], integer = builtins["int"];
    py::module_ typing = import_module("typing");
    m.add("RequestValidationError", import_module("fastapi.exceptions").attr("RequestValidationError"));
    for (const char* name : {"Optional", "Any", "Union", "List"}) m.add(name, typing.attr(name));

    m.def("raise_request_validation_error", {"*", Param("loc_type").ann(str), Param("msg").ann(str)},
          [g](py::handle loc_type, py::handle msg) { raise_request_validation_error(g, loc_type, msg); });
    m.def("raise_permission_exception", {"*", Param("message").ann(str), Param("errors").ann(str).def(py::none())},
          [g](py::handle message, py::handle errors) { raise_permission_exception(g, message, errors); });

    // The base derives from Exception, so except Exception and handlers keyed on Exception also
    // catch it.
    ClassBuilder korvell = m.klass("KorvellException", py::make_tuple(py::handle(PyExc_Exception)));
    korvell.method("__init__",
                   {"self", Param("code").ann(integer), Param("name").ann(str), Param("message").ann(str),
                    Param("errors").ann(g["Any"]).def(py::none())},
                   [own = korvell.class_cell()](py::handle self, py::handle code, py::handle name, py::handle message,
                                                py::handle errors) {
                       korvell_exception_init(own, self, code, name, message, errors);
                   });
    // It is built before the subclasses, since each needs the finished class as its base.
    py::object korvell_exception = korvell.build();
    m.add("KorvellException", korvell_exception);
    for (const FixedKind& kind : kFixedKinds) m.add(kind.cls, fixed_kind_class(m, korvell_exception, str, kind));

    py::object none = py::none();
    py::object union_ = g["Union"];
    // The annotation of primary_field, Union[str, List[str], None].
    py::object field_type = union_[py::make_tuple(str, g["List"][str], none)];
    ClassBuilder not_found = m.klass("DataNotFoundException", py::make_tuple(korvell_exception));
    // The cell is taken before build, so the constructor can reach the finished class's base
    // constructor.
    ClassCell not_found_cell = not_found.class_cell();
    // Every parameter is keyword-only with a default, so DataNotFoundException() alone gives code
    // 404 with the default message and None for each of the other errors entries.
    m.add("DataNotFoundException",
          not_found.doc("自定义项目未找到异常")
              .method("__init__",
                      {"self", "*", Param("message").ann(str).def(py::str("数据未找到")),
                       Param("model_class").ann(g["Optional"][str]).def(py::none()),
                       Param("primary_id").ann(g["Optional"][integer]).def(py::none()),
                       Param("primary_field").ann(field_type).def(none)},
                      [own = not_found_cell](py::handle self, py::handle message, py::handle model_class,
                                             py::handle primary_id, py::handle primary_field) {
                          data_not_found_init(own, self, message, model_class, primary_id, primary_field);
                      })
              .build());
}

}  // namespace

KORVELL_MODULE(ferrisk, body)
