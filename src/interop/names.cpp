#include "interop/names.hpp"

#include "interop/checked.hpp"

namespace interop::detail {

PyObject* kept(PyObject* made) {
    if (!made) throw_python_error();
    return made;  // the reference is never released
}

PyObject* intern_immortal(const char* name) { return kept(PyUnicode_InternFromString(name)); }

PyObject* name_tuple(std::initializer_list<const char*> names) {
    FillingTuple t(static_cast<Py_ssize_t>(names.size()));
    Py_ssize_t i = 0;
    for (const char* name : names) t.set(i++, py::reinterpret_steal<py::object>(intern_immortal(name)));
    return t.done().release().ptr();  // kept for the life of the process, like the names in it
}

}  // namespace interop::detail
