// What no database runs, refused before any statement is built, and the request completed; and
// what a column holds, decided here for the query builder and the record schemas alike.
#include <unordered_set>
#include <vector>

#include "tandrel.hpp"

namespace tandrel {

// ---- what a column holds ------------------------------------------------------------------------

std::optional<int> column_int_bits(const State& s, py::handle column_type) {
    // BigInteger and SmallInteger are kinds of Integer, so they are asked first
    if (is_instance(column_type, s.big_integer)) return 64;
    // Order matters: a BigInteger or SmallInteger instance also passes the Integer check, so
    // asking Integer first would report 32 bits for both.
    if (is_instance(column_type, s.small_integer)) return 16;
    if (is_instance(column_type, s.integer)) return 32;
    return std::nullopt;
}

IntBounds int_bounds(int bits) {
    // For 64 bits the shift would reach the sign bit of a long long, so the maximum comes from the
    // limit macro; otherwise the high bound is 2^(bits-1)-1, e.g. 16 bits gives 32767 with a low
    // bound of -32768.
    const long long high = bits == 64 ? PY_LLONG_MAX : (1LL << (bits - 1)) - 1;
    return {-high - 1, high};
}

bool fits_int_bits(py::handle value, int bits) {
    int overflow = 0;
    // A value beyond the long long range sets overflow instead of raising, so a huge Python int is
    // reported as not fitting rather than as an error.
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // -1 is both a real value and the error result; only a pending exception, such as one from a
    // non-integer, tells them apart.
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    const IntBounds bounds = int_bounds(bits);
    return !overflow && bounds.low <= n && n <= bounds.high;
}

bool holds_nul(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    // Searches forward (direction 1) across the whole string for code point 0; -1 means no NUL was
    // found.
    Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw_python_error();  // FindChar's error result is -2
    return at >= 0;
}

// ---- request check ------------------------------------------------------------------------------

[[noreturn]] void invalid(const State& s, const char* loc_type, py::object message) {
    // Looked up in the module globals on each call, so whatever is assigned to that global at the
    // time is what raises.
    py::object raiser = lookup(s.g, "raise_request_validation_error"_n);
    call_kw<"loc_type", "msg">(raiser, py::str(loc_type), message);
    // Reached only if the raiser returns without raising.
    did_not_raise(raiser);
}

bool negative(py::handle value) {
    // Anything that isn't an int counts as not negative, so a None page or size passes this check.
    if (!PyLong_Check(value.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Overflow of -1 means below the long long range, hence negative; +1 means too large, hence
    // not.
    return overflow < 0 || (overflow == 0 && v < 0);
}

// A lone surrogate can be encoded neither for the database nor into an answer.
bool encodable_text(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    // A one-byte string holds only code points up to 255, so it can hold no surrogate and needs no
    // scan.
    if (kind == PyUnicode_1BYTE_KIND) return true;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return false;
    }
    return true;
}

// Every text in a value, inside lists, tuples and mappings too; each container is walked once, so
// a cyclic one ends. No Python code runs during the walk, so borrowed items stay valid.
bool encodable(py::handle value) {
    // An explicit stack stands in for recursion, so deep nesting can't exhaust the C stack.
    std::vector<PyObject*> pending{value.ptr()};
    std::unordered_set<PyObject*> seen;
    while (!pending.empty()) {
        PyObject* v = pending.back();
        pending.pop_back();
        if (PyUnicode_Check(v)) {
            if (!encodable_text(v)) return false;
            continue;
        }
        if (!PyList_Check(v) && !PyTuple_Check(v) && !PyDict_Check(v)) continue;
        // Only containers are recorded in seen; a container met again, including one holding
        // itself, is skipped, while repeated strings are simply checked again.
        if (!seen.insert(v).second) continue;
        if (PyDict_Check(v)) {
            Py_ssize_t at = 0;
            PyObject *key, *item;
            while (PyDict_Next(v, &at, &key, &item)) {
                pending.push_back(key);
                pending.push_back(item);
            }
        } else {
            // Lists and tuples, subclasses included, expose their item array directly, so the
            // whole array is pushed in one step.
            PyObject** items = PySequence_Fast_ITEMS(v);
            pending.insert(pending.end(), items, items + PySequence_Fast_GET_SIZE(v));
        }
    }
    return true;
}

void require_encodable(const State& s, py::handle value, const char* loc) {
    // The location name goes into the message as well as being passed as loc_type.
    if (!encodable(value)) invalid(s, loc, py::str("{}含有无效的 Unicode 文本（单独的代理码位）").format(loc));
}

void at_most(const State& s, Py_ssize_t count, Py_ssize_t limit, const char* loc, const char* what) {
    // A count equal to the limit still passes; only one more is refused.
    if (count > limit) invalid(s, loc, py::str("{}最多{}个").format(what, limit));
}

// The condition tree, walked without recursion: its depth, its size, its list values and texts.
void check_conditions(const State& s, py::handle query) {
    py::object simple = lookup(s.g, "QuerySimpleCondition"_n), group = lookup(s.g, "QueryLogicOperation"_n);
    std::vector<std::pair<py::object, Py_ssize_t>> pending;
    // The request itself is the root group at depth 1; its conditions attribute holds the
    // top-level members.
    pending.emplace_back(py::reinterpret_borrow<py::object>(query), 1);
    Py_ssize_t conditions = 0, in_values = 0;
    while (!pending.empty()) {
        auto [node, depth] = std::move(pending.back());
        pending.pop_back();
        // type is the group's logical operator text, so it is checked like any other text.
        require_encodable(s, node.attr("type"_n), "conditions");
        py::object members = node.attr("conditions"_n);
        if (members.is_none()) continue;
        for (py::handle member : members) {
            // One running count over the whole tree, simple conditions and groups alike, checked
            // as each member is met, so the first member past kMaxConditions is refused without
            // walking the rest.
            at_most(s, ++conditions, kMaxConditions, "conditions", "条件和条件组合计");
            // Members that are neither simple conditions nor groups are counted but neither
            // checked nor walked.
            if (is_instance(member, simple)) {
                require_encodable(s, member.attr("field"_n), "conditions");
                require_encodable(s, member.attr("op"_n), "conditions");
                py::object value = member.attr("val"_n);
                // Only list values add to the in-value total; a tuple or scalar adds nothing,
                // though its texts are still checked.
                if (PyList_Check(value.ptr())) {
                    in_values += PyList_GET_SIZE(value.ptr());
                    at_most(s, in_values, kMaxInValues, "conditions", "列表值合计");
                }
                require_encodable(s, value, "conditions");
            } else if (is_instance(member, group)) {
                // A group directly under the root is at depth 2; the check runs before the group
                // is queued, so a group that is too deep never has its members walked.
                if (depth + 1 > kMaxGroupDepth)
                    invalid(s, "conditions", py::str("条件组最多嵌套{}层").format(kMaxGroupDepth));
                pending.emplace_back(py::reinterpret_borrow<py::object>(member), depth + 1);
            }
        }
    }
}

// What no database runs is refused before any statement is built.
void check_limits(const State& s, py::handle query) {
    // Conditions are checked first, so their refusal comes before any about fields or orderby.
    check_conditions(s, query);
    py::object fields = query.attr("fields"_n);
    if (!fields.is_none()) {
        // len counts the items, so fields must support len whenever it isn't None.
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
    // The tree's whole attribute dict is walked, so every text set on it is checked without naming
    // each attribute.
    if (!tree.is_none()) require_encodable(s, tree.attr("__dict__"_n), "tree");
}

void check_query_request(const State& s, py::handle query) {
    // All limits are checked before the query is changed, so a request refused here is left as it
    // came.
    check_limits(s, query);
    py::object conditions = query.attr("conditions"_n);
    // An empty conditions list becomes None, the same as none given.
    if (PyList_Check(conditions.ptr()) && PyList_GET_SIZE(conditions.ptr()) == 0) query.attr("conditions"_n) = py::none();
    // A negative LIMIT or OFFSET means "no limit" to one database and an error to another.
    if (negative(query.attr("page"_n))) invalid(s, "page", py::str("page 必须大于 0"));
    // Zero passes this check; it is then treated as unset, since it is falsy.
    if (negative(query.attr("size"_n))) invalid(s, "size", py::str("size 必须大于 0"));
    if (!truthy(query.attr("format"_n))) {
        // Example: with no format, no tree and page 2 the format becomes "page"; with no tree and
        // no page it becomes "list".
        const char* inferred = truthy(query.attr("tree"_n)) ? "tree" : truthy(query.attr("page"_n)) ? "page" : "list";
        query.attr("format"_n) = py::str(inferred);
    }
    py::object format = query.attr("format"_n);
    if (text_equals(format, "tree")) {
        // Tree format always starts at page 1, whatever page was asked for, and its size defaults
        // to 100 instead of 20.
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
        // Comparing truthiness refuses the case where exactly one of the two is set; both set or
        // both empty passes.
        if (truthy(tree.attr("field_id"_n)) != truthy(tree.attr("field_pid"_n)))
            invalid(s, "tree", py::str("tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"));
    } else if (text_equals(format, "page") && !truthy(query.attr("page"_n))) {
        // A page of 0 or None is refused here, since neither is truthy.
        invalid(s, "page", py::str("format = page 时，必须设置 page，如: page = 1"));
    }
    // Runs for every format; the tree branch has already set size, so this fills only the others,
    // and a size of 0 becomes 20 too.
    if (!truthy(query.attr("size"_n))) query.attr("size"_n) = py::int_(20);
}

}  // namespace tandrel
