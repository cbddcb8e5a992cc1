// Rows into plain mappings: a flat list, or a tree linked by id and parent id.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tandrel.hpp"

namespace tandrel {

// PyDateTime_IMPORT fills PyDateTimeAPI, and every PyDateTime_* check and accessor in
// format_datetime reads through it, so this has to run before any shaping. A null API means the
// import failed, and the pending Python error is raised.
void import_datetime_shaping() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw_python_error();
}

// ---- output form of values -----------------------------------------------------------------------

py::object text(const char* chars, int length) { return checked(PyUnicode_FromStringAndSize(chars, length)); }

// datetime is tested before date because datetime is a subclass of date. In the other order,
// datetimes would take the date branch and lose their time. The 40-byte buffer holds the 19
// characters of the longest text written here.
py::object format_datetime(const State& s, py::handle value, bool direct_iso) {
    PyObject* v = value.ptr();
    char buffer[40];
    if (PyDateTime_Check(v)) {
        PyObject* tz = PyDateTime_DATE_GET_TZINFO(v);
        // The shortcut applies only to exact datetimes whose tzinfo is None or exactly the type
        // held in s.timezone, and only while the standard converter is in place. It writes seconds
        // precision and drops microseconds and the offset.
        if (direct_iso && Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType) &&
            (tz == Py_None || Py_IS_TYPE(tz, reinterpret_cast<PyTypeObject*>(s.timezone.ptr())))) {
            int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(v),
                                  PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                                  PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v));
            return text(buffer, n);
        }
        // Every other datetime goes through isoformat and the module-level converter. The
        // converter is looked up in s.g on each call, so a replacement set later is still used.
        py::object iso = call_method(value, "isoformat"_n);
        return call(lookup(s.g, "convert_datetime_iso_to_standard"_n), iso);
    }
    if (PyDate_Check(v)) {
        // Exact dates are written directly. Subclasses of date use their own isoformat.
        if (Py_IS_TYPE(v, PyDateTimeAPI->DateType)) {
            int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", PyDateTime_GET_YEAR(v),
                                  PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
            return text(buffer, n);
        }
        return call_method(value, "isoformat"_n);
    }
    if (PyTime_Check(v)) return call_method(value, "isoformat"_n);
    // Values that are not dates or times come back unchanged, as a new reference.
    return py::reinterpret_borrow<py::object>(value);
}

// How one shaping call writes its values: directly, or through a replaced `_format_datetime`.
struct Formatter {
    const State& s;
    py::handle cls;
    bool direct = false, direct_iso = false;

    Formatter(const State& state, py::handle klass) : s(state), cls(klass) {
        // Both flags are computed once per Formatter, that is, once per shaping call. direct holds
        // only while the class still has the default _format_datetime. direct_iso holds only while
        // the global converter is still s.convert_iso.
        direct = type_attribute_is(cls, "_format_datetime"_n, s.d_format_datetime);
        direct_iso = lookup(s.g, "convert_datetime_iso_to_standard"_n).is(s.convert_iso);
    }
    py::object operator()(py::handle value) const {
        if (direct) return format_datetime(s, value, direct_iso);
        // An overriding _format_datetime is called on the class with each value, including the
        // decimal text of big integers.
        return call_method(cls, "_format_datetime"_n, value);
    }
};

// A big-integer field is written as its decimal text; nothing stays nothing.
py::object output_value(const Formatter& format, py::handle value, bool big) {
    // The decimal text still passes through format. In direct mode the text is returned unchanged,
    // but an overriding _format_datetime sees it.
    if (big && !value.is_none()) return format(text_of(value));
    return format(value);
}

// The declared fields of the shaping class, and for each whether it is declared BigInteger.
struct FieldList {
    // fields holds raw pointers into this tuple, so the tuple must outlive every use of fields.
    py::tuple names;  // keeps the borrowed entries alive
    std::vector<PyObject*> fields;
    std::vector<bool> big;
};

