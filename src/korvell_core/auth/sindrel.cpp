// The router type of authenticated routes: every route declared with `auth` true gets the current
// user, and the role and permission checks its declaration asks for; each check is recorded as a rule
// that the check finds again at request time. Routers with a default role also collect the object and
// action of their permission-checked routes into the one class-wide map the policies are seeded from.
#include "interop/async_with.hpp"
#include "interop/exact_type.hpp"
#include "interop/interop.hpp"
#include "interop/lookups.hpp"
#include "interop/mappings.hpp"

namespace {

using namespace interop;

const char* const kDoc = "鉴权路由：为路由注入当前用户、角色校验与权限校验，并记录对应的鉴权规则。";
const char* const kNoDbConfig = "使用AuthRouter.get_async_session,构造函数必须设置 db_config_name";

// The path template a rule was compiled from, kept on the rule beside its fields: a check then tests
// only the rules of the route that answered. Not a field, so equality and repr stay the record's own.
py::handle template_name() { return "_route_template"_n; }

// ---- construction ----

void init(const py::dict& g, py::handle self, py::handle default_role, py::handle auth_role, py::handle auth_obj,
          py::handle auth_act, py::handle db_config_name, py::handle args, py::handle kwargs) {
    call_unpacked(super(lookup(g, "AuthRouter"_n), self).attr("__init__"_n), args, kwargs);
    self.attr("default_role"_n) = default_role;
    self.attr("auth_role"_n) = auth_role;
    self.attr("auth_obj"_n) = auth_obj;
    self.attr("auth_act"_n) = auth_act;
    self.attr("db_config"_n) = db_config_name;
    self.attr("data_rules"_n) = py::list();
}

// ---- request time ----

// One session on the router's database for one request, yielded from inside its context: leaving it
// closes the session, and what the handler did not commit is gone with it. A close that fails (the
// connection was lost) is logged: the client keeps its answer, and an error thrown in passes on.
AsyncGenerator get_async_session(py::dict g, py::object self) {
    return async_with(
        [g, self = std::move(self)]() -> py::object {
            py::object name = self.attr("db_config"_n);
            if (!truthy(name)) raise(call_kw<"message">(lookup(g, "ServiceErrorException"_n), py::str(kNoDbConfig)));
            py::object engine = call_method(lookup(g, "DBEngineService"_n), "get_async_engine"_n, name);
            return call(lookup(g, "AsyncSession"_n), engine);
        },
        [g](const py::error_already_set& e) {
            call_method(lookup(g, "logging"_n), "warning"_n, py::str("数据库会话关闭失败: ") + py::str(e.value()));
        });
}

// The path template of the route that answered the request, when the web framework recorded one.
py::object answering_template(py::handle request) {
    py::object scope = optional_attr(request, "scope"_n);
    if (!scope || !PyDict_Check(scope.ptr())) return {};
    py::object route = optional_item(scope, "route"_n);
    if (!route) return {};
    py::object path = optional_attr(route, "path"_n);
    if (!path || !PyUnicode_Check(path.ptr())) return {};
    return path;
}

// The path the router matched: the scope's own. The request URL is parsed from it, and parsing
// drops tabs and line breaks, so a route that matched "/items/\n" would be searched as "/items/".
// A stand-in without a scope path is searched by its URL.
py::object matched_path(py::handle request) {
    py::object scope = optional_attr(request, "scope"_n);
    if (scope && PyDict_Check(scope.ptr())) {
        py::object path = optional_item(scope, "path"_n);
        if (path && PyUnicode_Check(path.ptr())) return path;
    }
    return request.attr("url"_n).attr("path"_n);
}

py::object rule_template(py::handle rule) {
    py::object found = optional_attr(rule, template_name());
    if (found && !PyUnicode_Check(found.ptr())) return {};
    return found;
}

// With the route that answered known (its path is the router's prefix and the declared path, however
// the router is mounted), only the rules recorded for that template are searched: an earlier route's
// pattern can also be found in this route's paths. Rules without a known template were made by hand
// and are tried for any route.
py::object find_rule(py::handle request, py::handle data_rules) {
    if (!PyList_CheckExact(data_rules.ptr())) refuse_type("data_rules", "list", data_rules);
    py::object path = matched_path(request);
    py::object method = request.attr("method"_n);
    py::object route_path = answering_template(request);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data_rules.ptr()); ++i) {
        py::object rule = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data_rules.ptr(), i));
        if (!equal(method, rule.attr("method"_n))) continue;
        if (route_path) {
            py::object kept = rule_template(rule);
            if (kept && !equal(kept, route_path)) continue;
        }
        if (!call_method(rule.attr("pattern"_n), "search"_n, path).is_none()) return rule;
    }
    return py::none();
}

