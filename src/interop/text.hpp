// Texts put together from C++ as an f-string would: one allocation of the final size, no format
// string to parse (PyUnicode_FromFormat parses its format and grows its buffer on every call).
#pragma once

#include <initializer_list>
#include <string_view>

#include "interop/api.hpp"

namespace interop {

// "".join(parts) for parts that are str objects (TypeError otherwise).
INTEROP_API py::object concat(std::initializer_list<py::handle> parts);

// The text form of o: o itself when it is exactly a str, a str of the same characters for a
// subclass of str (its own __str__ is not asked), str(o) for anything else.
INTEROP_API py::object text_of(py::handle o);

// The UTF-8 form of the str `s` (a subclass too), kept by `s` itself: valid while `s` lives. A lone
// surrogate raises UnicodeEncodeError, anything but a str TypeError.
INTEROP_API std::string_view utf8_of(py::handle s);

}  // namespace interop