// The helper is expected to return a pair: the field names and the names declared BigInteger. An
// override replaces only the names; the big set still comes from the class.
FieldList field_list(const State& s, py::handle shaping_class, py::handle names_override = py::handle()) {
    py::tuple pair = call(lookup(s.g, "get_class_fields_with_sa_type"_n), shaping_class, lookup(s.g, "BigInteger"_n));
    FieldList list;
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
    // Values are read straight from the instance __dict__, not through attribute access. A record
    // without _sa_instance_state raises KeyError.
    py::object mapping = record.attr("__dict__"_n);
    if (!has_key(mapping, "_sa_instance_state"_n)) key_error("_sa_instance_state"_n);
    return mapping;
}

// Field names come from the response class when one is given, otherwise from the model class. Each
// row becomes a dict keyed by alias.
py::list build_list(const State& s, py::handle cls, py::handle request_fields, py::handle items,
                    py::handle model_class, py::handle response_class) {
    py::handle field_class = response_class.is_none() ? model_class : response_class;
    py::tuple pair = call(lookup(s.g, "get_class_fields_with_sa_type"_n), field_class, lookup(s.g, "BigInteger"_n));
    // The native get_result_fields runs unless the class overrides _get_result_fields; either way
    // the result is a (names, aliases) pair.
    py::tuple names_aliases = type_attribute_is(cls, "_get_result_fields"_n, s.d_get_result_fields)
                                  ? get_result_fields(s, cls, request_fields, pair[0])
                                  : py::tuple(call_method(cls, "_get_result_fields"_n, request_fields, pair[0]));
    // Rows are indexed by position only when request_fields is truthy. Otherwise each row must be
    // an ORM record and is read by name.
    bool by_position = truthy(request_fields);
    py::tuple names = snapshot(names_aliases[0]);
    py::tuple aliases = snapshot(names_aliases[1]);
    const Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    // This raises the same IndexError that indexing aliases by each name's position would raise.
    if (PyTuple_GET_SIZE(aliases.ptr()) < n) throw py::index_error("list index out of range");
    py::set big_names(pair[1]);
    std::vector<bool> big(static_cast<std::size_t>(n));
    std::vector<py::object> positions;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        big[static_cast<std::size_t>(i)] = contains(big_names, name);
        // The return value is unused; the call matters only for what mapped_column itself does
        // with each selected name.
        if (by_position) mapped_column(s, model_class, name);
        // Index objects are made once per field, so non-tuple rows can be subscripted without
        // creating an int for every cell.
        positions.push_back(py::int_(i));
    }
    Formatter format(s, cls);
    py::tuple rows = snapshot(items);
    const Py_ssize_t count = PyTuple_GET_SIZE(rows.ptr());
    FillingList shaped(count);
    for (Py_ssize_t r = 0; r < count; ++r) {
        PyObject* row = PyTuple_GET_ITEM(rows.ptr(), r);
        py::object mapping;
        if (!by_position) mapping = record_mapping(row);
        py::dict item;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object value;
            if (by_position) {
                // Exact tuples are read directly, with an explicit bound check that gives Python's
                // message. Other rows, such as result rows, use their own __getitem__.
                if (PyTuple_CheckExact(row)) {
                    if (i >= PyTuple_GET_SIZE(row)) throw py::index_error("tuple index out of range");
                    value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, i));
                } else {
                    value = checked(PyObject_GetItem(row, positions[static_cast<std::size_t>(i)].ptr()));
                }
            } else {
                value = lookup(mapping, PyTuple_GET_ITEM(names.ptr(), i));
            }
            py::object out = output_value(format, value, big[static_cast<std::size_t>(i)]);
            // If two fields share an alias, the later field's value is the one kept.
            checked_status(PyDict_SetItem(item.ptr(), PyTuple_GET_ITEM(aliases.ptr(), i), out.ptr()));
        }
        shaped.set(r, std::move(item));
    }
    return shaped.done();
}


// ---- trees --------------------------------------------------------------------------------------

