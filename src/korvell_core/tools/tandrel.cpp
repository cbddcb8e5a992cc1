// The query builder: a JSON query request becomes the WHERE condition (with the tenant filter in
// front), the selected columns and the ordering of one SELECT, and the rows that come back become
// plain mappings, as a flat list or as a tree linked by id and parent id.
//
// Operations reach one another through the class (`cls`, or `QueryBuilder` for the static ones),
// so a subclass can replace any step. When the step found there is still this module's own, the
// loops call it directly in C++ instead of going back through Python for every row.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "interop/exact_type.hpp"
#include "interop/interop.hpp"

#include <datetime.h>

namespace {

using namespace interop;

// What one request may ask of the database: within what SQLite and PostgreSQL both run (SQLite's
// parser stack and expression depth of 1,000, its 2,000 result columns and ORDER BY terms, its LIKE
// patterns of 50,000 bytes; PostgreSQL's 1,664 result columns and 32,767 bind parameters).
constexpr Py_ssize_t kMaxGroupDepth = 10;     // groups, the request itself being the first
// Every member counts, whether a simple condition, a nested group or anything else, across all
// levels of the tree together; check_conditions raises as soon as the running count passes this.
constexpr Py_ssize_t kMaxConditions = 2000;   // conditions and groups below the request
constexpr Py_ssize_t kMaxFields = 1000;
constexpr Py_ssize_t kMaxSortKeys = 1000;
// Summed over every list value in the whole condition tree, not per condition, so two IN lists of
// 6,000 values each are refused together.
constexpr Py_ssize_t kMaxInValues = 10000;    // the list values of all conditions together
// Measured in code points with PyUnicode_GET_LENGTH, before the two '%' wildcards are added around
// the text.
constexpr Py_ssize_t kMaxLikeLength = 10000;  // characters, each at most 4 bytes in UTF-8
// A group's members are joined in parenthesised runs of this many: SQLite parses a chain of N
// members N deep, so an OR list of 1,000 ids would pass its expression depth otherwise.
constexpr std::size_t kRunLength = 32;

// The module's state. Cached here: what nothing rebinds (the compiled pattern, library classes and
// constants, the operations as the class namespace holds them, to recognise a replaced step).
// Looked up per call through `g`: the module globals an application or a test may rebind
// (`QueryBuilder`, `TenantManager`, the error raiser, the converters), so a rebinding counts at once.
struct State {
    // The module globals dict, read on each call so that a rebound name such as QueryBuilder or
    // TenantManager takes effect on the next request.
    py::dict g;
    // Set up in body: a word, optionally followed by 'as' and a second word, matched
    // case-insensitively against the stripped expression.
    py::object field_expr;  // compiled field-expression pattern
    // Compared by identity with the current global of the same name: only while they are the same
    // object may format_datetime take its own fast path for datetimes.
    py::object convert_iso;  // bramock's converter, as imported
    // timezone is the datetime.timezone class, checked by exact type; true_ and false_ are
    // SQLAlchemy's true() and false(), called for groups with no members.
    py::object timezone, decimal_type, invalid_operation, true_, false_;
    // column types the value checks tell apart, and what keeps a run of members in parentheses
    py::object small_integer, big_integer, integer, date_time, string, enumeration, type_decorator, utc, type_coerce, boolean;
    // the operations as placed in the class namespace
    py::object d_format_datetime, d_get_fields_and_alias, d_get_result_fields, d_get_where, d_build_simple_condition,
        d_get_condition_python_value, d_build_logic_operation, d_build_tree_convert_dict, d_build_tree_by_pid,
        d_method_name;
};
using StatePtr = std::shared_ptr<State>;


// Raises KeyError with the key itself as argument, the same error a plain dict lookup of a missing
// key gives.
[[noreturn]] void key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// The binding's own exact-text rule, for the direct calls that skip the binding.
void check_text(const char* name, py::handle value, bool allow_none) {
    // Only an exact str passes; a str subclass is refused like any other type, and None passes
    // only when allow_none is set.
    if (PyUnicode_CheckExact(value.ptr()) || (allow_none && value.is_none())) return;
    refuse_type(name, "str", value);
}

// Accepts str subclasses too; None, a non-text and the empty text all give false.
bool nonempty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

bool text_equals(py::handle value, const char* ascii) {
    // Any non-text, None included, compares unequal, so callers need no separate type check before
    // matching an operator word.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

// ---- field names -------------------------------------------------------------------------------

// Only mapped columns may name a condition, a sort key or a selected field: anything else (a
// relationship, a method, `metadata`, a dunder, text that is no identifier) never reaches SQL.
py::object mapped_column(py::handle model_class, py::handle field) {
    // A class without a mapper is refused with the same error as an unknown field, rather than an
    // AttributeError.
    py::object mapper = py::getattr(model_class, "__mapper__"_n, py::none());
    // The field must be text and a key of the mapper's column attributes; relationships and
    // synonyms are not column attributes, so they fail here.
    bool mapped = !mapper.is_none() && PyUnicode_Check(field.ptr()) && contains(mapper.attr("column_attrs"_n), field);
    if (!mapped) {
        raise_value_error(py::str("{}中没有'{}'字段").format(model_class.attr("__name__"_n), field));
    }
    // Returns the instrumented class attribute, which the callers compare, sort or select with to
    // build SQL expressions.
    return model_class.attr(field);
}

py::tuple parse_field_expression(const State& s, py::handle expr) {
    // Exact text is required here because this function also runs from the direct C++ path, which
    // skips the binding's own argument check.
    check_text("expr", expr, false);
    py::object trimmed = call_method(expr, "strip"_n);
    py::object match = call_method(s.field_expr, "match"_n, trimmed);
    // The error shows the stripped expression, not the raw one.
    if (match.is_none()) raise_value_error(py::str("无法解析字段表达式: ") + py::str(trimmed));
    py::object name = call_method(match, "group"_n, py::int_(1));
    py::object alias = call_method(match, "group"_n, py::int_(2));
    // Without an alias the name is its own alias: " id AS key " gives ("id", "key"), "name" gives
    // ("name", "name").
    return py::make_tuple(name, alias.is_none() ? name : alias);
}

py::tuple field_and_alias(const State& s, py::handle cls, py::handle expr) {
    // resolves_to compares the class's current entry with the stored descriptor; while the step is
    // still this module's own, it runs in C++ without a Python call per field.
    if (resolves_to(cls, "_get_fields_and_alias"_n, s.d_get_fields_and_alias)) return parse_field_expression(s, expr);
    return call_method(cls, "_get_fields_and_alias"_n, expr);
}

py::tuple get_result_fields(const State& s, py::handle cls, py::handle request_fields, py::handle result_fields) {
    // With no requested fields, every declared field is returned under its own name; the alias
    // list is a separate list copy of the same names.
    if (!truthy(request_fields)) {
        return py::make_tuple(result_fields, checked(PySequence_List(result_fields.ptr())));
    }
    py::list names, aliases;
    for (py::handle expr : request_fields) {
        py::tuple pair = field_and_alias(s, cls, expr);
        names.append(pair[0]);
        aliases.append(pair[1]);
    }
    return py::make_tuple(names, aliases);
}

py::list get_fields(const State& s, py::handle cls, py::handle query, py::handle model_class) {
    py::list columns;
    // The alias is dropped here: the SELECT only needs columns, and build_list later uses the
    // position of each column to find its alias.
    for (py::handle expr : query.attr("fields"_n)) {
        py::tuple pair = field_and_alias(s, cls, expr);
        columns.append(mapped_column(model_class, pair[0]));
    }
    return columns;
}

py::list get_order_by(py::handle query, py::handle model_class) {
    py::list ordering;
    for (py::handle item : query.attr("orderby"_n)) {
        py::object column = mapped_column(model_class, item.attr("field"_n));
        // The order word is lowered first, so "DESC" and "Desc" both sort descending; any other
        // word, "asc" or otherwise, sorts ascending.
        py::object order = call_method(item.attr("order"_n), "lower"_n);
        ordering.append(text_equals(order, "desc") ? call_method(column, "desc"_n) : column);
    }
    return ordering;
}

// ---- output form of values -----------------------------------------------------------------------

py::object text(const char* chars, int length) { return checked(PyUnicode_FromStringAndSize(chars, length)); }

// A datetime is tested before a date because datetime subclasses date; a time gets its isoformat,
// and any other value, None included, comes back unchanged.
py::object format_datetime(const State& s, py::handle value, bool direct_iso) {
    PyObject* v = value.ptr();
    char buffer[40];
    if (PyDateTime_Check(v)) {
        PyObject* tz = PyDateTime_DATE_GET_TZINFO(v);
        // The fast path takes only an exact datetime whose tzinfo is None or an exact
        // datetime.timezone; any other tzinfo goes through isoformat and the converter.
        if (direct_iso && Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType) &&
            (tz == Py_None || Py_IS_TYPE(tz, reinterpret_cast<PyTypeObject*>(s.timezone.ptr())))) {
            // Writes seconds precision with a space separator: microseconds and any UTC offset are
            // dropped. 40 bytes hold the nineteen characters with ample room.
            int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(v),
                                  PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                                  PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v));
            return text(buffer, n);
        }
        py::object iso = call_method(value, "isoformat"_n);
        // The converter is looked up on every call, so a rebound global is used at once.
        return call(lookup(s.g, "convert_datetime_iso_to_standard"_n), iso);
    }
    if (PyDate_Check(v)) {
        // Only the exact date type gets the snprintf form; a date subclass goes through its own
        // isoformat.
        if (Py_IS_TYPE(v, PyDateTimeAPI->DateType)) {
            int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", PyDateTime_GET_YEAR(v),
                                  PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
            return text(buffer, n);
        }
        return call_method(value, "isoformat"_n);
    }
    if (PyTime_Check(v)) return call_method(value, "isoformat"_n);
    return py::reinterpret_borrow<py::object>(value);
}

