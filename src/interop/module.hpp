// Multi-phase module initialisation: the module body runs in an exec slot, so an import that
// fails (a bad configuration file) leaves nothing cached and the next import runs it again.
//
// What a module body keeps between calls lives in one struct named `State`, made by the body and
// captured by the functions that need it. Its comment says what is cached and why: only objects
// that cannot change under the module (what the module made itself, call shapes, fixed texts,
// objects of other modules that are never rebound). Anything an application or a test may rebind
// or reset (a setting, a module-level name, a class attribute) is looked up per call, through the
// module's namespace and interned names, and never kept in State.
#pragma once

#include <string>
#include <utility>

#include "interop/classes.hpp"
#include "interop/errors.hpp"

namespace interop {

class INTEROP_API Module {
public:
    explicit Module(PyObject* module);

    const std::string& name() const { return name_; }
    py::module_& object() { return module_; }
    // The module's namespace: bodies look names up here at call time, as Python code would.
    py::dict globals() const { return module_.attr("__dict__"); }

    void add(const char* name, py::handle value);

    template <class F>
    py::object def(const std::string& name, std::vector<Param> params, F body, MethodOptions o = {}) {
        py::object f = function(spec(name, std::move(params), std::move(o)), std::move(body));
        add(name.c_str(), f);
        return f;
    }

    ClassBuilder klass(std::string name, py::tuple bases = py::tuple(), py::dict kwds = py::dict()) const {
        return ClassBuilder(name_, std::move(name), std::move(bases), std::move(kwds));
    }

    FunctionSpec spec(const std::string& name, std::vector<Param> params, MethodOptions o) const;

private:
    py::module_ module_;
    std::string name_;
};

using ModuleBody = void (*)(Module&);

// Imports a module as `from name import ...` does: unlike PyImport_Import, it does not import the
// top-level package on the way, so a module body can import its siblings while that package's
// initialiser is itself failing or re-running.
INTEROP_API py::object import_module(const char* name);

// Runs a module body with error translation; returns 0 or -1 as an exec slot must.
INTEROP_API int exec_module(PyObject* module, ModuleBody body);

}  // namespace interop

namespace interop::detail {

// pybind11 keeps its internals pointer once per shared object (its namespace is hidden) and makes it
// at its first use there; in a module that use can be an error_already_set's destructor, where a
// failed allocation ends the process. Inline, so each module makes its own copy while it is imported.
inline int make_own_internals() {
    return guarded(-1, [] {
        py::detail::get_internals();
        return 0;
    });
}

}  // namespace interop::detail

// KORVELL_MODULE(selvath, body): defines PyInit_selvath for a module whose body is `body`.
#define KORVELL_MODULE(name, body)                                                                \
    static int korvell_exec_##name(PyObject* m) {                                                 \
        if (::interop::detail::make_own_internals() < 0) return -1;                               \
        return ::interop::exec_module(m, body);                                                   \
    }                                                                                             \
    static PyModuleDef_Slot korvell_slots_##name[] = {                                            \
        {Py_mod_exec, reinterpret_cast<void*>(korvell_exec_##name)},                              \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},               \
        {0, nullptr}};                                                                            \
    static PyModuleDef korvell_def_##name = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,   \
                                             korvell_slots_##name, nullptr, nullptr, nullptr};    \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() {                 \
        return PyModuleDef_Init(&korvell_def_##name);                                             \
    }
