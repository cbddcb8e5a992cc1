// Texts put together from C++ as an f-string would: one allocation of the final size, no format
// string to parse (PyUnicode_FromFormat parses its format and grows its buffer on every call).
#pragma once

#include <initializer_list>
#include <string_view>

#include "interop/api.hpp"

namespace interop {

// "".join(parts) for parts that are str objects (TypeError otherwise).
INTEROP_API py::object concat(std::initializer_list<py::handle> parts);

// str(o): o itself when it is exactly a str.
INTEROP_API py::object text_of(py::handle o);

// A text given as a name or setting, used unchanged: a subclass of str gives a str of the characters
// it holds (its own __str__ is not asked); anything else str(o).
INTEROP_API py::object text_as_given(py::handle o);

// The UTF-8 form of the str `s` (a subclass too), kept by `s` itself: valid while `s` lives. A lone
// surrogate raises UnicodeEncodeError, anything but a str TypeError.
INTEROP_API std::string_view utf8_of(py::handle s);

}  // namespace interop
