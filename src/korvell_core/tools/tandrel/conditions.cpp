// Field names, condition values in their column's terms, and the WHERE condition of a request.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tandrel.hpp"

namespace tandrel {

void import_datetime_conditions() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_python_error();
}

// ---- field names -------------------------------------------------------------------------------

// Only mapped columns may name a condition, a sort key or a selected field: anything else (a
// relationship, a method, `metadata`, a dunder, text that is no identifier) never reaches SQL.
py::object mapped_column(const State& s, py::handle model_class, py::handle field) {
    py::object mapper = py::getattr(model_class, "__mapper__"_n, py::none());
    bool mapped = !mapper.is_none() && PyUnicode_Check(field.ptr()) && contains(mapper.attr("column_attrs"_n), field);
    if (!mapped) {
        refuse(s, py::str("{}中没有'{}'字段").format(model_class.attr("__name__"_n), field));
    }
    return model_class.attr(field);
}

py::tuple parse_field_expression(const State& s, py::handle expr) {
    check_text("expr", expr, false);
    py::object trimmed = call_method(expr, "strip"_n);
    py::object match = call_method(s.field_expr, "match"_n, trimmed);
    if (match.is_none()) refuse(s, py::str("无法解析字段表达式: ") + py::str(trimmed));
    py::object name = call_method(match, "group"_n, py::int_(1));
    py::object alias = call_method(match, "group"_n, py::int_(2));
    return py::make_tuple(name, alias.is_none() ? name : alias);
}

py::tuple field_and_alias(const State& s, py::handle cls, py::handle expr) {
    if (type_attribute_is(cls, "_get_fields_and_alias"_n, s.d_get_fields_and_alias)) return parse_field_expression(s, expr);
    return call_method(cls, "_get_fields_and_alias"_n, expr);
}

py::tuple get_result_fields(const State& s, py::handle cls, py::handle request_fields, py::handle result_fields) {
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
    for (py::handle expr : query.attr("fields"_n)) {
        py::tuple pair = field_and_alias(s, cls, expr);
        columns.append(mapped_column(s, model_class, pair[0]));
    }
    return columns;
}

py::list get_order_by(const State& s, py::handle query, py::handle model_class) {
    py::list ordering;
    for (py::handle item : query.attr("orderby"_n)) {
        py::object column = mapped_column(s, model_class, item.attr("field"_n));
        py::object order = call_method(item.attr("order"_n), "lower"_n);
        ordering.append(text_equals(order, "desc") ? call_method(column, "desc"_n) : column);
    }
    return ordering;
}


// ---- conditions ---------------------------------------------------------------------------------

[[noreturn]] void raise_with_cause(const State& s, const py::object& message, const py::error_already_set& cause) {
    PyObject* error = checked(PyObject_CallOneArg(s.refusal.ptr(), message.ptr())).release().ptr();
    PyObject* inner = cause.value().ptr();
    Py_INCREF(inner);
    PyException_SetCause(error, inner);
    Py_INCREF(inner);
    PyException_SetContext(error, inner);
    PyErr_SetRaisedException(error);
    throw py::error_already_set();
}

[[noreturn]] void not_text(py::handle value) {
    PyErr_Format(PyExc_TypeError, "expected a text, got %.200s", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

bool is_truth_word(py::handle lowered, bool& result) {
    static const char* const yes[] = {"true", "1", "yes", "on"};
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
        bool has_time = holds_char(value, 'T') || holds_char(value, ' ');
        py::object iso = has_time ? call_method(textual, "replace"_n, " "_n, "T"_n, py::int_(1))
                                  : py::object(textual + "T00:00:00"_n);
        return call_method(target, "fromisoformat"_n, iso);
    }
    if (t == reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType)) {
        if (!PyUnicode_Check(value.ptr())) not_text(value);
        return call_method(target, "fromisoformat"_n, value);
    }
    if (t == reinterpret_cast<PyObject*>(&PyLong_Type) && PyFloat_Check(value.ptr())) {
        py::object integral = call_method(value, "is_integer"_n);
        if (!truthy(integral)) raise_value_error(py::str("a fraction cannot become an integer"));
        return call(target, value);
    }
    if (t == s.decimal_type.ptr() && PyFloat_Check(value.ptr())) {
        return call(target, text_of(value));
    }
    return call(target, value);
}

