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
// GCC 12 rule, for every co_await: a temporary made inside the awaited expression by a lambda
// with captures, or by brace-initialising an aggregate (`Row{...}`), that is not itself the
// argument (it is converted, as a lambda becomes a std::function, or called) is destroyed twice,
// whether the callee is a coroutine or a plain function. Lvalues, std::move, prvalues returned by
// calls (pybind11's `obj.attr(...)`), `T(...)`/`T{...}` of a class with constructors and derived-to-
// base arguments are not affected. So a lambda passed here, inside a coroutine, goes through a Task
// made in a statement of its own that is then co_awaited (the captures would otherwise lose one
// reference each). tests/interop/gcc12_coawait_conversion.cpp shows each case.
INTEROP_API Task async_with(py::object manager, std::function<py::object(py::object)> body);

// Given the ordinary error that leaving the context raised (others pass on as they are), after its
// catch block has ended: throws, or returns to have the generator end as if leaving had worked (an
// error thrown in then passes on as it came).
using ExitFailure = std::function<void(const py::error_already_set&)>;

// An async generator that, at its first iteration, calls `open` for an async context manager, enters
// it, yields what it entered with and then leaves it: without an error when iterated again or closed,
// with the error thrown in otherwise (which the manager may suppress). Whatever `open` checks or looks
// up therefore happens at that first iteration, not when the generator is made. An error raised while
// leaving goes to `on_exit_failure` when one is given.
INTEROP_API AsyncGenerator async_with(std::function<py::object()> open, ExitFailure on_exit_failure = {});

}  // namespace interop
