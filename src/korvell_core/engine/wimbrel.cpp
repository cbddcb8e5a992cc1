// The one Casbin enforcer of the process, over the rule table of the authentication database. The
// load only builds it; the policies are loaded or rebuilt at start-up by the permission service.
#include "interop/async_with.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kDoc = "权限引擎：基于认证数据库规则表的 Casbin 异步执行器，进程内唯一。";

// After the first construction a service made per request pays one attribute test here.
py::object construct(py::handle cls) {
    py::object instance = cls.attr("_instance"_n);
    if (!instance.is_none()) return instance;
    return singleton_instance(cls);
}

void debug(py::handle logging, py::handle message) { call_method(logging, "debug"_n, message); }

void load(py::dict g, py::handle self) {
    self.attr("_enforcer"_n) = py::none();
    py::object logging = g["logging"_n];
    call_method(logging, "debug_line"_n);
    debug(logging, "加载: .yaml - auth "_n);
    call_method(logging, "debug_line"_n);
    debug(logging, "验证模型: casbin 「访问控制框架」"_n);

    py::object engine = call_method(g["DBEngineService"_n], "get_auth_async_engine"_n);
    self.attr("engine"_n) = engine;
    py::object auth_rule = g["AuthRule"_n];
    // From here on the rule table is addressed without a schema on this database, by everyone.
    if (py::object(engine.attr("dialect"_n).attr("name"_n)).equal("sqlite"_n)) {
        auth_rule.attr("__table__"_n).attr("schema"_n) = py::str("");
    }
    // str(URL) hides the password.
    debug(logging, py::str("数据存储: name: Auth - ") + py::str(engine.attr("url"_n)));

    py::object adapter = call_kw<"engine", "db_class">(g["SQLAlchemyAdapter"_n], engine, auth_rule);
    self.attr("adapter"_n) = adapter;

    py::object model_path = call_method(g["CoreUtil"_n], "get_config_path"_n) / py::str("casbin/model.conf");
    debug(logging, py::str("模型文件: ") + py::str(model_path));
    // Said here in one line: the enforcer would otherwise fail deep inside its configuration parser.
    if (!truthy(call_method(model_path, "is_file"_n))) {
        raise(py::handle(PyExc_FileNotFoundError)(
            py::str("No access model: {} does not exist (the Casbin model is read from config/casbin/model.conf "
                    "under the project root)")
                .format(model_path)));
    }
    py::object enforcer = call_kw<"model", "adapter">(g["AsyncEnforcer"_n], py::str(model_path), adapter);
    self.attr("_enforcer"_n) = enforcer;
    call_method(enforcer, "enable_auto_save"_n, py::bool_(true));
    call_method(enforcer, "enable_auto_build_role_links"_n, py::bool_(true));
}

py::object get_async_enforcer(py::handle self) {
    py::object enforcer = self.attr("_enforcer"_n);
    if (enforcer.is_none()) raise(py::handle(PyExc_RuntimeError)("PermissionEngine 未正确初始化"_n));
    return enforcer;
}

// With a rebuild asked for: the rule table exists afterwards and holds no rule, nor does the enforcer.
Task check_table(py::dict g, py::object self) {
    if (!truthy(g["AppConfig"_n].attr("auth"_n).attr("rebuild_auth_rule"_n))) co_return py::none();
    py::object exists = co_await call_method(self, "_check_table_exists"_n);
    py::object logging = g["logging"_n];
    if (!truthy(exists)) {
        debug(logging, "正在创建数据表..."_n);
        co_await call_method(self.attr("adapter"_n), "create_table"_n);
    } else {
        debug(logging, "正在清除规则数据..."_n);
    }
    py::object enforcer = self.attr("_enforcer"_n);
    call_method(enforcer, "clear_policy"_n);
    co_await call_method(enforcer, "save_policy"_n);
    co_return py::none();
}

// The inspection run inside run_sync; the schema is read again when it runs.
py::object has_table_function(py::dict g, py::object table_name, bool with_schema) {
    FunctionSpec spec{.name = "has_table",
                      .qualname = "PermissionEngine._check_table_exists.<locals>.has_table",
                      .module = "korvell_core.engine.wimbrel",
                      .params = {"sync_conn"}};
    return function(std::move(spec), [g, table_name, with_schema](py::handle sync_conn) {
        py::object inspector = call(g["inspect"_n], sync_conn);
        if (!with_schema) return call_method(inspector, "has_table"_n, table_name);
        py::object schema = g["AuthRule"_n].attr("__table__"_n).attr("schema"_n);
        return call_method_kw<"table_name", "schema">(inspector, "has_table"_n, table_name, schema);
    });
}

// `async with engine.connect() as conn: return await conn.run_sync(has_table)`.
Task check_table_exists(py::dict g, py::object self) {
    py::object auth_rule = g["AuthRule"_n];
    py::object table_name = auth_rule.attr("__tablename__"_n);
    py::object connection = call_method(self.attr("engine"_n), "connect"_n);
    Task found = async_with(connection, [g, auth_rule, table_name](py::object conn) {
        bool with_schema = truthy(auth_rule.attr("__table__"_n).attr("schema"_n));
        return call_method(conn, "run_sync"_n, has_table_function(g, table_name, with_schema));
    });
    co_return co_await found;
}

void body(Module& m) {
    py::dict g = m.globals();
    m.add("threading", import_module("threading"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("DBEngineService", import_module("korvell_core.services.ravolt").attr("DBEngineService"));
    m.add("CoreUtil", import_module("korvell_core.utils.plimsor").attr("CoreUtil"));
    m.add("AuthRule", import_module("korvell_core.rirora_dera.entity_table.auth_rule").attr("AuthRule"));
    m.add("AsyncEnforcer", import_module("casbin").attr("AsyncEnforcer"));
    m.add("SQLAlchemyAdapter", import_module("casbin_async_sqlalchemy_adapter").attr("Adapter"));
    m.add("inspect", import_module("sqlalchemy").attr("inspect"));
    py::object cls =
        m.klass("PermissionEngine")
            .doc(kDoc)
            .attr("_instance", py::none())
            .attr("_lock", g["threading"].attr("Lock")())
            .new_({"cls"}, construct)
            .method("_load", {"self"},
                    [g](py::handle self) { load(g, self); })
            .method("get_async_enforcer", {"self"}, get_async_enforcer, {.returns = g["AsyncEnforcer"]})
            .method("check_table", {"self"}, [g](py::object self) { return check_table(g, self); },
                    {.returns = py::none()})
            .method("_check_table_exists", {"self"}, [g](py::object self) { return check_table_exists(g, self); },
                    {.returns = import_module("builtins").attr("bool")})
            .build();
    m.add("PermissionEngine", cls);
}

}  // namespace

KORVELL_MODULE(wimbrel, body)
