// Object operations the generator modules share, each raising the Python error it meets.
#pragma once

#include <string_view>

#include "interop/interop.hpp"
#include "interop/lookups.hpp"

namespace korvell::generate {

namespace py = pybind11;

// getattr(obj, name, None), where only a missing attribute counts as absent.
inline py::object attr_or_none(py::handle obj, py::handle name) {
    // The look-up getattr(obj, name, None) makes: a missing attribute raises nothing on the way.
    py::object v = interop::optional_attr(obj, name);
    return v ? v : py::none();
}

inline void set(py::handle obj, py::handle name, py::handle value) {
    interop::checked_status(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

using interop::equal;

// Whether `value` is a str holding exactly `text`.
inline bool text_is(py::handle value, std::string_view text) {
    return PyUnicode_Check(value.ptr()) && interop::utf8_of(value) == text;
}

}  // namespace korvell::generate
