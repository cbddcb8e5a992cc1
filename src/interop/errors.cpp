#include "interop/errors.hpp"

#include <new>
#include <stdexcept>

namespace interop {

void set_python_error(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void throw_python_error() {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

void raise(py::handle exception) {
    if (PyExceptionInstance_Check(exception.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } else {
        PyErr_SetNone(exception.ptr());
    }
    throw py::error_already_set();
}

void raise_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

void raise_in_handler(py::handle exception, const py::error_already_set& handled) {
    // Set directly: PyErr_SetObject would chain the caller's handled error instead.
    PyException_SetContext(exception.ptr(), handled.value().inc_ref().ptr());
    PyErr_SetRaisedException(exception.inc_ref().ptr());
    throw py::error_already_set();
}

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace interop
