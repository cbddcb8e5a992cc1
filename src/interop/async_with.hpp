// `async with open() as value: yield value` as an async generator body.
#pragma once

#include <functional>

#include "interop/async_generator.hpp"

namespace interop {

// An async generator that, at its first iteration, calls `open` for an async context manager, enters
// it, yields what it entered with and then leaves it: without an error when iterated again or closed,
// with the error thrown in otherwise (which the manager may suppress). Whatever `open` checks or looks
// up therefore happens at that first iteration, not when the generator is made.
INTEROP_API AsyncGenerator async_with(std::function<py::object()> open);

}  // namespace interop
