// Authentication: bcrypt password hashes, the signed access token, the current user of a request,
// login and password change. The class is a namespace of class operations and is never instantiated.
// Token settings are read from the configuration once, here; the operations read them from the
// class at each call, so only an assignment to the class attribute changes them.
#include <algorithm>
#include <memory>

#include "interop/handling.hpp"
#include "interop/interop.hpp"
#include "interop/keywords.hpp"

namespace {

using namespace interop;

const char* const kDoc = "认证服务：密码哈希与校验、JWT 令牌、当前用户、登录与修改密码。";
const char* const kTables = "korvell_core.rirora_dera.entity_table.auth_user";

struct Calls {
    Keywords message{"message"};
    Keywords message_errors{"message", "errors"};
    Keywords minutes{"minutes"};
    Keywords naive{"tzinfo"};
    Keywords from_token{"tenant_enabled", "user_name", "tenant_id"};
    Keywords bind{"user_name", "tenant_id"};
    ShapedCall encode{2, {"algorithm"}};
    ShapedCall decode{2, {"algorithms"}};
    ShapedCall query{1, {"model_class", "condition"}};
    ShapedCall update{2, {"model_class", "update_model"}};
    ShapedCall with_traceback{1, {"exc_info"}};
    py::str expired = py::str("用户token已失效，请重新登录");
    py::str invalid = py::str("用户token不合法");
    py::str refused = py::str("登录失败，错误的用户名或密码。");
    py::str inactive = py::str("登录失败，账户未激活或被锁定。");
    py::str failed = py::str("登录失败");
    py::str wrong_old = py::str("原始密码不正确");
    py::str not_changed = py::str("修改密码失败");
    py::str bad_argument = py::str("密码验证参数错误: ");
    py::str system_error = py::str("密码验证系统错误: ");
    py::str unavailable = py::str("认证数据库暂时无法访问，请稍后重试");
    // Unknown user names are checked against this hash, of bcrypt's default cost, that no account
    // holds: the answer then takes as long as for a known name.
    py::str dummy_hash = py::str("$2b$12$sjMyIzbFRb3DS0T3DyFK3u8uzaxb/S3F4btqugn5m2iPxRkobL3OS");
};
using CallsPtr = std::shared_ptr<const Calls>;

py::object concat(py::handle a, py::handle b) {
    PyObject* joined = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!joined) throw_python_error();
    return py::reinterpret_steal<py::object>(joined);
}

py::object utf8(py::handle text) {
    PyObject* bytes = PyUnicode_AsUTF8String(text.ptr());
    if (!bytes) throw_python_error();
    return py::reinterpret_steal<py::object>(bytes);
}

py::object equals(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw_python_error();
    return py::reinterpret_steal<py::object>(r);
}

// The current UTC time without a zone, as the tables store it.
py::object utc_now(const py::dict& g, const Calls& c) {
    py::object aware = call_method(lookup(g, "datetime"_n), "now"_n, lookup(g, "timezone"_n).attr("utc"_n));
    return c.naive.call(aware.attr("replace"_n), {py::handle(Py_None)});
}

// `from ...auth_user import ...` at each run: the outside tables load with the first operation.
py::object tables() {
    PyObject* module = PyImport_GetModule("korvell_core.rirora_dera.entity_table.auth_user"_n.ptr());
    if (module) return py::reinterpret_steal<py::object>(module);
    if (PyErr_Occurred()) throw_python_error();
    return import_module(kTables);
}

[[noreturn]] void refuse(const py::dict& g, py::handle kind, const Keywords& shape, std::initializer_list<py::handle> values) {
    raise(shape.call(lookup(g, kind), values));
}

// ---- passwords ----

py::object verify_password(const py::dict& g, const Calls& c, py::handle plain_password, py::handle hashed_password) {
    try {
        py::object password = utf8(plain_password);
        py::object hashed = utf8(hashed_password);
        return py::bool_(truthy(call_method(lookup(g, "bcrypt"_n), "checkpw"_n, password, hashed)));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        py::object logging = lookup(g, "logging"_n);
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            call_method(logging, "warning"_n, concat(c.bad_argument, py::str(e.value())));
        } else {
            py::object message = concat(c.system_error, py::str(e.value()));
            while_handling(e.value(), [&] { c.with_traceback.call(logging.attr("error"_n), {message, py::handle(Py_True)}); });
        }
        return py::bool_(false);
    }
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
    long count = cpus.is_none() ? 1 : std::clamp(cpus.cast<long>() / 2, 1L, 4L);
    return import_module("concurrent.futures")
        .attr("ThreadPoolExecutor")(py::arg("max_workers") = count, py::arg("thread_name_prefix") = "korvell-password");
}

// ---- tokens ----

