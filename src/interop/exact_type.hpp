// Exact built-in type checks made inside a body, for parameters whose refusal of a subclass must
// say why: the error has the binding's text and, when the value's type derives from the expected
// one (bool for int, a derived dict or str), a note that subclasses are refused. Such parameters
// are declared `.unchecked()` so the binding leaves the check to the body.
#pragma once

#include "interop/function.hpp"

namespace interop {

// Raises the TypeError "Argument '<argument>' has incorrect type (expected <expected>, got <type>)":
// the one refusal of an argument's type, for the binding and for checks made inside a body.
[[noreturn]] INTEROP_API void refuse_type(const char* argument, const char* expected, py::handle value);

// Raises refuse_type's error unless `value` is exactly of the `expected` type (Str, Int, Dict or
// Bytes); a value of a subclass also gets a note saying subclasses are refused.
INTEROP_API void require_exact(py::handle value, Check expected, const char* argument);

}  // namespace interop
