// The query builder: a JSON query request becomes the WHERE condition (with the tenant filter in
// front), the selected columns and the ordering of one SELECT, and the rows that come back become
// plain mappings, as a flat list or as a tree linked by id and parent id.
//
// Operations reach one another through the class (`cls`, or `QueryBuilder` for the static ones),
// so a subclass can replace any step. When the step found there is still this module's own, the
// loops call it directly in C++ instead of going back through Python for every row.
//
// One module in four files: limits.cpp (limits and text checks of a request, and what a column
// holds), conditions.cpp (field names, values and conditions), shaping.cpp (rows into lists and
// trees), module.cpp (the class, and the column checks the record schemas share).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "interop/exact_type.hpp"
#include "interop/interop.hpp"
#include "interop/lookups.hpp"

#include <datetime.h>

namespace tandrel {

using namespace interop;

// What one request may ask of the database: within what SQLite and PostgreSQL both run (SQLite's
// parser stack and expression depth of 1,000, its 2,000 result columns and ORDER BY terms, its LIKE
// patterns of 50,000 bytes; PostgreSQL's 1,664 result columns and 32,767 bind parameters).
constexpr Py_ssize_t kMaxGroupDepth = 10;     // groups, the request itself being the first
constexpr Py_ssize_t kMaxConditions = 2000;   // conditions and groups below the request
constexpr Py_ssize_t kMaxFields = 1000;
constexpr Py_ssize_t kMaxSortKeys = 1000;
constexpr Py_ssize_t kMaxInValues = 10000;    // the list values of all conditions together
constexpr Py_ssize_t kMaxLikeLength = 10000;  // characters, each at most 4 bytes in UTF-8
// A group's members are joined in parenthesised runs of this many: SQLite parses a chain of N
// members N deep, so an OR list of 1,000 ids would pass its expression depth otherwise.
constexpr std::size_t kRunLength = 32;

// The module's state. Cached here: what nothing rebinds (the compiled pattern, library classes and
// constants, the operations as the class namespace holds them, to recognise a replaced step).
// Looked up per call through `g`: the module globals an application or a test may rebind
// (`QueryBuilder`, `TenantManager`, the error raiser, the converters), so a rebinding counts at once.
struct State {
    py::dict g;
    py::object refusal;     // the class of what the client got wrong (`_Refusal`)
    py::object field_expr;  // compiled field-expression pattern
    py::object moment;      // `_Moment`: a date or time column compared by the moment it holds
    py::object convert_iso;  // bramock's converter, as imported
    py::object timezone, decimal_type, invalid_operation, true_, false_;
    // column types the value checks tell apart, and what keeps a run of members in parentheses
    py::object small_integer, big_integer, integer, date_time, date, time_of_day, bind_parameter, string, enumeration, type_decorator, type_coerce, boolean, json, array;
    // the operations as placed in the class namespace
    py::object d_format_datetime, d_get_fields_and_alias, d_get_result_fields, d_get_where, d_build_simple_condition,
        d_get_condition_python_value, d_build_logic_operation, d_build_tree_convert_dict, d_build_tree_by_pid,
        d_method_name;
};
using StatePtr = std::shared_ptr<State>;


// A request the client got wrong, in the builder's own words: a ValueError of the class every query
// route answers as invalid input; anything else failing on the query path stays the server's.
[[noreturn]] inline void refuse(const State& s, py::handle message) {
    PyErr_SetObject(s.refusal.ptr(), message.ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// The binding's own exact-text rule, for the direct calls that skip the binding.
inline void check_text(const char* name, py::handle value, bool allow_none) {
    if (PyUnicode_CheckExact(value.ptr()) || (allow_none && value.is_none())) return;
    refuse_type(name, "str", value);
}

inline bool nonempty_text(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

inline bool text_equals(py::handle value, const char* ascii) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

// datetime.h keeps its C API in a static of each file: every file that reads it imports it, once,
// when the module body runs.
void import_datetime_conditions();
void import_datetime_shaping();

// conditions.cpp
py::object make_moment_class(Module& m, const State& s);
py::object mapped_column(const State& s, py::handle model_class, py::handle field);
py::tuple parse_field_expression(const State& s, py::handle expr);
py::tuple field_and_alias(const State& s, py::handle cls, py::handle expr);
py::tuple get_result_fields(const State& s, py::handle cls, py::handle request_fields, py::handle result_fields);
py::list get_fields(const State& s, py::handle cls, py::handle query, py::handle model_class);
py::list get_order_by(const State& s, py::handle query, py::handle model_class);
py::object get_condition_python_value(const State& s, py::handle field, py::handle field_type, py::handle field_value);
py::object build_simple_condition(const State& s, py::handle cls, py::handle condition, py::handle model_class);
py::object build_logic_operation(const State& s, py::handle operation, py::handle model_class);
py::object get_where_node(const State& s, py::handle condition, py::handle model_class);
py::object get_where(const State& s, py::handle cls, py::handle condition, py::handle model_class);

// limits.cpp
void check_query_request(const State& s, py::handle query);
// What a column holds, for the query builder and the record schemas alike (published by
// korvell_core.tools.column_rules): an integer column's width, signed, the same on both databases; no text holding NUL,
// which PostgreSQL cannot store.
struct IntBounds {
    long long low, high;
};
std::optional<int> column_int_bits(const State& s, py::handle column_type);  // none: no integer type
IntBounds int_bounds(int bits);                                             // bits in 1..64
bool fits_int_bits(py::handle value, int bits);                             // value: an integer
bool holds_nul(py::handle value);                                           // false for what is no text

// shaping.cpp
struct FieldList;
py::object format_datetime(const State& s, py::handle value, bool direct_iso);
py::list build_list(const State& s, py::handle cls, py::handle request_fields, py::handle items,
                    py::handle model_class, py::handle response_class);
// `known` is the field list of `model_class` when the caller already walked it in this call.
py::object build_tree_convert_dict(const State& s, py::handle cls, py::handle items, py::handle field_children,
                                   py::handle tag, py::handle model_class, const FieldList* known = nullptr);
py::object build_tree_by_pid(const State& s, py::handle cls, py::handle dict_items, py::handle field_id,
                             py::handle field_pid, py::handle tag, py::handle fields, py::object* parsed = nullptr);
py::object build_tree(const State& s, py::handle cls, py::handle items, py::handle query, py::handle model_class,
                      py::handle response_class);
void select_fields(const State& s, py::handle cls, py::handle fields, py::handle item, py::handle tag);
py::object get_response_class_from_items_0(const State& s, py::handle item);
py::object result_select_fields(const State& s, py::handle cls, py::handle item, py::handle item_keys,
                                py::handle fields, py::handle result_item);
py::list reset_select_fields_with_tag(py::handle cls, py::handle items, py::handle tag, py::handle fields);

}  // namespace tandrel