// No rule for the request means the router cannot say what to check: never let it through.
py::object rule_for(py::handle self, py::handle request) {
    py::object rule = find_rule(request, self.attr("data_rules"_n));
    if (!rule.is_none()) return rule;
    raise(py::handle(PyExc_RuntimeError)(py::str("没有找到与请求匹配的鉴权规则: ") + py::str(request.attr("method"_n)) +
                                         py::str(" ") + py::str(matched_path(request))));
}

Task role_checker(py::object self, py::object request, py::object permission_service, py::object user) {
    py::object rule = rule_for(self, request);
    py::object answer = co_await call_method(permission_service, "has_role"_n, user.attr("user_name"_n),
                                             rule.attr("data_role"_n));
    co_return answer;
}

Task permission_checker(py::object self, py::object request, py::object permission_service, py::object user) {
    py::object rule = rule_for(self, request);
    co_return call_method(permission_service, "has_permission"_n, user.attr("user_name"_n), rule.attr("data_obj"_n),
                          rule.attr("data_act"_n));
}

// ---- declaration ----

py::object api_route(const py::dict& g, py::handle self, py::handle path, py::handle auth, py::handle auth_role,
                     py::handle auth_obj, py::handle auth_act, py::handle kwargs) {
    if (truthy(auth_role)) self.attr("auth_role"_n) = auth_role;
    if (truthy(auth_obj)) self.attr("auth_obj"_n) = auth_obj;
    self.attr("auth_act"_n) = auth_act;

    // None is what the inherited head/options/trace pass when no dependency is given.
    py::object given = optional_item(kwargs, "dependencies"_n);
    py::list dependencies;
    if (given && !given.is_none()) {
        dependencies = py::reinterpret_steal<py::list>(checked(PySequence_List(given.ptr())).release());
    }

    if (truthy(auth)) {
        py::object depends = lookup(g, "Depends"_n);
        dependencies.append(call(depends, lookup(g, "AuthService"_n).attr("get_current_user"_n)));
        py::tuple at_path = py::make_tuple(path);
        if (truthy(auth_role)) {
            dependencies.append(call(depends, self.attr("_role_checker"_n)));
            call_unpacked(self.attr("add_brackwin"_n), at_path, kwargs);
        }
        if (truthy(self.attr("auth_obj"_n)) && truthy(self.attr("auth_act"_n))) {
            dependencies.append(call(depends, self.attr("_permission_checker"_n)));
            call_unpacked(self.attr("add_brackwin"_n), at_path, kwargs);
        }
    }
    set_item(kwargs, "dependencies"_n, dependencies);
    return call_unpacked(super(lookup(g, "AuthRouter"_n), self).attr("api_route"_n), py::make_tuple(path), kwargs);
}

void add_brackwin(const py::dict& g, py::handle self, py::handle path, py::handle kwargs) {
    py::object methods = optional_item(kwargs, "methods"_n);
    py::object method = checked(PyObject_GetItem(methods ? methods.ptr() : Py_None, py::int_(0).ptr()));
    py::object rule_class = lookup(g, "AuthDataRule"_n);
    // prefix + path, as the router joins them (not a text join: `+` is the operands' own).
    py::object path_template = checked(PyNumber_Add(py::object(self.attr("prefix"_n)).ptr(), path.ptr()));
    py::object pattern = call_method(rule_class, "convert_path_to_regex"_n, path_template);
    py::object role = self.attr("auth_role"_n), act = self.attr("auth_act"_n), obj = self.attr("auth_obj"_n);
    py::object rule = call_kw<"method", "pattern", "data_role", "data_act", "data_obj">(rule_class, method, pattern,
                                                                                      role, act, obj);
    rule.attr(template_name()) = path_template;
    call_method(self.attr("data_rules"_n), "append"_n, rule);

    py::object default_role = self.attr("default_role"_n);
    if (!truthy(default_role) || !truthy(obj) || !truthy(act)) return;
    // Always the map of AuthRouter itself, whichever subclass declares.
    py::object permission_rules = lookup(g, "AuthRouter"_n).attr("permission_rules"_n);
    if (!contains(permission_rules, default_role)) permission_rules[default_role] = py::dict();
    py::object objects = permission_rules[default_role];
    if (!contains(objects, obj)) objects[obj] = py::list();
    py::object actions = objects[obj];
    if (!contains(actions, act)) call_method(actions, "append"_n, act);
}

