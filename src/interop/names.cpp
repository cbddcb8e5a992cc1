#include "interop/names.hpp"

namespace interop::detail {

PyObject* kept(PyObject* made) {
    if (!made) throw_python_error();
    return made;  // the reference is never released
}

PyObject* intern_immortal(const char* name) { return kept(PyUnicode_InternFromString(name)); }

PyObject* name_tuple(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) throw_python_error();
    Py_ssize_t i = 0;
    for (const char* name : names) PyTuple_SET_ITEM(t, i++, intern_immortal(name));
    return t;  // kept for the life of the process, like the names in it
}

}  // namespace interop::detail