// How one shaping call writes its values: directly, or through a replaced `_format_datetime`.
struct Formatter {
    const State& s;
    py::handle cls;
    bool direct = false, direct_iso = false;

    Formatter(const State& state, py::handle klass) : s(state), cls(klass) {
        direct = resolves_to(cls, "_format_datetime"_n, s.d_format_datetime);
        direct_iso = lookup(s.g, "convert_datetime_iso_to_standard"_n).is(s.convert_iso);
    }
    py::object operator()(py::handle value) const {
        // The direct path passes direct_iso on, so a rebound converter still gets each datetime
        // even when _format_datetime is this module's own.
        if (direct) return format_datetime(s, value, direct_iso);
        return call_method(cls, "_format_datetime"_n, value);
    }
};

// A big-integer field is written as its decimal text; nothing stays nothing.
py::object output_value(const Formatter& format, py::handle value, bool big) {
    // text_of gives the decimal text of the value, which the formatter returns unchanged as text;
    // None is not converted and comes back as None.
    if (big && !value.is_none()) return format(text_of(value));
    return format(value);
}

// The declared fields of the shaping class, and for each whether it is declared BigInteger.
struct FieldList {
    // fields holds borrowed pointers into this tuple, so the tuple must outlive every use of
    // fields; big runs parallel to fields, one flag per entry.
    py::tuple names;  // keeps the borrowed entries alive
    std::vector<PyObject*> fields;
    std::vector<bool> big;
};

FieldList field_list(const State& s, py::handle shaping_class, py::handle names_override = py::handle()) {
    // The converter answers a pair: the class's field names and the subset declared with
    // BigInteger.
    py::tuple pair = call(lookup(s.g, "get_class_fields_with_sa_type"_n), shaping_class, lookup(s.g, "BigInteger"_n));
    FieldList list;
    // A names override replaces only the name list; the BigInteger flags still come from the
    // class's own declarations.
    list.names = snapshot(names_override ? names_override : py::handle(pair[0]));
    py::set big(pair[1]);
    for (py::handle name : list.names) {
        list.fields.push_back(name.ptr());
        list.big.push_back(contains(big, name));
    }
    return list;
}

// A whole record is read from its own attribute mapping, which must be an ORM record's.
py::object record_mapping(py::handle record) {
    // Values are read from __dict__, not through attribute access, so no lazy load or property
    // runs while records are shaped.
    py::object mapping = record.attr("__dict__"_n);
    // Only an ORM instance's dict holds '_sa_instance_state'; any other object fails with
    // KeyError, just as indexing the dict would.
    if (!has_key(mapping, "_sa_instance_state"_n)) key_error("_sa_instance_state"_n);
    return mapping;
}

py::list build_list(const State& s, py::handle cls, py::handle request_fields, py::handle items,
                    py::handle model_class, py::handle response_class) {
    // A response class, when given, decides which fields are shaped and which are BigInteger;
    // otherwise the model class does.
    py::handle field_class = response_class.is_none() ? model_class : response_class;
    py::tuple pair = call(lookup(s.g, "get_class_fields_with_sa_type"_n), field_class, lookup(s.g, "BigInteger"_n));
    // A replaced _get_result_fields is called through Python, and its answer is read as a tuple of
    // names and aliases.
    py::tuple names_aliases = resolves_to(cls, "_get_result_fields"_n, s.d_get_result_fields)
                                  ? get_result_fields(s, cls, request_fields, pair[0])
                                  : py::tuple(call_method(cls, "_get_result_fields"_n, request_fields, pair[0]));
    // With requested fields the rows are the tuples of the SELECT that get_fields built, so field
    // i is column i of each row; without them the rows are whole ORM records.
    bool by_position = truthy(request_fields);
    py::tuple names = snapshot(names_aliases[0]);
    py::tuple aliases = snapshot(names_aliases[1]);
    const Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    // Every name needs an alias at the same index; a shorter alias list fails before any row is
    // read.
    if (PyTuple_GET_SIZE(aliases.ptr()) < n) throw py::index_error("list index out of range");
    py::set big_names(pair[1]);
    std::vector<bool> big(static_cast<std::size_t>(n));
    std::vector<py::object> positions;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        big[static_cast<std::size_t>(i)] = contains(big_names, name);
        // Names are checked against the model again here, because a replaced _get_result_fields
        // may return names that get_fields never saw.
        if (by_position) mapped_column(model_class, name);
        // The index objects are created once here, for rows that are not exact tuples and must be
        // indexed through PyObject_GetItem.
        positions.push_back(py::int_(i));
    }
    Formatter format(s, cls);
    // The rows are taken into a tuple first, so an iterator given as items is read only once.
    py::tuple rows = snapshot(items);
    const Py_ssize_t count = PyTuple_GET_SIZE(rows.ptr());
    // The list is created at full length and each slot filled with PyList_SET_ITEM, which takes
    // over the dict's reference.
    py::list shaped(count);
    for (Py_ssize_t r = 0; r < count; ++r) {
        PyObject* row = PyTuple_GET_ITEM(rows.ptr(), r);
        py::object mapping;
        if (!by_position) mapping = record_mapping(row);
        py::dict item;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object value;
            if (by_position) {
                if (PyTuple_CheckExact(row)) {
                    // A row shorter than the field list fails with the same IndexError that tuple
                    // indexing would raise.
                    if (i >= PyTuple_GET_SIZE(row)) throw py::index_error("tuple index out of range");
                    value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, i));
                } else {
                    value = checked(PyObject_GetItem(row, positions[static_cast<std::size_t>(i)].ptr()));
                }
            } else {
                // lookup on the record's dict fails for a field the record does not hold.
                value = lookup(mapping, PyTuple_GET_ITEM(names.ptr(), i));
            }
            py::object out = output_value(format, value, big[static_cast<std::size_t>(i)]);
            // Keys are aliases: two fields given the same alias leave only the later value in the
            // dict.
            checked_status(PyDict_SetItem(item.ptr(), PyTuple_GET_ITEM(aliases.ptr(), i), out.ptr()));
        }
        PyList_SET_ITEM(shaped.ptr(), r, item.release().ptr());
    }
    return shaped;
}

// ---- conditions ---------------------------------------------------------------------------------

[[noreturn]] void raise_with_cause(const py::object& message, const py::error_already_set& cause) {
    // Builds a ValueError and links the caught error as both its cause and its context, as 'raise
    // ... from e' would; each setter takes over a reference, which is why the inner error is
    // increfed twice.
    PyObject* error = checked(PyObject_CallOneArg(PyExc_ValueError, message.ptr())).release().ptr();
    PyObject* inner = cause.value().ptr();
    Py_INCREF(inner);
    PyException_SetCause(error, inner);
    Py_INCREF(inner);
    PyException_SetContext(error, inner);
    // PyErr_SetRaisedException takes over the new error's reference, so it is not released here.
    PyErr_SetRaisedException(error);
    throw py::error_already_set();
}

