// `async with` written in C++, in the two shapes the modules need.
#pragma once

#include <functional>

#include "interop/async_generator.hpp"

namespace interop {

// `async with manager as entered: return await body(entered)`: enters `manager`, awaits what `body`
// returns for the entered value and leaves the manager, with the body's error when there was one
// (the manager may suppress it: the result is then None). An error raised while leaving after a
// failed body carries that failure as its context, as in Python. Write `body` as a plain lambda
// that calls a coroutine function taking what it needs by value.
//
// GCC 12 rule, for every co_await: an argument that a user conversion makes out of a temporary of
// another class inside the awaited expression (a lambda turned into std::function, a pybind11
// accessor such as `obj.attr(name)` turned into py::object or py::handle by its conversion
// operator) has that temporary destroyed twice, whether the callee is a coroutine or a plain
// function and whether it takes the value or a const&. Lvalues, std::move, a prvalue of the
// parameter's own type and a temporary bound to a const& of its own type are safe. So either make
// the Task in a statement of its own and co_await it (a lambda passed here: here the body's
// captures would lose one reference each time), or bind the converted value to a local first.
// tests/interop/gcc12_coawait_conversion.cpp shows each case.
INTEROP_API Task async_with(py::object manager, std::function<py::object(py::object)> body);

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
