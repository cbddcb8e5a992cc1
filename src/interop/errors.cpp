#include "interop/errors.hpp"

#include <new>
#include <stdexcept>

namespace interop {

namespace detail {
constinit thread_local bool thread_prepared __attribute__((tls_model("initial-exec"))) = false;
}  // namespace detail

PyObject* take_raised() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    return PyErr_GetRaisedException();
}

void set_python_error(std::exception_ptr error) {
    // Told apart in handlers that only note what to set, and set once they are left. `error` holds
    // the exception object, into which the pointers point, until the end.
    py::error_already_set* python = nullptr;
    const py::builtin_exception* builtin = nullptr;
    PyObject* kind = nullptr;  // with `message`; neither: out of memory
    const char* message = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        python = &e;
    } catch (py::builtin_exception& e) {
        builtin = &e;
    } catch (std::bad_alloc&) {
    } catch (std::length_error&) {
        // a container asked for more than it can ever hold, as `" " * 2**62` does in Python
    } catch (std::exception& e) {
        kind = PyExc_RuntimeError;
        message = e.what();
    } catch (...) {
        kind = PyExc_SystemError;
        message = "unknown C++ exception";
    }
    if (python) python->restore();
    else if (builtin) builtin->set_error();
    else if (kind) PyErr_SetString(kind, message);
    else PyErr_NoMemory();
}

void throw_python_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

namespace {

// The TypeError `raise` gives for what is not an exception, naming what was produced instead.
[[noreturn]] void not_an_exception(py::handle produced) {
    PyErr_Format(PyExc_TypeError, "exceptions must derive from BaseException, got %.200R", produced.ptr());
    throw py::error_already_set();
}

}  // namespace

void raise(py::handle exception) {
    PyObject* e = exception.ptr();
    if (PyExceptionInstance_Check(e)) {
        // the class held: the type is only borrowed from the instance
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(e)));
        PyErr_SetObject(type.ptr(), e);
    } else if (PyExceptionClass_Check(e)) {
        PyErr_SetNone(e);
    } else {
        not_an_exception(exception);
    }
    throw py::error_already_set();
}

void did_not_raise(py::handle callable) {
    PyErr_Format(PyExc_TypeError, "%.200R returned instead of raising", callable.ptr());
    throw py::error_already_set();
}

void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

void raise_in_handler(py::handle exception, const py::error_already_set& handled) {
    if (!PyExceptionInstance_Check(exception.ptr())) not_an_exception(exception);
    // Set directly: PyErr_SetObject would chain the caller's handled error instead.
    PyException_SetContext(exception.ptr(), handled.value().inc_ref().ptr());
    PyErr_SetRaisedException(exception.inc_ref().ptr());
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace interop
