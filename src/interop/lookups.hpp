// Look-ups whose "absent" answer is not an error: an attribute as hasattr() sees it, a context
// variable without a binding, a name on a type's MRO. They answer "absent" instead of raising and
// catching. CPython's private look-ups are called here and nowhere in module code.
#pragma once

#include "interop/errors.hpp"
#include "interop/names.hpp"

namespace interop {

// getattr(obj, name) when present; empty when the look-up raised AttributeError, as hasattr()
// decides. Any other error of the look-up propagates.
inline py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &value) < 0) throw_python_error();
    return py::reinterpret_steal<py::object>(value);
}

// True when `name`, looked up on the MRO of the type `type` as attribute access finds it there
// (no descriptor called, nothing raised), is `expected` itself: a class still uses the descriptor
// a module installed, so the module may read the value it stores directly. Anything but a type
// answers false.
inline bool type_attribute_is(py::handle type, py::handle name, py::handle expected) {
    if (!PyType_Check(type.ptr())) return false;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name.ptr()) == expected.ptr();
}

// var.get() when `var` holds a binding in the current context; empty when its get() would raise
// LookupError. Something other than a ContextVar is asked through its own get().
inline py::object context_get(py::handle var) {
    if (PyContextVar_CheckExact(var.ptr())) {
        PyObject* value = nullptr;
        if (PyContextVar_Get(var.ptr(), nullptr, &value) < 0) throw_python_error();
        return py::reinterpret_steal<py::object>(value);
    }
    PyObject* value = PyObject_CallMethodNoArgs(var.ptr(), "get"_n.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw_python_error();
    PyErr_Clear();
    return py::object();
}

// var.set(value), the reset token dropped.
inline void context_set(py::handle var, py::handle value) {
    PyObject* token = PyContextVar_CheckExact(var.ptr()) ? PyContextVar_Set(var.ptr(), value.ptr())
                                                          : PyObject_CallMethodOneArg(var.ptr(), "set"_n.ptr(), value.ptr());
    if (!token) throw_python_error();
    Py_DECREF(token);
}

}  // namespace interop
