#include "interop/names.hpp"

namespace interop::detail {

PyObject* intern_immortal(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw_python_error();
    return s;  // the reference is kept for the life of the process
}

}  // namespace interop::detail