[[noreturn]] void not_text(py::handle value) {
    // A TypeError, so convert_one turns it into its own conversion message with the caught error
    // chained.
    PyErr_Format(PyExc_TypeError, "expected a text, got %.200s", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

[[noreturn]] void not_single(py::handle value) {
    PyErr_Format(PyExc_TypeError, "expected a single value, got %.200s", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// Compares the already lowered text against fixed word lists and writes the matched truth into
// result; false means the word is in neither list.
bool is_truth_word(py::handle lowered, bool& result) {
    static const char* const yes[] = {"true", "1", "yes", "on"};
    // An empty text reads as false.
    static const char* const no[] = {"false", "0", "no", "off", ""};
    for (const char* w : yes)
        if (text_equals(lowered, w)) return result = true, true;
    for (const char* w : no)
        if (text_equals(lowered, w)) return result = false, true;
    return false;
}

// One value into the column's value type; the value is never altered on the way (no fraction
// dropped, no binary float digits carried into a decimal).
py::object convert_value(const State& s, py::handle value, py::handle target) {
    PyObject* t = target.ptr();
    // a list or an object is no single value: never read as its text or its truth
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())) not_single(value);
    // Text goes through the word lists: "Yes" and "ON" give True, "maybe" is refused; any other
    // value reads as its truthiness, so 0 gives False and 2 gives True.
    if (t == reinterpret_cast<PyObject*>(&PyBool_Type)) {
        if (!PyUnicode_Check(value.ptr())) return py::bool_(truthy(value));
        py::object lowered = call_method(value, "lower"_n);
        bool result = false;
        if (!is_truth_word(lowered, result)) {
            raise_value_error(py::str("不能将'") + py::reinterpret_borrow<py::str>(value) + py::str("'转成bool"));
        }
        return py::bool_(result);
    }
    if (t == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)) {
        if (!PyUnicode_Check(value.ptr())) not_text(value);
        py::str textual = py::reinterpret_borrow<py::str>(value);
        // A text with a 'T' or a space is read as a date and time, and a first space becomes 'T';
        // a text with neither is read as a date at midnight, by adding "T00:00:00".
        bool has_time = PyUnicode_FindChar(value.ptr(), 'T', 0, PY_SSIZE_T_MAX, 1) >= 0 ||
                        PyUnicode_FindChar(value.ptr(), ' ', 0, PY_SSIZE_T_MAX, 1) >= 0;
        py::object iso = has_time ? call_method(textual, "replace"_n, " "_n, "T"_n, py::int_(1))
                                  : py::object(textual + "T00:00:00"_n);
        return call_method(target, "fromisoformat"_n, iso);
    }
    if (t == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType)) {
        if (!PyUnicode_Check(value.ptr())) not_text(value);
        return call_method(target, "fromisoformat"_n, value);
    }
    // Only a float with no fraction becomes an integer: 3.0 gives 3, while 3.5 is refused rather
    // than cut down to 3.
    if (t == reinterpret_cast<PyObject*>(&PyLong_Type) && PyFloat_Check(value.ptr())) {
        py::object integral = call_method(value, "is_integer"_n);
        if (!truthy(integral)) raise_value_error(py::str("a fraction cannot become an integer"));
        return call(target, value);
    }
    if (t == s.decimal_type.ptr() && PyFloat_Check(value.ptr())) {
        // Going through the float's text gives Decimal("0.1") for 0.1, not the long binary
        // expansion that Decimal(0.1) would give.
        return call(target, text_of(value));
    }
    // Every other target is called with the value, and its own errors decide what is refused.
    return call(target, value);
}

// What a column holds beyond its value class: the width of an integer column, and whether a
// date-time column is naive (it then holds UTC).
struct ColumnRule {
    // The Python type that values are converted into, as value_type found it for the column.
    py::object target;
    // 64 is also kept for any integer-valued column that is not one of SQLAlchemy's Integer types.
    int bits = 64;
    bool naive = false;
};

// BigInteger and SmallInteger are subclasses of Integer in SQLAlchemy, so they are tested before
// Integer; otherwise every integer column would count as 32 bits wide.
ColumnRule column_rule(const State& s, py::object target, py::handle field_type) {
    ColumnRule rule{std::move(target)};
    if (rule.target.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        rule.bits = is_instance(field_type, s.big_integer)     ? 64
                    : is_instance(field_type, s.small_integer) ? 16
                    : is_instance(field_type, s.integer)       ? 32
                                                               : 64;
    } else if (rule.target.ptr() == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType)) {
        // naive holds only for a SQLAlchemy DateTime whose timezone flag is false; any other
        // column with a datetime value type keeps aware values as they are.
        rule.naive = is_instance(field_type, s.date_time) && !truthy(field_type.attr("timezone"_n));
    }
    return rule;
}

// A text no database holds: refused here so it never reaches the driver, whose error would carry
// the statement text.
py::object storable(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        // Searches the text for code point 0; the last argument makes the search run forward.
        Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw_python_error();  // FindChar's error result is -2
        if (at >= 0) raise_value_error(py::str("a text cannot hold a NUL character"));
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The value in the column's own terms, alike on every dialect: an integer within the column's
// width, a date-time with an offset as the naive UTC time a naive column holds.
py::object within_column(const State& s, py::handle field, py::object value, const ColumnRule& rule) {
    // Integers are range-checked and aware datetimes moved to UTC; every other value passes
    // through unchanged.
    PyObject* v = value.ptr();
    if (rule.target.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type) && PyLong_Check(v)) {
        // For a 16-bit column the range is -32768 to 32767, for 32 bits -2147483648 to 2147483647;
        // 64 bits uses the full range of long long.
        const long long high = rule.bits == 64 ? PY_LLONG_MAX : (1LL << (rule.bits - 1)) - 1;
        const long long low = -high - 1;
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (n == -1 && PyErr_Occurred()) throw_python_error();
        // overflow is set for an integer beyond long long itself, so a huge value gets the range
        // error instead of an OverflowError.
        if (overflow || n < low || n > high) {
            raise_value_error(py::str("'{}'是{}位整数字段，值须在{}到{}之间").format(field, rule.bits, low, high));
        }
    } else if (rule.naive && PyDateTime_Check(v) && PyDateTime_DATE_GET_TZINFO(v) != Py_None) {
        py::object utc;
        try {
            // For a naive column, 12:00 at +02:00 becomes 10:00 UTC; the offset is then dropped
            // when the datetime is rebuilt below.
            utc = call_method(value, "astimezone"_n, s.utc);
        } catch (py::error_already_set& e) {
            // Moving a time near the ends of the datetime range into UTC can overflow, and that
            // error is reported as a range error on the field.
            if (!e.matches(PyExc_OverflowError)) throw;
            raise_value_error(py::str("'{}'的时间换成 UTC 后超出范围").format(field));
        }
        PyObject* u = utc.ptr();
        // a subclass's astimezone may answer anything; the fields are read only from a datetime
        if (!PyDateTime_Check(u)) {
            PyErr_Format(PyExc_TypeError, "astimezone() returned %.200s, not a datetime", Py_TYPE(u)->tp_name);
            throw py::error_already_set();
        }
        // Rebuilt as an exact naive datetime from its fields, microseconds kept and tzinfo left
        // empty.
        return checked(PyDateTime_FromDateAndTime(PyDateTime_GET_YEAR(u), PyDateTime_GET_MONTH(u),
                                                     PyDateTime_GET_DAY(u), PyDateTime_DATE_GET_HOUR(u),
                                                     PyDateTime_DATE_GET_MINUTE(u), PyDateTime_DATE_GET_SECOND(u),
                                                     PyDateTime_DATE_GET_MICROSECOND(u)));
    }
    return value;
}

// A truth value means one thing only against a truth column: PostgreSQL compares no number with it.
void require_truth_column(py::handle field, py::handle value, py::handle target) {
    // bool is an int subtype, so without this check True would match the value 1 of an integer
    // column.
    if (PyBool_Check(value.ptr()) && target.ptr() != reinterpret_cast<PyObject*>(&PyBool_Type))
        raise_value_error(py::str("'{}'不是布尔字段，值不能是 true/false").format(field));
}

py::object convert_one(const State& s, py::handle field, py::handle value, const ColumnRule& rule) {
    // None is never converted, so "= null" and the IS_NULL forms reach build_simple_condition with
    // None itself.
    if (value.is_none()) return py::none();
    py::handle target = rule.target;
    require_truth_column(field, value, target);
    // A value already of the target type skips conversion, but it is still checked for NUL
    // characters and for the column's range.
    bool is = is_instance(value, target);
    py::object converted;
    try {
        converted = storable(is ? value : convert_value(s, value, target));
    } catch (py::error_already_set& e) {
        // Only conversion failures are rewritten: ValueError, TypeError, OverflowError and, only
        // for Decimal columns, decimal's InvalidOperation. Every other error passes through
        // unchanged.
        bool conversion = e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) ||
                          e.matches(PyExc_OverflowError) ||
                          (target.is(s.decimal_type) && e.matches(s.invalid_operation));
        if (!conversion) throw;
        py::object message = py::str("不能将'") + py::str(value) + py::str("'(type ") +
                             py::str(py::type::handle_of(value).attr("__name__"_n)) + py::str(")转换为'") +
                             py::str(field) + py::str("'type ") + py::str(target.attr("__name__"_n));
        // The NUL refusal from storable also ends up here, since it is a ValueError raised inside
        // the try.
        raise_with_cause(message, e);
    }
    // Range and UTC errors are raised outside the try, so they keep their own message and are not
    // wrapped.
    return within_column(s, field, std::move(converted), rule);
}

