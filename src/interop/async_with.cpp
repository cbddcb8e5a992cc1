#include "interop/async_with.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "interop/checked.hpp"
#include "interop/errors.hpp"
#include "interop/names.hpp"

namespace interop {
namespace {

// Borrowed: the exception holds its context.
PyObject* context_of(PyObject* exception) {
    PyObject* context = PyException_GetContext(exception);
    Py_XDECREF(context);
    return context;
}

bool holds(const std::vector<PyObject*>& chain, PyObject* exception) {
    return std::find(chain.begin(), chain.end(), exception) != chain.end();
}

// An exit runs while the body's error is pending, as Python runs it inside an except block: what the
// exit raises ends its chain of contexts with that error, unless the chain holds it already or loops.
// As on a raise in Python, the pending error's own chain is cut where it would lead back.
void chain_context(py::handle raised, py::handle pending) {
    std::vector<PyObject*> chain;
    for (PyObject* e = raised.ptr(); e && !holds(chain, e); e = context_of(e)) {
        if (e == pending.ptr()) return;
        chain.push_back(e);
    }
    if (context_of(chain.back())) return;
    std::vector<PyObject*> seen;
    for (PyObject* e = pending.ptr(); e && !holds(seen, e); e = context_of(e)) {
        if (holds(chain, context_of(e))) {
            PyException_SetContext(e, nullptr);
            break;
        }
        seen.push_back(e);
    }
    PyException_SetContext(chain.back(), py::reinterpret_borrow<py::object>(pending).release().ptr());
}

// The manager's exit after a failed body: whether it suppressed the error.
Task exit_after(py::object exit, py::object manager, py::object error) {
    Caught raised;
    try {
        py::object suppressed =
            co_await call(exit, manager, class_of(error), error, error.attr("__traceback__"_n));
        co_return py::bool_(truthy(suppressed));
    } catch (py::error_already_set& e) {
        raised = std::move(e);
    }
    chain_context(raised->value(), error);
    throw *raised;
}

}  // namespace

Task async_with(py::object manager, std::function<py::object(py::object)> body) {
    py::object manager_type = class_of(manager);  // held: looking up __aexit__ may free the class
    py::object exit = manager_type.attr("__aexit__"_n);
    py::object entered = co_await call(manager_type.attr("__aenter__"_n), manager);
    std::exception_ptr failure;
    py::object error, result;
    try {
        result = co_await body(std::move(entered));
    } catch (py::error_already_set& e) {
        failure = std::current_exception();  // no co_await inside a catch block: leave it first
        error = e.value();
    }
    if (!failure) {
        co_await call(exit, manager, py::none(), py::none(), py::none());
        co_return result;
    }
    if (!truthy(co_await exit_after(exit, manager, error))) std::rethrow_exception(failure);
    co_return py::none();
}

AsyncGenerator async_with(std::function<py::object()> open, ExitFailure on_exit_failure) {
    py::object manager = open();
    py::object manager_type = class_of(manager);  // held: looking up __aexit__ may free the class
    py::object exit = manager_type.attr("__aexit__"_n);
    py::object entered = co_await call(manager_type.attr("__aenter__"_n), manager);
    std::exception_ptr failure;
    py::object error;
    try {
        co_yield entered;
    } catch (py::error_already_set& e) {
        failure = std::current_exception();  // no co_await inside a catch block: leave it first
        error = e.value();
    }
    Caught exit_failed;
    if (!failure) {
        try {
            co_await call(exit, manager, py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            if (!on_exit_failure || !is_ordinary(e)) throw;
            exit_failed = std::move(e);
        }
        if (exit_failed) on_exit_failure(*exit_failed);
        co_return;
    }
    bool suppressed = false;
    try {
        suppressed = truthy(co_await exit_after(exit, manager, error));
    } catch (py::error_already_set& e) {
        if (!on_exit_failure || !is_ordinary(e)) throw;
        exit_failed = std::move(e);
    }
    if (exit_failed) on_exit_failure(*exit_failed);
    if (!suppressed) std::rethrow_exception(failure);
}

}  // namespace interop