// What a column holds beyond its value class: the width of an integer column.
struct ColumnRule {
    py::object target;
    int bits = 64;
};

ColumnRule column_rule(const State& s, py::object target, py::handle field_type) {
    ColumnRule rule{std::move(target)};
    if (rule.target.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type)) {
        // an integer value for a column of no integer type binds as 64 bits
        rule.bits = column_int_bits(s, field_type).value_or(64);
    }
    return rule;
}

// A text no database holds: refused here so it never reaches the driver, whose error would carry
// the statement text. Said as a record body's text is refused: it is no failed conversion.
py::object storable(const State& s, py::object value) {
    if (holds_nul(value)) refuse(s, py::str("文本不能包含 NUL 字符"));
    return value;
}

// The value in the column's own terms, alike on every dialect: an integer within the column's width.
py::object within_column(const State& s, py::handle field, py::object value, const ColumnRule& rule) {
    if (rule.target.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type) && PyLong_Check(value.ptr())) {
        if (!fits_int_bits(value, rule.bits)) {
            const IntBounds bounds = int_bounds(rule.bits);
            refuse(s,
                py::str("'{}'是{}位整数字段，值须在{}到{}之间").format(field, rule.bits, bounds.low, bounds.high));
        }
    }
    return value;
}

// A date-time with an offset as the naive local time a naive column holds (update_at is stamped
// with the local clock); any other value as it is.
py::object in_local_time(const State& s, py::handle field, py::handle value) {
    PyObject* v = value.ptr();
    if (PyDateTime_Check(v) && PyDateTime_DATE_GET_TZINFO(v) != Py_None) {
        py::object local;
        // past year 1 or 9999 in local time, or beyond what the C library's clock converts
        if (catching_only([&] { local = call_method(value, "astimezone"_n); }, PyExc_OverflowError, PyExc_OSError)) {
            refuse(s, py::str("'{}'的时间换成本地时间后超出范围").format(field));
        }
        PyObject* u = local.ptr();
        // a subclass's astimezone may answer anything; the fields are read only from a datetime
        if (!PyDateTime_Check(u)) {
            PyErr_Format(PyExc_TypeError, "astimezone() returned %.200s, not a datetime", Py_TYPE(u)->tp_name);
            throw py::error_already_set();
        }
        return checked(PyDateTime_FromDateAndTime(PyDateTime_GET_YEAR(u), PyDateTime_GET_MONTH(u),
                                                     PyDateTime_GET_DAY(u), PyDateTime_DATE_GET_HOUR(u),
                                                     PyDateTime_DATE_GET_MINUTE(u), PyDateTime_DATE_GET_SECOND(u),
                                                     PyDateTime_DATE_GET_MICROSECOND(u)));
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object convert_one(const State& s, py::handle field, py::handle value, const ColumnRule& rule) {
    if (value.is_none()) return py::none();
    py::handle target = rule.target;
    bool is = is_instance(value, target);
    py::object converted;
    auto conversion = [&](const py::error_already_set& e) {
        return e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError) ||
               (target.is(s.decimal_type) && e.matches(s.invalid_operation));
    };
    Caught e = catching(
        [&] { converted = is ? py::reinterpret_borrow<py::object>(value) : convert_value(s, value, target); },
        conversion);
    if (e) {
        py::object message = py::str("不能将'") + py::str(value) + py::str("'(type ") +
                             py::str(class_of(value).attr("__name__"_n)) + py::str(")转换为'") +
                             py::str(field) + py::str("'type ") + py::str(target.attr("__name__"_n));
        raise_with_cause(s, message, *e);
    }
    return within_column(s, field, storable(s, std::move(converted)), rule);
}

py::object value_type(const State& s, py::handle field, py::handle field_type) {
    if (is_instance(field_type, lookup(s.g, "AutoString"_n))) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    try {
        py::object target = field_type.attr("python_type"_n);
        // a type whose values are read as text (a network address): compared as its text
        if (target.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return target;
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    }
    py::object root = call_method(lookup(s.g, "logging"_n), "getLogger"_n);
    call_method(root, "warning"_n, py::str(field) + py::str("的类型判断出现异常，请联系管理员处理该隐患"));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

py::object get_condition_python_value(const State& s, py::handle field, py::handle field_type, py::handle field_value) {
    ColumnRule rule = column_rule(s, value_type(s, field, field_type), field_type);
    if (!PyList_Check(field_value.ptr())) return convert_one(s, field, field_value, rule);
    py::tuple items = snapshot(field_value);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    FillingList converted(n);
    for (Py_ssize_t i = 0; i < n; ++i) converted.set(i, convert_one(s, field, PyTuple_GET_ITEM(items.ptr(), i), rule));
    return converted.done();
}

// A column of text, also behind a decorated type (SQLModel's own strings are such).
bool text_column(const State& s, py::handle type) {
    py::object stored = is_instance(type, s.type_decorator) ? py::object(type.attr("impl_instance"_n))
                                                            : py::reinterpret_borrow<py::object>(type);
    return is_instance(stored, s.string) && !is_instance(stored, s.enumeration);
}

// A truth value stays one for an integer column (a bool is an int), but PostgreSQL compares no
// integer with a boolean: it is bound as 1 or 0, so both databases select the same rows.
py::object truth_as_integer(py::handle type, py::object value) {
    auto is_truth = [](py::handle v) { return PyBool_Check(v.ptr()); };
    bool single = is_truth(value);
    bool listed = false;
    if (!single && PyList_Check(value.ptr())) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(value.ptr()); i < n && !listed; ++i)
            listed = is_truth(PyList_GET_ITEM(value.ptr(), i));
    }
    if (!single && !listed) return value;
    py::object target;
    try {
        target = optional_attr(type, "python_type"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        return value;  // a column of no value type: compared as text
    }
    if (!target || !PyType_Check(target.ptr()) || target.ptr() == reinterpret_cast<PyObject*>(&PyBool_Type) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(target.ptr()), &PyLong_Type))
        return value;
    auto as_int = [&](py::handle v) -> py::object {
        if (is_truth(v)) return py::int_(v.ptr() == Py_True ? 1 : 0);
        return py::reinterpret_borrow<py::object>(v);
    };
    if (single) return as_int(value);
    py::tuple items = snapshot(value);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    FillingList bound(n);
    for (Py_ssize_t i = 0; i < n; ++i) bound.set(i, as_int(PyTuple_GET_ITEM(items.ptr(), i)));
    return bound.done();
}

// The value as the comparison binds it: a truth value as 1/0 against an integer column, a date-time
// with an offset in the local time of a naive date-time column. The conversion keeps what it parsed.
py::object bound(const State& s, py::handle field, py::handle type, py::object value) {
    value = truth_as_integer(type, std::move(value));
    if (!is_instance(type, s.date_time) || truthy(type.attr("timezone"_n))) return value;
    if (!PyList_Check(value.ptr())) return in_local_time(s, field, value);
    py::tuple items = snapshot(value);
    const Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
    FillingList local(n);
    for (Py_ssize_t i = 0; i < n; ++i) local.set(i, in_local_time(s, field, PyTuple_GET_ITEM(items.ptr(), i)));
    return local.done();
}

// ---- date and time columns on SQLite ------------------------------------------------------------

// SQLite holds dates and times as text and compares text with text, while other programs write
// other forms of the same moment than the one bound (`2024-01-02T03:04:05`, no fraction, an
// offset). A compared date or time column is read there in the bound value's own form: whole
// seconds through the date functions (which read every usual form), then the stored fraction
// digits, to the microsecond. Elsewhere the column stands as it is.
enum class MomentKind { DateTime, Time, Date };

std::string moment_sql(MomentKind kind, std::string_view column) {
    std::string t(column);
    // the text after the first point, its leading digits, and the text without them: the date
    // functions round a fraction they read together with an offset, the digits are kept exact
    std::string rest = "substr(" + t + ", instr(" + t + " || '.', '.') + 1)";
    std::string digits = "replace(" + rest + ", ltrim(" + rest + ", '0123456789'), '')";
    std::string whole = "replace(" + t + ", '.' || " + digits + ", '')";
    std::string fraction = " || '.' || substr(" + digits + " || '000000', 1, 6)";
    switch (kind) {
        case MomentKind::DateTime: return "(strftime('%Y-%m-%d %H:%M:%S', " + whole + ")" + fraction + ")";
        case MomentKind::Time: return "(strftime('%H:%M:%S', " + whole + ")" + fraction + ")";
        case MomentKind::Date: break;
    }
    return "date(" + whole + ")";
}

py::object make_moment_class(Module& m, const State& s) {
    py::object visitors = import_module("sqlalchemy.sql.visitors");
    py::list internals;
    internals.append(py::make_tuple("column"_n, visitors.attr("InternalTraversal").attr("dp_clauseelement")));
    py::object moment =
        m.klass("_Moment", py::make_tuple(import_module("sqlalchemy").attr("ColumnElement")))
            .doc("A date or time column as compared: on SQLite read in the bound value's text form.")
            .attr("inherit_cache", py::bool_(true))
            .attr("_traverse_internals", internals)
            .method("__init__", {"self", "column"},
                    [](py::handle self, py::handle column) {
                        self.attr("column"_n) = column;
                        self.attr("type"_n) = column.attr("type"_n);
                        return py::none();
                    })
            .property("_from_objects", [](py::handle self) { return self.attr("column"_n).attr("_from_objects"_n); })
            .build();
    py::object compiles = import_module("sqlalchemy.ext.compiler").attr("compiles");
    auto column_sql = [](py::handle element, py::handle compiler, py::handle kw) {
        return call_unpacked(compiler.attr("process"_n), py::make_tuple(element.attr("column"_n)), kw);
    };
    call(call(compiles, moment),
         function(m.spec("_moment_sql", {"element", "compiler", "**kw"}, {}), column_sql));
    call(call(compiles, moment, "sqlite"_n),
         function(m.spec("_moment_sqlite", {"element", "compiler", "**kw"}, {}),
                  [date_time = s.date_time, time_of_day = s.time_of_day, column_sql](
                      py::handle element, py::handle compiler, py::handle kw) {
                      py::object type = element.attr("type"_n);
                      MomentKind kind = is_instance(type, date_time)     ? MomentKind::DateTime
                                        : is_instance(type, time_of_day) ? MomentKind::Time
                                                                         : MomentKind::Date;
                      py::object column = column_sql(element, compiler, kw);
                      std::string sql = moment_sql(kind, utf8_of(column));
                      return checked(PyUnicode_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
                  }));
    return moment;
}

bool moment_column(const State& s, py::handle type) {
    return is_instance(type, s.date_time) || is_instance(type, s.date) || is_instance(type, s.time_of_day);
}

// The comparison with the column read as a moment; its bound value and operator stay as built.
py::object by_moment(const State& s, py::handle type, py::object comparison) {
    if (!moment_column(s, type)) return comparison;
    py::object right = comparison.attr("right"_n);
    if (!is_instance(right, s.bind_parameter)) return comparison;  // IS NULL and the like
    py::object left = call(s.moment, comparison.attr("left"_n));
    return call(comparison.attr("operator"_n), left, right);
}

py::object build_simple_condition(const State& s, py::handle cls, py::handle condition, py::handle model_class) {
    py::object field = condition.attr("field"_n);
    py::object column = mapped_column(s, model_class, field);
    py::object raw = condition.attr("val"_n);
    py::object type = column.attr("type"_n);
    // An array is compared whole, with a list of its items.
    if (is_instance(type, s.array)) {
        py::object asked = call_method(condition.attr("op"_n), "upper"_n);
        if (text_equals(asked, "IS_NULL")) return call_method(column, "is_"_n, py::none());
        if (text_equals(asked, "IS_NOT_NULL")) return call_method(column, "is_not"_n, py::none());
        bool equals = text_equals(asked, "=");
        if (!equals && !text_equals(asked, "!="))
            refuse(s, py::str("'{}'是数组字段，只能用 =、!=、IS_NULL 或 IS_NOT_NULL 查询").format(field));
        if (!PyList_Check(raw.ptr())) refuse(s, py::str("'{}'是数组字段，值必须是list类型").format(field));
        py::object items = get_condition_python_value(s, field, type.attr("item_type"_n), raw);
        return checked(PyObject_RichCompare(column.ptr(), items.ptr(), equals ? Py_EQ : Py_NE));
    }
    // A document compares alike on no two databases (PostgreSQL has no `json = json`, and binds a
    // document as json against jsonb): only its presence is asked.
    if (is_instance(type, s.json)) {
        py::object asked = call_method(condition.attr("op"_n), "upper"_n);
        if (!text_equals(asked, "IS_NULL") && !text_equals(asked, "IS_NOT_NULL"))
            refuse(s, py::str("'{}'是JSON字段，只能用 IS_NULL 或 IS_NOT_NULL 查询").format(field));
    }
    py::object value = type_attribute_is(cls, "get_condition_python_value"_n, s.d_get_condition_python_value)
                           ? get_condition_python_value(s, field, type, raw)
                           : call_method(cls, "get_condition_python_value"_n, field, type, raw);
    py::object op = call_method(condition.attr("op"_n), "upper"_n);
    static const std::pair<const char*, int> comparisons[] = {{"=", Py_EQ}, {"!=", Py_NE}, {">", Py_GT},
                                                              {">=", Py_GE}, {"<", Py_LT}, {"<=", Py_LE}};
    for (const auto& [name, compare] : comparisons) {
        if (!text_equals(op, name)) continue;
        if (PyList_Check(value.ptr())) refuse(s, py::str("运算符\"{}\"的值不能是list类型").format(op));
        // Nothing and truth values have no order; SQL compares them only for equality.
        bool ordering = compare != Py_EQ && compare != Py_NE;
        if (ordering && (value.is_none() || PyBool_Check(value.ptr())))
            refuse(s, py::str("运算符\"{}\"的值不能是 null/true/false").format(op));
        value = bound(s, field, type, std::move(value));
        return by_moment(s, type, checked(PyObject_RichCompare(column.ptr(), value.ptr(), compare)));
    }
    if (text_equals(op, "LIKE") || text_equals(op, "ILIKE")) {
        // PostgreSQL has no LIKE for numbers, dates or its own enum types.
        if (!text_column(s, type)) refuse(s, py::str("运算符\"{}\"只能用于文本字段").format(op));
        if (!PyUnicode_Check(value.ptr())) refuse(s, py::str("运算符\"{}\"的值必须是文本").format(op));
        py::str shown(value);
        if (PyUnicode_GET_LENGTH(shown.ptr()) > kMaxLikeLength)
            refuse(s, py::str("运算符\"{}\"的值最多{}个字符").format(op, kMaxLikeLength));
        py::object pattern = py::str("%") + shown + py::str("%");
        return call_method(column, text_equals(op, "LIKE") ? "like"_n : "ilike"_n, pattern);
    }
    if (text_equals(op, "IN") || text_equals(op, "NOT_IN")) {
        if (!PyList_Check(value.ptr())) refuse(s, py::str("运算符\"{}\"的值必须是list类型").format(op));
        return by_moment(s, type,
                         call_method(column, text_equals(op, "IN") ? "in_"_n : "not_in"_n, bound(s, field, type, value)));
    }
    if (text_equals(op, "IS_NULL")) return call_method(column, "is_"_n, py::none());
    if (text_equals(op, "IS_NOT_NULL")) return call_method(column, "is_not"_n, py::none());
    refuse(s, py::str("不支持运算符: ") + py::str(op));
}

py::object joined(py::handle combine, const py::object* members, std::size_t count) {
    FillingTuple args(static_cast<Py_ssize_t>(count));
    for (std::size_t i = 0; i < count; ++i) args.set(static_cast<Py_ssize_t>(i), members[i]);
    return checked(PyObject_Call(combine.ptr(), args.done().ptr(), nullptr));
}

// Runs of members joined first, each in parentheses of its own: the SQL layer would flatten a
// plain nested group of the same operator back into one chain.
std::vector<py::object> in_runs(const State& s, py::handle combine, const std::vector<py::object>& members) {
    std::vector<py::object> runs;
    for (std::size_t start = 0; start < members.size(); start += kRunLength) {
        std::size_t count = std::min(kRunLength, members.size() - start);
        if (count == 1) {
            runs.push_back(members[start]);
            continue;
        }
        py::object run = call(s.type_coerce, joined(combine, members.data() + start, count), s.boolean);
        runs.push_back(call_method(run, "self_group"_n));
    }
    return runs;
}

py::object build_logic_operation(const State& s, py::handle operation, py::handle model_class) {
    RecursionGuard nested(" while building a condition group");
    py::object members = operation.attr("conditions"_n);
    std::vector<py::object> built;
    if (!members.is_none()) {
        py::object query_builder = lookup(s.g, "QueryBuilder"_n);
        bool direct = type_attribute_is(query_builder, "_get_where"_n, s.d_get_where);
        for (py::handle member : members) {
            built.push_back(direct ? get_where_node(s, member, model_class)
                                   : call_method(query_builder, "_get_where"_n, member, model_class));
        }
    }
    py::object type = operation.attr("type"_n);
    py::object upper = PyUnicode_Check(type.ptr()) ? call_method(type, "upper"_n) : py::object(py::none());
    bool is_and = text_equals(upper, "AND");
    if (!is_and && !text_equals(upper, "OR")) refuse(s, py::str("不支持逻辑运算符: ") + py::str(type));
    // An empty group is the neutral element of its operator: every row for AND, none for OR.
    if (built.empty()) return call(is_and ? s.true_ : s.false_);
    py::object combine = lookup(s.g, is_and ? "and_"_n : "or_"_n);
    if (built.size() > kRunLength) built = in_runs(s, combine, built);
    return joined(combine, built.data(), built.size());
}

py::object get_where_node(const State& s, py::handle condition, py::handle model_class) {
    py::object query_builder = lookup(s.g, "QueryBuilder"_n);
    if (is_instance(condition, lookup(s.g, "QuerySimpleCondition"_n))) {
        if (type_attribute_is(query_builder, "_build_simple_condition"_n, s.d_build_simple_condition))
            return build_simple_condition(s, query_builder, condition, model_class);
        return call_method(query_builder, "_build_simple_condition"_n, condition, model_class);
    }
    if (is_instance(condition, lookup(s.g, "QueryLogicOperation"_n))) {
        if (type_attribute_is(query_builder, "_build_logic_operation"_n, s.d_build_logic_operation))
            return build_logic_operation(s, condition, model_class);
        return call_method(query_builder, "_build_logic_operation"_n, condition, model_class);
    }
    refuse(s, py::str("未知的条件类型: ") + py::str(class_of(condition)));
}

py::object get_where(const State& s, py::handle cls, py::handle condition, py::handle model_class) {
    py::object built = type_attribute_is(cls, "_get_where"_n, s.d_get_where) ? get_where_node(s, condition, model_class)
                                                                 : call_method(cls, "_get_where"_n, condition, model_class);
    py::object apply = lookup(s.g, "TenantManager"_n).attr("apply_tenant_condition"_n);
    return call_kw<"db_model", "conditions">(apply, model_class, built);
}

}  // namespace tandrel