py::object value_type(const State& s, py::handle field, py::handle field_type) {
    // AutoString is treated as text before python_type is consulted.
    if (is_instance(field_type, lookup(s.g, "AutoString"_n))) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    try {
        // Column types that cannot name their Python type raise NotImplementedError or
        // AttributeError; only those two are caught.
        return field_type.attr("python_type"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    }
    // The warning goes to the root logger of the module's current logging global, and the value is
    // then treated as text.
    py::object root = call_method(lookup(s.g, "logging"_n), "getLogger"_n);
    call_method(root, "warning"_n, py::str(field) + py::str("的类型判断出现异常，请联系管理员处理该隐患"));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

py::object get_condition_python_value(const State& s, py::handle field, py::handle field_type, py::handle field_value) {
    // The rule is worked out once and then applies to every value of a list.
    ColumnRule rule = column_rule(s, value_type(s, field, field_type), field_type);
    // Only a list is taken element by element; a tuple or any other value is converted as a single
    // value.
    if (!PyList_Check(field_value.ptr())) return convert_one(s, field, field_value, rule);
    py::tuple items = snapshot(field_value);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    py::list converted(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Each element is converted in the list's order into a new list, leaving the caller's list
        // unchanged; a failing element stops the whole condition.
        PyList_SET_ITEM(converted.ptr(), i, convert_one(s, field, PyTuple_GET_ITEM(items.ptr(), i), rule).release().ptr());
    }
    return converted;
}

// A column of text, also behind a decorated type (SQLModel's own strings are such).
bool text_column(const State& s, py::handle type) {
    // A decorated type is judged by the type it stores, so a decorator over String counts as text.
    py::object stored = is_instance(type, s.type_decorator) ? py::object(type.attr("impl_instance"_n))
                                                            : py::reinterpret_borrow<py::object>(type);
    // SQLAlchemy's Enum is a subclass of String, so it is excluded by name.
    return is_instance(stored, s.string) && !is_instance(stored, s.enumeration);
}

py::object build_simple_condition(const State& s, py::handle cls, py::handle condition, py::handle model_class) {
    py::object field = condition.attr("field"_n);
    // The field is checked before its value, so an unknown field is reported even when the value
    // could not be converted.
    py::object column = mapped_column(model_class, field);
    py::object raw = condition.attr("val"_n);
    py::object type = column.attr("type"_n);
    // The value is converted before the operator is read, so a bad value is refused even under an
    // operator that ignores it, such as IS_NULL.
    py::object value = resolves_to(cls, "get_condition_python_value"_n, s.d_get_condition_python_value)
                           ? get_condition_python_value(s, field, type, raw)
                           : call_method(cls, "get_condition_python_value"_n, field, type, raw);
    // The operator is upper-cased, so "like" and "in" match the same as "LIKE" and "IN".
    py::object op = call_method(condition.attr("op"_n), "upper"_n);
    static const std::pair<const char*, int> comparisons[] = {{"=", Py_EQ}, {"!=", Py_NE}, {">", Py_GT},
                                                              {">=", Py_GE}, {"<", Py_LT}, {"<=", Py_LE}};
    for (const auto& [name, compare] : comparisons) {
        if (!text_equals(op, name)) continue;
        if (PyList_Check(value.ptr())) raise_value_error(py::str("运算符\"{}\"的值不能是list类型").format(op));
        // Nothing and truth values have no order; SQL compares them only for equality.
        bool ordering = compare != Py_EQ && compare != Py_NE;
        if (ordering && (value.is_none() || PyBool_Check(value.ptr())))
            raise_value_error(py::str("运算符\"{}\"的值不能是 null/true/false").format(op));
        // The column's rich comparison builds the SQL expression; in SQLAlchemy, comparing a
        // column for equality with None gives IS NULL.
        return checked(PyObject_RichCompare(column.ptr(), value.ptr(), compare));
    }
    if (text_equals(op, "LIKE") || text_equals(op, "ILIKE")) {
        // PostgreSQL has no LIKE for numbers, dates or its own enum types.
        if (!text_column(s, type)) raise_value_error(py::str("运算符\"{}\"只能用于文本字段").format(op));
        if (!PyUnicode_Check(value.ptr())) raise_value_error(py::str("运算符\"{}\"的值必须是文本").format(op));
        py::str shown(value);
        // The limit applies to the text given, before the two '%' are added.
        if (PyUnicode_GET_LENGTH(shown.ptr()) > kMaxLikeLength)
            raise_value_error(py::str("运算符\"{}\"的值最多{}个字符").format(op, kMaxLikeLength));
        // The value is wrapped in '%' on both sides, so the match is "contains": "ab" becomes
        // "%ab%".
        py::object pattern = py::str("%") + shown + py::str("%");
        return call_method(column, text_equals(op, "LIKE") ? "like"_n : "ilike"_n, pattern);
    }
    if (text_equals(op, "IN") || text_equals(op, "NOT_IN")) {
        // The list is handed to in_() or not_in() as converted, element by element.
        if (!PyList_Check(value.ptr())) raise_value_error(py::str("运算符\"{}\"的值必须是list类型").format(op));
        return call_method(column, text_equals(op, "IN") ? "in_"_n : "not_in"_n, value);
    }
    // The condition's value plays no part in the two null tests.
    if (text_equals(op, "IS_NULL")) return call_method(column, "is_"_n, py::none());
    if (text_equals(op, "IS_NOT_NULL")) return call_method(column, "is_not"_n, py::none());
    raise_value_error(py::str("不支持运算符: ") + py::str(op));
}

// Declared ahead because groups and conditions build one another recursively.
py::object get_where_node(const State& s, py::handle condition, py::handle model_class);

// Calls combine with the members as positional arguments, as and_(*members) or or_(*members)
// would.
py::object joined(py::handle combine, const py::object* members, std::size_t count) {
    py::tuple args(count);
    for (std::size_t i = 0; i < count; ++i) args[i] = members[i];
    return checked(PyObject_Call(combine.ptr(), args.ptr(), nullptr));
}

// Runs of members joined first, each in parentheses of its own: the SQL layer would flatten a
// plain nested group of the same operator back into one chain.
std::vector<py::object> in_runs(const State& s, py::handle combine, const std::vector<py::object>& members) {
    std::vector<py::object> runs;
    // Only one level of runs is built: with the 2,000 conditions allowed, at most 63 runs are
    // joined at the top.
    for (std::size_t start = 0; start < members.size(); start += kRunLength) {
        std::size_t count = std::min(kRunLength, members.size() - start);
        if (count == 1) {
            runs.push_back(members[start]);
            continue;
        }
        // Coercing to Boolean and calling self_group keeps each run in its own parentheses,
        // instead of being merged into the outer chain.
        py::object run = call(s.type_coerce, joined(combine, members.data() + start, count), s.boolean);
        runs.push_back(call_method(run, "self_group"_n));
    }
    return runs;
}

py::object build_logic_operation(const State& s, py::handle operation, py::handle model_class) {
    // Nested groups call back into this function through get_where_node, so the interpreter's
    // recursion limit guards the C++ stack too.
    RecursionGuard nested(" while building a condition group");
    py::object members = operation.attr("conditions"_n);
    std::vector<py::object> built;
    if (!members.is_none()) {
        // The static step reaches the other steps through the QueryBuilder global, looked up anew
        // on each call, rather than through a class argument.
        py::object query_builder = lookup(s.g, "QueryBuilder"_n);
        bool direct = resolves_to(query_builder, "_get_where"_n, s.d_get_where);
        for (py::handle member : members) {
            // Members are built before the group type is checked, so an error inside a member is
            // raised before an unknown group type.
            built.push_back(direct ? get_where_node(s, member, model_class)
                                   : call_method(query_builder, "_get_where"_n, member, model_class));
        }
    }
    py::object type = operation.attr("type"_n);
    // A non-text type becomes None, which matches neither word and is refused as an unknown logic
    // operator.
    py::object upper = PyUnicode_Check(type.ptr()) ? call_method(type, "upper"_n) : py::object(py::none());
    bool is_and = text_equals(upper, "AND");
    if (!is_and && !text_equals(upper, "OR")) raise_value_error(py::str("不支持逻辑运算符: ") + py::str(type));
    // An empty group is the neutral element of its operator: every row for AND, none for OR.
    if (built.empty()) return call(is_and ? s.true_ : s.false_);
    py::object combine = lookup(s.g, is_and ? "and_"_n : "or_"_n);
    // Groups of 32 members or fewer are joined in one call; larger ones are joined as runs first.
    if (built.size() > kRunLength) built = in_runs(s, combine, built);
    return joined(combine, built.data(), built.size());
}

py::object get_where_node(const State& s, py::handle condition, py::handle model_class) {
    py::object query_builder = lookup(s.g, "QueryBuilder"_n);
    // The two condition classes are read from the module globals on every call, so rebinding them
    // changes what is recognised.
    if (is_instance(condition, lookup(s.g, "QuerySimpleCondition"_n))) {
        if (resolves_to(query_builder, "_build_simple_condition"_n, s.d_build_simple_condition))
            return build_simple_condition(s, query_builder, condition, model_class);
        return call_method(query_builder, "_build_simple_condition"_n, condition, model_class);
    }
    if (is_instance(condition, lookup(s.g, "QueryLogicOperation"_n))) {
        if (resolves_to(query_builder, "_build_logic_operation"_n, s.d_build_logic_operation))
            return build_logic_operation(s, condition, model_class);
        return call_method(query_builder, "_build_logic_operation"_n, condition, model_class);
    }
    // Anything that is neither a simple condition nor a group is refused with its type in the
    // message.
    raise_value_error(py::str("未知的条件类型: ") + py::str(py::type::handle_of(condition)));
}

py::object get_where(const State& s, py::handle cls, py::handle condition, py::handle model_class) {
    // Only building the condition may be replaced: the tenant filter below is applied in every
    // case.
    py::object built = resolves_to(cls, "_get_where"_n, s.d_get_where) ? get_where_node(s, condition, model_class)
                                                                 : call_method(cls, "_get_where"_n, condition, model_class);
    py::object apply = lookup(s.g, "TenantManager"_n).attr("apply_tenant_condition"_n);
    // TenantManager is looked up per call and its apply_tenant_condition receives the model and
    // the built condition by keyword; its answer is the WHERE condition returned.
    return call_kw<"db_model", "conditions">(apply, model_class, built);
}

// ---- request check ------------------------------------------------------------------------------

[[noreturn]] void invalid(const State& s, const char* loc_type, py::object message) {
    // The raiser is looked up per call and is expected to raise; if it returns, did_not_raise
    // still keeps this function from returning.
    py::object raiser = lookup(s.g, "raise_request_validation_error"_n);
    call_kw<"loc_type", "msg">(raiser, py::str(loc_type), message);
    did_not_raise(raiser);
}

bool negative(py::handle value) {
    // A non-integer, None included, never counts as negative; True and False are integers of 1 and
    // 0 and are not negative.
    if (!PyLong_Check(value.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Overflow below long long's range is negative; overflow above it is not.
    return overflow < 0 || (overflow == 0 && v < 0);
}

// A lone surrogate can be encoded neither for the database nor into an answer.
bool encodable_text(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    // A one-byte string holds only code points below 256, so it cannot hold a surrogate and is not
    // scanned.
    if (kind == PyUnicode_1BYTE_KIND) return true;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // 0xD800 through 0xDFFF is the surrogate range, which UTF-8 cannot encode.
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

// Every text in a value, inside lists, tuples and mappings too; each container is walked once, so
// a cyclic one ends. No Python code runs during the walk, so borrowed items stay valid.
bool encodable(py::handle value) {
    // A stack rather than recursion, so a deeply nested value cannot exhaust the C stack.
    std::vector<PyObject*> pending{value.ptr()};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        PyObject* v = pending.back();
        pending.pop_back();
        if (PyUnicode_Check(v)) {
            if (!encodable_text(v)) return false;
            continue;
        }
        // Only lists, tuples and dicts, subclasses included, are walked; any other value counts as
        // encodable.
        if (!PyList_Check(v) && !PyTuple_Check(v) && !PyDict_Check(v)) continue;
        // seen records each container, so a list that holds itself is walked once and the loop
        // ends.
        if (!seen.insert(v).second) continue;
        if (PyDict_Check(v)) {
            Py_ssize_t at = 0;
            PyObject *key, *item;
            // Both keys and values of a mapping are checked.
            while (PyDict_Next(v, &at, &key, &item)) {
                pending.push_back(key);
                pending.push_back(item);
            }
        } else {
            // PySequence_Fast_ITEMS reads the item array of a list or a tuple directly, which is
            // why only those two types reach this branch.
            PyObject** items = PySequence_Fast_ITEMS(v);
            pending.insert(pending.end(), items, items + PySequence_Fast_GET_SIZE(v));
        }
    }
    return true;
}

void require_encodable(const State& s, py::handle value, const char* loc) {
    // The message names the place of the bad text, and the same name becomes the error's location.
    if (!encodable(value)) invalid(s, loc, py::str("{}含有无效的 Unicode 文本（单独的代理码位）").format(loc));
}

void at_most(const State& s, Py_ssize_t count, Py_ssize_t limit, const char* loc, const char* what) {
    // Called with running totals, so the request is refused as soon as a count passes its limit
    // and the rest of the tree is not walked.
    if (count > limit) invalid(s, loc, py::str("{}最多{}个").format(what, limit));
}

// The condition tree, walked without recursion: its depth, its size, its list values and texts.
void check_conditions(const State& s, py::handle query) {
    // The request itself is the first node, with depth 1; each group below it adds one level.
    py::object simple = lookup(s.g, "QuerySimpleCondition"_n), group = lookup(s.g, "QueryLogicOperation"_n);
    std::vector<std::pair<py::object, Py_ssize_t>> pending;
    pending.emplace_back(py::reinterpret_borrow<py::object>(query), 1);
    Py_ssize_t conditions = 0, in_values = 0;
    while (!pending.empty()) {
        auto [node, depth] = std::move(pending.back());
        pending.pop_back();
        // The type of every group, the request's own included, must be encodable before it is
        // upper-cased and compared.
        require_encodable(s, node.attr("type"_n), "conditions");
        py::object members = node.attr("conditions"_n);
        if (members.is_none()) continue;
        for (py::handle member : members) {
            // Counted before the member's class is looked at, so a member of an unknown type also
            // counts towards the limit.
            at_most(s, ++conditions, kMaxConditions, "conditions", "条件和条件组合计");
            if (is_instance(member, simple)) {
                require_encodable(s, member.attr("field"_n), "conditions");
                require_encodable(s, member.attr("op"_n), "conditions");
                py::object value = member.attr("val"_n);
                // Only list values add to the IN total, the same test build_simple_condition uses
                // to pick out list values.
                if (PyList_Check(value.ptr())) {
                    in_values += PyList_GET_SIZE(value.ptr());
                    at_most(s, in_values, kMaxInValues, "conditions", "列表值合计");
                }
                // The whole value is walked, so every text inside a list or a mapping is checked
                // as well.
                require_encodable(s, value, "conditions");
            } else if (is_instance(member, group)) {
                // With a limit of 10 the request sits at depth 1, so groups may nest nine deep
                // below it; a group at depth 11 is refused.
                if (depth + 1 > kMaxGroupDepth)
                    invalid(s, "conditions", py::str("条件组最多嵌套{}层").format(kMaxGroupDepth));
                // Members of unknown type are not walked; get_where_node refuses them later.
                pending.emplace_back(py::reinterpret_borrow<py::object>(member), depth + 1);
            }
        }
    }
}

// What no database runs is refused before any statement is built.
void check_limits(const State& s, py::handle query) {
    check_conditions(s, query);
    py::object fields = query.attr("fields"_n);
    if (!fields.is_none()) {
        // The fields list is counted first and then walked as one value, so each expression text
        // is checked for surrogates.
        at_most(s, static_cast<Py_ssize_t>(py::len(fields)), kMaxFields, "fields", "fields ");
        require_encodable(s, fields, "fields");
    }
    py::object orderby = query.attr("orderby"_n);
    if (!orderby.is_none()) {
        at_most(s, static_cast<Py_ssize_t>(py::len(orderby)), kMaxSortKeys, "orderby", "orderby ");
        for (py::handle item : orderby) {
            require_encodable(s, item.attr("field"_n), "orderby");
            require_encodable(s, item.attr("order"_n), "orderby");
        }
    }
    py::object tree = query.attr("tree"_n);
    // Every attribute of the tree settings is checked at once, through the object's attribute
    // dict.
    if (!tree.is_none()) require_encodable(s, tree.attr("__dict__"_n), "tree");
}

void check_query_request(const State& s, py::handle query) {
    // The limits run first, so an oversize or unencodable request is refused before anything on it
    // is changed.
    check_limits(s, query);
    py::object conditions = query.attr("conditions"_n);
    // An empty condition list becomes None, so it counts the same as no conditions.
    if (PyList_Check(conditions.ptr()) && PyList_GET_SIZE(conditions.ptr()) == 0) query.attr("conditions"_n) = py::none();
    // A negative LIMIT or OFFSET means "no limit" to one database and an error to another.
    if (negative(query.attr("page"_n))) invalid(s, "page", py::str("page 必须大于 0"));
    if (negative(query.attr("size"_n))) invalid(s, "size", py::str("size 必须大于 0"));
    if (!truthy(query.attr("format"_n))) {
        // Inferred in this order: tree when tree settings are given, else page when a page is
        // given, else list; with no format and no tree, page 2 infers "page".
        const char* inferred = truthy(query.attr("tree"_n)) ? "tree" : truthy(query.attr("page"_n)) ? "page" : "list";
        query.attr("format"_n) = py::str(inferred);
    }
    py::object format = query.attr("format"_n);
    if (text_equals(format, "tree")) {
        // A tree is always read from its first page, 100 rows unless a size was given.
        query.attr("page"_n) = py::int_(1);
        if (!truthy(query.attr("size"_n))) query.attr("size"_n) = py::int_(100);
        py::object tree = query.attr("tree"_n);
        if (!truthy(tree) || !truthy(tree.attr("field_tag"_n)))
            invalid(s, "tree", py::str("format = tree 时，必须设置 query.tree.field_tag"));
        py::object children = tree.attr("field_children"_n);
        if (truthy(children) && !truthy(tree.attr("children_tag"_n))) {
            invalid(s, "tree", py::str("包含子查询 field_children:") + py::str(children) +
                                   py::str(" 时，必须设置 query.tree.children_tag"));
        }
        // Truthiness is compared, so setting only one of the two, or setting one to an empty text,
        // is refused.
        if (truthy(tree.attr("field_id"_n)) != truthy(tree.attr("field_pid"_n)))
            invalid(s, "tree", py::str("tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"));
    } else if (text_equals(format, "page") && !truthy(query.attr("page"_n))) {
        invalid(s, "page", py::str("format = page 时，必须设置 page，如: page = 1"));
    }
    // Every format still without a size, page and list among them, gets 20; a size of 0 counts as
    // none.
    if (!truthy(query.attr("size"_n))) query.attr("size"_n) = py::int_(20);
}

// ---- trees --------------------------------------------------------------------------------------

// `known` is the field list of `model_class` when the caller already walked it in this call.
py::object build_tree_convert_dict(const State& s, py::handle cls, py::handle items, py::handle field_children,
                                   py::handle tag, py::handle model_class, const FieldList* known = nullptr) {
    // An empty collection comes back as the same object, and the field list is never read for it.
    if (checked_status(PyObject_Length(items.ptr())) == 0) return py::reinterpret_borrow<py::object>(items);
    FieldList walked;
    // Walked once here when the caller had none; the reference below points at whichever list
    // applies.
    if (!known) walked = field_list(s, model_class);
    const FieldList& fields = known ? *known : walked;
    Formatter format(s, cls);
    // Only non-empty text counts: None and "" mean no tag and no sub-collection.
    bool tagged = nonempty_text(tag), with_children = nonempty_text(field_children);
    py::tuple records = snapshot(items);
    const Py_ssize_t count = PyTuple_GET_SIZE(records.ptr());
    py::list nodes(count);
    for (Py_ssize_t r = 0; r < count; ++r) {
        py::object mapping = record_mapping(PyTuple_GET_ITEM(records.ptr(), r));
        py::dict node;
        // The tag is written first, so a declared field of the same name replaces it.
        if (tagged) node["tag"_n] = tag;
        for (std::size_t i = 0; i < fields.fields.size(); ++i) {
            py::object value = output_value(format, lookup(mapping, fields.fields[i]), fields.big[i]);
            checked_status(PyDict_SetItem(node.ptr(), fields.fields[i], value.ptr()));
        }
        // The raw collection is stored unshaped under its own name; build_tree pops it and shapes
        // it as a sub-tree.
        if (with_children) node[field_children] = lookup(mapping, field_children);
        PyList_SET_ITEM(nodes.ptr(), r, node.release().ptr());
    }
    return nodes;
}

// Indexes through the mapping protocol, so a missing key raises KeyError.
py::object item_of(py::handle node, py::handle key) { return checked(PyObject_GetItem(node.ptr(), key.ptr())); }

// Per-node field selection. The expressions are parsed at the first node that needs them and
// kept for the rest of the call; a replaced parser is asked anew for every node.
struct Selection {
    // direct is true while method_name is this module's own, direct_parse while
    // _get_fields_and_alias is; both are decided once, when the selection is built.
    const State& s;
    py::handle cls, fields, tag;
    bool direct, direct_parse;
    py::object aliases;  // field name -> alias, once parsed

    // When set, the parsed aliases live in the caller's SubTrees and are shared by every
    // sub-collection of one tree.
    py::object* shared = nullptr;  // parsed aliases kept by the caller across calls

    Selection(const State& state, py::handle klass, py::handle fields_, py::handle tag_, py::object* shared_ = nullptr)
        : s(state), cls(klass), fields(fields_), tag(tag_), shared(shared_) {
        direct = resolves_to(cls, "method_name"_n, s.d_method_name);
        direct_parse = resolves_to(cls, "_get_fields_and_alias"_n, s.d_get_fields_and_alias);
    }

    py::object parse() {
        py::dict map;
        // For a repeated field name, the later expression's alias is the one kept.
        for (py::handle expr : fields) {
            py::tuple pair = field_and_alias(s, cls, expr);
            map[pair[0]] = pair[1];
        }
        return map;
    }

    void operator()(py::handle node) {
        if (!direct) {
            // A replaced method_name gets every node, matching tag or not, and does all the
            // selecting itself.
            call_method(cls, "method_name"_n, fields, node, tag);
            return;
        }
        select(node);
    }

    void select(py::handle node) {
        // Only nodes whose tag equals this tag are narrowed, and only when fields are given; a
        // node without a "tag" key raises KeyError.
        if (not_equal(item_of(node, "tag"_n), tag) || !truthy(fields)) return;
        py::object map;
        if (direct_parse) {
            py::object& cache = shared ? *shared : aliases;
            // An empty py::object tests false, so the expressions are parsed at the first node
            // that reaches this point.
            if (!cache) cache = parse();
            map = cache;
        } else {
            map = parse();
        }
        // The keys are copied before the loop because the node is changed while they are walked.
        py::object keys = checked(PyMapping_Keys(node.ptr()));
        for (py::handle key : keys) {
            py::object alias = optional_item(map, key);
            // "children" and "tag" are always kept, so linking and tag matching still work after
            // selection.
            bool keep = alias || equal(key, "children"_n) || equal(key, "tag"_n);
            if (!keep) {
                checked_status(PyObject_DelItem(node.ptr(), key.ptr()));
                continue;
            }
            py::object value = item_of(node, key);
            // Each kept key is removed and set again, under its alias or its own name, so kept
            // keys move to the end in the order they were met: {tag, id, name} with "name as
            // title" becomes {tag, title}.
            checked_status(PyObject_DelItem(node.ptr(), key.ptr()));
            set_item(node, alias ? alias : key, value);
        }
    }
};

// Ids of one list of nodes, matched by the interpreter's hashing and equality; the last node with
// an id wins, as a mapping would have it.
class IdIndex {
public:
    // The table is a power of two at least twice the node count and at least 8: 3 nodes give 8
    // slots, 5 give 16. With at most half the slots full, every probe meets an empty slot.
    explicit IdIndex(std::size_t n) {
        std::size_t size = 8;
        while (size < 2 * n) size <<= 1;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }
    void put(py::handle id, Py_ssize_t index) {
        Slot& slot = find(id);
        // A repeated id keeps its first key object, while the index is replaced by the later
        // node's.
        if (!slot.key) slot.key = id.ptr();
        slot.index = index;
    }
    Py_ssize_t get(py::handle id) {
        Slot& slot = find(id);
        // -1 means no node holds the id; build_tree_by_pid then leaves that node at the top.
        return slot.key ? slot.index : -1;
    }

private:
    struct Slot {
        PyObject* key = nullptr;  // borrowed: the caller keeps every id alive
        // Compared before equality, so __eq__ runs only for ids of equal hash.
        Py_hash_t hash = 0;
        Py_ssize_t index = -1;
    };
    Slot& find(py::handle id) {
        // PyObject_Hash returns -1 only with an error set, so -1 without an error needs no special
        // case.
        Py_hash_t hash = PyObject_Hash(id.ptr());
        if (hash == -1 && PyErr_Occurred()) throw_python_error();
        // Linear probing from the hash's low bits; the mask keeps the index inside the table.
        for (std::size_t i = static_cast<std::size_t>(hash) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.key) {
                // A miss records the hash in the empty slot it ends on; the key stays empty, so
                // get still reports the id as absent.
                slot.hash = hash;
                return slot;
            }
            if (slot.hash != hash) continue;
            if (slot.key == id.ptr()) return slot;
            // Equality is the interpreter's, so 1, 1.0 and True are all one id, as they are as
            // dict keys.
            if (equal(slot.key, id)) return slot;
        }
    }
    // Slots are never removed; the index lives for one linking call only.
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// A node that is its own ancestor would hang below itself and drop out of the tree with everything
// under it: in each parent cycle the node first in record order becomes a top node instead.
void cut_cycles(std::vector<Py_ssize_t>& parent) {
    // Each node is visited once over all walks, so the work grows linearly with the node count.
    const std::size_t n = parent.size();
    std::vector<unsigned char> seen(n, 0);  // 0 new, 1 on the current path, 2 settled
    std::vector<Py_ssize_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        path.clear();
        Py_ssize_t j = static_cast<Py_ssize_t>(start);
        // Follows parent links from start until a top node (-1) or an already visited node is met.
        while (j >= 0 && !seen[static_cast<std::size_t>(j)]) {
            seen[static_cast<std::size_t>(j)] = 1;
            path.push_back(j);
            j = parent[static_cast<std::size_t>(j)];
        }
        // Meeting a node still marked 1 means the walk came back onto its own path, so the nodes
        // from j onwards form a cycle; a node marked 2 was settled by an earlier walk.
        if (j >= 0 && seen[static_cast<std::size_t>(j)] == 1) {
            std::size_t k = path.size();
            // Searches back along the path for j, the point where the cycle begins.
            while (path[--k] != j) {
            }
            // With parents [1, 2, 0] the walk from 0 finds the cycle 0, 1, 2; node 0 becomes a top
            // node, node 2 hangs below it and node 1 below 2. A node that is its own parent
            // becomes a top node.
            Py_ssize_t first = j;
            for (std::size_t m = k; m < path.size(); ++m) first = std::min(first, path[m]);
            parent[static_cast<std::size_t>(first)] = -1;
        }
        for (Py_ssize_t p : path) seen[static_cast<std::size_t>(p)] = 2;
    }
}

py::object build_tree_by_pid(const State& s, py::handle cls, py::handle dict_items, py::handle field_id,
                             py::handle field_pid, py::handle tag, py::handle fields, py::object* parsed = nullptr) {
    // An empty list comes back as the same object.
    if (checked_status(PyObject_Length(dict_items.ptr())) == 0) return py::reinterpret_borrow<py::object>(dict_items);
    Selection select(s, cls, fields, tag, parsed);
    // The nodes are taken once into a tuple, which also keeps each node alive for the borrowed
    // handles below.
    py::tuple nodes = snapshot(dict_items);
    const Py_ssize_t n = PyTuple_GET_SIZE(nodes.ptr());
    auto node_at = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(nodes.ptr(), i)); };
    // Without both id fields there is no tree: every node is narrowed and returned flat, in record
    // order.
    if (field_id.is_none() || field_pid.is_none()) {
        py::list flat(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            select(node_at(i));
            PyList_SET_ITEM(flat.ptr(), i, node_at(i).inc_ref().ptr());
        }
        return flat;
    }
    std::vector<py::object> ids;
    ids.reserve(static_cast<std::size_t>(n));
    IdIndex index(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The ids vector owns every id, which the index only borrows.
        ids.push_back(item_of(node_at(i), field_id));
        // All ids are indexed before any parent is looked up, so a child may come before its
        // parent in the records.
        index.put(ids.back(), i);
    }
    std::vector<Py_ssize_t> parent(static_cast<std::size_t>(n), -1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object pid = item_of(node_at(i), field_pid);
        // A None parent id, or one that no node holds, leaves the node at the top.
        if (!pid.is_none()) parent[static_cast<std::size_t>(i)] = index.get(pid);
    }
    // Cycles are cut before any node is attached, so each node is attached exactly once.
    cut_cycles(parent);
    py::list roots;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle node = node_at(i);
        Py_ssize_t p = parent[static_cast<std::size_t>(i)];
        if (p < 0) {
            // Nodes are narrowed only after every id and parent id has been read, so selection may
            // drop or rename those fields without breaking the links.
            select(node);
            roots.append(node);
            continue;
        }
        py::handle owner = node_at(p);
        // An owner that already holds a "children" list, such as one built from a sub-collection,
        // gets the linked nodes appended to that list.
        if (!contains(owner, "children"_n)) set_item(owner, "children"_n, py::list());
        select(node);
        // Children keep their record order under each owner, as roots do in the result.
        append_to(item_of(owner, "children"_n), node);
    }
    return roots;
}

