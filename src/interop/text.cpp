#include "interop/text.hpp"

#include <algorithm>

#include "interop/errors.hpp"

namespace interop {

py::object concat(std::initializer_list<py::handle> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (py::handle part : parts) {
        if (!PyUnicode_Check(part.ptr())) {
            PyErr_Format(PyExc_TypeError, "sequence item: expected str instance, %.80s found", Py_TYPE(part.ptr())->tp_name);
            throw py::error_already_set();
        }
        length += PyUnicode_GET_LENGTH(part.ptr());
        max_char = std::max(max_char, PyUnicode_MAX_CHAR_VALUE(part.ptr()));
    }
    auto result = py::reinterpret_steal<py::object>(PyUnicode_New(length, max_char));
    if (!result) throw_python_error();
    Py_ssize_t at = 0;
    for (py::handle part : parts) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (PyUnicode_CopyCharacters(result.ptr(), at, part.ptr(), 0, n) < 0) throw_python_error();
        at += n;
    }
    return result;
}

py::object text_of(py::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return py::reinterpret_borrow<py::object>(o);
    PyObject* text = PyObject_Str(o.ptr());
    if (!text) throw_python_error();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace interop
