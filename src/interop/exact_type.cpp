/*
 * Builds and raises the TypeError for an argument of the wrong type. require_exact accepts only a
 * value whose type is exactly the chosen built-in one; a subclass gets the same TypeError with a
 * note added before it is raised.
 */
#include "interop/exact_type.hpp"

#include <stdexcept>

#include "interop/errors.hpp"
#include "interop/names.hpp"

namespace interop {

namespace {

// Any other Check value is a misuse that throws std::logic_error, a C++ exception rather than a
// Python error.
PyTypeObject* builtin_type(Check c) {
    switch (c) {
        case Check::Str: return &PyUnicode_Type;
        case Check::Int: return &PyLong_Type;
        case Check::Dict: return &PyDict_Type;
        case Check::Bytes: return &PyBytes_Type;
        default: throw std::logic_error("require_exact: not a built-in type check");
    }
}

const char* const kSubclassNote =
    "Subclasses of built-in types are refused here; pass a value of the built-in type itself.";

// Returned unraised so require_exact can add a note first; the type name is cut at 200 characters.
py::object type_error(const char* argument, const char* expected, py::handle value) {
    PyObject* text = PyUnicode_FromFormat("Argument '%s' has incorrect type (expected %s, got %.200s)", argument,
                                          expected, Py_TYPE(value.ptr())->tp_name);
    if (!text) throw_python_error();
    return call(PyExc_TypeError, py::reinterpret_steal<py::object>(text));
}

}  // namespace

void refuse_type(const char* argument, const char* expected, py::handle value) {
    raise(type_error(argument, expected, value));
}

void require_exact(py::handle value, Check expected, const char* argument) {
    PyTypeObject* type = builtin_type(expected);
    // Exact match only: a bool passed for Check::Int fails here.
    if (Py_IS_TYPE(value.ptr(), type)) return;
    py::object exc = type_error(argument, type->tp_name, value);
    // True only for a subclass, so an unrelated type gets the plain message without the note.
    if (PyObject_TypeCheck(value.ptr(), type)) call_method(exc, "add_note"_n, py::str(kSubclassNote));
    raise(exc);
}

}  // namespace interop