// One tree's sub-collections share their class's field list and their parsed field expressions.
struct SubTrees {
    // Built once, at the first non-empty sub-collection of a tree, and then used by every later
    // one.
    std::unique_ptr<FieldList> fields;
    py::object parsed;
};

py::object convert_nodes(const State& s, py::handle cls, py::handle items, py::handle field_children, py::handle tag,
                         py::handle model_class, SubTrees* shared = nullptr) {
    if (resolves_to(cls, "_build_tree_convert_dict"_n, s.d_build_tree_convert_dict)) {
        // The direct call skips the binding's keyword checks, so the exact-text rule for both
        // keyword arguments is applied here.
        check_text("field_children", field_children, true);
        check_text("tag", tag, true);
        if (shared && !shared->fields) {
            // An empty collection gets no field list, since build_tree_convert_dict returns it
            // without reading one.
            if (checked_status(PyObject_Length(items.ptr())) > 0) shared->fields = std::make_unique<FieldList>(field_list(s, model_class));
        }
        return build_tree_convert_dict(s, cls, items, field_children, tag, model_class,
                                       shared ? shared->fields.get() : nullptr);
    }
    // A replaced step is called with the three keywords its signature declares after the '*'.
    return call_method_kw<"field_children", "tag", "model_class">(cls, "_build_tree_convert_dict"_n, items,
                                                                  field_children, tag, model_class);
}

