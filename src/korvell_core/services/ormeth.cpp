// Role-based access over the one Casbin enforcer: policies seeded from the routers' declared rules at
// start-up (or loaded as stored), and the role and permission checks every request runs.
// Users and roles share one subject space, told apart by the "user::" and "role::" prefixes.
#include "interop/interop.hpp"
#include "interop/mappings.hpp"

namespace {

using namespace interop;

const char* const kDoc = "权限服务：初始化角色权限规则，检查用户的角色与权限。";

// A subject of the policy: the prefix, then the name in its text form.
py::object subject(py::handle prefix, py::handle name) { return concat({prefix, text_as_given(name)}); }

void debug(py::dict g, py::handle message) { call_method(g["logging"_n], "debug"_n, message); }

// Builds one PermissionEngine per service and keeps both it and its asynchronous enforcer on the
// instance. Every other method reaches the policy through `_enforcer`; initialize also needs
// `engine` for check_table.
void init(py::dict g, py::handle self) {
    py::object engine = call(g["PermissionEngine"_n]);
    py::object enforcer = call_method(engine, "get_async_enforcer"_n);
    self.attr("engine"_n) = engine;
    self.attr("_enforcer"_n) = enforcer;
}

// Read from AppConfig on each call, so each user's pass in the last loop of a rebuild reads the
// admin roles afresh.
py::object admin_roles(py::dict g) { return g["AppConfig"_n].attr("auth"_n).attr("default_admin_roles"_n); }

// Every enforcer call is awaited before the next starts; each new rule reaches the table as it is
// added (auto-save), and the whole set is written once more at the end of a rebuild.
Task initialize(py::dict g, py::object self, py::object permission_rules) {
    // Runs before either branch, so loading and rebuilding both start after the table check.
    co_await call_method(self.attr("engine"_n), "check_table"_n);
    // With rebuild_auth_rule falsy the stored policy is loaded as it is, and permission_rules is
    // never read.
    if (!truthy(g["AppConfig"_n].attr("auth"_n).attr("rebuild_auth_rule"_n))) {
        debug(g, "正在载入规则..."_n);
        co_await call_method(self.attr("_enforcer"_n), "load_policy"_n);
    } else {
        debug(g, "正在初始化规则..."_n);
        debug(g, "角色权限: role - obj - act  "_n);
        // Distinct role names, in the order first met; used only for the inheritance step below.
        py::list roles;
        for (const auto& [role, objects] : items_of(permission_rules)) {
            if (!contains(roles, role)) roles.append(role);
            for (const auto& [obj, actions] : items_of(objects)) {
                // Each action goes through self.add_permission with keywords, so a subclass's
                // replacement is what runs. For example, {"editor": {"/posts": ["read", "write"]}}
                // adds (role::editor, /posts, read) and (role::editor, /posts, write).
                for (py::handle act : snapshot(actions)) {
                    co_await call_method_kw<"role", "obj", "act">(self, "add_permission"_n, role, obj, act);
                }
            }
        }
        debug(g, "角色继承: admin_role  <- role  "_n);
        // Every admin role becomes a parent of every role met above, itself included if it appears
        // there. With admin roles [A] and roles [A, B], this adds A over A and A over B.
        for (py::handle admin_role : admin_roles(g)) {
            for (py::handle role : snapshot(roles)) {
                co_await call_method_kw<"parent_role", "child_role">(self, "add_role_for_role"_n, admin_role, role);
            }
        }
        debug(g, "用户授权: admin_user  <- admin_role  "_n);
        // Held here: in a range-for only the last accessor lives on, and it reads from an `auth`
        // held by nothing else once the accessor before it is gone.
        py::object users = g["AppConfig"_n].attr("auth"_n).attr("default_admin_users"_n);
        // Every default admin user is given every admin role.
        for (py::handle user : users) {
            for (py::handle admin_role : admin_roles(g)) {
                co_await call_method_kw<"user", "role">(self, "add_role_for_user"_n, user, admin_role);
            }
        }
        // Through self, so a replaced save_policy applies; only a rebuild writes the whole set
        // here.
        co_await call_method(self, "save_policy"_n);
    }
    // Runs after both branches: logs how many permission rules and how many grouping rules the
    // enforcer now holds.
    py::object enforcer = self.attr("_enforcer"_n);
    debug(g, py::str("policy : ") + py::str(py::int_(py::len(call_method(enforcer, "get_policy"_n)))));
    debug(g, py::str("grouping_policy : ") +
                 py::str(py::int_(py::len(call_method(enforcer, "get_grouping_policy"_n)))));
    co_return py::none();
}

// Implicit roles include those reached through role inheritance, so a user holding only an admin
// role also passes for every role that admin role was made parent of. The answer is True, or else
// PermissionException is raised.
Task has_role(py::dict g, py::object self, py::object user, py::object role) {
    // The match is on the prefixed text, so the role is compared as "role::" followed by its text
    // form.
    py::object role_subject = subject("role::"_n, role);
    py::object held = co_await call_method(self.attr("_enforcer"_n), "get_implicit_roles_for_user"_n,
                                           subject("user::"_n, user));
    if (contains(held, role_subject)) co_return py::bool_(true);
    raise(call_kw<"message", "errors">(g["PermissionException"_n], "非法访问，没有角色授权"_n,
                                       concat({"拒绝 "_n, text_as_given(user), " - "_n, text_as_given(role), " "_n})));
}

// Synchronous, unlike has_role. Only the user is prefixed; obj and act are passed as given,
// matching the unprefixed obj and act that add_permission stores.
py::object has_permission(py::dict g, py::handle self, py::handle user, py::handle obj, py::handle act) {
    py::object granted = call_method(self.attr("_enforcer"_n), "enforce"_n, subject("user::"_n, user), obj, act);
    if (truthy(granted)) return py::bool_(true);
    raise(call_kw<"message", "errors">(
        g["PermissionException"_n], "非法访问，没有权限授权"_n,
        concat({"拒绝 -> "_n, text_as_given(user), " - "_n, text_as_given(obj), " - "_n, text_as_given(act)})));
}

// The additions ignore whether the rule was new: a rule already held is not added again.
Task add_permission(py::object self, py::object role, py::object obj, py::object act) {
    // Only the role gets its prefix; obj and act are stored as given.
    co_await call_method(self.attr("_enforcer"_n), "add_policy"_n, subject("role::"_n, role), obj, act);
    co_return py::none();
}

Task add_grouping_policy(py::object self, py::object p_obj, py::object c_obj) {
    co_await call_method(self.attr("_enforcer"_n), "add_grouping_policy"_n, p_obj, c_obj);
    co_return py::none();
}

Task add_grouping(py::object self, py::object p_obj, py::object c_obj) {
    // Reached by name through self, so a replacement of `_add_grouping_policy` changes both
    // add_role_for_user and add_role_for_role.
    co_await call_method_kw<"p_obj", "c_obj">(self, "_add_grouping_policy"_n, p_obj, c_obj);
    co_return py::none();
}

Task save_policy(py::object self) {
    co_await call_method(self.attr("_enforcer"_n), "save_policy"_n);
    co_return py::none();
}

void body(Module& m) {
    // The lambdas capture the module namespace, and the functions look names up in it at call
    // time, so a later rebinding of AppConfig or PermissionEngine takes effect.
    py::dict g = m.globals();
    py::object boolean = import_module("builtins").attr("bool");
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("PermissionException", import_module("korvell_core.exception.ferrisk").attr("PermissionException"));
    m.add("PermissionEngine", import_module("korvell_core.engine.wimbrel").attr("PermissionEngine"));
    // Gives the methods it is passed to a return annotation of None.
    MethodOptions nothing{.returns = py::none()};
    py::object cls =
        m.klass("PermissionService")
            .doc(kDoc)
            .method("__init__", {"self"}, [g](py::handle self) { init(g, self); }, nothing)
            .method("initialize", {"self", "permission_rules"},
                    [g](py::object self, py::object permission_rules) {
                        return initialize(g, self, permission_rules);
                    },
                    nothing)
            .method("has_role", {"self", "user", "role"},
                    [g](py::object self, py::object user, py::object role) {
                        return has_role(g, self, user, role);
                    },
                    {.returns = boolean})
            .method("has_permission", {"self", "user", "obj", "act"},
                    [g](py::handle self, py::handle user, py::handle obj, py::handle act) {
                        return has_permission(g, self, user, obj, act);
                    },
                    {.returns = boolean})
            .method("add_permission", {"self", "*", "role", "obj", "act"}, add_permission, nothing)
            .method("add_role_for_user", {"self", "*", "user", "role"},
                    [](py::object self, py::object user, py::object role) {
                        // Grouping rows read user subject then role subject, the same prefixed
                        // forms that has_role and has_permission look up.
                        return add_grouping(self, subject("user::"_n, user), subject("role::"_n, role));
                    },
                    nothing)
            .method("add_role_for_role", {"self", "*", "parent_role", "child_role"},
                    [](py::object self, py::object parent_role, py::object child_role) {
                        // Parent first: Casbin reads the row as the parent holding the child role,
                        // so the parent inherits the child's permissions.
                        return add_grouping(self, subject("role::"_n, parent_role),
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
