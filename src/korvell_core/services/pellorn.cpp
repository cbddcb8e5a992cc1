// The data service: create, read, update, delete and query over any table class on the caller's
// asynchronous session, with the current tenant on every statement and every write. It never
// opens, flushes, rolls back or closes a session, and commits only where the caller asks.
//
// Operations reach each other through the class they were called on (`cls`), so a subclass that
// replaces one step changes it for every operation that uses it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interop/exact_type.hpp"
#include "interop/interop.hpp"
#include "interop/mappings.hpp"
#include "interop/lookups.hpp"

namespace {

using namespace interop;

const char* const kDoc = "数据服务：按主键增删改查与条件查询（分页、列表、树），读写均带当前租户。";
const char* const kLocked = "该字段不允许修改";
const char* const kUnknownOutcome = "提交时与数据库的连接中断,数据是否已写入未知,请查询后再决定是否重试";

// What every operation shares: the module globals and the statement caches.
struct State {
    py::dict g;
    // The statement builders as the class namespace holds them, to recognise our own.
    py::object d_get_select, d_get_select_count;
    // What a write finds when its row went away under it, and the statement that claims a row.
    py::object stale_data, invalid_request, update_statement;
    // The SQL NULL a create writes where the client sent null to a column with a default, and the
    // names of those columns per pending record (weak keys: its instance state).
    py::object sql_null, null_type, sent_nulls;
    // The records an update changed whose tables have columns the database fills (a generated column,
    // a DEFAULT a trigger renews), to read those back with the UPDATE (weak keys: the instance state).
    py::object filled_after_update;
    // A commit whose connection was lost: the driver's error, and what the service raises for it.
    py::object dbapi_error, unknown_outcome;
    // Column types that stand for another one (SQLModel's text type among them).
    py::object type_decorator;
    // What the query builder raises for a request the client got wrong; the checks here raise it too.
    py::object refusal;
    // Per table class: the whole-record select and the bare COUNT(*), with the select function and
    // `func` they were made with (weak keys: a class that goes away takes its entry with it).
    py::object bases;
};
using StatePtr = std::shared_ptr<const State>;

// The query builder's own words for a name the class does not offer, so a hidden column reads
// exactly like one that does not exist.
[[noreturn]] void unknown_field(const State& s, py::handle model_class, py::handle field) {
    py::object message = py::str("{}中没有'{}'字段").format(model_class.attr("__name__"_n), field);
    PyErr_SetObject(s.refusal.ptr(), message.ptr());
    throw py::error_already_set();
}

py::object tenant_manager(const State& s) { return lookup(s.g, "TenantManager"_n); }

// The data of a create or update: a mapping as it is, a model's explicitly set fields otherwise.
py::object data_of(const State& s, py::handle model) {
    if (PyDict_Check(model.ptr()) || is_instance(model, lookup(s.g, "Mapping"_n)))
        return py::reinterpret_borrow<py::object>(model);
    return call_method_kw<"exclude_unset">(model, "model_dump"_n, py::handle(Py_True));
}

// ---- record operations -------------------------------------------------------------------------

void reset_schema(py::handle db, py::handle db_model_class) {
    py::object dialect = db.attr("bind"_n).attr("dialect"_n).attr("name"_n);
    if (equal(dialect, "sqlite"_n)) db_model_class.attr("__table__"_n).attr("schema"_n) = py::none();
}

py::object get_primary_key_name(py::handle model_class) {
    py::list names;
    for (py::handle column : py::object(model_class.attr("__table__"_n).attr("primary_key"_n)))
        names.append(column.attr("name"_n));
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

// The Python type of a column type: its own `python_type`, or where that says only `object` (as
// SQLModel's text type does) the type it decorates. Empty when the type names none.
py::object python_type_of(const State& s, py::object type) {
    while (true) {
        py::object named;
        if (catching_only([&] { named = optional_attr(type, "python_type"_n); }, PyExc_NotImplementedError)) return {};
        if (!named || named.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return named;
        if (!is_instance(type, s.type_decorator)) return {};
        type = type.attr("impl_instance"_n);
    }
}

// One value of a key: exactly an int or a str for a column of that Python type, as an annotated
// parameter is held; an instance of the column's Python type otherwise.
void check_key_value(const State& s, py::handle column, py::handle value) {
    py::object expected = python_type_of(s, column.attr("type"_n));
    if (!expected || !PyType_Check(expected.ptr())) return;  // the session's own conversion decides
    if (expected.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) return require_exact(value, Check::Int, "primary_id");
    if (expected.ptr() == reinterpret_cast<PyObject*>(&PyUnicode_Type))
        return require_exact(value, Check::Str, "primary_id");
    if (!is_instance(value, expected)) {
        py::str name(expected.attr("__name__"_n));
        const char* text = PyUnicode_AsUTF8(name.ptr());
        if (!text) throw_python_error();
        refuse_type("primary_id", text, value);
    }
}

// The key of a read, update or delete: a value of its column's own type, or a tuple of values in
// the key's order for a key of several columns. Anything else is refused before the session is used.
// A class without a mapping declares no key to take the type from: its key is an integer.
void check_key(const State& s, py::handle model_class, py::handle primary_id) {
    py::object mapper = optional_attr(model_class, "__mapper__"_n);
    if (!mapper) return require_exact(primary_id, Check::Int, "primary_id");
    py::tuple columns(mapper.attr("primary_key"_n));
    if (columns.size() == 1) return check_key_value(s, columns[0], primary_id);
    if (!PyTuple_Check(primary_id.ptr()) || PyTuple_GET_SIZE(primary_id.ptr()) != Py_ssize_t(columns.size()))
        refuse_type("primary_id", ("tuple of " + std::to_string(columns.size()) + " values").c_str(), primary_id);
    for (std::size_t i = 0; i < columns.size(); ++i)
        check_key_value(s, columns[i], PyTuple_GET_ITEM(primary_id.ptr(), Py_ssize_t(i)));
}

// The error names an integer key. A key of another kind (text, a UUID, several columns) is left out
// of it, which holds integers only; the message and the key's names are the same for every kind.
void raise_data_not_found(const State& s, py::handle cls, py::handle primary_id, py::handle model_class,
                          py::handle message) {
    py::object primary_field = call_method(cls, "get_primary_key_name"_n, model_class);
    py::object name = model_class.attr("__name__"_n);
    py::str prefix = PyUnicode_GET_LENGTH(message.ptr()) == 0 ? py::str("数据不存在")
                                                               : py::reinterpret_borrow<py::str>(message);
    py::object text = prefix + py::str("「") + py::str(name) + py::str("」,请确认 primary_id 真实存在");
    py::object key = PyLong_CheckExact(primary_id.ptr()) ? py::reinterpret_borrow<py::object>(primary_id) : py::none();
    raise(call_kw<"message", "model_class", "primary_field", "primary_id">(lookup(s.g, "DataNotFoundException"_n), text,
                                                                        name, primary_field, key));
}

// Raised through the class, so a subclass's replacement decides what a missing record means.
void not_found(py::handle cls, py::handle primary_id, py::handle model_class, const char* prefix) {
    call_method(cls, "_raise_data_not_found_exception"_n, primary_id, model_class, py::str(prefix));
}

// A null the client sent stays null. The insert leaves a None out where the column has a default
// (the database's, or a factory's), which would take its place, so the record holds None as sent
// and its names wait for its INSERT (`write_sent_nulls`).
void keep_sent_nulls(const State& s, py::handle record, py::handle data, py::handle model_class) {
    py::object attributes = model_class.attr("__mapper__"_n).attr("column_attrs"_n);
    py::list names;
    for (const auto& [name, value] : items_of(data)) {
        if (!value.is_none() || !PyUnicode_Check(name.ptr())) continue;
        py::object attribute = call_method(attributes, "get"_n, name);
        if (attribute.is_none()) continue;
        for (py::handle column : py::object(attribute.attr("columns"_n))) {
            if (truthy(column.attr("primary_key"_n))) continue;
            if (py::object(column.attr("server_default"_n)).is_none() && py::object(column.attr("default"_n)).is_none())
                continue;
            names.append(name);
            break;
        }
    }
    if (!names.empty()) set_item(s.sent_nulls, call(lookup(s.g, "inspect"_n), record), names);
}

// Just before a record's INSERT: each null its create kept, and the record still holds, is written
// as SQL NULL. The INSERT reads the record's values after this.
void write_sent_nulls(const State& s, py::handle record) {
    py::object state = call(lookup(s.g, "inspect"_n), record);
    py::object names = call_method(s.sent_nulls, "get"_n, state);
    if (names.is_none()) return;
    py::object values = state.attr("dict"_n);
    for (py::handle name : snapshot(names)) {
        py::object value = optional_item(values, name);
        if (value && value.is_none()) checked_status(PyObject_SetAttr(record.ptr(), name.ptr(), call(s.sql_null).ptr()));
    }
}

// The nulls as they now stand: after the INSERT, the record holds None as loaded (the flush would
// leave the SQL NULL expired, to be read again); after an INSERT that was undone (a failed flush, a
// rollback), None as sent, waiting for the next INSERT. Nothing of SQL's NULL stays on the record.
void settle_sent_nulls(const State& s, py::handle record, bool inserted) {
    py::object state = call(lookup(s.g, "inspect"_n), record);
    py::object names = inserted ? call_method(s.sent_nulls, "pop"_n, state, py::none())
                                : call_method(s.sent_nulls, "get"_n, state);
    if (names.is_none()) return;
    py::object values = state.attr("dict"_n);
    py::object set_committed = lookup(s.g, "set_committed_value"_n);
    for (py::handle name : snapshot(names)) {
        if (inserted) {
            call(set_committed, record, name, py::none());
            continue;
        }
        py::object value = optional_item(values, name);
        if (value && is_instance(value, s.null_type)) set_item(values, name, py::none());
    }
}

py::object db_insert(const State& s, py::handle cls, py::handle db, py::handle db_model_class,
                     py::handle create_model) {
    call_method(cls, "_reset_schema"_n, db, db_model_class);
    py::object data = data_of(s, create_model);
    py::object record = call_method(db_model_class, "model_validate"_n, data);
    keep_sent_nulls(s, record, data, db_model_class);
    call_method(tenant_manager(s), "set_field_with_user_and_tenant"_n, record);
    call_method(db, "add"_n, record);
    return record;
}

py::object converted(py::handle record, py::handle response_class) {
    if (response_class.is_none()) return py::reinterpret_borrow<py::object>(record);
    return call_method(response_class, "model_validate"_n, record);
}

std::vector<py::object> primary_key_attributes(py::handle model_class);

// The values the record holds now (pending, or loaded and changed), kept through a commit.
py::object held_values(const State& s, py::handle record) {
    return dict_of(call(lookup(s.g, "inspect"_n), record).attr("dict"_n));
}

// Gives the record back the column values it was committed with, and the key the database gave it,
// as loaded values: nothing for a later flush to write.
void restore_committed(const State& s, py::handle record, py::handle held) {
    py::object state = call(lookup(s.g, "inspect"_n), record);
    py::object set_committed = lookup(s.g, "set_committed_value"_n);
    for (py::handle column : py::object(state.attr("mapper"_n).attr("column_attrs"_n))) {
        py::object key = column.attr("key"_n);
        py::object value = optional_item(held, key);
        if (value) call(set_committed, record, key, value);
    }
    py::object identity = state.attr("identity"_n);
    if (identity.is_none()) return;
    std::vector<py::object> keys = primary_key_attributes(state.attr("class_"_n));
    for (std::size_t i = 0; i < keys.size(); ++i) call(set_committed, record, keys[i], py::object(identity[py::int_(i)]));
}

// Reads a committed record back. Once the commit has succeeded the write is done: a refresh that
// fails (its connection lost) is logged and the record answers with what was committed, so a client
// that retried on a failure would not write twice. False when the row was deleted meanwhile.
Task refreshed(StatePtr s, py::object db, py::object record, py::object held) {
    py::object failure;
    bool gone = false;
    try {
        co_await call_method(db, "refresh"_n, record);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // A row no longer there is the base class itself ("could not refresh instance"); its
        // subclasses (a session that must roll back first, ...) are failures of the server.
        gone = Py_TYPE(e.value().ptr()) == reinterpret_cast<PyTypeObject*>(s->invalid_request.ptr());
        if (!gone && e.matches(s->invalid_request)) throw;
        failure = e.value();
    }
    if (failure) {
        if (!gone) call_method(lookup(s->g, "logging"_n), "warning"_n, py::str("数据已提交，重新读取失败: ") + py::str(failure));
        restore_committed(*s, record, held);
    }
    co_return py::bool_(!gone);
}

// Commits what was flushed. A commit whose connection is lost leaves its outcome unknown: that is
// the server's failure and says so, for the client to look before it sends the write again.
Task committed(StatePtr s, py::object db) {
    Caught failure;
    try {
        co_await call_method(db, "commit"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(s->dbapi_error)) throw;
        failure = std::move(e);
    }
    if (!failure) co_return py::none();
    py::object lost = failure->value();
    if (!truthy(lost.attr("connection_invalidated"_n))) throw *failure;
    py::object unknown = call_kw<"message", "errors">(s->unknown_outcome, py::str(kUnknownOutcome), text_of(lost));
    PyException_SetCause(unknown.ptr(), lost.release().ptr());
    raise(unknown);
}

// A create: the INSERT goes out first and brings back (RETURNING) what the database filled in, so the
// record holds what was written before the commit. The row it wrote was there at the commit, so it
// answers with that even when the read after it fails or a delete got in before it.
Task commit_and_refresh(StatePtr s, py::object db, py::object record) {
    co_await call_method(db, "flush"_n);
    py::object held = held_values(*s, record);
    co_await committed(s, db);
    Task reading = refreshed(s, db, record, held);
    co_await reading;
    co_return py::none();
}

Task create(StatePtr s, py::object cls, py::object db, py::object model_class, py::object create_model,
            py::object response_class, py::object auto_commit) {
    py::object record =
        call_method_kw<"db_model_class", "create_model">(cls, "db_insert"_n, db, model_class, create_model);
    if (truthy(auto_commit)) co_await commit_and_refresh(s, db, record);
    if (response_class.is(model_class)) co_return record;
    co_return converted(record, response_class);
}

Task db_get(StatePtr s, py::object cls, py::object db, py::object primary_id, py::object db_model_class) {
    check_key(*s, db_model_class, primary_id);
    call_method(cls, "_reset_schema"_n, db, db_model_class);
    py::object record = co_await call_method(db, "get"_n, db_model_class, primary_id);
    call_method(tenant_manager(*s), "check_permission"_n, record);
    co_return record;
}

// cls.db_get(db, primary_id, db_model_class=...), not yet awaited.
py::object get_through(py::handle cls, py::handle db, py::handle primary_id, py::handle model_class) {
    return call_method_kw<"db_model_class">(cls, "db_get"_n, db, primary_id, model_class);
}

Task read(StatePtr s, py::object cls, py::object db, py::object primary_id, py::object model_class,
          py::object response_class) {
    check_key(*s, model_class, primary_id);
    py::object record = co_await get_through(cls, db, primary_id, model_class);
    if (record.is_none()) {
        not_found(cls, primary_id, model_class, "要读取的数据不存在");
        co_return py::none();
    }
    co_return converted(record, response_class);
}

// Attribute names of the primary key, as the record carries them.
std::vector<py::object> primary_key_attributes(py::handle model_class) {
    std::vector<py::object> keys;
    py::object mapper = model_class.attr("__mapper__"_n);
    for (py::handle column : py::object(mapper.attr("primary_key"_n)))
        keys.push_back(call_method(mapper, "get_property_by_column"_n, column).attr("key"_n));
    return keys;
}

// The key moves the record and create_by names its author: neither is the client's to change.
// A pair that repeats the stored value passes.
void refuse_locked_fields(const State& s, py::handle model_class, py::handle record,
                          const Items& items) {
    std::vector<py::object> locked = primary_key_attributes(model_class);
    if (optional_attr(record, "create_by"_n)) locked.push_back(py::reinterpret_borrow<py::object>("create_by"_n));
    for (const auto& [name, value] : items) {
        if (!PyUnicode_Check(name.ptr())) continue;
        for (const py::object& key : locked) {
            if (!equal(name, key)) continue;
            if (equal(py::object(record.attr(key)), value)) break;
            py::object loc = checked(PyUnicode_FromObject(name.ptr()));
            py::object raiser = lookup(s.g, "raise_request_validation_error"_n);
            call_kw<"loc_type", "msg">(raiser, loc, py::str(kLocked));
            did_not_raise(raiser);
        }
    }
}

// What an update may change on the tracked record, kept so a refusal can put it back: a refused
// update must leave nothing for the session's next flush to write.
class Snapshot {
public:
    void keep(py::handle record, py::handle name) {
        saved_.emplace_back(py::reinterpret_borrow<py::object>(name), optional_attr(record, name));
    }
    void restore(py::handle record) {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            int r = it->second ? PyObject_SetAttr(record.ptr(), it->first.ptr(), it->second.ptr())
                               : (PyObject_HasAttr(record.ptr(), it->first.ptr())
                                      ? PyObject_DelAttr(record.ptr(), it->first.ptr())
                                      : 0);
            if (r < 0) PyErr_WriteUnraisable(record.ptr());
        }
    }

private:
    std::vector<std::pair<py::object, py::object>> saved_;
};

// Sets the given values and stamps the record; refused or failed, the record is put back as it was.
void apply_update(const State& s, py::handle model_class, py::handle record, py::handle data) {
    auto items = items_of(data);
    refuse_locked_fields(s, model_class, record, items);
    Snapshot snapshot;
    for (py::handle stamp : {"tenant_id"_n, "create_by"_n, "update_by"_n, "update_at"_n}) snapshot.keep(record, stamp);
    for (const auto& item : items) {
        if (PyUnicode_Check(item.first.ptr())) snapshot.keep(record, item.first);
    }
    Caught e = catching(
        [&] {
            for (const auto& [name, value] : items) {
                checked_status(PyObject_SetAttr(record.ptr(), name.ptr(), value.ptr()));
            }
            call_method(tenant_manager(s), "set_field_with_user_and_tenant"_n, record);
        },
        every_error);
    if (e) {
        snapshot.restore(record);
        throw *e;
    }
}

// The columns of `model_class` the database fills: a server-side default, a generated value.
std::vector<py::object> database_filled(py::handle model_class) {
    std::vector<py::object> columns;
    for (py::handle column : py::object(model_class.attr("__table__"_n).attr("columns"_n))) {
        if (truthy(column.attr("primary_key"_n))) continue;
        if (!py::object(column.attr("server_default"_n)).is_none() || !py::object(column.attr("server_onupdate"_n)).is_none())
            columns.push_back(py::reinterpret_borrow<py::object>(column));
    }
    return columns;
}

// Right after a changed record's UPDATE, on the flush's own connection: the values the database
// filled in, read back as loaded, so the record holds them whether or not the change is committed.
void read_filled_back(const State& s, py::handle mapper, py::handle connection, py::handle record) {
    py::object state = call(lookup(s.g, "inspect"_n), record);
    if (call_method(s.filled_after_update, "pop"_n, state, py::none()).is_none()) return;
    std::vector<py::object> columns = database_filled(mapper.attr("class_"_n));
    py::tuple selected(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) selected[i] = columns[i];
    py::object statement = checked(PyObject_Call(lookup(s.g, "sa_select"_n).ptr(), selected.ptr(), nullptr));
    py::tuple keys(mapper.attr("primary_key"_n));
    py::object identity = state.attr("identity"_n);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        py::object value = identity[py::int_(i)];
        statement = call_method(statement, "where"_n, checked(PyObject_RichCompare(keys[i].ptr(), value.ptr(), Py_EQ)));
    }
    py::object row = call_method(call_method(connection, "execute"_n, statement), "first"_n);
    if (row.is_none()) return;
    py::object set_committed = lookup(s.g, "set_committed_value"_n);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        py::object key = call_method(mapper, "get_property_by_column"_n, columns[i]).attr("key"_n);
        call(set_committed, record, key, py::object(row[py::int_(i)]));
    }
}