py::object link_nodes(const State& s, py::handle cls, py::handle nodes, py::handle field_id, py::handle field_pid,
                      py::handle tag, py::handle fields, py::object* parsed = nullptr) {
    // The shared parse cache is handed on only on the direct path; a replaced step gets the plain
    // arguments.
    if (resolves_to(cls, "_build_tree_by_pid"_n, s.d_build_tree_by_pid))
        return build_tree_by_pid(s, cls, nodes, field_id, field_pid, tag, fields, parsed);
    return call_method(cls, "_build_tree_by_pid"_n, nodes, field_id, field_pid, tag, fields);
}

py::object build_tree(const State& s, py::handle cls, py::handle items, py::handle query, py::handle model_class,
                      py::handle response_class) {
    py::object tree = query.attr("tree"_n);
    py::object field_children = tree.attr("field_children"_n);
    py::handle shaping = response_class.is_none() ? model_class : response_class;
    // The top nodes are shaped by the response class when one is given, and carry the tree's
    // field_tag.
    py::object nodes = convert_nodes(s, cls, items, field_children, tree.attr("field_tag"_n), shaping);
    if (nonempty_text(field_children)) {
        // The sub-collection's class is the target class of the relationship on the model,
        // whatever class shapes the top nodes.
        py::object target = model_class.attr(field_children).attr("mapper"_n).attr("class_"_n);
        py::object children_tag = tree.attr("children_tag"_n);
        py::object children_id = tree.attr("children_id"_n), children_pid = tree.attr("children_pid"_n);
        py::object children_fields = tree.attr("children_fields"_n);
        SubTrees shared;
        for (py::handle node : nodes) {
            // The raw collection is popped, so the node is left with a "children" key only when
            // the collection held records.
            py::object collection = call_method(node, "pop"_n, field_children);
            if (collection.is_none() || !truthy(collection)) continue;
            // Sub-nodes carry no collections of their own: only one level of sub-collections is
            // read.
            py::object sub = convert_nodes(s, cls, collection, py::none(), children_tag, target, &shared);
            // Each sub-collection is linked with the children_* settings, and the result becomes
            // the node's "children", to which top-level linking may append further nodes.
            node["children"_n] =
                link_nodes(s, cls, sub, children_id, children_pid, children_tag, children_fields, &shared.parsed);
        }
    }
    // The top-level link narrows the tree's tagged nodes to the request's own fields.
    return link_nodes(s, cls, nodes, tree.attr("field_id"_n), tree.attr("field_pid"_n), tree.attr("field_tag"_n),
                      query.attr("fields"_n));
}

