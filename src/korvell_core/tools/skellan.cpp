// The tenancy rules of the data layer: binding the acting user and tenant, the tenant filter on
// reads, the user, tenant and time stamps on writes, and the refusal of another tenant's record.
// A class or record is tenant-scoped when it has `tenant_id`; nothing else declares it. Every rule
// reads the record bound in the current context, never a copy of its own.
#include <memory>

#include "interop/construct.hpp"
#include "interop/interop.hpp"
#include "interop/lookups.hpp"

namespace {

using namespace interop;

const char* const kDoc = "多租户管理：绑定当前用户与租户，按租户过滤查询，写入时填充租户、用户与时间。";

// Cached for the module's life: fixed message texts and the request context's own functions, none
// of which can be rebound. The names a test may rebind (get_current_user_info, UserInfo, ...) are
// looked up in the module's namespace on every call.
struct State {
    py::str tenant_enabled = py::str("tenant_enabled");
    py::str null_tenant = py::str("多租户模式下，tenant_id = null");
    py::str other_tenant = py::str("无权操作其他租户数据");
    py::str other_tenant_detail = py::str("当前用户的租户与数据的租户信息不一致");
    // The request context's own reader and binder, and the namespace that holds its variable.
    py::object context_reader, context_binder;
    py::dict context_globals;
};
using StatePtr = std::shared_ptr<const State>;

// While the names here are the request context's own functions, their variable is used directly
// (looked up afresh each time); the reader is still called to raise its 401 when nothing is bound.
py::object current_user_info(py::dict g, const State& c) {
    py::object reader = lookup(g, "get_current_user_info"_n);
    if (reader.is(c.context_reader)) {
        if (py::object info = context_get(lookup(c.context_globals, "_user_info"_n))) return info;
    }
    return call(reader);
}

void bind_record(py::dict g, const State& c, py::handle info) {
    py::object binder = lookup(g, "set_current_user_info"_n);
    if (binder.is(c.context_binder)) {
        context_set(lookup(c.context_globals, "_user_info"_n), info);
    } else {
        call(binder, info);
    }
}

// A refused user name or tenant id fails in UserInfo, before anything is bound.
void bind(py::dict g, const State& c, py::handle user_name, py::handle tenant_id, py::handle tenant_enabled) {
    py::object info = construct<"user_name", "tenant_id", "tenant_enabled">(lookup(g, "UserInfo"_n), user_name,
                                                                            tenant_id, tenant_enabled);
    bind_record(g, c, info);
}

// A token's flag can turn tenancy on, never off: with tenancy on in the configuration, the
// configuration's flag applies whatever the token says (a token issued while it was off too).
void bind_from_token(py::dict g, const State& c, py::handle user_name, py::handle tenant_id, py::handle tenant_enabled) {
    bool configured = truthy(lookup(g, "AppConfig"_n).attr("auth"_n).attr("tenant"_n).attr("enabled"_n));
    bind(g, c, user_name, tenant_id, configured ? py::handle(Py_None) : tenant_enabled);
}

void disable(py::dict g, const State& c) {
    bind_record(g, c, construct<"tenant_enabled">(lookup(g, "UserInfo"_n), py::handle(Py_False)));
}

py::object check_enable(py::dict g, const State& c) {
    py::object info = current_user_info(g, c);
    if (truthy(info.attr("tenant_enabled"_n)) && !truthy(info.attr("tenant_id"_n))) {
        py::object raiser = lookup(g, "raise_request_validation_error"_n);
        call_kw<"loc_type", "msg">(raiser, c.tenant_enabled, c.null_tenant);
        did_not_raise(raiser);
    }
    return info;
}

// The current tenant id when the record asks for filtering, else empty.
py::object filtering_tenant(py::handle info) {
    if (!truthy(info.attr("tenant_enabled"_n))) return py::object();
    py::object tenant_id = info.attr("tenant_id"_n);
    return truthy(tenant_id) ? tenant_id : py::object();
}

py::object equals(py::handle a, py::handle b) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

bool differs(py::handle a, py::handle b) {
    return !equal(a, b);
}

[[noreturn]] void refuse_other_tenant(py::dict g, const State& c) {
    py::object raiser = lookup(g, "raise_permission_exception"_n);
    call_kw<"message", "errors">(raiser, c.other_tenant, c.other_tenant_detail);
    did_not_raise(raiser);
}

py::object apply_tenant_condition(py::dict g, const State& c, py::handle db_model, py::handle conditions) {
    py::object column = optional_attr(db_model, "tenant_id"_n);
    if (!column) return py::reinterpret_borrow<py::object>(conditions);
    py::object tenant_id = filtering_tenant(check_enable(g, c));
    if (!tenant_id) return py::reinterpret_borrow<py::object>(conditions);
    return call(lookup(g, "and_"_n), equals(column, tenant_id), conditions);
}

py::object get_tenant_condition(py::dict g, const State& c, py::handle db_model) {
    py::object column = optional_attr(db_model, "tenant_id"_n);
    if (!column) return py::none();
    py::object tenant_id = filtering_tenant(check_enable(g, c));
    if (!tenant_id) return py::none();
    return equals(column, tenant_id);
}

// The update_at value for the column's value class, from one clock read; empty for other classes.
py::object stamp_time(py::dict g, py::handle value_class) {
    py::object datetime = lookup(g, "datetime"_n);
    if (truthy(equals(value_class, datetime))) return call_method(datetime, "now"_n);
    if (truthy(equals(value_class, lookup(g, "date"_n)))) return call_method(lookup(g, "date"_n), "today"_n);
    if (truthy(equals(value_class, lookup(g, "time"_n)))) return call_method(call_method(datetime, "now"_n), "time"_n);
    return py::object();
}

void set_field_with_user_and_tenant(py::dict g, const State& c, py::handle db_model) {
    py::object info = check_enable(g, c);
    if (py::object tenant_id = optional_attr(db_model, "tenant_id"_n)) {
        py::object current = info.attr("tenant_id"_n);
        if (!truthy(tenant_id)) {
            db_model.attr("tenant_id"_n) = current;
        } else if (truthy(current) && differs(tenant_id, current)) {
            refuse_other_tenant(g, c);
        }
    }
    if (py::object create_by = optional_attr(db_model, "create_by"_n)) {
        if (!truthy(create_by)) db_model.attr("create_by"_n) = info.attr("user_name"_n);
    }
    if (optional_attr(db_model, "update_by"_n)) db_model.attr("update_by"_n) = info.attr("user_name"_n);
    if (optional_attr(db_model, "update_at"_n)) {
        py::object column = db_model.attr("__table__"_n).attr("c"_n)[py::handle("update_at"_n)];
        py::object stamp = stamp_time(g, column.attr("type"_n).attr("python_type"_n));
        if (stamp) db_model.attr("update_at"_n) = stamp;
    }
}

// Follows the tenancy flag as the filters do: with tenancy off, records of any tenant are read
// back by id just as lists return them.
void check_permission(py::dict g, const State& c, py::handle db_model) {
    py::object info = check_enable(g, c);
    py::object tenant_id = optional_attr(db_model, "tenant_id"_n);
    if (!tenant_id || !truthy(info.attr("tenant_enabled"_n))) return;
    if (differs(tenant_id, info.attr("tenant_id"_n))) refuse_other_tenant(g, c);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::module_ typing = import_module("typing");
    py::module_ sqlmodel = import_module("sqlmodel");
    py::module_ datetime = import_module("datetime");
    py::module_ lindrow = import_module("korvell_core.app.lindrow");
    py::module_ ferrisk = import_module("korvell_core.exception.ferrisk");
    for (const char* name : {"Optional", "Type"}) m.add(name, typing.attr(name));
    for (const char* name : {"datetime", "date", "time"}) m.add(name, datetime.attr(name));
    m.add("SQLModel", sqlmodel.attr("SQLModel"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("and_", sqlmodel.attr("and_"));
    m.add("ColumnElement", import_module("sqlalchemy").attr("ColumnElement"));
    for (const char* name : {"UserInfo", "get_current_user_info", "set_current_user_info"}) {
        m.add(name, lindrow.attr(name));
    }
    for (const char* name : {"raise_request_validation_error", "raise_permission_exception"}) {
        m.add(name, ferrisk.attr(name));
    }

    auto state = std::make_shared<State>();
    state->context_reader = lindrow.attr("get_current_user_info");
    state->context_binder = lindrow.attr("set_current_user_info");
    state->context_globals = lindrow.attr("__dict__");
    StatePtr c = state;
    py::object none = py::none();
    py::object optional = g["Optional"];
    py::object model_class = g["Type"][g["SQLModel"]];
    py::object condition = g["ColumnElement"];
    // The binders leave the type rules to UserInfo, so a refusal reads the same from every caller.
    Param user_name = Param("user_name").ann(optional[builtins["str"]]).unchecked();
    Param tenant_id = Param("tenant_id").ann(optional[builtins["int"]]).unchecked();
    MethodOptions returns_none{.returns = none};
    m.add("TenantManager",
          m.klass("TenantManager")
              .doc(kDoc)
              .classmethod("disable", {"cls"}, [g, c](py::handle) { disable(g, *c); }, returns_none)
              .classmethod("set", {"cls", "*", user_name, tenant_id},
                           [g, c](py::handle, py::handle user_name, py::handle tenant_id) {
                               bind(g, *c, user_name, tenant_id, py::none());
                           },
                           returns_none)
              .classmethod("set_from_token",
                           {"cls", "*", user_name, tenant_id,
                            Param("tenant_enabled").ann(optional[builtins["bool"]]).def(none)},
                           [g, c](py::handle, py::handle user_name, py::handle tenant_id, py::handle tenant_enabled) {
                               bind_from_token(g, *c, user_name, tenant_id, tenant_enabled);
                           },
                           returns_none)
              .classmethod("apply_tenant_condition",
                           {"cls", "*", Param("db_model").ann(model_class), Param("conditions").ann(condition)},
                           [g, c](py::handle, py::handle db_model, py::handle conditions) {
                               return apply_tenant_condition(g, *c, db_model, conditions);
                           },
                           {.returns = condition})
              .classmethod("get_tenant_condition", {"cls", "*", Param("db_model").ann(model_class)},
                           [g, c](py::handle, py::handle db_model) { return get_tenant_condition(g, *c, db_model); },
                           {.returns = optional[condition]})
              .classmethod("set_field_with_user_and_tenant", {"cls", Param("db_model").ann(g["SQLModel"])},
                           [g, c](py::handle, py::handle db_model) { set_field_with_user_and_tenant(g, *c, db_model); },
                           returns_none)
              .classmethod("check_permission", {"cls", Param("db_model").ann(optional[g["SQLModel"]])},
                           [g, c](py::handle, py::handle db_model) { check_permission(g, *c, db_model); },
                           returns_none)
              .classmethod("_check_enable", {"cls"}, [g, c](py::handle) { return check_enable(g, *c); },
                           {.returns = g["UserInfo"]})
              .build());
}

}  // namespace

KORVELL_MODULE(skellan, body)
