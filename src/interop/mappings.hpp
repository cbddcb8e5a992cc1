// Mappings handed in by callers, walked and unpacked without borrowing from them: a key's __str__
// or __hash__, a property, or another task during a co_await may empty or refill the mapping while
// the walk goes on, so every form here works on a copy whose items it holds itself.
#pragma once

#include <utility>
#include <vector>

#include "interop/checked.hpp"

namespace interop {

using Items = std::vector<std::pair<py::object, py::object>>;

// The (key, value) pairs of `mapping`, each held by the result: `for k, v in mapping.items()` over a
// snapshot taken before any Python code runs. An exact dict is read directly; anything else answers
// through its own items().
inline Items items_of(py::handle mapping) {
    py::object items = PyDict_CheckExact(mapping.ptr()) ? checked(PyDict_Items(mapping.ptr()))
                                                        : call_method(mapping, "items"_n);
    Items out;
    for (py::handle pair : snapshot(items)) {
        py::tuple two = snapshot(pair);
        if (two.size() != 2) {
            PyErr_Format(PyExc_ValueError, "expected a (key, value) pair, got %zd values", two.size());
            throw py::error_already_set();
        }
        out.emplace_back(two[0], two[1]);
    }
    return out;
}

// dict(mapping): a new exact dict of the mapping's items, as `{**mapping}` builds it.
inline py::dict dict_of(py::handle mapping) {
    py::dict copy = py::reinterpret_steal<py::dict>(checked(PyDict_New()).release());
    checked_status(PyDict_Merge(copy.ptr(), mapping.ptr(), 1));
    return copy;
}

// f(*args, **mapping) as Python evaluates it: the mapping copied into a dict of our own before the
// call, its keys required to be str. `args` is a tuple.
inline py::object call_unpacked(py::handle f, py::handle args, py::handle mapping) {
    py::dict keywords = dict_of(mapping);
    if (!PyArg_ValidateKeywordArguments(keywords.ptr())) throw_python_error();
    return checked(PyObject_Call(f.ptr(), args.ptr(), keywords.ptr()));
}

}  // namespace interop