// ---- operations no caller uses --------------------------------------------------------------------

py::object get_response_class_from_items_0(const State& s, py::handle item) {
    py::object klass = py::reinterpret_borrow<py::object>(py::type::handle_of(item));
    // The item's class module is imported by name; the item's class is the answer whenever that
    // module has no class named after it with "Response" added.
    py::object module = call(lookup(s.g, "importlib"_n).attr("import_module"_n), klass.attr("__module__"_n));
    py::object name = concat({text_of(klass.attr("__name__"_n)), "Response"_n});
    py::object found = py::getattr(module, name, py::none());
    return found.is_none() ? klass : found;
}

py::object result_select_fields(const State& s, py::handle cls, py::handle item, py::handle item_keys,
                                py::handle fields, py::handle result_item) {
    // With no fields the item is returned as it is, and result_item is left untouched.
    if (!truthy(fields)) return py::reinterpret_borrow<py::object>(item);
    for (py::handle expr : fields) {
        py::tuple pair = field_and_alias(s, cls, expr);
        // Values are copied in under their aliases; when result_item is the item itself, its
        // original keys stay beside the aliased ones.
        result_item[pair[1]] = item_of(item, pair[0]);
    }
    // The children are carried over whenever the keys given include "children".
    if (contains(item_keys, "children"_n)) result_item["children"_n] = item_of(item, "children"_n);
    return py::reinterpret_borrow<py::object>(result_item);
}

py::list reset_select_fields_with_tag(py::handle cls, py::handle items, py::handle tag, py::handle fields) {
    // Children are handled through the class method for each level, so the interpreter's recursion
    // limit bounds how deep this goes.
    RecursionGuard nested(" while selecting fields of nested nodes");
    py::list result;
    for (py::handle node : items) {
        // Children are narrowed before their owner, so each level is done from the bottom up.
        if (contains(node, "children"_n)) {
            node["children"_n] =
                call_method(cls, "_reset_select_fields_with_tag"_n, item_of(node, "children"_n), tag, fields);
        }
        // Only nodes that have a "tag" key equal to the tag are narrowed; others pass unchanged.
        if (contains(node, "tag"_n) && item_of(node, "tag"_n).equal(tag)) {
            call_method(cls, "_result_select_fields"_n, node, call_method(node, "keys"_n), fields, node);
        }
        // The returned list is new, but it holds the same node objects, changed in place.
        result.append(node);
    }
    return result;
}

// ---- module -------------------------------------------------------------------------------------

py::object descriptor(py::handle cls, const char* name) {
    // Reads the raw entry from the class namespace, the classmethod or staticmethod object itself,
    // which is what resolves_to later compares against.
    return cls.attr("__dict__")[name];
}