Task db_update(StatePtr s, py::object cls, py::object db, py::object primary_id, py::object model_class,
               py::object update_model) {
    check_key(*s, model_class, primary_id);
    py::object record = co_await get_through(cls, db, primary_id, model_class);
    if (record.is_none()) co_return py::none();
    py::object data = data_of(*s, update_model);
    apply_update(*s, model_class, record, data);
    if (!database_filled(model_class).empty())
        set_item(s->filled_after_update, call(lookup(s->g, "inspect"_n), record), py::handle(Py_True));
    call_method(db, "add"_n, record);
    co_return record;
}

// Commits an update and reads the row back; false when the row was deleted meanwhile, by the time
// the UPDATE ran (nothing matched: the session is rolled back, clean for its next use) or before
// the read. Either way the row is not there, which the caller answers as such. The UPDATE goes out
// before the commit, so what the record holds after it is what was written.
Task committed_and_read(StatePtr s, py::object db, py::object record) {
    bool gone = false;
    try {
        co_await call_method(db, "flush"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(s->stale_data)) throw;
        gone = true;
    }
    if (gone) {
        co_await call_method(db, "rollback"_n);
        co_return py::bool_(false);
    }
    py::object held = held_values(*s, record);
    co_await committed(s, db);
    Task reading = refreshed(s, db, record, held);
    co_return co_await reading;
}

