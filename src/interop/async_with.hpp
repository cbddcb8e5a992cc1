// `async with open() as value: yield value` as an async generator body.
#pragma once

#include <functional>

#include "interop/async_generator.hpp"

namespace interop {

// Given the error that leaving the context raised: rethrows it, or returns to have the generator end
// as if leaving had worked (an error thrown in then passes on as it came).
using ExitFailure = std::function<void(py::error_already_set&)>;

// An async generator that, at its first iteration, calls `open` for an async context manager, enters
// it, yields what it entered with and then leaves it: without an error when iterated again or closed,
// with the error thrown in otherwise (which the manager may suppress). Whatever `open` checks or looks
// up therefore happens at that first iteration, not when the generator is made. An error raised while
// leaving goes to `on_exit_failure` when one is given.
INTEROP_API AsyncGenerator async_with(std::function<py::object()> open, ExitFailure on_exit_failure = {});

}  // namespace interop
