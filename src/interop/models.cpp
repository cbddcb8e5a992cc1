#include "interop/models.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "interop/module.hpp"

namespace interop::detail {

namespace {

// pydantic.BaseModel.__init__, found once and kept for the life of the process (never released).
// Finding it runs Python code (an import, the package's lazy attributes), which can give up the GIL:
// a C++ static guard would then hold a second thread that waits on it with the GIL, for good.
PyObject* base_init() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyObject*> init;
    return init
        .call_once_and_store_result([] {
            py::object base = import_module("pydantic").attr("BaseModel");
            return py::object(base.attr("__init__")).release().ptr();
        })
        .get_stored();
}

}  // namespace

bool validates_directly(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new) return false;
    return _PyType_Lookup(type, "__init__"_n.ptr()) == base_init();
}

}  // namespace interop::detail