// Writes the row onto itself, which takes its write lock in either database: of concurrent deletes
// the first goes on, the others wait for it and then match nothing. False when nothing matched.
// A column the database fills (an identity that takes no value) is not written: another one is.
Task claimed(StatePtr s, py::object db, py::object model_class, py::object record) {
    py::object mapper = model_class.attr("__mapper__"_n);
    py::object statement = call(s->update_statement, model_class);
    py::dict same;
    for (py::handle column : py::object(mapper.attr("primary_key"_n))) {
        py::object key = call_method(mapper, "get_property_by_column"_n, column).attr("key"_n);
        py::object match = checked(PyObject_RichCompare(column.ptr(), py::object(record.attr(key)).ptr(), Py_EQ));
        statement = call_method(statement, "where"_n, match);
        if (py::object(column.attr("server_default"_n)).is_none()) same[column] = column;
    }
    if (PyDict_GET_SIZE(same.ptr()) == 0) {
        for (py::handle column : py::object(model_class.attr("__table__"_n).attr("columns"_n)))
            if (py::object(column.attr("server_default"_n)).is_none()) {
                same[column] = column;
                break;
            }
    }
    if (PyDict_GET_SIZE(same.ptr()) == 0)
        for (py::handle column : py::object(mapper.attr("primary_key"_n))) same[column] = column;
    py::object result = co_await call_method(db, "execute"_n, call_method(statement, "values"_n, same));
    co_return py::bool_(truthy(result.attr("rowcount"_n)));
}

