// `from <module> import <name>` for module bodies: the module is imported as the statement imports
// it, and a missing name is the statement's ImportError (with its `name` and `path`), not an
// AttributeError.
#pragma once

#include <initializer_list>

#include "interop/errors.hpp"
#include "interop/lookups.hpp"
#include "interop/module.hpp"
#include "interop/names.hpp"

namespace interop {

inline py::object from_import(const char* module_name, py::handle name) {
    py::object module = import_module(module_name);
    if (py::object value = optional_attr(module, name)) return value;
    py::object path = optional_attr(module, "__file__"_n);
    py::str message = py::str("cannot import name '{}' from '{}' ({})")
                          .format(name, module_name, path ? path : py::str("unknown location"));
    PyErr_SetImportError(message.ptr(), py::str(module_name).ptr(), path ? path.ptr() : Py_None);
    throw_python_error();
}

// `from <module_name> import a, b, ...` at the top of a module body: each name is bound in `m`.
inline void from_import(Module& m, const char* module_name, std::initializer_list<py::handle> names) {
    for (py::handle name : names) {
        if (PyObject_SetAttr(m.object().ptr(), name.ptr(), from_import(module_name, name).ptr()) < 0)
            throw_python_error();
    }
}

}  // namespace interop
