// Interned names, and the one way module code passes keywords. pybind11 makes a new, uninterned
// name string per keyword on every call, so a callee that looks names up (a Pydantic model, say)
// pays for hashing and comparing them.
//
// Module code makes keyword calls one way: `call_kw<"a", "b">(f, x, a, b)` and
// `call_method_kw<"a", "b">(obj, "name"_n, x, a, b)` (names.hpp). The keyword names sit at the call
// and read like the Python call; their tuple is made once per process per call shape; the count of
// values is checked at compile time; and nothing has to be built at import and carried through
// module state. pybind11's `py::arg(...) = ...` makes fresh name strings per call: not in module code.
#pragma once

#include "interop/errors.hpp"

namespace interop {

// An interned name: dictionary and attribute look-ups with it compare by identity, and its hash is
// computed once, where a name made from a C string on every look-up pays for both each time.
inline py::str intern(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw_python_error();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace interop
