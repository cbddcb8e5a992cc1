// Texts put together from C++ as an f-string would: one allocation of the final size, no format
// string to parse (PyUnicode_FromFormat parses its format and grows its buffer on every call).
#pragma once

#include <initializer_list>

#include "interop/api.hpp"

namespace interop {

// "".join(parts) for parts that are str objects (TypeError otherwise).
INTEROP_API py::object concat(std::initializer_list<py::handle> parts);

// str(o): o itself when it is exactly a str.
INTEROP_API py::object text_of(py::handle o);

}  // namespace interop
