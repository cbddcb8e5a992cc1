// Primary keys drawn from the one Snowflake generator of the process.
#include "interop/interop.hpp"

namespace {

using namespace interop;

void load(const py::dict& g, py::handle self) {
    // The settings are read when the instance is loaded, not on each generated id.
    py::object settings = lookup(g, "AppConfig"_n).attr("generate_snowflake"_n);
    // The instance number is held among the processes sharing the configured databases.
    self.attr("generator"_n) = call_kw<"instance", "epoch", "locks">(
        lookup(g, "SnowflakeGenerator"_n), settings.attr("instance_id"_n), settings.attr("epoch_time"_n),
        lookup(g, "configured_locks"_n));
}

// next(iterator), as the builtin raises it: TypeError for a non-iterator, StopIteration at the end.
py::object next(py::handle iterator) {
    // Like the builtin next: an object that is not an iterator raises TypeError with the same
    // message.
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(iterator.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* item = PyIter_Next(iterator.ptr());
    // PyIter_Next returns NULL without an error at the end, which becomes StopIteration as the
    // builtin raises it; a real error is left set and raised by checked.
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return checked(item);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    m.add("Lock", import_module("threading").attr("Lock"));
    m.add("Optional", import_module("typing").attr("Optional"));
    m.add("SnowflakeGenerator", import_module("korvell_core.utils.base.snowflake").attr("SnowflakeGenerator"));
    m.add("configured_locks", import_module("korvell_core.utils.base.shared_locks").attr("configured_locks"));
    m.add("AppConfig", import_module("korvell_core.config.selvath").attr("AppConfig"));

    const MethodOptions optional_int{.returns = g["Optional"][builtins["int"]], .return_check = Check::Auto};
    // `_instance` and `_lock` are class attributes, and `__new__` hands construction to
    // singleton_instance with `__load__` as the name of the loading method.
    py::object cls =
        m.klass("GenerateUniqueIDUtil")
            .attr("_instance", py::none())
            .attr("_lock", g["Lock"]())
            .new_({"cls", "*args", "**kwargs"},
                  [](py::handle cls, py::handle, py::handle) { return singleton_instance(cls, "__load__"); })
            .method("__load__", {"self"}, [g](py::handle self) { load(g, self); })
            .method("generate_id", {"self"},
                    [](py::handle self) { return next(self.attr("generator"_n)); }, optional_int)
            .build();
    m.add("GenerateUniqueIDUtil", cls);
    // The instance is created when the module is imported, so AppConfig must already hold the
    // snowflake settings at import time.
    m.add("generate_unique_util", cls());

    // generate_unique_util is looked up in the module on every call, so a rebinding of it takes
    // effect at once.
    m.def("get_primary_id", {}, [g]() { return call_method(lookup(g, "generate_unique_util"_n), "generate_id"_n); }, optional_int);
    // get_primary_id is looked up in the module too, so the text form follows a replaced id
    // function.
    m.def("get_primary_str", {}, [g]() { return text_of(call(lookup(g, "get_primary_id"_n))); },
          {.returns = g["Optional"][builtins["str"]]});
}

}  // namespace

KORVELL_MODULE(wexmire, body)
