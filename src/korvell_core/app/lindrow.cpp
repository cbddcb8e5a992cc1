// Who is acting in the current request: the user and tenant record, bound in a context variable so
// that every request task on the event loop sees its own.
#include "interop/interop.hpp"
#include "interop/lookups.hpp"

namespace {

using namespace interop;

const char* const kUnbound =
    "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)";

// The argument types are checked by the binding before this runs, user_name first.
void init(py::dict g, py::handle self, py::handle user_name, py::handle tenant_id, py::handle tenant_enabled) {
    // Read afresh on every construction: the flag belongs to the moment the record is made.
    py::object flag = tenant_enabled.is_none()
                          ? lookup(g, "AppConfig"_n).attr("auth"_n).attr("tenant"_n).attr("enabled"_n)
                          : py::reinterpret_borrow<py::object>(tenant_enabled);
    self.attr("user_name"_n) = user_name;
    self.attr("tenant_id"_n) = truthy(flag) ? tenant_id : py::handle(Py_None);
    self.attr("tenant_enabled"_n) = flag;
}

py::object get_current_user_info(py::dict g, py::handle detail) {
    py::object info = context_get(lookup(g, "_user_info"_n));
    if (!info) raise(call_kw<"status_code", "detail">(lookup(g, "HTTPException"_n), int_constant<401>(), detail));
    return info;
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object optional = import_module("typing").attr("Optional");
    m.add("ContextVar", import_module("contextvars").attr("ContextVar"));
    m.add("HTTPException", import_module("fastapi").attr("HTTPException"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));

    py::object none = py::none();
    py::object user_info =
        m.klass("UserInfo")
            .doc("当前请求的用户与租户信息")
            .method("__init__",
                    {"self", Param("user_name").ann(optional[builtins["str"]]).def(none),
                     Param("tenant_id").ann(optional[builtins["int"]]).def(none),
                     Param("tenant_enabled").ann(optional[builtins["bool"]]).def(none)},
                    [g](py::handle self, py::handle user_name, py::handle tenant_id, py::handle tenant_enabled) {
                        init(g, self, user_name, tenant_id, tenant_enabled);
                    })
            .build();
    m.add("UserInfo", user_info);
    m.add("_user_info", g["ContextVar"]("user_info"));

    m.def("get_current_user_info", {},
          [g, detail = py::str(kUnbound)] { return get_current_user_info(g, detail); }, {.returns = user_info});
    m.def("set_current_user_info", {Param("user_info").ann(user_info)},
          [g](py::handle info) { context_set(lookup(g, "_user_info"_n), info); }, {.returns = none});
}

}  // namespace

KORVELL_MODULE(lindrow, body)
