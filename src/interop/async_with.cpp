#include "interop/async_with.hpp"

#include <exception>
#include <utility>

#include "interop/errors.hpp"
#include "interop/names.hpp"

namespace interop {
namespace {

// An error raised while another was being handled carries it as its context, as in Python.
void chain_context(const py::error_already_set& raised, py::handle handled) {
    PyObject* value = raised.value().ptr();
    if (value == handled.ptr()) return;
    PyObject* context = PyException_GetContext(value);
    if (context) {
        Py_DECREF(context);
        return;
    }
    PyException_SetContext(value, py::reinterpret_borrow<py::object>(handled).release().ptr());
}

}  // namespace

AsyncGenerator async_with(std::function<py::object()> open, ExitFailure on_exit_failure) {
    py::object manager = open();
    py::handle manager_type = py::type::handle_of(manager);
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
    if (!failure) {
        try {
            co_await call(exit, manager, py::none(), py::none(), py::none());
        } catch (py::error_already_set& e) {
            if (!on_exit_failure) throw;
            on_exit_failure(e);
        }
        co_return;
    }
    py::object suppressed;
    try {
        suppressed = co_await call(exit, manager, py::type::handle_of(error), error, error.attr("__traceback__"_n));
    } catch (py::error_already_set& e) {
        chain_context(e, error);
        if (!on_exit_failure) throw;
        on_exit_failure(e);
    }
    if (!suppressed || !truthy(suppressed)) std::rethrow_exception(failure);
}

}  // namespace interop
