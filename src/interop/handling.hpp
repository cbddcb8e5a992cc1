// Code run as inside an `except` block: the caught error is the exception being handled, which
// sys.exc_info() reports and logging's `exc_info=True` writes with its traceback.
#pragma once

#include <utility>

#include "interop/errors.hpp"

namespace interop {

template <class F>
decltype(auto) while_handling(py::handle error, F&& f) {
    PyObject* previous = PyErr_GetHandledException();  // new reference, or null
    PyErr_SetHandledException(error.ptr());
    Finally restore([previous] {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    });
    return std::forward<F>(f)();
}

}  // namespace interop
