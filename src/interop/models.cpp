#include "interop/models.hpp"

#include "interop/module.hpp"

namespace interop::detail {

namespace {

// pydantic.BaseModel.__init__, found at its first use and kept for the life of the process (never
// released). Finding it runs Python code (an import, the package's lazy attributes) that can give up
// the GIL, so there is no once to wait on: a second thread arriving meanwhile looks it up as well
// (the same function; the first kept wins), and a thread ended at exit inside the look-up leaves
// nothing half-made. That Python code reaching here again on its own thread (a signal handler making
// the first model meanwhile) looks it up as well, as a second thread does; only a look-up that keeps
// re-entering itself is refused with an error, a few levels deep.
PyObject* base_init() {
    static PyObject* found = nullptr;  // read and written with the GIL held
    if (found) [[likely]] return found;
    constexpr int kMaxDepth = 8;
    static thread_local int depth = 0;
    if (depth >= kMaxDepth) {
        PyErr_SetString(PyExc_RuntimeError, "pydantic.BaseModel.__init__ was looked up again during its own look-up");
        throw py::error_already_set();
    }
    struct Looking {
        Looking() { ++depth; }
        ~Looking() { --depth; }
    } scope;
    py::object init = import_module("pydantic").attr("BaseModel").attr("__init__");
    if (!found) found = init.release().ptr();
    return found;
}

}  // namespace

bool validates_directly(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new) return false;
    return _PyType_Lookup(type, "__init__"_n.ptr()) == base_init();
}

}  // namespace interop::detail
