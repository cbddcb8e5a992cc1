// Calls with a fixed set of keyword names. pybind11 makes a new, uninterned name string per
// keyword on every call, so a callee that looks names up (a Pydantic model, say) pays for hashing
// and comparing them; these names are interned once and the call is a single vectorcall.
//
// Module code makes keyword calls one way: `call_kw<"a", "b">(f, x, a, b)` and
// `call_method_kw<"a", "b">(obj, "name"_n, x, a, b)` (names.hpp). The keyword names sit at the call
// and read like the Python call; their tuple is made once per process per call shape; the count of
// values is checked at compile time; and nothing has to be built at import and carried through
// module state. ShapedCall/Keywords below (a runtime object per call shape, a runtime count check)
// and pybind11's `py::arg(...) = ...` (fresh name strings per call) are left only until the
// modules that still use them are converted.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>

#include "interop/errors.hpp"

namespace interop {

// An interned name: dictionary and attribute look-ups with it compare by identity, and its hash is
// computed once, where a name made from a C string on every look-up pays for both each time.
inline py::str intern(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw_python_error();
    return py::reinterpret_steal<py::str>(s);
}

// Calls of one fixed shape: some positional arguments followed by fixed keyword names, as in
// `service.query(db, model_class=..., condition=...)`; one vectorcall with the names interned once.
class ShapedCall {
public:
    static constexpr std::size_t max_size = 15;

    ShapedCall(std::size_t positional, std::initializer_list<const char*> names)
        : positional_(positional), names_(names.size()) {
        if (positional + names.size() > max_size) throw std::length_error("ShapedCall: too many arguments");
        std::size_t i = 0;
        for (const char* name : names) PyTuple_SET_ITEM(names_.ptr(), static_cast<Py_ssize_t>(i++), intern(name).release().ptr());
    }

    // callable(values[0], ..., name0=values[positional], ...): the positional values first, then one
    // value per keyword name, in the same order.
    py::object call(py::handle callable, std::initializer_list<py::handle> values) const {
        const std::size_t keywords = static_cast<std::size_t>(PyTuple_GET_SIZE(names_.ptr()));
        if (values.size() != positional_ + keywords) throw std::length_error("ShapedCall: one value per argument");
        std::array<PyObject*, max_size + 1> args{};  // slot 0 is free for PY_VECTORCALL_ARGUMENTS_OFFSET
        std::size_t i = 1;
        for (py::handle v : values) args[i++] = v.ptr();
        PyObject* result = PyObject_Vectorcall(callable.ptr(), args.data() + 1,
                                               positional_ | PY_VECTORCALL_ARGUMENTS_OFFSET, names_.ptr());
        if (!result) throw_python_error();
        return py::reinterpret_steal<py::object>(result);
    }

private:
    std::size_t positional_;
    py::tuple names_;
};

// Calls that take keywords only: callable(name0=values[0], name1=values[1], ...).
class Keywords : public ShapedCall {
public:
    Keywords(std::initializer_list<const char*> names) : ShapedCall(0, names) {}
};

}  // namespace interop