// get/post/put/patch/delete: the router's own api_route with a one-method list.
py::object shortcut(py::handle verb, py::handle self, py::handle path, py::handle auth, py::handle auth_role,
                    py::handle auth_obj, py::handle auth_act, py::handle kwargs) {
    if (has_key(kwargs, "methods"_n)) raise_type_error("api_route() got multiple values for keyword argument 'methods'");
    py::dict keywords;
    keywords["auth"_n] = auth;
    keywords["auth_role"_n] = auth_role;
    keywords["methods"_n] = list_of(verb);
    keywords["auth_obj"_n] = auth_obj;
    keywords["auth_act"_n] = auth_act;
    checked_status(PyDict_Update(keywords.ptr(), kwargs.ptr()));
    return call_unpacked(self.attr("api_route"_n), py::make_tuple(path), keywords);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::object str = import_module("builtins").attr("str");
    py::object boolean = import_module("builtins").attr("bool");
    py::module_ fastapi = import_module("fastapi");
    m.add("Optional", import_module("typing").attr("Optional"));
    m.add("Depends", fastapi.attr("Depends"));
    m.add("APIRouter", fastapi.attr("APIRouter"));
    m.add("Request", fastapi.attr("Request"));
    m.add("AsyncSession", import_module("sqlmodel.ext.asyncio.session").attr("AsyncSession"));
    m.add("AuthDataRule", import_module("korvell_core.auth.brackwin").attr("AuthDataRule"));
    m.add("ServiceErrorException", import_module("korvell_core.exception.ferrisk").attr("ServiceErrorException"));
    m.add("AuthService", import_module("korvell_core.services.corbish").attr("AuthService"));
    m.add("DBEngineService", import_module("korvell_core.services.ravolt").attr("DBEngineService"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));

    py::object optional_text = g["Optional"][str];
    auto text_or_none = [&](const char* name) { return Param(name).ann(optional_text).def(py::none()); };
    py::object auth_service = g["AuthService"];
    // Made once with the class, permission service first: every check of every router shares them.
    py::object service_marker = g["Depends"](auth_service.attr("get_permission"));
    py::object user_marker = g["Depends"](auth_service.attr("get_current_user"));
    std::vector<Param> checks{"self", Param("request").ann(g["Request"]), Param("permission_service").def(service_marker),
                              Param("user").def(user_marker)};
    std::vector<Param> route{"self",
                             Param("path").ann(str),
                             "*",
                             Param("auth").ann(boolean).def(py::bool_(true)),
                             text_or_none("auth_role"),
                             text_or_none("auth_obj"),
                             text_or_none("auth_act"),
                             "**kwargs"};

    ClassBuilder klass = m.klass("AuthRouter", py::make_tuple(g["APIRouter"]));
    klass.doc(kDoc)
        .attr("permission_rules", py::dict())
        .method("__init__",
                {"self", text_or_none("default_role"), text_or_none("auth_role"), text_or_none("auth_obj"),
                 text_or_none("auth_act"), text_or_none("db_config_name"), "*args", "**kwargs"},
                [g](py::handle self, py::handle default_role, py::handle auth_role, py::handle auth_obj,
                    py::handle auth_act, py::handle db_config_name, py::handle args, py::handle kwargs) {
                    init(g, self, default_role, auth_role, auth_obj, auth_act, db_config_name, args, kwargs);
                },
                {.returns = py::none()})
        .method("get_async_session", {"self"},
                [g](py::object self) { return get_async_session(g, std::move(self)); })
        .method("_role_checker", checks, role_checker, {.returns = boolean})
        .method("_permission_checker", checks, permission_checker, {.returns = boolean})
        .method("api_route", route,
                [g](py::handle self, py::handle path, py::handle auth, py::handle auth_role, py::handle auth_obj,
                    py::handle auth_act, py::handle kwargs) {
                    return api_route(g, self, path, auth, auth_role, auth_obj, auth_act, kwargs);
                })
        .method("add_brackwin", {"self", Param("path").ann(str), "**kwargs"},
                [g](py::handle self, py::handle path, py::handle kwargs) { add_brackwin(g, self, path, kwargs); },
                {.returns = py::none()});
    for (const char* verb : {"get", "post", "put", "patch", "delete"}) {
        std::string upper(verb);
        for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
        klass.method(verb, route,
                     [method = py::str(upper)](py::handle self, py::handle path, py::handle auth, py::handle auth_role,
                                               py::handle auth_obj, py::handle auth_act, py::handle kwargs) {
                         return shortcut(method, self, path, auth, auth_role, auth_obj, auth_act, kwargs);
                     });
    }
    m.add("AuthRouter", klass.build());

    m.def("get_data_rule_from_request",
          {"*", Param("request").ann(g["Request"]), Param("data_rules").ann(py::type::of(py::list())[g["AuthDataRule"]]).unchecked()},
          find_rule, {.returns = g["Optional"][g["AuthDataRule"]]});
}

}  // namespace

KORVELL_MODULE(sindrel, body)
