// Authentication: bcrypt password hashes, the signed access token, the current user of a request,
// login and password change. The class is a namespace of class operations and is never instantiated.
// Token settings are read from the configuration once, here; the operations read them from the
// class at each call, so only an assignment to the class attribute changes them.
#include <algorithm>
#include <memory>

#include "interop/handling.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kDoc = "认证服务：密码哈希与校验、JWT 令牌、当前用户、登录与修改密码。";
const char* const kTables = "korvell_core.rirora_dera.entity_table.auth_user";

// Only the fixed texts of the answers and the log are kept: every class, setting and service is
// looked up in the module's namespace at each call, where an application or a test may rebind it.
struct State {
    py::str expired = py::str("用户token已失效，请重新登录");
    py::str invalid = py::str("用户token不合法");
    py::str refused = py::str("登录失败，错误的用户名或密码。");
    py::str inactive = py::str("登录失败，账户未激活或被锁定。");
    py::str failed = py::str("登录失败");
    py::str wrong_old = py::str("原始密码不正确");
    py::str not_changed = py::str("修改密码失败");
    py::str bad_argument = py::str("密码验证参数错误: ");
    py::str system_error = py::str("密码验证系统错误: ");
    // Unknown user names are checked against this hash, of bcrypt's default cost, that no account
    // holds: the answer then takes as long as for a known name.
    py::str dummy_hash = py::str("$2b$12$sjMyIzbFRb3DS0T3DyFK3u8uzaxb/S3F4btqugn5m2iPxRkobL3OS");
};
using StatePtr = std::shared_ptr<const State>;

py::object utf8(py::handle text) { return checked(PyUnicode_AsUTF8String(text.ptr())); }

// `a == b` as an object: on a column it is the condition a query filters by.
py::object equals(py::handle a, py::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }

// The current UTC time without a zone, as the tables store it.
py::object utc_now(const py::dict& g) {
    py::object aware = call_method(lookup(g, "datetime"_n), "now"_n, lookup(g, "timezone"_n).attr("utc"_n));
    return call_method_kw<"tzinfo">(aware, "replace"_n, py::none());
}

// `from ...auth_user import ...` at each run: the outside tables load with the first operation.
py::object tables() {
    PyObject* module = PyImport_GetModule("korvell_core.rirora_dera.entity_table.auth_user"_n.ptr());
    if (module) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw_python_error();
    return import_module(kTables);
}

// Raises the module's exception class named `kind` with `message`.
[[noreturn]] void refuse(const py::dict& g, py::handle kind, py::handle message) {
    raise(call_kw<"message">(lookup(g, kind), message));
}

// logging.error(message, exc_info=True) for the error being handled.
void log_failure(const py::dict& g, py::handle message, py::handle error) {
    py::object log_error = lookup(g, "logging"_n).attr("error"_n);
    while_handling(error, [&] { call_kw<"exc_info">(log_error, message, py::handle(Py_True)); });
}

// ---- passwords ----

py::object verify_password(const py::dict& g, const State& s, py::handle plain_password, py::handle hashed_password) {
    bool matched = false;
    Caught e = catching([&] {
        py::object password = utf8(plain_password);
        py::object hashed = utf8(hashed_password);
        matched = truthy(call_method(lookup(g, "bcrypt"_n), "checkpw"_n, password, hashed));
    });
    if (!e) return py::bool_(matched);
    if (e->matches(PyExc_ValueError) || e->matches(PyExc_TypeError)) {
        call_method(lookup(g, "logging"_n), "warning"_n, concat({s.bad_argument, text_of(e->value())}));
    } else {
        log_failure(g, concat({s.system_error, text_of(e->value())}), e->value());
    }
    return py::bool_(false);
}

py::object hash_password(const py::dict& g, py::handle password) {
    py::object bcrypt = lookup(g, "bcrypt"_n);
    py::object salt = call_method(bcrypt, "gensalt"_n);
    py::object hashed = call_method(bcrypt, "hashpw"_n, utf8(password), salt);
    return call_method(hashed, "decode"_n, "utf-8"_n);
}

