// The application object: builds the web application, starts the engines, mounts the routers of the
// configured packages and drives the lifespan (development tables and accounts, permission policies,
// the orderly stop). Every step is reached through the object, so a subclass replaces one by name.
#include "interop/async_with.hpp"
#include "interop/from_import.hpp"
#include "interop/interop.hpp"
#include "interop/lookups.hpp"

namespace {

using namespace interop;

// Docstring that builder.doc gives the Application class.
const char* const kDoc =
    "应用对象：创建 FastAPI 应用，启动存储与权限引擎，挂载路由，注册全局异常处理，管理生命周期。";
// Centred inside the banner's middle line at kAlignLength - 4 = 76 characters by str.center.
const char* const kTitle = "K O R V E L L  ·  multi-tenant HTTP/JSON service core";
// The core package's name. init_router always mounts it first, a configured entry of that name
// only draws a warning, and check_mappings and check_database skip it when walking the configured
// packages.
const char* const kCoreName = "korvell_core";
// is_dev compares AppConfig.environment.model against this; only then do the development table
// check and account creation run.
const char* const kDev = "dev";

// Widths of the banner's rules and of the summary's title line.
const int kAlignLength = 80;
// The "启动应用" title line is centred to 45 characters; a longer text comes back unchanged from
// str.center, without padding.
const int kSummaryWidth = 45;

// Looked up in the module globals on every call, so rebinding the module's `logging` name changes
// where every later message goes.
py::object logger(const py::dict& g) { return lookup(g, "logging"_n); }
void debug(const py::dict& g, py::handle message) { call_method(logger(g), "debug"_n, message); }
void debug_line(const py::dict& g) { call_method(logger(g), "debug_line"_n); }
void info(const py::dict& g, py::handle message) { call_method(logger(g), "info"_n, message); }
void info_line(const py::dict& g) { call_method(logger(g), "info_line"_n); }
// The message goes by keyword `message`, unlike the other helpers, which pass it by position.
void warning(const py::dict& g, py::handle message) { call_method_kw<"message">(logger(g), "warning"_n, message); }

// The pieces in their text forms, joined in one pass.
template <class... P>
py::object text(const P&... pieces) {
    // Each piece is first turned into a plain str by text_as_given, so ints and config values may
    // be passed: text(py::str("发现 "), py::int_(3), py::str(" 个 router ")) gives "发现 3 个 router ".
    return concat({text_as_given(pieces)...});
}

// The centring of str.center: at an odd width an odd padding leaves its extra blank on the left.
py::str centred(py::handle value, int width) { return call_method(value, "center"_n, py::int_(width)); }

// A model that is not a str (a subclass counts as one) is never the development environment,
// whatever its own __eq__ would answer.
bool is_dev(const py::dict& g) {
    py::object model = lookup(g, "AppConfig"_n).attr("environment"_n).attr("model"_n);
    return PyUnicode_Check(model.ptr()) && model.equal(py::str(kDev));
}

// ---- construction, banner, summary, callbacks ----

void init(const py::dict& g, py::handle self) {
    // Per-instance handler lists, made before the banner and environment calls; startup and
    // shutdown append to them, _event_startup and _event_shutdown walk them.
    self.attr("_startup_handlers"_n) = py::list();
    self.attr("_shutdown_handlers"_n) = py::list();
    // Both are class methods reached through self, so a subclass that redefines either one changes
    // the printed start-up text.
    call_method(self, "_init_print_banner"_n);
    call_method(self, "_init_environment"_n);
    // Stays None until run() stores _init_fastapi's result; anything reading self.fastapi before
    // run() gets None.
    self.attr("fastapi"_n) = py::none();
    (void)g;
}

void print_banner() {
    std::string rule;
    // Each "─" is three UTF-8 bytes in the std::string; py::str decodes it, so the rule is 80
    // characters.
    for (int i = 0; i < kAlignLength; ++i) rule += "─";
    // Three lines: the top rule, "│" plus the title centred to 76 plus "│", then the bottom rule
    // with a trailing blank.
    py::str banner = text(py::str("┌" + rule + "┐\n│"), centred(py::str(kTitle), kAlignLength - 4),
                           py::str("│\n└" + rule + "┘ "));
    // Printed with builtins.print rather than the logger, so the banner shows whatever the logging
    // level is.
    call(import_module("builtins").attr("print"_n), banner);
}

// Each value is read from AppConfig when called, so the summary shows the configuration as loaded
// at construction time.
void print_environment(const py::dict& g) {
    py::object config = lookup(g, "AppConfig"_n);
    py::object environment = config.attr("environment"_n);
    py::object webapp = config.attr("webapp"_n);
    info_line(g);
    // For a name "demo" the text "启动应用: demo " (13 characters) gets 32 blanks of padding to reach
    // 45.
    info(g, centred(text(py::str("启动应用: "), webapp.attr("name"_n), py::str(" ")), kSummaryWidth));
    info_line(g);
    info(g, text(py::str("工作目录: "), call_method(lookup(g, "CoreUtil"_n), "get_root_path"_n)));
    info(g, text(py::str("环境配置: "), environment.attr("model"_n), py::str("「"), environment.attr("model_desc"_n),
                  py::str("」")));
    info(g, text(py::str("日志级别: "), environment.attr("logging_level"_n), py::str("「"),
                  environment.attr("logging_level_desc"_n), py::str("」")));
    info(g, text(py::str("软件版本: "), webapp.attr("version"_n)));
    bool reload = truthy(webapp.attr("reload"_n));
    // With reload on, the worker count is shown as 1 and "- 自动重启" is appended; otherwise the
    // configured workers and an empty tail.
    py::object workers = reload ? py::object(py::int_(1)) : py::object(webapp.attr("workers"_n));
    info(g, text(py::str("工作进程: "), workers, py::str(" 个 "), py::str(reload ? "- 自动重启" : "")));
}

// Returns func itself, so startup and shutdown work as decorators that leave the decorated name
// bound to the function.
py::object append_handler(py::handle self, py::handle list_name, py::handle func) {
    append_to(self.attr(list_name), func);
    return py::reinterpret_borrow<py::object>(func);
}

// ---- run ----

void run(py::handle self) {
    // The app must exist first: startup handlers receive self.fastapi and _init_exception
    // registers on it. Engines start after the startup handlers, routers after the engines.
    // Nothing here serves requests; the lifespan runs when a server enters the app's lifespan.
    self.attr("fastapi"_n) = call_method(self, "_init_fastapi"_n);
    call_method(self, "_event_startup"_n);
    call_method(self, "_init_engine"_n);
    call_method(self, "_init_router"_n);
    call_method(self, "_init_exception"_n);
}

// lifespan is read through self, so FastAPI gets _lifespan bound to this instance and calls it
// with the app. The description is the name followed by "接口文档", and root_path is empty.
py::object init_fastapi(const py::dict& g, py::handle self) {
    debug_line(g);
    debug(g, py::str("FastAPI 初始化..."));
    py::object webapp = lookup(g, "AppConfig"_n).attr("webapp"_n);
    py::object name = webapp.attr("name"_n);
    py::object app = call_kw<"title", "description", "version", "lifespan", "root_path">(
        lookup(g, "FastAPI"_n), name, text(name, py::str("接口文档")), webapp.attr("version"_n),
        self.attr("_lifespan"_n), py::str(""));
    // The document as the envelopes travel, and at the app's own docs URL a page whose "Authorize"
    // reads the token envelope.
    call(lookup(g, "publish_contract"_n), app);
    return app;
}

// A callback added by a callback during the walk is called in the same walk.
void event_startup(py::handle self) {
    // The list is fetched once, but its length is re-read each round.
    py::object handlers = self.attr("_startup_handlers"_n);
    for (std::size_t i = 0; i < py::len(handlers); ++i) {
        // Each handler is called synchronously with self.fastapi and its result is discarded;
        // nothing it returns is awaited.
        py::object handler = handlers[py::int_(i)];
        call(handler, self.attr("fastapi"_n));
    }
}

// Order: Redis, database, disk, then permissions. The instances made here are dropped;
// unload_engine reaches Redis and the database again by calling the classes anew.
void init_engine(const py::dict& g) {
    call(lookup(g, "RedisEngine"_n));
    call(lookup(g, "DatabaseEngine"_n));
    call(lookup(g, "DiskEngine"_n));
    call(lookup(g, "PermissionEngine"_n));
}

// Runs after the routers are mounted, as the last step of run().
void init_exception(const py::dict& g, py::handle self) {
    debug(g, py::str("加载: 全局异常处理 "));
    call(lookup(g, "register_exception_handlers"_n), self.attr("fastapi"_n));
}

// ---- routers ----

bool non_empty(py::handle value) { return truthy(value) && py::len(value) > 0; }

// A foreign key whose table is in no collection the process holds fails the set-up of every mapped
// class at the first query. Such a key is named at start-up, one line per class, and left to the
// database alone (dropped from the class's table), so that its class and every other maps.
void drop_unresolved_keys(const py::dict& g, py::handle mapper) {
    // The table and the error class are fetched once per mapper; foreign keys are checked against
    // this local table only.
    py::object table = mapper.attr("local_table"_n), unresolved = lookup(g, "NoReferencedTableError"_n);
    // A snapshot, because the loop discards keys from this same set.
    for (py::handle key : snapshot(table.attr("foreign_keys"_n))) {
        // Reading key.column resolves the referenced table. Only NoReferencedTableError is caught,
        // so any other error propagates, and `missing` holds the caught error whose value is
        // logged.
        Caught missing = catching_only([&] { py::object(key.attr("column"_n)); }, unresolved);
        if (!missing) continue;
        py::object cls = mapper.attr("class_"_n);
        call_method(logger(g), "error"_n, text(py::str("无法映射类 "), cls.attr("__module__"_n), py::str("."),
                                             cls.attr("__qualname__"_n), py::str(": "), missing->value()));
        // Every element of the key's constraint is dropped, so a composite key leaves no
        // half-removed columns behind.
        py::object constraint = key.attr("constraint"_n);
        for (py::handle element : snapshot(constraint.attr("elements"_n))) {
            call_method(table.attr("foreign_keys"_n), "discard"_n, element);
            // The column's own foreign_keys set loses the element too; otherwise the column would
            // still point at the missing table.
            call_method(element.attr("parent"_n).attr("foreign_keys"_n), "discard"_n, element);
        }
        // The constraint itself goes last, once none of its elements is referenced from the table
        // or its columns.
        call_method(table.attr("constraints"_n), "discard"_n, constraint);
    }
}

// Walks the same enabled entries as init_router; for each package, every SQLAlchemy registry
// instance found and every mapper it holds is checked.
void check_mappings(const py::dict& g, py::handle packages) {
    py::object scanner = lookup(g, "ClassScanner"_n);
    for (py::handle entry : snapshot(packages)) {
        py::object name = entry.attr("name"_n);
        // The core package is skipped here; its mappings are never checked.
        if (name.equal(py::str(kCoreName))) continue;
        py::object found = call_method_kw<"package_name", "base_class", "predicate">(
            scanner, "find_classes_instances"_n, name, lookup(g, "registry"_n), py::none());
        for (py::handle registry : snapshot(call_method(found, "values"_n)))
            for (py::handle mapper : snapshot(registry.attr("mappers"_n))) drop_unresolved_keys(g, mapper);
    }
}

// Two passes: first choose the entries and build one record per router found, then check mappings
// and mount everything through _router_load.
void init_router(const py::dict& g, py::handle self) {
    debug(g, py::str("加载: .yaml - routers "));
    py::list enabled_routers;
    // The core entry is made with only its name given, so its prefix and tags are
    // RouterConfigSetting's defaults; it always comes first.
    enabled_routers.append(call_kw<"name">(lookup(g, "RouterConfigSetting"_n), py::str(kCoreName)));
    for (py::handle entry : lookup(g, "AppConfig"_n).attr("routers"_n)) {
        py::object name = entry.attr("name"_n);
        if (name.equal(py::str(kCoreName))) {
            // Naming the core package in the configuration only draws a warning; it is already in
            // the list.
            warning(g, text(py::str("name -> "), name, py::str(" - 默认加载项，无需配置 ")));
        } else if (!truthy(entry.attr("enabled"_n))) {
            // A disabled entry is reported and left out; the other entries keep their configured
            // order.
            warning(g, text(py::str("router 禁用 name: "), name, py::str(" 如需启用，请设置 enabled: true ")));
        } else {
            enabled_routers.append(entry);
        }
    }
    py::list include_router_dic;
    py::object scanner = lookup(g, "ClassScanner"_n);
    for (py::handle entry : snapshot(enabled_routers)) {  // the core entry is held by the list alone
        py::object name = entry.attr("name"_n), prefix = entry.attr("prefix"_n), tags = entry.attr("tags"_n);
        debug(g, text(py::str("name -> "), name, py::str(" - prefix: "), prefix, py::str(" - tags: "), tags));
        py::object found = call_method_kw<"package_name", "base_class", "predicate">(
            scanner, "find_classes_instances"_n, name, lookup(g, "AuthRouter"_n), py::none());
        long router_count = 0;
        for (py::handle router : call_method(found, "values"_n)) {
            // Tag choice per router: the entry's configured tags, else the router's own tags, else
            // an empty list. With entry tags ["a"] and router tags ["b"], ["a"] wins.
            py::object default_tags = py::list();
            py::object own_tags = router.attr("tags"_n);
            if (non_empty(own_tags)) default_tags = own_tags;
            if (non_empty(tags)) default_tags = tags;
            // Reached through self, so a subclass can change how tags are pushed onto the routes.
            call_method(self, "_router_override_tags"_n, router, default_tags);
            py::dict record;
            record["router"_n] = router;
            // A falsy prefix (None or "") becomes "", so include_router always receives a str.
            record["prefix"_n] = truthy(prefix) ? prefix : py::str("");
            // The record has only "router" and "prefix"; router_load's get("tags") therefore
            // yields None for these records.
            include_router_dic.append(record);
            ++router_count;
        }
        debug(g, text(py::str("发现 "), py::int_(router_count), py::str(" 个 router ")));
    }
    // Runs after all packages are scanned, before any router is mounted, so broken foreign keys
    // are dropped before the first query.
    check_mappings(g, enabled_routers);
    debug(g, py::str("注册 -> include_router ..."));
    // Reached through self; the records list is passed as built, core records first.
    call_method(self, "_router_load"_n, include_router_dic);
}

// Routes without a tags attribute are left alone. Each route gets its own new list: a list is
// copied by a full slice, and anything else is wrapped, so ("a", "b") becomes [("a", "b")].
void override_tags(py::handle router, py::handle new_tags) {
    for (py::handle route : router.attr("routes"_n)) {
        if (!optional_attr(route, "tags"_n)) continue;
        py::list tags;
        if (PyList_Check(new_tags.ptr())) {
            tags = checked(PyList_GetSlice(new_tags.ptr(), 0, PyList_GET_SIZE(new_tags.ptr())));
        } else {
            tags.append(new_tags);
        }
        route.attr("tags"_n) = tags;
    }
}

// Only AuthRouter instances are mounted. Any other record is logged with its prefix added to the
// router's own prefix and then skipped.
void router_load(const py::dict& g, py::handle self, py::handle controllers) {
    for (py::handle record : controllers) {
        py::object router = call_method(record, "get"_n, "router"_n);
        if (is_instance(router, lookup(g, "AuthRouter"_n))) {
            py::object mounted = call_method(record, "get"_n, "router"_n);
            py::object prefix = call_method(record, "get"_n, "prefix"_n);
            py::object tags = call_method(record, "get"_n, "tags"_n);
            // tags comes from the record; for records from init_router it is None, so the routes
            // keep the tags set by _router_override_tags.
            call_method_kw<"router", "prefix", "tags">(self.attr("fastapi"_n), "include_router"_n, mounted, prefix, tags);
            continue;
        }
        py::object tags = call_method(record, "get"_n, "tags"_n);
        py::object prefix = call_method(record, "get"_n, "prefix"_n);
        // PyNumber_Add raises if the two prefixes cannot be added, for example None plus a str
        // gives TypeError.
        py::object full = checked(PyNumber_Add(prefix.ptr(), py::object(router.attr("prefix"_n)).ptr()));
        warning(g, text(py::str("忽略 基于「APIRouter」路由 "), tags, py::str(" - "), full,
                                py::str(" - 请修改为「AuthRouter」路由。")));
    }
}

// ---- lifespan ----

// The steps that write shared tables run under the start-up lock of the processes on the same
// databases: workers starting together then leave one row per administrator and one per rule.
// Entering it claims this process's instance number (off the event loop); every wait for it is
// bounded and called off by a cancellation or a signal. A failing step ends the start, and nothing in
// it runs again.
Task run_startup_steps(py::object self) {
    // Order matters: tables are created before the administrator rows are written into them, and
    // both come before the services start.
    co_await call_method(self, "_lifespan_check_database"_n);
    co_await call_method(self, "_lifespan_check_admin_user"_n);
    co_await call_method(self, "_lifespan_services"_n);
    co_return py::none();
}

Task startup_steps(py::dict g, py::object self) {
    // The object returned by calling _startup_lock is entered as an async context manager; it is
    // left when the steps end or raise.
    Task steps = async_with(call(lookup(g, "_startup_lock"_n)), [self](py::object) { return run_startup_steps(self); });
    co_return co_await steps;
}

// What start-up built (modules, routers, tables, engines) lives while the process serves. Frozen,
// it is left out of the collector's full passes, which otherwise walk it again and again while
// serving; its garbage is collected first, and the stop hands it back.
void freeze_start_up(const py::dict& g) {
    // Collect first, so garbage already present is freed instead of being frozen for the life of
    // the process.
    PyGC_Collect();
    call_method(lookup(g, "gc"_n), "freeze"_n);
}

void unfreeze(const py::dict& g) { call_method(lookup(g, "gc"_n), "unfreeze"_n); }

// The start steps, the serving phase, then the stop sequence however the block was left.
AsyncGenerator lifespan(py::dict g, py::object self, py::object app) {
    // Holds the exception raised by the start steps, or thrown in at the yield when serving ends
    // in error; the stop steps run in both cases, then it is rethrown.
    std::exception_ptr failure;
    try {
        co_await startup_steps(g, self);
        freeze_start_up(g);
        debug_line(g);
        debug(g, text(py::str("启动结束: "), call_method(app.attr("__dict__"_n), "get"_n, "title"_n)));
        debug_line(g);
        // The serving phase. asynccontextmanager resumes here on normal exit, or throws the
        // block's exception at this point, which the catch records.
        co_yield py::none();
    } catch (...) {
        failure = caught();  // no co_await inside a catch block
    }
    // Unfrozen before the stop steps, so objects released during shutdown are collected normally
    // again.
    unfreeze(g);
    debug_line(g);
    debug(g, py::str("应用正在关闭..."));
    debug_line(g);
    // Shutdown callbacks run before the engines close, so they can still use Redis and the
    // database.
    co_await call_method(self, "_event_shutdown"_n);
    co_await call_method(self, "_unload_engine"_n);
    if (failure) std::rethrow_exception(failure);
}

Task lifespan_services(py::dict g, py::object self) {
    // Permission initialisation is awaited alone and completes before the gathered services start.
    co_await call_method(self, "_service_permission"_n);
    py::list tasks;
    // Holds whatever _service_persistence returns; the default gives a coroutine, which is truthy
    // and kept.
    tasks.append(call_method(self, "_service_persistence"_n));
    py::list kept;
    for (py::handle task : snapshot(tasks))
        if (truthy(task)) kept.append(task);
    // gather(*kept): a falsy value such as None from a subclass's hook is left out, and with
    // nothing kept gather() finishes at once with an empty list.
    py::object gathered = checked(PyObject_Call(lookup(g, "asyncio"_n).attr("gather"_n).ptr(), py::tuple(kept).ptr(), nullptr));
    co_await gathered;
    co_return py::none();
}

Task service_permission(py::dict g) {
    debug_line(g);
    py::object service = call(lookup(g, "PermissionService"_n));
    // The rules are read from AuthRouter at this moment, after run() has mounted every router.
    co_await call_method(service, "initialize"_n, lookup(g, "AuthRouter"_n).attr("permission_rules"_n));
    co_return py::none();
}

// The default persistence step does nothing; a subclass replaces it by name through
// _service_persistence.
Task service_persistence() { co_return py::none(); }

// Last registered first; a coroutine function is awaited before the next callback is called.
Task event_shutdown(py::dict g, py::object self) {
    py::object handlers = self.attr("_shutdown_handlers"_n);
    // Walks from the last index down to 0; with no handlers the loop does not run.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(handlers)) - 1; i >= 0; --i) {
        py::object handler = handlers[py::int_(i)];
        // The check is done per handler: a plain function that returns an awaitable is called, and
        // its result is not awaited.
        if (truthy(call_method(lookup(g, "asyncio"_n), "iscoroutinefunction"_n, handler))) {
            co_await call(handler);
        } else {
            call(handler);
        }
    }
    co_return py::none();
}