py::object build_tree_convert_dict(const State& s, py::handle cls, py::handle items, py::handle field_children,
                                   py::handle tag, py::handle model_class, const FieldList* known) {
    // An empty input is returned as the same object, without a field list being built.
    if (checked_status(PyObject_Length(items.ptr())) == 0) return py::reinterpret_borrow<py::object>(items);
    FieldList walked;
    // A field list is derived only when the caller did not pass a shared one.
    if (!known) walked = field_list(s, model_class);
    const FieldList& fields = known ? *known : walked;
    Formatter format(s, cls);
    // The tag and the children collection are added only when their names are non-empty text.
    bool tagged = nonempty_text(tag), with_children = nonempty_text(field_children);
    py::tuple records = snapshot(items);
    const Py_ssize_t count = PyTuple_GET_SIZE(records.ptr());
    FillingList nodes(count);
    for (Py_ssize_t r = 0; r < count; ++r) {
        py::object mapping = record_mapping(PyTuple_GET_ITEM(records.ptr(), r));
        py::dict node;
        // The tag is written before the fields, so a field literally named "tag" overwrites it.
        if (tagged) node["tag"_n] = tag;
        for (std::size_t i = 0; i < fields.fields.size(); ++i) {
            py::object value = output_value(format, lookup(mapping, fields.fields[i]), fields.big[i]);
            checked_status(PyDict_SetItem(node.ptr(), fields.fields[i], value.ptr()));
        }
        // The children collection is stored raw and unformatted, for build_tree to pop and
        // convert.
        if (with_children) node[field_children] = lookup(mapping, field_children);
        nodes.set(r, std::move(node));
    }
    return nodes.done();
}

py::object item_of(py::handle node, py::handle key) { return checked(PyObject_GetItem(node.ptr(), key.ptr())); }

// Per-node field selection. The expressions are parsed at the first node that needs them and
// kept for the rest of the call; a replaced parser is asked anew for every node.
struct Selection {
    const State& s;
    py::handle cls, fields, tag;
    bool direct, direct_parse;
    py::object aliases;  // field name -> alias, once parsed

    py::object* shared = nullptr;  // parsed aliases kept by the caller across calls

    Selection(const State& state, py::handle klass, py::handle fields_, py::handle tag_, py::object* shared_ = nullptr)
        : s(state), cls(klass), fields(fields_), tag(tag_), shared(shared_) {
        // direct holds while method_name is not overridden. direct_parse holds while
        // _get_fields_and_alias is not overridden, and only then is the parse cached.
        direct = type_attribute_is(cls, "method_name"_n, s.d_method_name);
        direct_parse = type_attribute_is(cls, "_get_fields_and_alias"_n, s.d_get_fields_and_alias);
    }

    py::object parse() {
        py::dict map;
        for (py::handle expr : fields) {
            py::tuple pair = field_and_alias(s, cls, expr);
            map[pair[0]] = pair[1];
        }
        return map;
    }

    void operator()(py::handle node) {
        if (!direct) {
            // An overriding method_name gets (fields, node, tag), and its result is ignored.
            call_method(cls, "method_name"_n, fields, node, tag);
            return;
        }
        select(node);
    }

    void select(py::handle node) {
        // item_of raises when a node has no "tag" entry. Nodes with another tag, and calls with no
        // fields, are left as they are.
        if (not_equal(item_of(node, "tag"_n), tag) || !truthy(fields)) return;
        py::object map;
        if (direct_parse) {
            py::object& cache = shared ? *shared : aliases;
            // The cache is tested for being set, not for truth, so an empty mapping is also parsed
            // only once.
            if (!cache) cache = parse();
            map = cache;
        } else {
            map = parse();
        }
        // Keys are copied into a list first because the loop deletes and inserts entries in the
        // node.
        py::object keys = checked(PyMapping_Keys(node.ptr()));
        for (py::handle key : keys) {
            py::object alias = optional_item(map, key);
            bool keep = alias || equal(key, "children"_n) || equal(key, "tag"_n);
            if (!keep) {
                checked_status(PyObject_DelItem(node.ptr(), key.ptr()));
                continue;
            }
            py::object value = item_of(node, key);
            // Kept keys are deleted and reinserted, which moves them to the end. With the map
            // {"name": "title"}, the node {tag, id, name} becomes {tag, title}: tag is reinserted,
            // id is dropped and name is renamed.
            checked_status(PyObject_DelItem(node.ptr(), key.ptr()));
            set_item(node, alias ? alias : key, value);
        }
    }
};