Task update(StatePtr s, py::object cls, py::object db, py::object primary_id, py::object model_class,
            py::object update_model, py::object response_class, py::object auto_commit) {
    check_key(*s, model_class, primary_id);
    py::object pending =
        call_method_kw<"model_class", "update_model">(cls, "db_update"_n, db, primary_id, model_class, update_model);
    py::object record = co_await pending;
    if (record.is_none()) {
        not_found(cls, primary_id, model_class, "要更新的数据不存在");
        co_return py::none();
    }
    if (truthy(auto_commit) && !truthy(co_await committed_and_read(s, db, record))) {
        not_found(cls, primary_id, model_class, "要更新的数据不存在");
        co_return py::none();
    }
    co_return converted(record, response_class);
}

Task db_delete(StatePtr s, py::object cls, py::object db, py::object primary_id, py::object db_model_class) {
    check_key(*s, db_model_class, primary_id);
    py::object record = co_await get_through(cls, db, primary_id, db_model_class);
    if (record.is_none() || !truthy(co_await claimed(s, db, db_model_class, record))) co_return py::bool_(false);
    co_await call_method(db, "delete"_n, record);
    co_return py::bool_(true);
}

Task delete_(StatePtr s, py::object cls, py::object db, py::object primary_id, py::object model_class,
             py::object auto_commit) {
    check_key(*s, model_class, primary_id);
    py::object pending = call_method_kw<"db_model_class">(cls, "db_delete"_n, db, primary_id, model_class);
    py::object deleted = co_await pending;
    if (!truthy(deleted)) {
        not_found(cls, primary_id, model_class, "要删除的数据不存在");
        co_return py::none();
    }
    if (truthy(auto_commit)) co_await call_method(db, "commit"_n);
    co_return py::bool_(true);
}

// ---- queries -------------------------------------------------------------------------------------

bool text_is(py::handle value, py::handle name) { return PyUnicode_Check(value.ptr()) && equal(value, name); }

// A group with members and no operator joins them with AND, as a parsed request does.
bool has_conditions(py::handle query) {
    if (query.attr("conditions"_n).is_none()) return false;
    if (query.attr("type"_n).is_none()) query.attr("type"_n) = "AND"_n;
    return true;
}