// A bcrypt run holds its thread for about a quarter of a second: the request flows hand
// `AuthService.<operation>` to the password workers, whose count bounds how many run at once,
// and await it, so the event loop keeps serving meanwhile.
template <class... A>
py::object on_password_worker(const py::dict& g, py::handle operation, const A&... args) {
    py::object loop = call(lookup(g, "get_running_loop"_n));
    return call_method(loop, "run_in_executor"_n, lookup(g, "_password_workers"_n),
                       lookup(g, "AuthService"_n).attr(operation), args...);
}

// As many workers as half the processors, at most four: the rest stay free for requests.
py::object password_workers(const py::dict& g) {
    py::object cpus = call_method(lookup(g, "os"_n), "cpu_count"_n);
    long count = 1;
    if (!cpus.is_none()) {
        int overflow = 0;  // past a C long is simply many (or none)
        long n = PyLong_AsLongAndOverflow(cpus.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw_python_error();
        count = overflow > 0 ? 4L : overflow < 0 ? 1L : std::clamp(n / 2, 1L, 4L);
    }
    py::object executor = import_module("concurrent.futures").attr("ThreadPoolExecutor"_n);
    return call_kw<"max_workers", "thread_name_prefix">(executor, py::int_(count), py::str("korvell-password"));
}

// ---- tokens ----

py::object token_encode(const py::dict& g, py::handle cls, py::handle data, py::handle expires_delta) {
    py::object claims = checked(PyDict_Copy(data.ptr()));
    py::object now = utc_now(g);
    py::object lifetime = truthy(expires_delta) ? py::reinterpret_borrow<py::object>(expires_delta)
                                                : call_kw<"minutes">(lookup(g, "timedelta"_n),
                                                                     py::object(cls.attr("TOKEN_EXPIRE_MINUTES"_n)));
    set_item(claims, "exp"_n, checked(PyNumber_Add(now.ptr(), lifetime.ptr())));
    py::object key = cls.attr("TOKEN_SECRET_KEY"_n), algorithm = cls.attr("TOKEN_ALGORITHM"_n);
    return call_method_kw<"algorithm">(lookup(g, "jwt"_n), "encode"_n, claims, key, algorithm);
}

// Whatever goes wrong, the client learns only that its token is no longer good.
py::object token_decode(const py::dict& g, const State& s, py::handle cls, py::handle token) {
    py::object claims;
    Caught e = catching([&] {
        py::object algorithm = cls.attr("TOKEN_ALGORITHM"_n);
        py::object decode = lookup(g, "jwt"_n).attr("decode"_n), key = cls.attr("TOKEN_SECRET_KEY"_n);
        claims = call_kw<"algorithms">(decode, token, key, list_of(algorithm));
    });
    if (!e) return claims;
    raise_in_handler(call_kw<"message">(lookup(g, "AuthException"_n), s.expired), *e);
}

// ---- request flows ----

// A database that cannot answer is the server's fault, not the client's.
bool database_failure(const py::dict& g, const py::error_already_set& e) {
    return e.matches(lookup(g, "SQLAlchemyError"_n)) || e.matches(PyExc_OSError);
}

// An error of the guarded steps: the operation's own refusal (`kind`) and cancellation pass as
// they are; anything else becomes `kind` with `message` and the error's text. A database outage is
// no bad token or password, so that one is answered as a server error (code 500, not 401).
[[noreturn]] void guard(const py::dict& g, py::handle kind, py::handle message, const py::error_already_set& e) {
    py::object refusal_kind = lookup(g, kind);
    if (!is_ordinary(e) || e.matches(refusal_kind)) throw e;
    py::object refusal = call_kw<"message", "errors">(refusal_kind, message, text_of(e.value()));
    if (database_failure(g, e)) refusal.attr("code"_n) = py::int_(500);
    raise_in_handler(refusal, e);
}

// The pending query for the user row named `user_name`.
py::object user_named(const py::dict& g, py::handle db, py::handle user_class, py::handle user_name) {
    py::object condition = equals(user_class.attr("user_name"_n), user_name);
    return call_method_kw<"model_class", "condition">(lookup(g, "DataService"_n), "query_columns"_n, db, user_class,
                                                      condition);
}

// PostgreSQL text cannot hold NUL, so no account's name has one: such a name is an unknown one,
// refused without asking a database that would fail on it.
bool names_no_account(py::handle user_name) {
    if (!PyUnicode_Check(user_name.ptr())) return false;
    Py_ssize_t at = PyUnicode_FindChar(user_name.ptr(), 0, 0, PyUnicode_GET_LENGTH(user_name.ptr()), 1);
    if (at == -2) throw_python_error();
    return at >= 0;
}

// Only a flag that is exactly false locks an account; null passes, as it always has.
bool is_locked(py::handle row) { return py::object(row.attr("is_active"_n)).is(py::handle(Py_False)); }

// payload.get(name)
py::object claim(py::handle payload, py::handle name) {
    if (!PyDict_CheckExact(payload.ptr())) return call_method(payload, "get"_n, name);
    py::object value = optional_item(payload, name);
    return value ? value : py::none();
}

// Neither a transaction nor a change waits in the session: the lookup's transaction would be its
// only one, and ending it drops nothing of the caller's.
bool holds_no_work(py::handle db) {
    if (truthy(call_method(db, "in_transaction"_n))) return false;
    for (py::handle pending : {"new"_n, "dirty"_n, "deleted"_n}) {
        if (truthy(db.attr(pending))) return false;
    }
    return true;
}

// Ends the lookup's read-only transaction, so its connection goes back to the pool now rather than
// when the request ends. The user is read by then: a failure here is logged, not answered.
Task release(py::dict g, py::object db) {
    py::object failure;
    try {
        co_await call_method(db, "rollback"_n);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = e.value();
    }
    if (failure) call_method(lookup(g, "logging"_n), "warning"_n, py::str("用户查询后释放连接失败: ") + py::str(failure));
    co_return py::none();
}

// The user's row (or none: the dummy hash) against `password`. When the lookup's transaction was
// the session's only work (`idle`), it ends first, so a request waiting for a password worker holds
// no connection of the pool; the row stays loaded, detached. Otherwise the caller's transaction and
// pending changes are left as they are.
Task check_password(py::dict g, StatePtr state, py::object db, bool idle, py::object row, py::object password) {
    const State& s = *state;
    py::object hashed = row.is_none() ? py::object(s.dummy_hash) : py::object(row.attr("pass_word"_n));
    if (idle) {
        if (!row.is_none()) call_method(db, "expunge"_n, row);
        co_await release(g, db);
    }
    py::object checking = on_password_worker(g, "verify_password"_n, password, hashed);
    py::object checked = co_await checking;
    co_return checked;
}

// Each flow below runs its steps in one guarded block: its own refusals pass the guard as they
// are. The handler only keeps the error; the guard runs after it, as no handler runs Python code.
Task get_current_user(py::dict g, StatePtr state, py::object cls, py::object token, py::object db) {
    const State& s = *state;
    py::object row, user;
    bool idle = false, locked = false;
    Caught failure;
    try {
        py::object payload = call_method(cls, "token_decode"_n, token);
        py::object sub = claim(payload, "sub"_n);
        if (sub.is_none()) refuse(g, "AuthException"_n, s.invalid);
        py::object user_name = py::str(sub);
        py::object tenant_enabled = claim(payload, "tenant"_n), tenant_id = claim(payload, "tenant_id"_n);
        call_method_kw<"tenant_enabled", "user_name", "tenant_id">(lookup(g, "TenantManager"_n), "set_from_token"_n,
                                                                   tenant_enabled, user_name, tenant_id);
        py::object module = tables();
        py::object user_class = module.attr("AuthUser"_n);
        py::object response_class = module.attr("AuthUserResponse"_n);
        idle = holds_no_work(db);
        py::object pending = user_named(g, db, user_class, user_name);
        row = co_await pending;
        locked = !row.is_none() && is_locked(row);
        if (!row.is_none() && !locked) user = call_method(response_class, "model_validate"_n, row);
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    if (failure) guard(g, "AuthException"_n, s.invalid, *failure);
    // Released before the verdict: a refused token gives its connection back as well.
    if (idle) co_await release(g, db);
    if (row.is_none()) refuse(g, "AuthException"_n, s.invalid);
    if (locked) refuse(g, "AuthException"_n, s.inactive);
    co_return user;
}

Task login(py::dict g, StatePtr state, py::object db, py::object auth_login) {
    const State& s = *state;
    Caught failure;
    try {
        py::object module = tables();
        py::object user_class = module.attr("AuthUser"_n);
        (void)py::object(module.attr("AuthUserResponse"_n));
        call_method(lookup(g, "TenantManager"_n), "disable"_n);
        py::object user_name = auth_login.attr("user_name"_n);
        bool idle = holds_no_work(db);
        py::object row = py::none();
        if (!names_no_account(user_name)) {
            py::object pending = user_named(g, db, user_class, user_name);
            row = co_await pending;
        }
        py::object checked = co_await check_password(g, state, db, idle, row, auth_login.attr("pass_word"_n));
        if (row.is_none() || !truthy(checked)) refuse(g, "LoginException"_n, s.refused);
        if (is_locked(row)) refuse(g, "LoginException"_n, s.inactive);
        py::object name = row.attr("user_name"_n), tenant_id = row.attr("tenant_id"_n);
        call_method_kw<"user_name", "tenant_id">(lookup(g, "TenantManager"_n), "set"_n, name, tenant_id);
        row.attr("last_login"_n) = utc_now(g);
        py::object user_id = row.attr("user_id"_n);
        py::object updating = call_method_kw<"model_class", "update_model">(lookup(g, "DataService"_n), "update"_n, db,
                                                                            user_id, user_class, row);
        py::object updated = co_await updating;
        py::dict claims;
        claims[py::handle("sub"_n)] = py::str(updated.attr("user_name"_n));
        claims[py::handle("tenant"_n)] = lookup(g, "AppConfig"_n).attr("auth"_n).attr("tenant"_n).attr("enabled"_n);
        claims[py::handle("tenant_id"_n)] = updated.attr("tenant_id"_n);
        co_return call_method(lookup(g, "AuthService"_n), "token_encode"_n, claims);
    } catch (py::error_already_set& e) {
        failure = std::move(e);
    }
    guard(g, "LoginException"_n, s.failed, *failure);
}

// No guard: errors other than its own two refusals reach the caller as they are. Every refusal
// gives the lookup's connection back first.
Task modify_password(py::dict g, StatePtr state, py::object db, py::object password_model,
                     py::object current_user) {
    const State& s = *state;
    py::object user_class = tables().attr("AuthUser"_n);
    bool idle = holds_no_work(db);
    py::object found = user_named(g, db, user_class, current_user.attr("user_name"_n));
    py::object row = co_await found;
    if (row.is_none()) {
        if (idle) co_await release(g, db);
        refuse(g, "AuthException"_n, s.wrong_old);
    }
    py::object verified = co_await check_password(g, state, db, idle, row, password_model.attr("old_password"_n));
    if (!truthy(verified)) refuse(g, "AuthException"_n, s.wrong_old);
    py::object hashing = on_password_worker(g, "hash_password"_n, password_model.attr("new_password"_n));
    py::dict changes;
    changes[py::handle("pass_word"_n)] = co_await hashing;
    py::object user_id = row.attr("user_id"_n);
    py::object updating = call_method_kw<"model_class", "update_model">(lookup(g, "DataService"_n), "db_update"_n, db,
                                                                        user_id, user_class, changes);
    py::object updated = co_await updating;
    if (updated.is_none()) {
        if (idle) co_await release(g, db);
        refuse(g, "AuthException"_n, s.not_changed);
    }
    co_await call_method(db, "commit"_n);
    co_return py::none();
}

Task nothing() { co_return py::none(); }

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::module_ datetime = import_module("datetime");
    for (const char* name : {"datetime", "timedelta", "timezone"}) m.add(name, datetime.attr(name));
    m.add("Optional", import_module("typing").attr("Optional"));
    m.add("os", import_module("os"));
    m.add("get_running_loop", import_module("asyncio").attr("get_running_loop"));
    m.add("bcrypt", import_module("bcrypt"));
    m.add("jwt", import_module("jwt"));
    py::module_ fastapi = import_module("fastapi");
    m.add("Depends", fastapi.attr("Depends"));
    m.add("Security", fastapi.attr("Security"));
    m.add("OAuth2PasswordBearer", import_module("fastapi.security").attr("OAuth2PasswordBearer"));
    m.add("AsyncSession", import_module("sqlmodel.ext.asyncio.session").attr("AsyncSession"));
    m.add("SQLAlchemyError", import_module("sqlalchemy.exc").attr("SQLAlchemyError"));
    m.add("PermissionService", import_module("korvell_core.services.ormeth").attr("PermissionService"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));
    py::module_ ferrisk = import_module("korvell_core.exception.ferrisk");
    m.add("LoginException", ferrisk.attr("LoginException"));
    m.add("AuthException", ferrisk.attr("AuthException"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("DataService", import_module("korvell_core.services.pellorn").attr("DataService"));
    m.add("DBEngineService", import_module("korvell_core.services.ravolt").attr("DBEngineService"));
    m.add("TenantManager", import_module("korvell_core.tools.skellan").attr("TenantManager"));
    m.add("_password_workers", password_workers(g));

    py::object auth = g["AppConfig"].attr("auth");
    py::object secret_key = auth.attr("token_jwt_secret_key");
    py::object expire_minutes = auth.attr("token_jwt_expire_minutes");
    py::object scheme = call_kw<"tokenUrl">(g["OAuth2PasswordBearer"], py::str("/auth/token"));

    StatePtr s = std::make_shared<State>();
    py::object none = py::none();
    py::object str = builtins["str"], boolean = builtins["bool"], dict = builtins["dict"];
    py::object session = g["AsyncSession"];
    // Closed once the route's answer is built, before its body is sent: a client that reads slowly
    // then holds no session of the pool.
    py::object auth_session = call_kw<"scope">(g["Depends"], g["DBEngineService"].attr("get_auth_async_session"),
                                               py::str("function"));
    m.add("AuthService",
          m.klass("AuthService")
              .doc(kDoc)
              .attr("TOKEN_SECRET_KEY", secret_key)
              .attr("TOKEN_ALGORITHM", py::str("HS256"))
              .attr("TOKEN_EXPIRE_MINUTES", expire_minutes)
              .attr("oauth2_scheme", scheme)
              .classmethod("verify_password", {"cls", Param("plain_password").ann(str), Param("hashed_password").ann(str)},
                           [g, s](py::handle, py::handle plain_password, py::handle hashed_password) {
                               return verify_password(g, *s, plain_password, hashed_password);
                           },
                           {.returns = boolean})
              .classmethod("hash_password", {"cls", Param("password").ann(str)},
                           [g](py::handle, py::handle password) { return hash_password(g, password); },
                           {.returns = str})
              .classmethod("token_encode",
                           {"cls", Param("data").ann(dict),
                            Param("expires_delta").ann(g["Optional"][g["timedelta"]]).def(none).unchecked()},
                           [g](py::handle cls, py::handle data, py::handle expires_delta) {
                               return token_encode(g, cls, data, expires_delta);
                           },
                           {.returns = str})
              .classmethod("token_decode", {"cls", Param("token").ann(str).unchecked()},
                           [g, s](py::handle cls, py::handle token) { return token_decode(g, *s, cls, token); },
                           {.returns = dict})
              .classmethod("get_permission", {"cls"},
                           [g](py::handle) { return call(lookup(g, "PermissionService"_n)); },
                           {.returns = g["PermissionService"]})
              .classmethod("get_current_user",
                           {"cls", Param("token").ann(str).def(g["Security"](scheme)).unchecked(),
                            Param("db").ann(session).def(auth_session)},
                           [g, s](py::object cls, py::object token, py::object db) {
                               return get_current_user(g, s, std::move(cls), std::move(token), std::move(db));
                           })
              .classmethod("logout", {"cls"}, [](py::object) { return nothing(); }, {.returns = none})
              .classmethod("refresh", {"cls"}, [](py::object) { return nothing(); }, {.returns = none})
              .classmethod("login", {"cls", "*", Param("db").ann(session), "auth_login"},
                           [g, s](py::object, py::object db, py::object auth_login) {
                               return login(g, s, std::move(db), std::move(auth_login));
                           },
                           {.returns = str})
              .classmethod("modify_password", {"cls", Param("db").ann(session), "*", "password_model", "current_user"},
                           [g, s](py::object, py::object db, py::object password_model, py::object current_user) {
                               return modify_password(g, s, std::move(db), std::move(password_model),
                                                      std::move(current_user));
                           },
                           {.returns = none})
              .build());
}

}  // namespace

KORVELL_MODULE(corbish, body)