// Ids of one list of nodes, matched by the interpreter's hashing and equality; the last node with
// an id wins, as a mapping would have it.
class IdIndex {
public:
    // The capacity is the smallest power of two, at least 8, that is at least 2n: n=3 gives 8 and
    // n=5 gives 16. At most half the slots fill, so a probe always ends at an empty slot.
    explicit IdIndex(std::size_t n) {
        std::size_t size = 8;
        while (size < 2 * n) size <<= 1;
        slots_.assign(size, Slot{});
        mask_ = size - 1;
    }
    void put(py::handle id, Py_ssize_t index) {
        Slot& slot = find(id);
        // A repeated id lands on the same slot and only its index is replaced.
        if (!slot.key) slot.key = id.ptr();
        slot.index = index;
    }
    Py_ssize_t get(py::handle id) {
        Slot& slot = find(id);
        // A miss returns -1, which build_tree_by_pid treats as having no parent.
        return slot.key ? slot.index : -1;
    }

private:
    struct Slot {
        PyObject* key = nullptr;  // borrowed: the caller keeps every id alive
        Py_hash_t hash = 0;
        Py_ssize_t index = -1;
    };
    Slot& find(py::handle id) {
        Py_hash_t hash = PyObject_Hash(id.ptr());
        if (hash == -1 && PyErr_Occurred()) throw_python_error();
        // Probing is linear from the masked hash. A negative hash wraps when cast, and the mask
        // keeps it in range.
        for (std::size_t i = static_cast<std::size_t>(hash) & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.key) {
                slot.hash = hash;
                return slot;
            }
            if (slot.hash != hash) continue;
            // The identity test comes before equality, so Python __eq__, which may raise, runs
            // only for distinct objects with equal hashes.
            if (slot.key == id.ptr()) return slot;
            if (equal(slot.key, id)) return slot;
        }
    }
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
};

// A node that is its own ancestor would hang below itself and drop out of the tree with everything
// under it: in each parent cycle the node first in record order becomes a top node instead.
void cut_cycles(std::vector<Py_ssize_t>& parent) {
    const std::size_t n = parent.size();
    std::vector<unsigned char> seen(n, 0);  // 0 new, 1 on the current path, 2 settled
    std::vector<Py_ssize_t> path;
    for (std::size_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        path.clear();
        Py_ssize_t j = static_cast<Py_ssize_t>(start);
        // The walk follows parents from start until it reaches a root or a node it has already
        // seen. Nodes on this walk are marked 1.
        while (j >= 0 && !seen[static_cast<std::size_t>(j)]) {
            seen[static_cast<std::size_t>(j)] = 1;
            path.push_back(j);
            j = parent[static_cast<std::size_t>(j)];
        }
        // Reaching a node marked 1 means the walk closed a cycle. Reaching a node marked 2 means
        // it joined an earlier tree or an already-cut cycle, so nothing is cut. For parent [2, 0,
        // 1] the path is 0, 2, 1 and ends back at 0, so parent[0] becomes -1; node 0 then becomes
        // a top node, with 2 under it and 1 under 2.
        if (j >= 0 && seen[static_cast<std::size_t>(j)] == 1) {
            std::size_t k = path.size();
            // j is surely on the path because only the current walk's nodes are marked 1. k ends
            // at its position, and path[k..] is the cycle.
            while (path[--k] != j) {
            }
            Py_ssize_t first = j;
            for (std::size_t m = k; m < path.size(); ++m) first = std::min(first, path[m]);
            // A node whose parent id is its own id forms a cycle of one and becomes a top node.
            parent[static_cast<std::size_t>(first)] = -1;
        }
        for (Py_ssize_t p : path) seen[static_cast<std::size_t>(p)] = 2;
    }
}