py::object token_encode(const py::dict& g, const Calls& c, py::handle cls, py::handle data, py::handle expires_delta) {
    PyObject* copied = PyDict_Copy(data.ptr());
    if (!copied) throw_python_error();
    py::object claims = py::reinterpret_steal<py::object>(copied);
    py::object now = utc_now(g, c);
    py::object lifetime = truthy(expires_delta)
                              ? py::reinterpret_borrow<py::object>(expires_delta)
                              : c.minutes.call(lookup(g, "timedelta"_n), {cls.attr("TOKEN_EXPIRE_MINUTES"_n)});
    PyObject* expire = PyNumber_Add(now.ptr(), lifetime.ptr());
    if (!expire) throw_python_error();
    if (PyDict_SetItem(claims.ptr(), "exp"_n.ptr(), expire) < 0) {
        Py_DECREF(expire);
        throw_python_error();
    }
    Py_DECREF(expire);
    return c.encode.call(lookup(g, "jwt"_n).attr("encode"_n),
                         {claims, cls.attr("TOKEN_SECRET_KEY"_n), cls.attr("TOKEN_ALGORITHM"_n)});
}

// Whatever goes wrong, the client learns only that its token is no longer good.
py::object token_decode(const py::dict& g, const Calls& c, py::handle cls, py::handle token) {
    try {
        py::list algorithms(1);
        algorithms[0] = cls.attr("TOKEN_ALGORITHM"_n);
        return c.decode.call(lookup(g, "jwt"_n).attr("decode"_n), {token, cls.attr("TOKEN_SECRET_KEY"_n), algorithms});
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        raise_in_handler(c.message.call(lookup(g, "AuthException"_n), {c.expired}), e);
    }
}

// ---- request flows ----

// A database that cannot answer is the server's fault, not the client's.
bool database_failure(const py::dict& g, const py::error_already_set& e) {
    return e.matches(lookup(g, "SQLAlchemyError"_n)) || e.matches(PyExc_OSError);
}

// A database failure answered as a server error. The driver's text and the statement (the user
// table's columns among them) go to the log only, never into the answer.
[[noreturn]] void outage(const py::dict& g, const Calls& c, py::error_already_set& e) {
    py::object logging = lookup(g, "logging"_n);
    py::object message = concat(c.unavailable, py::str(": ")) + py::str(e.value());
    while_handling(e.value(), [&] { c.with_traceback.call(logging.attr("error"_n), {message, py::handle(Py_True)}); });
    raise_in_handler(c.message.call(lookup(g, "ServiceErrorException"_n), {c.unavailable}), e);
}

// A database failure is an outage; anything else passes as it is.
[[noreturn]] void rethrow(const py::dict& g, const Calls& c, py::error_already_set& e) {
    if (is_ordinary(e) && database_failure(g, e)) outage(g, c, e);
    throw;
}

// An error of the guarded steps: the operation's own refusal (`kind`) and cancellation pass as
// they are, a database failure is an outage; anything else becomes `kind` with `message` and the
// error's text.
[[noreturn]] void guard(const py::dict& g, const Calls& c, py::handle kind, py::handle message,
                        py::error_already_set& e) {
    py::object refusal_kind = lookup(g, kind);
    if (!is_ordinary(e) || e.matches(refusal_kind)) throw;
    if (database_failure(g, e)) outage(g, c, e);
    raise_in_handler(c.message_errors.call(refusal_kind, {message, py::str(e.value())}), e);
}

