// Names looked up per call, made once per process: `obj.attr("_pools"_n)`, `g["AppConfig"_n]`,
// `call_method(obj, "close"_n)`. An interned name compares by identity in dictionary and attribute
// look-ups and carries its hash, where a name made from a C string pays for both on every call.
// Interned strings are immortal in 3.12, so the per-literal static needs no destructor.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

#include "interop/errors.hpp"

namespace interop {

template <std::size_t N>
struct FixedName {
    char chars[N]{};
    constexpr FixedName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: literal operator
};

namespace detail {
INTEROP_API PyObject* intern_immortal(const char* name);
// A tuple of interned names, kept for the life of the process (never released).
INTEROP_API PyObject* name_tuple(std::initializer_list<const char*> names);
// `made` (a new reference, or null with an error set), kept for the life of the process.
INTEROP_API PyObject* kept(PyObject* made);
}  // namespace detail

// The interned string for the literal; the first use in the process makes it.
template <FixedName S>
py::handle operator""_n() {
    static PyObject* const name = detail::intern_immortal(S.chars);
    return name;
}

// The int for the literal, made once per process, as a code object keeps its constants: a code
// outside the small-int cache would otherwise be allocated and freed on every call.
template <long V>
py::handle int_constant() {
    static PyObject* const value = detail::kept(PyLong_FromLong(V));
    return value;
}

// f(args...) as one vectorcall, without the tuple pybind11's call operator builds.
template <class... A>
py::object call(py::handle f, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> slots{nullptr, py::handle(args).ptr()...};
    PyObject* result =
        PyObject_Vectorcall(f.ptr(), slots.data() + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// self.name(args...) without a bound-method object in between.
template <class... A>
py::object call_method(py::handle self, py::handle name, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> slots{self.ptr(), py::handle(args).ptr()...};
    PyObject* result = PyObject_VectorcallMethod(name.ptr(), slots.data(),
                                                 (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// The keyword-name tuple of a vectorcall naming these keywords, made once per process.
template <FixedName... K>
py::handle keyword_names() {
    static PyObject* const names = detail::name_tuple({K.chars...});
    return names;
}

// f(args...) where the last sizeof...(K) values go by the keywords K, in order, as one vectorcall:
// `call_kw<"code", "name">(f, first, code, name)` is `f(first, code=code, name=name)`.
template <FixedName... K, class... A>
py::object call_kw(py::handle f, const A&... args) {
    static_assert(sizeof...(K) <= sizeof...(A), "one value per keyword");
    std::array<PyObject*, sizeof...(A) + 1> slots{nullptr, py::handle(args).ptr()...};
    PyObject* result = PyObject_Vectorcall(f.ptr(), slots.data() + 1,
                                           (sizeof...(A) - sizeof...(K)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           keyword_names<K...>().ptr());
    if (!result) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// self.name(args...) with the last sizeof...(K) values by keyword, without a bound method.
template <FixedName... K, class... A>
py::object call_method_kw(py::handle self, py::handle name, const A&... args) {
    static_assert(sizeof...(K) <= sizeof...(A), "one value per keyword");
    std::array<PyObject*, sizeof...(A) + 1> slots{self.ptr(), py::handle(args).ptr()...};
    PyObject* result = PyObject_VectorcallMethod(name.ptr(), slots.data(),
                                                 (sizeof...(A) + 1 - sizeof...(K)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 keyword_names<K...>().ptr());
    if (!result) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// d[key]: KeyError when missing, as the item accessor would raise. The dict fast path is taken
// for an exact dict only; any other mapping answers through its own __getitem__.
inline py::object lookup(py::handle d, py::handle key) {
    PyObject* value = nullptr;
    if (PyDict_CheckExact(d.ptr())) {
        value = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw_python_error();
    }
    value = PyObject_GetItem(d.ptr(), key.ptr());  // raises the KeyError, with __missing__ honoured
    if (!value) throw_python_error();
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace interop