py::object build_tree_by_pid(const State& s, py::handle cls, py::handle dict_items, py::handle field_id,
                             py::handle field_pid, py::handle tag, py::handle fields, py::object* parsed) {
    // An empty input comes back as the same object.
    if (checked_status(PyObject_Length(dict_items.ptr())) == 0) return py::reinterpret_borrow<py::object>(dict_items);
    Selection select(s, cls, fields, tag, parsed);
    py::tuple nodes = snapshot(dict_items);
    const Py_ssize_t n = PyTuple_GET_SIZE(nodes.ptr());
    auto node_at = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(nodes.ptr(), i)); };
    // Without an id or parent field, nodes are only selected and returned flat, as the same dict
    // objects.
    if (field_id.is_none() || field_pid.is_none()) {
        FillingList flat(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            select(node_at(i));
            flat.set(i, py::reinterpret_borrow<py::object>(node_at(i)));
        }
        return flat.done();
    }
    // The ids vector owns the references that IdIndex borrows.
    std::vector<py::object> ids;
    ids.reserve(static_cast<std::size_t>(n));
    IdIndex index(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        ids.push_back(item_of(node_at(i), field_id));
        index.put(ids.back(), i);
    }
    std::vector<Py_ssize_t> parent(static_cast<std::size_t>(n), -1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object pid = item_of(node_at(i), field_pid);
        // A parent id of None, or one that matches no node, leaves the node at the top level.
        if (!pid.is_none()) parent[static_cast<std::size_t>(i)] = index.get(pid);
    }
    cut_cycles(parent);
    py::list roots;
    // Nodes are linked in record order, so each children list keeps record order. Nodes are
    // changed in place, and the returned lists hold the same dicts.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle node = node_at(i);
        Py_ssize_t p = parent[static_cast<std::size_t>(i)];
        if (p < 0) {
            select(node);
            roots.append(node);
            continue;
        }
        py::handle owner = node_at(p);
        // An existing "children" value, such as a list built by build_tree, is appended to, not
        // replaced.
        if (!contains(owner, "children"_n)) set_item(owner, "children"_n, py::list());
        select(node);
        append_to(item_of(owner, "children"_n), node);
    }
    return roots;
}

// One tree's sub-collections share their class's field list and their parsed field expressions.
struct SubTrees {
    // The field list is built on the first non-empty collection and reused for every later one in
    // the same tree.
    std::unique_ptr<FieldList> fields;
    py::object parsed;
};

py::object convert_nodes(const State& s, py::handle cls, py::handle items, py::handle field_children, py::handle tag,
                         py::handle model_class, SubTrees* shared = nullptr) {
    if (type_attribute_is(cls, "_build_tree_convert_dict"_n, s.d_build_tree_convert_dict)) {
        check_text("field_children", field_children, true);
        check_text("tag", tag, true);
        if (shared && !shared->fields) {
            // An empty collection returns early in build_tree_convert_dict, so the shared list is
            // built only when there are records to shape.
            if (checked_status(PyObject_Length(items.ptr())) > 0) shared->fields = std::make_unique<FieldList>(field_list(s, model_class));
        }
        return build_tree_convert_dict(s, cls, items, field_children, tag, model_class,
                                       shared ? shared->fields.get() : nullptr);
    }
    // An overriding _build_tree_convert_dict is called with field_children, tag and model_class as
    // keyword arguments.
    return call_method_kw<"field_children", "tag", "model_class">(cls, "_build_tree_convert_dict"_n, items,
                                                                  field_children, tag, model_class);
}

py::object link_nodes(const State& s, py::handle cls, py::handle nodes, py::handle field_id, py::handle field_pid,
                      py::handle tag, py::handle fields, py::object* parsed = nullptr) {
    // The shared parse cache reaches only the native builder. An override gets the plain
    // arguments.
    if (type_attribute_is(cls, "_build_tree_by_pid"_n, s.d_build_tree_by_pid))
        return build_tree_by_pid(s, cls, nodes, field_id, field_pid, tag, fields, parsed);
    return call_method(cls, "_build_tree_by_pid"_n, nodes, field_id, field_pid, tag, fields);
}