py::object filtered(const State& s, py::object statement, py::handle query, py::handle model_class) {
    if (has_conditions(query)) {
        py::object where = call_method(lookup(s.g, "QueryBuilder"_n), "get_where"_n, query, model_class);
        return call_method(statement, "where"_n, where);
    }
    py::object tenant = call_method_kw<"db_model">(tenant_manager(s), "get_tenant_condition"_n, model_class);
    if (tenant.is_none()) return statement;
    return call_method(statement, "where"_n, tenant);
}

// The children of a tree come through a relationship, loaded for all fetched records at once and
// filtered by the current tenant as the records themselves are.
py::object with_children(const State& s, py::object statement, py::handle model_class, py::handle field_children) {
    py::object relationships = model_class.attr("__mapper__"_n).attr("relationships"_n);
    if (!PyUnicode_Check(field_children.ptr()) || !contains(relationships, field_children))
        unknown_field(s, model_class, field_children);
    py::object relationship = model_class.attr(field_children);
    statement = call_method(statement, "options"_n, call(lookup(s.g, "selectinload"_n), relationship));
    py::object child = relationship.attr("mapper"_n).attr("class_"_n);
    py::object tenant = call_method_kw<"db_model">(tenant_manager(s), "get_tenant_condition"_n, child);
    if (tenant.is_none()) return statement;
    return call_method(statement, "options"_n, call(lookup(s.g, "with_loader_criteria"_n), child, tenant));
}

// A view's class says so (`__view__`): several of its rows may share the column it is mapped by.
bool is_view(py::handle model_class) {
    py::object marked = optional_attr(model_class, "__view__"_n);
    return marked && truthy(marked);
}

// The mapped attribute names of a class, in the order of its columns.
py::tuple column_keys(py::handle model_class) {
    py::list keys;
    for (py::handle attribute : py::object(model_class.attr("__mapper__"_n).attr("column_attrs"_n)))
        keys.append(attribute.attr("key"_n));
    return py::tuple(keys);
}

// A view's rows are selected as plain rows of its columns: records of its class would be tracked by
// the column it is mapped by, so rows sharing it would come back as copies of the first, and a row
// with none there as nothing.
py::object view_rows_select(const State& s, py::handle model_class) {
    py::list columns;
    for (py::handle key : column_keys(model_class)) columns.append(model_class.attr(key));
    return checked(PyObject_Call(lookup(s.g, "sa_select"_n).ptr(), py::tuple(columns).ptr(), nullptr));
}

// Each plain row of a view as a record of its class of its own, outside the session, as the shaping
// reads whole records. Rows that already are records are left as they came.
py::object view_records(py::handle model_class, py::object rows) {
    py::tuple fetched = snapshot(rows);
    if (PyTuple_GET_SIZE(fetched.ptr()) == 0 || is_instance(PyTuple_GET_ITEM(fetched.ptr(), 0), model_class))
        return rows;
    py::tuple keys = column_keys(model_class);
    py::object make = model_class.attr("__mapper__"_n).attr("class_manager"_n).attr("new_instance"_n);
    py::list records;
    for (py::handle row : fetched) {
        py::object record = call(make);
        py::object values = record.attr("__dict__"_n);
        py::tuple cells = snapshot(row);
        if (PyTuple_GET_SIZE(cells.ptr()) != PyTuple_GET_SIZE(keys.ptr()))
            throw py::value_error("a view's row does not match its class's columns");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.ptr()); ++i)
            set_item(values, PyTuple_GET_ITEM(keys.ptr(), i), PyTuple_GET_ITEM(cells.ptr(), i));
        records.append(record);
    }
    return records;
}

// Statements are immutable, so the starting points of every query on a class (and a view's rows) are
// made once; an entry made with another `select` or `func` than the module holds now is made again.
py::tuple base_statements(const State& s, py::handle model_class) {
    py::object select = lookup(s.g, "select"_n), func = lookup(s.g, "func"_n);
    py::object entry = call_method(s.bases, "get"_n, model_class);
    if (!entry.is_none()) {
        py::tuple t = entry;
        if (py::object(t[0]).is(select) && py::object(t[1]).is(func)) return t;
    }
    py::object count = call_method(call(select, call(func.attr("count"_n))), "select_from"_n, model_class);
    py::object rows = is_view(model_class) ? view_rows_select(s, model_class) : py::none();
    py::tuple made = py::make_tuple(select, func, call(select, model_class), count, rows);
    if (PyObject_SetItem(s.bases.ptr(), model_class.ptr(), made.ptr()) < 0) PyErr_Clear();  // not weakly referable
    return made;
}

// LIMIT and OFFSET are 64-bit in the databases: a larger page or size is the client's error, not
// a driver failure that would carry the statement's text into the answer.
void within_range(const State& s, py::handle value, const char* loc_type) {
    if (!PyLong_Check(value.ptr())) return;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (PyErr_Occurred()) throw_python_error();
    if (overflow == 0) return;
    py::object message = py::str(loc_type) + py::str(" 超出范围");
    py::object raiser = lookup(s.g, "raise_request_validation_error"_n);
    call_kw<"loc_type", "msg">(raiser, py::str(loc_type), message);
    did_not_raise(raiser);
}

// The statement of a request the builder has checked and completed.
py::object checked_select(const State& s, py::handle query, py::handle model_class) {
    py::object builder = lookup(s.g, "QueryBuilder"_n);
    py::object format = query.attr("format"_n);
    bool tree = text_is(format, "tree"_n);
    py::object columns = py::list();
    py::object statement;
    if (!tree && truthy(query.attr("fields"_n))) {
        columns = call_method(builder, "get_fields"_n, query, model_class);
    }
    if (truthy(columns)) {
        // SQLAlchemy's own select: a single column still comes back as a one-member row, which
        // list shaping reads by position.
        statement = checked(PyObject_Call(lookup(s.g, "sa_select"_n).ptr(), py::tuple(columns).ptr(), nullptr));
    } else {
        py::tuple bases = base_statements(s, model_class);
        statement = bases[4].is_none() ? bases[2] : bases[4];
    }
    statement = filtered(s, statement, query, model_class);
    if (truthy(query.attr("orderby"_n))) {
        py::object ordering = call_method(builder, "get_order_by"_n, query, model_class);
        py::object order_by = statement.attr("order_by"_n);
        statement = checked(PyObject_Call(order_by.ptr(), py::tuple(ordering).ptr(), nullptr));
    }
    py::object page = query.attr("page"_n), size = query.attr("size"_n);
    if (truthy(size)) within_range(s, size, "size");
    if (!tree && truthy(page) && truthy(size)) {
        py::object offset = (page - py::int_(1)) * size;
        within_range(s, offset, "page");
        statement = call_method(statement, "offset"_n, offset);
    }
    if (truthy(size)) statement = call_method(statement, "limit"_n, size);
    py::object options = query.attr("tree"_n);
    if (tree && truthy(options)) {
        py::object field_children = options.attr("field_children"_n);
        if (truthy(field_children)) statement = with_children(s, statement, model_class, field_children);
    }
    return py::make_tuple(columns, statement);
}

