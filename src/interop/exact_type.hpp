// Exact built-in type checks made inside a body, for parameters whose refusal of a subclass must
// say why: the error has the binding's text and, when the value's type derives from the expected
// one (bool for int, a derived dict or str), a note that subclasses are refused. Such parameters
// are declared `.unchecked()` so the binding leaves the check to the body.
#pragma once

#include "interop/function.hpp"

namespace interop {

// Raises the TypeError "Argument '<argument>' has incorrect type (expected <type>, got <type>)"
// unless `value` is exactly of the `expected` type (Str, Int, Dict or Bytes).
INTEROP_API void require_exact(py::handle value, Check expected, const char* argument);

}  // namespace interop
