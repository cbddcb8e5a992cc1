// Role-based access over the one Casbin enforcer: policies seeded from the routers' declared rules at
// start-up (or loaded as stored), and the role and permission checks every request runs.
// Users and roles share one subject space, told apart by the "user::" and "role::" prefixes.
#include "interop/interop.hpp"
#include "interop/mappings.hpp"

namespace {

using namespace interop;

const char* const kDoc = "权限服务：初始化角色权限规则，检查用户的角色与权限。";

// A name given as text is used as it is; anything else in its ordinary text form.
py::object text_of(py::handle name) {
    if (PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
    return py::str(name);
}

py::object subject(py::handle prefix, py::handle name) {
    PyObject* joined = PyUnicode_Concat(prefix.ptr(), text_of(name).ptr());
    if (!joined) throw_python_error();
    return py::reinterpret_steal<py::object>(joined);
}

// Concatenates text pieces in one pass.
py::object join(std::initializer_list<py::handle> pieces) {
    py::list parts(pieces.size());
    std::size_t i = 0;
    for (py::handle piece : pieces) parts[i++] = piece;
    return py::str("").attr("join"_n)(parts);
}

void debug(py::dict g, py::handle message) { call_method(g["logging"_n], "debug"_n, message); }

struct Calls {
    Keywords refusal{"message", "errors"};
    Keywords permission{"role", "obj", "act"};
    Keywords role_for_role{"parent_role", "child_role"};
    Keywords role_for_user{"user", "role"};
    Keywords grouping{"p_obj", "c_obj"};
};

void init(py::dict g, py::handle self) {
    py::object engine = call(g["PermissionEngine"_n]);
    py::object enforcer = call_method(engine, "get_async_enforcer"_n);
    self.attr("engine"_n) = engine;
    self.attr("_enforcer"_n) = enforcer;
}

py::object admin_roles(py::dict g) { return g["AppConfig"_n].attr("auth"_n).attr("default_admin_roles"_n); }

// A Keywords call is made before its co_await: GCC cannot keep an initializer list alive across one.
// Coroutines below take `g` and `calls` by reference: both live in the closure of the method that
// made them, which every coroutine it makes keeps alive.

// Every enforcer call is awaited before the next starts; each new rule reaches the table as it is
// added (auto-save), and the whole set is written once more at the end of a rebuild.
Task initialize(const py::dict& g, const Calls& calls, py::object self, py::object permission_rules) {
    co_await call_method(self.attr("engine"_n), "check_table"_n);
    if (!truthy(g["AppConfig"_n].attr("auth"_n).attr("rebuild_auth_rule"_n))) {
        debug(g, "正在载入规则..."_n);
        co_await call_method(self.attr("_enforcer"_n), "load_policy"_n);
    } else {
        debug(g, "正在初始化规则..."_n);
        debug(g, "角色权限: role - obj - act  "_n);
        py::list roles;
        for (const auto& [role, objects] : items_of(permission_rules)) {
            if (!contains(roles, role)) roles.append(role);
            for (const auto& [obj, actions] : items_of(objects)) {
                for (py::handle act : snapshot(actions)) {
                    py::object added = calls.permission.call(self.attr("add_permission"_n), {role, obj, act});
                    co_await added;
                }
            }
        }
        debug(g, "角色继承: admin_role  <- role  "_n);
        for (py::handle admin_role : admin_roles(g)) {
            for (py::handle role : snapshot(roles)) {
                py::object added = calls.role_for_role.call(self.attr("add_role_for_role"_n), {admin_role, role});
                co_await added;
            }
        }
        debug(g, "用户授权: admin_user  <- admin_role  "_n);
        for (py::handle user : g["AppConfig"_n].attr("auth"_n).attr("default_admin_users"_n)) {
            for (py::handle admin_role : admin_roles(g)) {
                py::object added = calls.role_for_user.call(self.attr("add_role_for_user"_n), {user, admin_role});
                co_await added;
            }
        }
        co_await call_method(self, "save_policy"_n);
    }
    py::object enforcer = self.attr("_enforcer"_n);
    debug(g, py::str("policy : ") + py::str(py::int_(py::len(call_method(enforcer, "get_policy"_n)))));
    debug(g, py::str("grouping_policy : ") +
                 py::str(py::int_(py::len(call_method(enforcer, "get_grouping_policy"_n)))));
    co_return py::none();
}

Task has_role(const py::dict& g, const Calls& calls, py::object self, py::object user, py::object role) {
    py::object role_subject = subject("role::"_n, role);
    py::object held = co_await call_method(self.attr("_enforcer"_n), "get_implicit_roles_for_user"_n,
                                           subject("user::"_n, user));
    if (contains(held, role_subject)) co_return py::bool_(true);
    raise(calls.refusal.call(g["PermissionException"_n],
                             {"非法访问，没有角色授权"_n, join({"拒绝 "_n, text_of(user), " - "_n, text_of(role), " "_n})}));
}

py::object has_permission(py::dict g, const Calls& calls, py::handle self, py::handle user, py::handle obj,
                          py::handle act) {
    py::object granted = call_method(self.attr("_enforcer"_n), "enforce"_n, subject("user::"_n, user), obj, act);
    if (truthy(granted)) return py::bool_(true);
    raise(calls.refusal.call(g["PermissionException"_n],
                             {"非法访问，没有权限授权"_n, join({"拒绝 -> "_n, text_of(user), " - "_n, text_of(obj), " - "_n,
                                                               text_of(act)})}));
}

// The additions ignore whether the rule was new: a rule already held is not added again.
Task add_permission(py::object self, py::object role, py::object obj, py::object act) {
    co_await call_method(self.attr("_enforcer"_n), "add_policy"_n, subject("role::"_n, role), obj, act);
    co_return py::none();
}

Task add_grouping_policy(py::object self, py::object p_obj, py::object c_obj) {
    co_await call_method(self.attr("_enforcer"_n), "add_grouping_policy"_n, p_obj, c_obj);
    co_return py::none();
}

Task add_grouping(const Calls& calls, py::object self, py::object p_obj, py::object c_obj) {
    py::object added = calls.grouping.call(self.attr("_add_grouping_policy"_n), {p_obj, c_obj});
    co_await added;
    co_return py::none();
}

Task save_policy(py::object self) {
    co_await call_method(self.attr("_enforcer"_n), "save_policy"_n);
    co_return py::none();
}

void body(Module& m) {
    py::dict g = m.globals();
    py::object boolean = import_module("builtins").attr("bool");
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("PermissionException", import_module("korvell_core.exception.ferrisk").attr("PermissionException"));
    m.add("PermissionEngine", import_module("korvell_core.engine.wimbrel").attr("PermissionEngine"));
    Calls calls;
    MethodOptions nothing{.returns = py::none()};
    py::object cls =
        m.klass("PermissionService")
            .doc(kDoc)
            .method("__init__", {"self"}, [g](py::handle self) { init(g, self); }, nothing)
            .method("initialize", {"self", "permission_rules"},
                    [g, calls](py::object self, py::object permission_rules) {
                        return initialize(g, calls, self, permission_rules);
                    },
                    nothing)
            .method("has_role", {"self", "user", "role"},
                    [g, calls](py::object self, py::object user, py::object role) {
                        return has_role(g, calls, self, user, role);
                    },
                    {.returns = boolean})
            .method("has_permission", {"self", "user", "obj", "act"},
                    [g, calls](py::handle self, py::handle user, py::handle obj, py::handle act) {
                        return has_permission(g, calls, self, user, obj, act);
                    },
                    {.returns = boolean})
            .method("add_permission", {"self", "*", "role", "obj", "act"}, add_permission, nothing)
            .method("add_role_for_user", {"self", "*", "user", "role"},
                    [calls](py::object self, py::object user, py::object role) {
                        return add_grouping(calls, self, subject("user::"_n, user), subject("role::"_n, role));
                    },
                    nothing)
            .method("add_role_for_role", {"self", "*", "parent_role", "child_role"},
                    [calls](py::object self, py::object parent_role, py::object child_role) {
                        return add_grouping(calls, self, subject("role::"_n, parent_role),
                                            subject("role::"_n, child_role));
                    },
                    nothing)
            .method("_add_grouping_policy", {"self", "*", "p_obj", "c_obj"}, add_grouping_policy, nothing)
            .method("save_policy", {"self"}, save_policy, nothing)
            .build();
    m.add("PermissionService", cls);
}

}  // namespace

KORVELL_MODULE(ormeth, body)
