#include "interop/models.hpp"

namespace interop::detail {

namespace {

// pydantic.BaseModel.__init__, found once and kept for the life of the process (never released).
PyObject* base_init() {
    static PyObject* const init = [] {
        PyObject* pydantic = PyImport_ImportModule("pydantic");
        if (!pydantic) throw_python_error();
        PyObject* base = PyObject_GetAttrString(pydantic, "BaseModel");
        Py_DECREF(pydantic);
        if (!base) throw_python_error();
        PyObject* f = PyObject_GetAttrString(base, "__init__");
        Py_DECREF(base);
        if (!f) throw_python_error();
        return f;
    }();
    return init;
}

}  // namespace

bool validates_directly(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new) return false;
    return _PyType_Lookup(type, "__init__"_n.ptr()) == base_init();
}

}  // namespace interop::detail