// The pending query for the user row named `user_name`.
py::object user_named(const py::dict& g, const Calls& c, py::handle db, py::handle user_class, py::handle user_name) {
    return c.query.call(lookup(g, "DataService"_n).attr("query_columns"_n),
                        {db, user_class, equals(user_class.attr("user_name"_n), user_name)});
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
    PyObject* value = PyDict_GetItemWithError(payload.ptr(), name.ptr());
    if (!value && PyErr_Occurred()) throw_python_error();
    return py::reinterpret_borrow<py::object>(value ? value : Py_None);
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
Task check_password(const py::dict& g, const Calls& c, py::object db, bool idle, py::object row, py::object password) {
    py::object hashed = row.is_none() ? py::object(c.dummy_hash) : py::object(row.attr("pass_word"_n));
    if (idle) {
        if (!row.is_none()) call_method(db, "expunge"_n, row);
        co_await release(g, db);
    }
    py::object checking = on_password_worker(g, "verify_password"_n, password, hashed);
    py::object checked = co_await checking;
    co_return checked;
}

// The refusals below are raised inside try blocks that let them pass; every co_await sits in a
// try block of its own, since none may stand in a handler.
Task get_current_user(const py::dict& g, const Calls& c, py::object cls, py::object token, py::object db) {
    py::object pending, response_class, row, user;
    bool idle = false;
    try {
        py::object payload = call_method(cls, "token_decode"_n, token);
        py::object sub = claim(payload, "sub"_n);
        if (sub.is_none()) refuse(g, "AuthException"_n, c.message, {c.invalid});
        py::object user_name = py::str(sub);
        c.from_token.call(lookup(g, "TenantManager"_n).attr("set_from_token"_n),
                          {claim(payload, "tenant"_n), user_name, claim(payload, "tenant_id"_n)});
        py::object module = tables();
        py::object user_class = module.attr("AuthUser"_n);
        response_class = module.attr("AuthUserResponse"_n);
        idle = holds_no_work(db);
        pending = user_named(g, c, db, user_class, user_name);
    } catch (py::error_already_set& e) {
        guard(g, c, "AuthException"_n, c.invalid, e);
    }
    try {
        row = co_await pending;
    } catch (py::error_already_set& e) {
        guard(g, c, "AuthException"_n, c.invalid, e);
    }
    bool locked = false;
    try {
        locked = !row.is_none() && is_locked(row);
        if (!row.is_none() && !locked) user = call_method(response_class, "model_validate"_n, row);
    } catch (py::error_already_set& e) {
        guard(g, c, "AuthException"_n, c.invalid, e);
    }
    // Released before the verdict: a refused token gives its connection back as well.
    if (idle) co_await release(g, db);
    if (row.is_none()) refuse(g, "AuthException"_n, c.message, {c.invalid});
    if (locked) refuse(g, "AuthException"_n, c.message, {c.inactive});
    co_return user;
}

Task login(const py::dict& g, const Calls& c, py::object db, py::object auth_login) {
    py::object pending, user_class, checked, token;
    py::object row = py::none();
    bool idle = false;
    try {
        py::object module = tables();
        user_class = module.attr("AuthUser"_n);
        (void)py::object(module.attr("AuthUserResponse"_n));
        call_method(lookup(g, "TenantManager"_n), "disable"_n);
        py::object user_name = auth_login.attr("user_name"_n);
        idle = holds_no_work(db);
        if (!names_no_account(user_name)) pending = user_named(g, c, db, user_class, user_name);
    } catch (py::error_already_set& e) {
        guard(g, c, "LoginException"_n, c.failed, e);
    }
    try {
        if (pending) row = co_await pending;
    } catch (py::error_already_set& e) {
        guard(g, c, "LoginException"_n, c.failed, e);
    }
    try {
        checked = co_await check_password(g, c, db, idle, row, auth_login.attr("pass_word"_n));
    } catch (py::error_already_set& e) {
        guard(g, c, "LoginException"_n, c.failed, e);
    }
    try {
        if (row.is_none() || !truthy(checked)) refuse(g, "LoginException"_n, c.message, {c.refused});
        if (is_locked(row)) refuse(g, "LoginException"_n, c.message, {c.inactive});
        c.bind.call(lookup(g, "TenantManager"_n).attr("set"_n), {row.attr("user_name"_n), row.attr("tenant_id"_n)});
        row.attr("last_login"_n) = utc_now(g, c);
        pending = c.update.call(lookup(g, "DataService"_n).attr("update"_n), {db, row.attr("user_id"_n), user_class, row});
    } catch (py::error_already_set& e) {
        guard(g, c, "LoginException"_n, c.failed, e);
    }
    try {
        row = co_await pending;
    } catch (py::error_already_set& e) {
        guard(g, c, "LoginException"_n, c.failed, e);
    }
    try {
        py::dict claims;
        claims[py::handle("sub"_n)] = py::str(row.attr("user_name"_n));
        claims[py::handle("tenant"_n)] = lookup(g, "AppConfig"_n).attr("auth"_n).attr("tenant"_n).attr("enabled"_n);
        claims[py::handle("tenant_id"_n)] = row.attr("tenant_id"_n);
        token = call_method(lookup(g, "AuthService"_n), "token_encode"_n, claims);
    } catch (py::error_already_set& e) {
        guard(g, c, "LoginException"_n, c.failed, e);
    }
    co_return token;
}

// Its own two refusals answer the client; a database failure is an outage; anything else reaches
// the caller as it is. Every refusal gives the lookup's connection back first.
Task modify_password(const py::dict& g, const Calls& c, py::object db, py::object password_model,
                     py::object current_user) {
    py::object user_class = tables().attr("AuthUser"_n);
    bool idle = holds_no_work(db);
    py::object found = user_named(g, c, db, user_class, current_user.attr("user_name"_n));
    py::object row, updated;
    try {
        row = co_await found;
    } catch (py::error_already_set& e) {
        rethrow(g, c, e);
    }
    if (row.is_none()) {
        if (idle) co_await release(g, db);
        refuse(g, "AuthException"_n, c.message, {c.wrong_old});
    }
    py::object verified = co_await check_password(g, c, db, idle, row, password_model.attr("old_password"_n));
    if (!truthy(verified)) refuse(g, "AuthException"_n, c.message, {c.wrong_old});
    py::object hashing = on_password_worker(g, "hash_password"_n, password_model.attr("new_password"_n));
    py::dict changes;
    changes[py::handle("pass_word"_n)] = co_await hashing;
    try {
        py::object updating =
            c.update.call(lookup(g, "DataService"_n).attr("db_update"_n), {db, row.attr("user_id"_n), user_class, changes});
        updated = co_await updating;
    } catch (py::error_already_set& e) {
        rethrow(g, c, e);
    }
    if (updated.is_none()) {
        if (idle) co_await release(g, db);
        refuse(g, "AuthException"_n, c.message, {c.not_changed});
    }
    try {
        co_await call_method(db, "commit"_n);
    } catch (py::error_already_set& e) {
        rethrow(g, c, e);
    }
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
    m.add("ServiceErrorException", ferrisk.attr("ServiceErrorException"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    m.add("DataService", import_module("korvell_core.services.pellorn").attr("DataService"));
    m.add("DBEngineService", import_module("korvell_core.services.ravolt").attr("DBEngineService"));
    m.add("TenantManager", import_module("korvell_core.tools.skellan").attr("TenantManager"));
    m.add("_password_workers", password_workers(g));

    py::object auth = g["AppConfig"].attr("auth");
    py::object secret_key = auth.attr("token_jwt_secret_key");
    py::object expire_minutes = auth.attr("token_jwt_expire_minutes");
    py::object scheme = g["OAuth2PasswordBearer"](py::arg("tokenUrl") = "/auth/token");

    CallsPtr c = std::make_shared<Calls>();
    py::object none = py::none();
    py::object str = builtins["str"], boolean = builtins["bool"], dict = builtins["dict"];
    py::object session = g["AsyncSession"];
    m.add("AuthService",
          m.klass("AuthService")
              .doc(kDoc)
              .attr("TOKEN_SECRET_KEY", secret_key)
              .attr("TOKEN_ALGORITHM", py::str("HS256"))
              .attr("TOKEN_EXPIRE_MINUTES", expire_minutes)
              .attr("oauth2_scheme", scheme)
              .classmethod("verify_password", {"cls", Param("plain_password").ann(str), Param("hashed_password").ann(str)},
                           [g, c](py::handle, py::handle plain_password, py::handle hashed_password) {
                               return verify_password(g, *c, plain_password, hashed_password);
                           },
                           {.returns = boolean})
              .classmethod("hash_password", {"cls", Param("password").ann(str)},
                           [g](py::handle, py::handle password) { return hash_password(g, password); },
                           {.returns = str})
              .classmethod("token_encode",
                           {"cls", Param("data").ann(dict),
                            Param("expires_delta").ann(g["Optional"][g["timedelta"]]).def(none).unchecked()},
                           [g, c](py::handle cls, py::handle data, py::handle expires_delta) {
                               return token_encode(g, *c, cls, data, expires_delta);
                           },
                           {.returns = str})
              .classmethod("token_decode", {"cls", Param("token").ann(str).unchecked()},
                           [g, c](py::handle cls, py::handle token) { return token_decode(g, *c, cls, token); },
                           {.returns = dict})
              .classmethod("get_permission", {"cls"},
                           [g](py::handle) { return call(lookup(g, "PermissionService"_n)); },
                           {.returns = g["PermissionService"]})
              .classmethod("get_current_user",
                           {"cls", Param("token").ann(str).def(g["Security"](scheme)).unchecked(),
                            Param("db").ann(session).def(g["Depends"](g["DBEngineService"].attr("get_auth_async_session")))},
                           [g, c](py::object cls, py::object token, py::object db) {
                               return get_current_user(g, *c, std::move(cls), std::move(token), std::move(db));
                           })
              .classmethod("logout", {"cls"}, [](py::object) { return nothing(); }, {.returns = none})
              .classmethod("refresh", {"cls"}, [](py::object) { return nothing(); }, {.returns = none})
              .classmethod("login", {"cls", "*", Param("db").ann(session), "auth_login"},
                           [g, c](py::object, py::object db, py::object auth_login) {
                               return login(g, *c, std::move(db), std::move(auth_login));
                           },
                           {.returns = str})
              .classmethod("modify_password", {"cls", Param("db").ann(session), "*", "password_model", "current_user"},
                           [g, c](py::object, py::object db, py::object password_model, py::object current_user) {
                               return modify_password(g, *c, std::move(db), std::move(password_model),
                                                      std::move(current_user));
                           },
                           {.returns = none})
              .build());
}

}  // namespace

KORVELL_MODULE(corbish, body)