py::object get_select(const State& s, py::handle query, py::handle model_class) {
    call_method(lookup(s.g, "QueryBuilder"_n), "check_query_request"_n, query);
    return checked_select(s, query, model_class);
}

py::object count_statement(const State& s, py::handle model_class) { return base_statements(s, model_class)[3]; }

py::object get_select_count(const State& s, py::handle query, py::handle model_class) {
    return filtered(s, count_statement(s, model_class), query, model_class);
}

// The page total: while both builders are our own, the count takes the rows' filter as built, the
// very condition a second build would give, instead of building it again.
py::object page_count_statement(const State& s, py::handle cls, py::handle query, py::handle model_class,
                                py::handle rows_statement) {
    if (type_attribute_is(cls, "_get_select"_n, s.d_get_select) &&
        type_attribute_is(cls, "_get_select_count"_n, s.d_get_select_count)) {
        py::object where = rows_statement.attr("whereclause"_n);
        py::object statement = count_statement(s, model_class);
        return where.is_none() ? statement : call_method(statement, "where"_n, where);
    }
    return call_method_kw<"query", "model_class">(cls, "_get_select_count"_n, query, model_class);
}

// `name in declared`, where a name that cannot be a key (unhashable) is no declared field.
bool declares(py::handle declared, py::handle name) {
    try {
        return contains(declared, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

// Declared names of a response class: a request may name no other field, not even in a condition
// or a sort key, so what the class hides can be neither read nor probed.
void check_response_fields(const State& s, py::handle query, py::handle model_class, py::handle response_class) {
    py::object declared = response_class.attr("model_fields"_n);
    auto check = [&](py::handle name) {
        if (!declares(declared, name)) unknown_field(s, model_class, name);
    };
    py::object format = query.attr("format"_n);
    bool tree = text_is(format, "tree"_n) || (!truthy(format) && truthy(query.attr("tree"_n)));
    py::object fields = query.attr("fields"_n);
    if (!tree && truthy(fields)) {
        py::object builder = lookup(s.g, "QueryBuilder"_n);
        for (py::handle expr : fields) check(py::tuple(call_method(builder, "_get_fields_and_alias"_n, expr))[0]);
    }
    py::object simple = lookup(s.g, "QuerySimpleCondition"_n);
    py::object group = lookup(s.g, "QueryLogicOperation"_n);
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(query)};
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        if (is_instance(node, simple)) {
            check(node.attr("field"_n));
        } else if (is_instance(node, group)) {
            py::object members = node.attr("conditions"_n);
            if (!members.is_none()) {
                for (py::handle member : members) pending.push_back(py::reinterpret_borrow<py::object>(member));
            }
        }
    }
    py::object orderby = query.attr("orderby"_n);
    if (truthy(orderby)) {
        for (py::handle item : orderby) check(item.attr("field"_n));
    }
}

// A tree links its nodes by two keys, fields of the nodes' class: the answered class for the records,
// the relationship's class for their children. Checked with the tree's field expressions before
// any SQL runs, so what the client got wrong is refused whether or not rows come back.
void check_tree(const State& s, py::handle query, py::handle model_class, py::handle response_class) {
    py::object tree = query.attr("tree"_n);
    if (!text_is(query.attr("format"_n), "tree"_n) || tree.is_none()) return;
    auto check_keys = [&](py::handle owner, py::handle declaring, const char* id, const char* pid) {
        py::object id_key = tree.attr(id), pid_key = tree.attr(pid);
        // with either left out the nodes are not linked, and no key is read
        if (id_key.is_none() || pid_key.is_none()) return;
        py::object declared = declaring.attr("model_fields"_n);
        for (py::handle key : {py::handle(id_key), py::handle(pid_key)})
            if (!declares(declared, key)) unknown_field(s, owner, key);
    };
    check_keys(model_class, response_class.is_none() ? model_class : response_class, "field_id", "field_pid");
    py::object children = tree.attr("field_children"_n);
    if (PyUnicode_Check(children.ptr())) {
        // a name that is no relationship is refused with the statement
        py::object relationship = optional_item(model_class.attr("__mapper__"_n).attr("relationships"_n), children);
        if (relationship) {
            py::object target = relationship.attr("mapper"_n).attr("class_"_n);
            check_keys(target, target, "children_id", "children_pid");
        }
    }
    py::object builder = lookup(s.g, "QueryBuilder"_n);
    for (py::object expressions : {py::object(query.attr("fields"_n)), py::object(tree.attr("children_fields"_n))}) {
        if (!truthy(expressions)) continue;
        for (py::handle expr : snapshot(expressions)) call_method(builder, "_get_fields_and_alias"_n, expr);
    }
}

Task query(StatePtr s, py::object cls, py::object db, py::object request, py::object model_class,
           py::object response_class) {
    call_method(cls, "_reset_schema"_n, db, model_class);
    // Sizes and texts first, walked once: the field check below names what it refuses. A replaced
    // `_get_select` checks the request again itself.
    call_method(lookup(s->g, "QueryBuilder"_n), "check_query_request"_n, request);
    if (!response_class.is_none()) check_response_fields(*s, request, model_class, response_class);
    check_tree(*s, request, model_class, response_class);
    py::object pair = type_attribute_is(cls, "_get_select"_n, s->d_get_select)
                          ? checked_select(*s, request, model_class)
                          : call_method_kw<"model_class">(cls, "_get_select"_n, request, model_class);
    py::object statement = pair[py::int_(1)];
    py::object result = co_await call_method(db, "exec"_n, statement);
    py::object rows = call_method(result, "all"_n);
    if (is_view(model_class) && !truthy(pair[py::int_(0)])) rows = view_records(model_class, rows);
    py::object builder = lookup(s->g, "QueryBuilder"_n);
    py::object format = request.attr("format"_n);
    if (text_is(format, "page"_n)) {
        py::object shaped =
            call_method(builder, "build_list"_n, request.attr("fields"_n), rows, model_class, response_class);
        py::object counting = page_count_statement(*s, cls, request, model_class, statement);
        py::object paging = call_kw<"page", "size", "rows">(lookup(s->g, "Paging"_n), request.attr("page"_n),
                                                                request.attr("size"_n), shaped);
        py::object counted = co_await call_method(db, "exec"_n, counting);
        call_method(paging, "set_total"_n, call_method(counted, "one"_n));
        co_return paging;
    }
    if (text_is(format, "list"_n)) {
        co_return call_method(builder, "build_list"_n, request.attr("fields"_n), rows, model_class, response_class);
    }
    co_return call_method_kw<"query", "model_class", "response_class">(builder, "build_tree"_n, rows, request,
                                                                             model_class, response_class);
}

Task query_columns(StatePtr s, py::object cls, py::object db, py::object model_class, py::object condition) {
    call_method(cls, "_reset_schema"_n, db, model_class);
    py::object where;
    if (is_instance(condition, lookup(s->g, "ColumnElement"_n))) {
        where = condition;
    } else {
        py::object members = checked(PySequence_Tuple(condition.ptr()));
        where = checked(PyObject_Call(lookup(s->g, "and_"_n).ptr(), members.ptr(), nullptr));
    }
    where = call_method_kw<"db_model", "conditions">(tenant_manager(*s), "apply_tenant_condition"_n, model_class,
                                                     where);
    py::object statement = call_method(base_statements(*s, model_class)[2], "where"_n, where);
    // The first by key: a condition that matches several rows (one user name in two tenants) reads a defined one.
    py::tuple keys(model_class.attr("__mapper__"_n).attr("primary_key"_n));
    statement = checked(PyObject_Call(py::object(statement.attr("order_by"_n)).ptr(), keys.ptr(), nullptr));
    py::object result = co_await call_method(db, "exec"_n, statement);
    co_return call_method(result, "first"_n);
}

// ---- module -------------------------------------------------------------------------------------

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], integer = builtins["int"], boolean = builtins["bool"];
    py::module_ typing = import_module("typing");
    py::module_ sqlmodel = import_module("sqlmodel");
    py::module_ sqlalchemy = import_module("sqlalchemy");
    py::module_ orm = import_module("sqlalchemy.orm");
    py::module_ type_vars = import_module("korvell_core.type.var");
    py::module_ records = import_module("korvell_core.schemas.query_request");
    py::module_ ferrisk = import_module("korvell_core.exception.ferrisk");
    for (const char* name : {"Any", "List", "Optional", "Tuple", "Type", "Union"}) m.add(name, typing.attr(name));
    m.add("Mapping", import_module("collections.abc").attr("Mapping"));
    m.add("AsyncSession", import_module("sqlmodel.ext.asyncio.session").attr("AsyncSession"));
    for (const char* name : {"select", "func", "and_"}) m.add(name, sqlmodel.attr(name));
    m.add("sa_select", sqlalchemy.attr("select"));
    m.add("ColumnElement", sqlalchemy.attr("ColumnElement"));
    m.add("Select", sqlalchemy.attr("Select"));
    m.add("selectinload", orm.attr("selectinload"));
    m.add("with_loader_criteria", orm.attr("with_loader_criteria"));
    m.add("inspect", sqlalchemy.attr("inspect"));
    m.add("set_committed_value", import_module("sqlalchemy.orm.attributes").attr("set_committed_value"));
    m.add("logging", import_module("korvell_core.logger.logging_").attr("logging"));
    for (const char* name : {"SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"})
        m.add(name, type_vars.attr(name));
    for (const char* name : {"QueryRequest", "QuerySimpleCondition", "QueryLogicOperation"})
        m.add(name, records.attr(name));
    m.add("Paging", import_module("korvell_core.schemas.element").attr("Paging"));
    m.add("DataNotFoundException", ferrisk.attr("DataNotFoundException"));
    m.add("raise_request_validation_error", ferrisk.attr("raise_request_validation_error"));
    m.add("TenantManager", import_module("korvell_core.tools.skellan").attr("TenantManager"));
    py::module_ tandrel = import_module("korvell_core.tools.tandrel");
    m.add("QueryBuilder", tandrel.attr("QueryBuilder"));

    auto state = std::make_shared<State>();
    state->g = g;
    state->bases = import_module("weakref").attr("WeakKeyDictionary")();
    state->stale_data = import_module("sqlalchemy.orm.exc").attr("StaleDataError");
    state->invalid_request = import_module("sqlalchemy.exc").attr("InvalidRequestError");
    state->update_statement = sqlalchemy.attr("update");
    state->sql_null = sqlalchemy.attr("null");
    state->null_type = import_module("sqlalchemy.sql.elements").attr("Null");
    state->sent_nulls = import_module("weakref").attr("WeakKeyDictionary")();
    state->filled_after_update = import_module("weakref").attr("WeakKeyDictionary")();
    state->dbapi_error = import_module("sqlalchemy.exc").attr("DBAPIError");
    state->unknown_outcome = ferrisk.attr("ServiceErrorException");
    state->type_decorator = import_module("sqlalchemy.types").attr("TypeDecorator");
    state->refusal = tandrel.attr("_Refusal");
    StatePtr s = state;
    m.add("_write_sent_nulls", function(m.spec("_write_sent_nulls", {"mapper", "connection", "target"}, {}),
                                        [s](py::handle, py::handle, py::handle target) { write_sent_nulls(*s, target); }));
    m.add("_settle_sent_nulls", function(m.spec("_settle_sent_nulls", {"mapper", "connection", "target"}, {}),
                                         [s](py::handle, py::handle, py::handle target) { settle_sent_nulls(*s, target, true); }));
    m.add("_restore_sent_nulls", function(m.spec("_restore_sent_nulls", {"session", "instance"}, {}),
                                          [s](py::handle, py::handle instance) { settle_sent_nulls(*s, instance, false); }));
    m.add("_read_filled_back", function(m.spec("_read_filled_back", {"mapper", "connection", "target"}, {}),
                                        [s](py::handle mapper, py::handle connection, py::handle target) {
                                            read_filled_back(*s, mapper, connection, target);
                                        }));
    py::object listen = import_module("sqlalchemy.event").attr("listen");
    call(listen, orm.attr("Mapper"), py::str("before_insert"), g["_write_sent_nulls"]);
    call(listen, orm.attr("Mapper"), py::str("after_insert"), g["_settle_sent_nulls"]);
    call(listen, orm.attr("Session"), py::str("pending_to_transient"), g["_restore_sent_nulls"]);
    call(listen, orm.attr("Mapper"), py::str("after_update"), g["_read_filled_back"]);

    py::object none = py::none();
    py::object Type = g["Type"], Optional = g["Optional"];
    py::object db_class = Type[g["SQLModelDB"]];
    py::object response = Optional[Type[g["SQLModelResponse"]]];
    py::object create_type = g["Union"][py::make_tuple(g["SQLModelCreate"], builtins["dict"])];
    py::object update_type = g["Union"][py::make_tuple(g["SQLModelUpdate"], builtins["dict"])];
    Param db = Param("db").ann(g["AsyncSession"]);
    // A key of its column's own type, a tuple for several columns: checked against the table's key.
    py::object key_type = g["Union"][py::make_tuple(integer, str, import_module("uuid").attr("UUID"), builtins["tuple"])];
    Param primary_id = Param("primary_id").ann(key_type).unchecked();
    Param auto_commit = Param("auto_commit").ann(boolean).def(py::bool_(true));
    Param query_param = Param("query").ann(g["QueryRequest"]);
    py::object condition_type = g["Union"][py::make_tuple(g["ColumnElement"], g["List"][g["ColumnElement"]])];

    py::object data_service =
          m.klass("DataService")
              .doc(kDoc)
              .classmethod("db_insert",
                           {"cls", db, "*", Param("db_model_class").ann(db_class), Param("create_model").ann(create_type)},
                           [s](py::handle cls, py::handle db, py::handle db_model_class, py::handle create_model) {
                               return db_insert(*s, cls, db, db_model_class, create_model);
                           },
                           {.returns = g["SQLModelDB"]})
              .classmethod("create",
                           {"cls", db, "*", Param("model_class").ann(db_class), Param("create_model").ann(create_type),
                            Param("response_class").ann(response).def(none), auto_commit},
                           [s](py::object cls, py::object db, py::object model_class, py::object create_model,
                               py::object response_class, py::object auto_commit) {
                               return create(s, cls, db, model_class, create_model, response_class, auto_commit);
                           })
              .classmethod("db_get", {"cls", db, primary_id, "*", Param("db_model_class").ann(db_class)},
                           [s](py::object cls, py::object db, py::object primary_id, py::object db_model_class) {
                               return db_get(s, cls, db, primary_id, db_model_class);
                           })
              .classmethod("read",
                           {"cls", db, primary_id, "*", Param("model_class").ann(db_class),
                            Param("response_class").ann(response).def(none)},
                           [s](py::object cls, py::object db, py::object primary_id, py::object model_class,
                               py::object response_class) {
                               return read(s, cls, db, primary_id, model_class, response_class);
                           })
              .classmethod("db_update",
                           {"cls", db, primary_id, "*", Param("model_class").ann(db_class),
                            Param("update_model").ann(update_type)},
                           [s](py::object cls, py::object db, py::object primary_id, py::object model_class,
                               py::object update_model) {
                               return db_update(s, cls, db, primary_id, model_class, update_model);
                           })
              .classmethod("update",
                           {"cls", db, primary_id, "*", Param("model_class").ann(db_class),
                            Param("update_model").ann(update_type), Param("response_class").ann(response).def(none),
                            auto_commit},
                           [s](py::object cls, py::object db, py::object primary_id, py::object model_class,
                               py::object update_model, py::object response_class, py::object auto_commit) {
                               return update(s, cls, db, primary_id, model_class, update_model, response_class,
                                             auto_commit);
                           })
              .classmethod("_raise_data_not_found_exception",
                           {"cls", primary_id, Param("model_class").ann(db_class),
                            Param("message").ann(str)},
                           [s](py::handle cls, py::handle primary_id, py::handle model_class, py::handle message) {
                               raise_data_not_found(*s, cls, primary_id, model_class, message);
                           })
              .classmethod("db_delete", {"cls", db, primary_id, "*", Param("db_model_class").ann(db_class)},
                           [s](py::object cls, py::object db, py::object primary_id, py::object db_model_class) {
                               return db_delete(s, cls, db, primary_id, db_model_class);
                           },
                           {.returns = boolean})
              .classmethod("delete", {"cls", db, primary_id, "*", Param("model_class").ann(db_class), auto_commit},
                           [s](py::object cls, py::object db, py::object primary_id, py::object model_class,
                               py::object auto_commit) {
                               return delete_(s, cls, db, primary_id, model_class, auto_commit);
                           },
                           {.returns = boolean})
              .classmethod("query_columns",
                           {"cls", db, "*", Param("model_class").ann(db_class), Param("condition").ann(condition_type)},
                           [s](py::object cls, py::object db, py::object model_class, py::object condition) {
                               return query_columns(s, cls, db, model_class, condition);
                           },
                           {.returns = Optional[g["SQLModelDB"]]})
              .classmethod("query",
                           {"cls", db, query_param, "*", Param("model_class").ann(db_class),
                            Param("response_class").ann(response)},
                           [s](py::object cls, py::object db, py::object request, py::object model_class,
                               py::object response_class) {
                               return query(s, cls, db, request, model_class, response_class);
                           })
              .classmethod("_get_select_count", {"cls", query_param, Param("model_class").ann(db_class)},
                           [s](py::handle, py::handle query, py::handle model_class) {
                               return get_select_count(*s, query, model_class);
                           },
                           {.returns = g["Select"]})
              .classmethod("_get_select", {"cls", query_param, "*", Param("model_class").ann(db_class)},
                           [s](py::handle, py::handle query, py::handle model_class) {
                               return get_select(*s, query, model_class);
                           },
                           {.returns = g["Tuple"][py::make_tuple(g["List"], g["Select"])]})
              .classmethod("get_primary_key_name", {"cls", Param("model_class").ann(db_class)},
                           [](py::handle, py::handle model_class) { return get_primary_key_name(model_class); },
                           {.returns = g["Union"][py::make_tuple(none, str, g["List"][str])]})
              .staticmethod("_reset_schema", {db, Param("db_model_class").ann(db_class)}, reset_schema,
                            {.returns = none})
              .build();
    state->d_get_select = data_service.attr("__dict__")["_get_select"];
    state->d_get_select_count = data_service.attr("__dict__")["_get_select_count"];
    m.add("DataService", data_service);
}

}  // namespace

KORVELL_MODULE(pellorn, body)
