// Error translation between C++ and Python.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "interop/api.hpp"

namespace interop {

// Sets the Python error indicator from a C++ exception kept by a catch block (see caught()). Call it
// once every handler is left, never inside one: setting a Python error again may run Python code
// (see "Catch blocks keep the error" below), and a thread ended there at exit must unwind through no
// handler and no noexcept frame of ours, which is why this function is not noexcept either.
INTEROP_API void set_python_error(std::exception_ptr error);

namespace detail {
// Set once the calling thread's C++ exception state is made (see prepare_thread). Initial-exec: read
// on every entry from Python, where the dynamic model's __tls_get_addr call cost a few percent of a
// call; the one byte comes from the static TLS the loader keeps for libraries opened later.
extern INTEROP_API constinit thread_local bool thread_prepared __attribute__((tls_model("initial-exec")));
}  // namespace detail

// Makes the calling thread's C++ exception state, before any code that may throw: the runtime's
// and this library's thread-local blocks (pybind11 reads its own on every error it builds). Both are
// made at a thread's first use otherwise, and when that use is the throw of a MemoryError, making
// them fails too and the dynamic loader ends the process. Once per thread: the flag is read first,
// so an entry from Python pays one thread-local read.
inline void prepare_thread() {
    if (detail::thread_prepared) [[likely]] return;
    [[maybe_unused]] abi::__cxa_eh_globals* volatile made = abi::__cxa_get_globals();  // declared pure: kept by volatile
    py::detail::get_internals();
    detail::thread_prepared = true;
}

// The exception a `catch (...)` block handles, to keep or to convert: call it first in every such
// block. An unwind that is no C++ exception is rethrown instead, above all `abi::__forced_unwind`,
// with which CPython 3.12 ends a daemon thread that wants the GIL after the interpreter has exited
// (pthread_exit): it must reach the thread's start, neither kept nor turned into a Python error
// (the runtime hands such an unwind out as an empty exception_ptr, which crashes where rethrown).
// Nothing on its way may be `noexcept` either: that ends the process.
inline std::exception_ptr caught() {
    if (std::exception_ptr e = std::current_exception()) return e;
    throw;
}

// True when the Python error carried by `e` is an ordinary Exception (not KeyboardInterrupt,
// SystemExit or GeneratorExit), the family `except Exception` would catch.
INTEROP_API bool is_ordinary(const py::error_already_set& e);

// ---- Catch blocks keep the error; the handling runs after them ----
// CPython 3.12 ends a thread at interpreter exit with a forced unwind, which libstdc++ treats as a
// foreign exception: a catch clause that meets one while the thread is still inside another catch
// block ends the process (std::terminate), and no clause can be written that avoids it. Any Python
// code can be where the thread is ended. So a catch block runs no Python code: no log line, no
// message built from a value, no refusal made, no object it made released. It keeps the error (or
// sets a flag, or rethrows) and leaves; the handling follows the block. Setting a kept error on the
// thread again is Python code as well: CPython's PyErr_Restore calls the kept class on a value whose
// class was changed meanwhile, and releases a traceback that replaced the kept one (its frames, their
// finalisers). So it follows the block too (set_python_error, after `guarded`'s handler and, for a
// coroutine, after the handler the compiler writes around its body). `catching` is the form for
// ordinary code; a coroutine, whose co_await cannot sit in a lambda, keeps the error in a `Caught`
// local itself. tests/interop/test_catch_blocks.py reads every catch block of src/ for this, and
// every unhandled_exception (the body of the compiler's handler).

// A Python error kept past its catch block (empty: none was raised).
using Caught = std::optional<py::error_already_set>;

// Runs f(); a Python error it raises that `keeps` accepts is returned, to be handled by the caller
// outside any handler; any other goes on. By default the ordinary errors are kept (Python's
// `except Exception`). `keeps` only looks at the error's class (`matches`): it runs in the handler.
template <class F, class Keeps>
Caught catching(F&& f, Keeps&& keeps) {
    try {
        std::forward<F>(f)();
    } catch (py::error_already_set& e) {
        if (!keeps(e)) throw;
        return Caught(std::move(e));
    }
    return std::nullopt;
}

// Keeps every Python error, for a cleanup that reports whatever it met.
inline bool every_error(const py::error_already_set&) { return true; }

template <class F>
Caught catching(F&& f) {
    return catching(std::forward<F>(f), [](const py::error_already_set& e) { return is_ordinary(e); });
}

// Runs f(); the Python error it raises is returned only when it is one of the given classes.
template <class F, class... Classes>
Caught catching_only(F&& f, Classes... classes) {
    return catching(std::forward<F>(f), [&](const py::error_already_set& e) { return (e.matches(classes) || ...); });
}

// Runs f and turns any C++ exception into a Python error; returns `fail` when one was raised.
template <class R, class F>
R guarded(R fail, F&& f) {
    std::exception_ptr error;
    try {
        prepare_thread();
        return f();
    } catch (...) {
        error = caught();
    }
    set_python_error(std::move(error));
    return fail;
}

// The exception a failed C API call raised (a new reference), taken off the indicator; a
// SystemError when the call failed without setting one (CPython can drop an exception when an
// allocation fails while it cleans up), so a failure is never read as an empty result.
INTEROP_API PyObject* take_raised() noexcept;

// Throws the pending Python error (or a SystemError when there is none) as a C++ exception.
[[noreturn]] INTEROP_API void throw_python_error();

// Raises a Python exception instance (or class) from C++; anything else raises a TypeError naming it.
[[noreturn]] INTEROP_API void raise(py::handle exception);

// After a call that was to raise returned instead: a TypeError naming the callable.
[[noreturn]] INTEROP_API void did_not_raise(py::handle callable);

[[noreturn]] INTEROP_API void raise_type_error(const std::string& message);

// ValueError(message), the message any object (usually a str built by the caller).
[[noreturn]] inline void raise_value_error(py::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Raises `exception` as a `raise` inside `except` would: the handled error becomes its context
// (an `exception` that is no exception instance raises a TypeError naming it).
[[noreturn]] INTEROP_API void raise_in_handler(py::handle exception, const py::error_already_set& handled);

// `try: body() / except Exception as e: handler(e)`; errors outside Exception pass through.
template <class Body, class Handler>
void except_ordinary(Body&& body, Handler&& handler) {
    if (Caught e = catching(std::forward<Body>(body))) handler(e->value());
}

namespace detail {
// Runs f where no unwind may leave (a destructor run by another unwind): a thread ended at exit
// inside it is parked there instead (see python.hpp).
template <class F>
void parking(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}
}  // namespace detail

// Runs `f` when the scope ends, however it ends (a Python `finally:`); an error raised by `f`
// itself while another is propagating is reported as unraisable.
template <class F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() noexcept(false) {
        // the forced unwind that ends a thread at exit runs without a thread state: no Python code then
        if (!has_thread_state()) return;
        if (std::uncaught_exceptions() == pending_) {
            f_();
            return;
        }
        detail::parking([this] {
            if (Caught e = catching(f_, every_error)) {
                e->discard_as_unraisable("a cleanup step");
            }
        });
    }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F f_;
    int pending_ = std::uncaught_exceptions();
};

// The interpreter's truth test; an error raised by __bool__ propagates.
inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_python_error();
    return r != 0;
}

}  // namespace interop