Task unload_engine(py::dict g) {
    // Redis closes synchronously; the database engine's close is awaited.
    call_method(call(lookup(g, "RedisEngine"_n)), "close"_n);
    co_await call_method(call(lookup(g, "DatabaseEngine"_n)), "async_close"_n);
    co_return py::none();
}

// ---- development start-up ----

// A failed creation hands back nothing: the registry then keeps the metadata it had.
Task check_registry(py::dict g, py::object registry) {
    // Each registry is checked against the database named by its engine_name.
    debug(g, text(py::str("检查 RegistryModel - "), registry.attr("engine_name"_n), py::str(" 的数据库...")));
    py::object source = registry.attr("metadata"_n);
    // metadata_to_database receives the registry's metadata and engine name; a None result keeps
    // the old metadata.
    py::object checked = co_await call_method(lookup(g, "DatabaseChecker"_n), "metadata_to_database"_n, source,
                                              registry.attr("engine_name"_n));
    if (!checked.is_none()) registry.attr("metadata"_n) = checked;
    co_return py::none();
}

Task check_database(py::dict g) {
    // Outside the development environment nothing is checked.
    if (!is_dev(g)) co_return py::none();
    debug_line(g);
    debug(g, py::str("搜索 korvell_core 的数据源...."));
    // The core's own registries are checked first, auth before enum, then each enabled package's
    // in configuration order.
    py::object auth_registry = from_import("korvell_core.rirora_dera", "auth_registry"_n);
    py::object enum_registry = from_import("korvell_core.portal_enum", "enum_registry"_n);
    co_await check_registry(g, auth_registry);
    co_await check_registry(g, enum_registry);
    for (py::handle entry : lookup(g, "AppConfig"_n).attr("routers"_n)) {
        py::object name = entry.attr("name"_n);
        // Same filter as init_router: the core entry and disabled entries are skipped.
        if (name.equal(py::str(kCoreName)) || !truthy(entry.attr("enabled"_n))) continue;
        debug_line(g);
        debug(g, text(py::str("搜索 "), name, py::str(" 的数据源....")));
        py::object found = call_method_kw<"package_name", "base_class", "predicate">(
            lookup(g, "ClassScanner"_n), "find_classes_instances"_n, name, lookup(g, "registry"_n), py::none());
        for (py::handle registry : snapshot(call_method(found, "values"_n)))
            co_await check_registry(g, py::reinterpret_borrow<py::object>(registry));
    }
    co_return py::none();
}

