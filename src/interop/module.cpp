#include "interop/module.hpp"

#include "interop/coroutine.hpp"

namespace interop {

Module::Module(PyObject* module)
    : module_(py::reinterpret_borrow<py::module_>(module)), name_(py::str(module_.attr("__name__"))) {}

void Module::add(const char* name, py::handle value) { module_.attr(name) = value; }

FunctionSpec Module::spec(const std::string& name, std::vector<Param> params, MethodOptions o) const {
    return make_spec(name_, name, name, std::move(params), std::move(o));
}

py::object import_module(const char* name) {
    py::tuple fromlist = py::make_tuple("__name__");
    PyObject* module = PyImport_ImportModuleLevel(name, nullptr, nullptr, fromlist.ptr(), 0);
    if (!module) throw_python_error();
    return py::reinterpret_steal<py::object>(module);
}

int exec_module(PyObject* module, ModuleBody body) {
    return guarded<int>(-1, [&] {
        // pybind11 makes its internals at their first use, which can be the clean-up of an error
        // raised at the recursion limit, where the Python calls they need fail: make them now.
        py::detail::get_internals();
        prepare_thread();
        function_type();
        detail::make_step_names();  // a coroutine step looks them up where it cannot throw
        Module m(module);
        body(m);
        return 0;
    });
}

}  // namespace interop