void body(Module& m) {
    // Must run before any datetime macro is used; it leaves PyDateTimeAPI null on failure.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_python_error();
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"];
    py::module_ typing = import_module("typing");
    py::module_ sqlmodel = import_module("sqlmodel");
    py::module_ sqlalchemy = import_module("sqlalchemy");
    py::module_ records = import_module("korvell_core.schemas.query_request");
    py::module_ bramock = import_module("korvell_core.tools.bramock");
    py::module_ type_vars = import_module("korvell_core.type.var");
    // Added to the module globals, where the per-call lookups through State::g find them and where
    // an application or test may rebind them.
    m.add("logging", import_module("logging"));
    m.add("importlib", import_module("importlib"));
    m.add("Optional", typing.attr("Optional"));
    m.add("Type", typing.attr("Type"));
    m.add("SQLModel", sqlmodel.attr("SQLModel"));
    m.add("and_", sqlmodel.attr("and_"));
    m.add("or_", sqlmodel.attr("or_"));
    m.add("AutoString", sqlmodel.attr("AutoString"));
    m.add("BigInteger", sqlalchemy.attr("BigInteger"));
    m.add("TenantManager", import_module("korvell_core.tools.skellan").attr("TenantManager"));
    m.add("raise_request_validation_error",
          import_module("korvell_core.exception.ferrisk").attr("raise_request_validation_error"));
    m.add("get_class_fields_with_sa_type", bramock.attr("get_class_fields_with_sa_type"));
    m.add("convert_datetime_iso_to_standard", bramock.attr("convert_datetime_iso_to_standard"));
    // The request record classes are re-exported, so check_conditions and get_where_node find them
    // through the globals.
    for (const char* name : {"Condition", "QuerySimpleCondition", "QueryLogicOperation", "QueryRequest"})
        m.add(name, records.attr(name));
    m.add("SQLModelDB", type_vars.attr("SQLModelDB"));
    m.add("SQLModelResponse", type_vars.attr("SQLModelResponse"));

    // Shared so that every method lambda keeps the state alive for as long as the class exists.
    auto state = std::make_shared<State>();
    State& s = *state;
    s.g = g;
    py::module_ re = import_module("re");
    // Compiled once; the pattern anchors at both ends, so trailing text after the alias is
    // refused.
    s.field_expr = re.attr("compile")(R"(^(\w+)(?:\s+as\s+(\w+))?$)", re.attr("IGNORECASE"));
    s.convert_iso = bramock.attr("convert_datetime_iso_to_standard");
    s.timezone = import_module("datetime").attr("timezone");
    py::module_ decimal = import_module("decimal");
    s.decimal_type = decimal.attr("Decimal");
    s.invalid_operation = decimal.attr("InvalidOperation");
    s.true_ = sqlalchemy.attr("true");
    s.false_ = sqlalchemy.attr("false");
    s.small_integer = sqlalchemy.attr("SmallInteger");
    s.big_integer = sqlalchemy.attr("BigInteger");
    s.integer = sqlalchemy.attr("Integer");
    s.date_time = sqlalchemy.attr("DateTime");
    s.string = sqlalchemy.attr("String");
    s.enumeration = sqlalchemy.attr("Enum");
    s.type_decorator = sqlalchemy.attr("TypeDecorator");
    s.utc = s.timezone.attr("utc");
    s.type_coerce = sqlalchemy.attr("type_coerce");
    s.boolean = sqlalchemy.attr("Boolean");

    // The annotations below are built from the globals just added, using typing's Type and
    // Optional.
    py::object Type = g["Type"], Optional = g["Optional"];
    py::object sqlmodel_class = Type[g["SQLModel"]];
    py::object query_request = g["QueryRequest"], condition = g["Condition"];
    py::object optional_text = Optional[str];
    // Each lambda copies this shared pointer, so the state outlives the body function.
    const StatePtr& st = state;

    py::object cls =
        m.klass("QueryBuilder")
            .classmethod("build_list",
                         {"cls", "request_fields", "items", Param("model_class").ann(Type[g["SQLModelDB"]]),
                          Param("response_class").ann(Type[g["SQLModelResponse"]]).def(py::none())},
                         [st](py::handle cls, py::handle request_fields, py::handle items, py::handle model_class,
                              py::handle response_class) {
                             return build_list(*st, cls, request_fields, items, model_class, response_class);
                         })
            .classmethod("_get_result_fields", {"cls", "request_fields", "result_fields"},
                         [st](py::handle cls, py::handle request_fields, py::handle result_fields) {
                             return get_result_fields(*st, cls, request_fields, result_fields);
                         })
            .classmethod("_format_datetime", {"cls", "value"},
                         [st](py::handle, py::handle value) {
                             // When called from Python, the converter's identity is checked anew
                             // on every call.
                             bool direct_iso = lookup(st->g, "convert_datetime_iso_to_standard"_n).is(st->convert_iso);
                             return format_datetime(*st, value, direct_iso);
                         })
            .staticmethod("get_order_by", {Param("query").ann(query_request), Param("model_class").ann(sqlmodel_class)},
                          get_order_by)
            .classmethod("get_fields",
                         {"cls", Param("query").ann(query_request), Param("model_class").ann(sqlmodel_class)},
                         [st](py::handle cls, py::handle query, py::handle model_class) {
                             return get_fields(*st, cls, query, model_class);
                         })
            .staticmethod("_get_fields_and_alias", {Param("expr").ann(str)},
                          [st](py::handle expr) { return parse_field_expression(*st, expr); })
            .classmethod("get_where",
                         {"cls", Param("condition").ann(condition), Param("model_class").ann(sqlmodel_class)},
                         [st](py::handle cls, py::handle condition, py::handle model_class) {
                             return get_where(*st, cls, condition, model_class);
                         })
            .staticmethod("_get_where", {Param("condition").ann(condition), Param("model_class").ann(sqlmodel_class)},
                          [st](py::handle condition, py::handle model_class) {
                              return get_where_node(*st, condition, model_class);
                          })
            .classmethod("_build_simple_condition",
                         {"cls", Param("condition").ann(g["QuerySimpleCondition"]),
                          Param("model_class").ann(sqlmodel_class)},
                         [st](py::handle cls, py::handle condition, py::handle model_class) {
                             return build_simple_condition(*st, cls, condition, model_class);
                         })
            .staticmethod("get_condition_python_value", {"field", "field_type", "field_value"},
                          [st](py::handle field, py::handle field_type, py::handle field_value) {
                              return get_condition_python_value(*st, field, field_type, field_value);
                          })
            .staticmethod("_build_logic_operation",
                          {Param("operation").ann(g["QueryLogicOperation"]), Param("model_class").ann(sqlmodel_class)},
                          [st](py::handle operation, py::handle model_class) {
                              return build_logic_operation(*st, operation, model_class);
                          })
            .classmethod("_build_tree_convert_dict",
                         {"cls", "items", "*", Param("field_children").ann(optional_text),
                          Param("tag").ann(optional_text), "model_class"},
                         [st](py::handle cls, py::handle items, py::handle field_children, py::handle tag,
                              py::handle model_class) {
                             return build_tree_convert_dict(*st, cls, items, field_children, tag, model_class);
                         })
            .classmethod("_get_response_class_from_items_0", {"cls", "item"},
                         [st](py::handle, py::handle item) { return get_response_class_from_items_0(*st, item); })
            .classmethod("_build_tree_by_pid", {"cls", "dict_items", "field_id", "field_pid", "tag", "fields"},
                         [st](py::handle cls, py::handle dict_items, py::handle field_id, py::handle field_pid,
                              py::handle tag, py::handle fields) {
                             return build_tree_by_pid(*st, cls, dict_items, field_id, field_pid, tag, fields);
                         })
            .classmethod("method_name", {"cls", "fields", "item", "tag"},
                         [st](py::handle cls, py::handle fields, py::handle item, py::handle tag) {
                             Selection select(*st, cls, fields, tag);
                             // Called from Python, the selection parses the field expressions on
                             // every call, since it has no cache that outlives the call.
                             select.direct_parse = false;
                             select.select(item);
                         })
            .classmethod("build_tree",
                         {"cls", "items", "*", Param("query").ann(query_request), "model_class", "response_class"},
                         [st](py::handle cls, py::handle items, py::handle query, py::handle model_class,
                              py::handle response_class) {
                             return build_tree(*st, cls, items, query, model_class, response_class);
                         })
            .classmethod("_reset_select_fields_with_tag", {"cls", "items", "tag", "fields"},
                         [](py::handle cls, py::handle items, py::handle tag, py::handle fields) {
                             return reset_select_fields_with_tag(cls, items, tag, fields);
                         })
            .classmethod("_result_select_fields", {"cls", "item", "item_keys", "fields", "result_item"},
                         [st](py::handle cls, py::handle item, py::handle item_keys, py::handle fields,
                              py::handle result_item) {
                             return result_select_fields(*st, cls, item, item_keys, fields, result_item);
                         })
            .classmethod("check_query_request", {"cls", "query"},
                         [st](py::handle, py::handle query) { check_query_request(*st, query); })
            .build();
    // Taken after the class is built, so they are the exact namespace entries that a subclass or a
    // rebinding would have to replace.
    s.d_format_datetime = descriptor(cls, "_format_datetime");
    s.d_get_fields_and_alias = descriptor(cls, "_get_fields_and_alias");
    s.d_get_result_fields = descriptor(cls, "_get_result_fields");
    s.d_get_where = descriptor(cls, "_get_where");
    s.d_build_simple_condition = descriptor(cls, "_build_simple_condition");
    s.d_get_condition_python_value = descriptor(cls, "get_condition_python_value");
    s.d_build_logic_operation = descriptor(cls, "_build_logic_operation");
    s.d_build_tree_convert_dict = descriptor(cls, "_build_tree_convert_dict");
    s.d_build_tree_by_pid = descriptor(cls, "_build_tree_by_pid");
    s.d_method_name = descriptor(cls, "method_name");
    m.add("QueryBuilder", cls);
    // The limits are exported, so Python code can read the same numbers the checks use.
    m.add("MAX_GROUP_DEPTH", py::int_(kMaxGroupDepth));
    m.add("MAX_CONDITIONS", py::int_(kMaxConditions));
    m.add("MAX_FIELDS", py::int_(kMaxFields));
    m.add("MAX_SORT_KEYS", py::int_(kMaxSortKeys));
    m.add("MAX_IN_VALUES", py::int_(kMaxInValues));
    m.add("MAX_LIKE_LENGTH", py::int_(kMaxLikeLength));
}

}  // namespace

KORVELL_MODULE(tandrel, body)