py::object build_tree(const State& s, py::handle cls, py::handle items, py::handle query, py::handle model_class,
                      py::handle response_class) {
    py::object tree = query.attr("tree"_n);
    py::object field_children = tree.attr("field_children"_n);
    py::handle shaping = response_class.is_none() ? model_class : response_class;
    // Top-level records are converted with the shaping class's fields, and each keeps its raw
    // children collection under field_children.
    py::object nodes = convert_nodes(s, cls, items, field_children, tree.attr("field_tag"_n), shaping);
    if (nonempty_text(field_children)) {
        // The children's field list comes from the class mapped by the model's relationship
        // attribute, not from the response class.
        py::object target = model_class.attr(field_children).attr("mapper"_n).attr("class_"_n);
        py::object children_tag = tree.attr("children_tag"_n);
        py::object children_id = tree.attr("children_id"_n), children_pid = tree.attr("children_pid"_n);
        py::object children_fields = tree.attr("children_fields"_n);
        SubTrees shared;
        for (py::handle node : nodes) {
            py::object collection = call_method(node, "pop"_n, field_children);
            // A None or empty collection is skipped. Since it was already popped, that node gets
            // no "children" key.
            if (collection.is_none() || !truthy(collection)) continue;
            // Children are converted without a children field of their own, so nesting stops at
            // one level.
            py::object sub = convert_nodes(s, cls, collection, py::none(), children_tag, target, &shared);
            node["children"_n] =
                link_nodes(s, cls, sub, children_id, children_pid, children_tag, children_fields, &shared.parsed);
        }
    }
    // Top-level nodes are linked last. A node with top-level children appends them to the list
    // built from its own collection.
    return link_nodes(s, cls, nodes, tree.attr("field_id"_n), tree.attr("field_pid"_n), tree.attr("field_tag"_n),
                      query.attr("fields"_n));
}

void select_fields(const State& s, py::handle cls, py::handle fields, py::handle item, py::handle tag) {
    Selection select(s, cls, fields, tag);
    // Turning direct_parse off makes every call reparse the expressions. This path also ignores
    // any method_name override.
    select.direct_parse = false;
    select.select(item);
}

// ---- operations no caller uses --------------------------------------------------------------------

py::object get_response_class_from_items_0(const State& s, py::handle item) {
    py::object klass = py::reinterpret_borrow<py::object>(py::type::handle_of(item));
    // The item's own module is imported and searched for a class named after the item's class plus
    // "Response". Without one, the item's class is used.
    py::object module = call(lookup(s.g, "importlib"_n).attr("import_module"_n), klass.attr("__module__"_n));
    py::object name = concat({text_of(klass.attr("__name__"_n)), "Response"_n});
    py::object found = py::getattr(module, name, py::none());
    return found.is_none() ? klass : found;
}

py::object result_select_fields(const State& s, py::handle cls, py::handle item, py::handle item_keys,
                                py::handle fields, py::handle result_item) {
    // With no fields, the item itself is returned and result_item is left untouched.
    if (!truthy(fields)) return py::reinterpret_borrow<py::object>(item);
    for (py::handle expr : fields) {
        py::tuple pair = field_and_alias(s, cls, expr);
        // Values are copied, not moved. When result_item is item itself, as in
        // reset_select_fields_with_tag, the original key stays beside its alias.
        result_item[pair[1]] = item_of(item, pair[0]);
    }
    if (contains(item_keys, "children"_n)) result_item["children"_n] = item_of(item, "children"_n);
    return py::reinterpret_borrow<py::object>(result_item);
}

py::list reset_select_fields_with_tag(py::handle cls, py::handle items, py::handle tag, py::handle fields) {
    // This limits recursion depth, since the class method below calls back in for each level of
    // children.
    RecursionGuard nested(" while selecting fields of nested nodes");
    py::list result;
    for (py::handle node : items) {
        if (contains(node, "children"_n)) {
            // Children are handled before their parent, through the class method, so an override
            // takes part at every level.
            node["children"_n] =
                call_method(cls, "_reset_select_fields_with_tag"_n, item_of(node, "children"_n), tag, fields);
        }
        // Only nodes that have a "tag" equal to the given tag are selected. Every node, selected
        // or not, is kept in the result.
        if (contains(node, "tag"_n) && item_of(node, "tag"_n).equal(tag)) {
            call_method(cls, "_result_select_fields"_n, node, call_method(node, "keys"_n), fields, node);
        }
        result.append(node);
    }
    return result;
}

}  // namespace tandrel