// The initial password: the configured one, or else the user name. bcrypt runs on login's password
// workers, as everywhere else, never on the event loop's thread.
Task create_accounts(py::dict g, py::object db) {
    debug_line(g);
    debug(g, py::str("检查默认管理员账户..."));
    py::object config = lookup(g, "AppConfig"_n);
    // The tenant context is set before any query, so the lookups and creations below run as the
    // start-up user under the default tenant.
    call_method_kw<"user_name", "tenant_id">(lookup(g, "TenantManager"_n), "set"_n, py::str("系统初始化"),
                                             call_method(config, "get_default_tenant_id"_n));
    py::object auth_user = from_import("korvell_core.rirora_dera.entity_table.auth_user", "AuthUser"_n);
    py::object auth_register = from_import("korvell_core.rirora_dera.entity_table.auth_user", "AuthRegister"_n);
    py::object configured = config.attr("auth"_n).attr("default_admin_password"_n);
    // Held here: in a range-for the `auth` read first would be held by nothing once its accessor is gone.
    py::object users = config.attr("auth"_n).attr("default_admin_users"_n);
    for (py::handle item : users) {
        py::object name = py::reinterpret_borrow<py::object>(item);
        py::object data_service = lookup(g, "DataService"_n);
        // A SQLAlchemy column compared with == builds a SQL condition, not a bool, so the rich
        // comparison is called directly.
        py::object condition =
            checked(PyObject_RichCompare(py::object(auth_user.attr("user_name"_n)).ptr(), name.ptr(), Py_EQ));
        py::object query = call_method_kw<"model_class", "condition">(data_service, "query_columns"_n, db, auth_user,
                                                                      condition);
        py::object found = co_await query;
        // An existing user is skipped; with the start-up lock, concurrent workers create each
        // administrator only once.
        if (truthy(found)) {
            debug(g, text(name, py::str(" 已存在")));
            continue;
        }
        // A configured password is unwrapped with get_secret_value; without one, the user name is
        // the password.
        py::object password = configured.is_none() ? name : py::object(call_method(configured, "get_secret_value"_n));
        // run_in_executor(password_workers, hash_password, password) runs the hash on the password
        // pool; awaiting it keeps the loop free.
        py::object hashing = call_method(call(lookup(g, "get_running_loop"_n)), "run_in_executor"_n,
                                         lookup(g, "password_workers"_n),
                                         lookup(g, "AuthService"_n).attr("hash_password"_n), password);
        py::object hashed = co_await hashing;
        py::object record = call_kw<"user_name", "pass_word">(auth_register, name, hashed);
        // auto_commit is false: every created account is committed together by the single commit
        // after the loop.
        py::object created = call_method_kw<"model_class", "create_model", "response_class", "auto_commit">(
            data_service, "create"_n, db, auth_user, record, auth_user, py::bool_(false));
        co_await created;
        debug(g, text(py::str("创建 - "), name, py::str(configured.is_none() ? " [密码与账号相同]" : "")));
    }
    co_await call_method(db, "commit"_n);
    co_return py::none();
}

