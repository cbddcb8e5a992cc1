#include "interop/text.hpp"

#include <algorithm>
#include <cstring>

#include "interop/errors.hpp"

namespace interop {

namespace {

// Copies `n` code units of width From into To units, widening each.
template <class From, class To>
void widen(const void* from, void* to, Py_ssize_t n) {
    const From* src = static_cast<const From*>(from);
    To* dst = static_cast<To*>(to);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = src[i];
}

}  // namespace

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
    // Every part fits the result's width (max_char covers them all), so each is copied as bytes
    // when the widths agree and widened unit by unit otherwise, as str.join does; the generic
    // PyUnicode_CopyCharacters re-checks all of that per part.
    const int kind = PyUnicode_KIND(result.ptr());
    char* out = static_cast<char*>(PyUnicode_DATA(result.ptr()));
    for (py::handle part : parts) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
        if (n == 0) continue;
        const int part_kind = PyUnicode_KIND(part.ptr());
        const void* data = PyUnicode_DATA(part.ptr());
        if (part_kind == kind) {
            std::memcpy(out, data, static_cast<std::size_t>(n) * static_cast<std::size_t>(kind));
        } else if (kind == PyUnicode_2BYTE_KIND) {
            widen<Py_UCS1, Py_UCS2>(data, out, n);
        } else if (part_kind == PyUnicode_1BYTE_KIND) {
            widen<Py_UCS1, Py_UCS4>(data, out, n);
        } else {
            widen<Py_UCS2, Py_UCS4>(data, out, n);
        }
        out += n * kind;
    }
    return result;
}

py::object text_of(py::handle o) {
    if (PyUnicode_CheckExact(o.ptr())) return py::reinterpret_borrow<py::object>(o);
    PyObject* text = PyObject_Str(o.ptr());
    if (!text) throw_python_error();
    return py::reinterpret_steal<py::object>(text);
}

py::object text_as_given(py::handle o) {
    if (!PyUnicode_Check(o.ptr()) || PyUnicode_CheckExact(o.ptr())) return text_of(o);
    // A subclass's own __str__ is not asked: the characters it holds are the text.
    PyObject* text = PyUnicode_FromObject(o.ptr());
    if (!text) throw_python_error();
    return py::reinterpret_steal<py::object>(text);
}

std::string_view utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw_python_error();
    return {p, static_cast<std::size_t>(n)};
}

}  // namespace interop