// The session's generator is closed right after the commit or the failure, which closes the session.
Task check_admin_user(py::dict g) {
    if (!is_dev(g)) co_return py::none();
    // An async generator of sessions: __anext__ gives the session, aclose finishes the generator.
    py::object sessions = call_method(lookup(g, "DBEngineService"_n), "get_auth_async_session"_n);
    py::object db = co_await call_method(sessions, "__anext__"_n);
    std::exception_ptr failure;
    try {
        co_await create_accounts(g, db);
    } catch (...) {
        failure = caught();  // no co_await inside a catch block
    }
    // Closed after success or failure alike, before any failure is rethrown.
    co_await call_method(sessions, "aclose"_n);
    if (failure) std::rethrow_exception(failure);
    co_return py::none();
}

void body(Module& m) {
    // Every dependency is stored as a module global and looked up by name at call time, so
    // rebinding one of these names changes what later calls reach.
    py::dict g = m.globals();
    m.add("asyncio", import_module("asyncio"));
    m.add("gc", import_module("gc"));
    m.add("ABC", import_module("abc").attr("ABC"));
    m.add("asynccontextmanager", import_module("contextlib").attr("asynccontextmanager"));
    py::module_ typing = import_module("typing");
    m.add("AsyncGenerator", typing.attr("AsyncGenerator"));
    m.add("Callable", typing.attr("Callable"));
    m.add("List", typing.attr("List"));
    m.add("FastAPI", import_module("fastapi").attr("FastAPI"));
    m.add("publish_contract", import_module("korvell_core.schemas.openapi").attr("publish"));
    m.add("registry", import_module("sqlalchemy.orm").attr("registry"));
    m.add("NoReferencedTableError", import_module("sqlalchemy.exc").attr("NoReferencedTableError"));
    m.add("AuthRouter", import_module("korvell_core.auth.sindrel").attr("AuthRouter"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    m.add("RouterConfigSetting", import_module("korvell_core.config.schemas.routers").attr("RouterConfigSetting"));
    m.add("PermissionEngine", import_module("korvell_core.engine.wimbrel").attr("PermissionEngine"));
    m.add("DatabaseEngine", import_module("korvell_core.engine.grestle").attr("DatabaseEngine"));
    m.add("DiskEngine", import_module("korvell_core.engine.amblor").attr("DiskEngine"));
    m.add("RedisEngine", import_module("korvell_core.engine.bortish").attr("RedisEngine"));
    m.add("register_exception_handlers",
          import_module("korvell_core.exception.falvern").attr("register_exception_handlers"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    py::module_ corbish = import_module("korvell_core.services.corbish");
    m.add("AuthService", corbish.attr("AuthService"));
    m.add("password_workers", corbish.attr("_password_workers"));
    m.add("get_running_loop", import_module("asyncio").attr("get_running_loop"));
    m.add("PermissionService", import_module("korvell_core.services.ormeth").attr("PermissionService"));
    m.add("DataService", import_module("korvell_core.services.pellorn").attr("DataService"));
    m.add("DBEngineService", import_module("korvell_core.services.ravolt").attr("DBEngineService"));
    m.add("ClassScanner", import_module("korvell_core.tools.tulvane").attr("ClassScanner"));
    m.add("DatabaseChecker", import_module("korvell_core.tools.halvent").attr("DatabaseChecker"));
    m.add("TenantManager", import_module("korvell_core.tools.skellan").attr("TenantManager"));
    m.add("CoreUtil", import_module("korvell_core.utils.plimsor").attr("CoreUtil"));
    m.add("_startup_lock", import_module("korvell_core.utils.base.shared_locks").attr("startup_lock"));

    py::object none = py::none();
    // Application derives from abc.ABC.
    ClassBuilder builder = m.klass("Application", py::make_tuple(g["ABC"]));
    // The lifespan gets a signature with an annotated app and an AsyncGenerator[None, None]
    // return, and is then wrapped by asynccontextmanager and stored as _lifespan.
    py::object lifespan_function = function(
        builder.spec("_lifespan", {"self", Param("app").ann(g["FastAPI"])}, {.returns = g["AsyncGenerator"][py::make_tuple(none, none)]}),
        [g](py::object self, py::object app) { return lifespan(g, self, app); });
    py::object callable = g["Callable"];
    // Each step is registered under the name that run(), __init__ and the lifespan call through
    // self, so a subclass overriding that name replaces the step. Hooks that take no instance are
    // static or class methods.
    builder.doc(kDoc)
        .method("__init__", {"self"}, [g](py::handle self) { init(g, self); }, {.returns = none})
        .method("run", {"self"}, run, {.returns = none})
        .method("startup", {"self", Param("func").ann(callable)},
                [](py::handle self, py::handle func) { return append_handler(self, "_startup_handlers"_n, func); })
        .method("shutdown", {"self", Param("func").ann(callable)},
                [](py::handle self, py::handle func) { return append_handler(self, "_shutdown_handlers"_n, func); })
        .method("_event_startup", {"self"}, event_startup)
        .method("_event_shutdown", {"self"}, [g](py::object self) { return event_shutdown(g, self); })
        .method("_init_fastapi", {"self"}, [g](py::handle self) { return init_fastapi(g, self); },
                {.returns = g["FastAPI"]})
        .attr("_lifespan", call(g["asynccontextmanager"], lifespan_function))
        .staticmethod("_lifespan_check_admin_user", {}, [g]() { return check_admin_user(g); })
        .staticmethod("_lifespan_check_database", {}, [g]() { return check_database(g); })
        .staticmethod("_init_engine", {}, [g]() { init_engine(g); }, {.returns = none})
        .staticmethod("_unload_engine", {}, [g]() { return unload_engine(g); })
        .method("_router_load", {"self", "controllers"},
                [g](py::handle self, py::handle controllers) { router_load(g, self, controllers); })
        .method("_init_exception", {"self"}, [g](py::handle self) { init_exception(g, self); }, {.returns = none})
        .method("_init_router", {"self"}, [g](py::handle self) { init_router(g, self); })
        .staticmethod("_router_override_tags", {"router", "new_tags"}, override_tags)
        .classmethod("_init_print_banner", {"cls"}, [](py::handle) { print_banner(); })
        .classmethod("_init_environment", {"cls"}, [g](py::handle) { print_environment(g); })
        .method("_lifespan_services", {"self"}, [g](py::object self) { return lifespan_services(g, self); })
        .classmethod("_service_persistence", {"cls"}, [](py::object) { return service_persistence(); })
        .classmethod("_service_permission", {"cls"}, [g](py::object) { return service_permission(g); });
    // The finished class is published under the module name Application.
    m.add("Application", builder.build());
}

}  // namespace

KORVELL_MODULE(morvish, body)
