// SQLModel's Field, with the description also written as the column comment.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// Forwards to SQLModel's Field, but a given description is also set as "comment" in
// sa_column_kwargs, so the column carries it.
py::object field(py::dict g, py::handle args, py::handle call_kwargs) {
    // A shallow copy, so adding sa_column_kwargs leaves the caller's dict unchanged.
    py::object kwargs = checked(PyDict_Copy(call_kwargs.ptr()));
    py::object description = optional_item(kwargs, "description"_n);
    if (description) {
        py::object column_kwargs = optional_item(kwargs, "sa_column_kwargs"_n);
        if (column_kwargs) {
            // The caller's own mapping: it sees the comment afterwards.
            set_item(column_kwargs, "comment"_n, description);
        } else {
            // For example, Field(description="name") is passed on as Field(description="name",
            // sa_column_kwargs={"comment": "name"}).
            py::dict fresh;
            set_item(fresh, "comment"_n, description);
            set_item(kwargs, "sa_column_kwargs"_n, fresh);
        }
    }
    // SQLModelField is read from the module namespace on every call, so rebinding it there takes
    // effect.
    return call_unpacked(g["SQLModelField"_n], args, kwargs);
}

void body(Module& m) {
    py::dict g = m.globals();
    m.add("Any", import_module("typing").attr("Any"));
    m.add("SQLModelField", import_module("sqlmodel").attr("Field"));

    m.def("Field", {Param("*args").ann(g["Any"]), Param("**kwargs").ann(g["Any"])},
          [g](py::handle args, py::handle kwargs) { return field(g, args, kwargs); }, {.returns = g["SQLModelField"]});
}

}  // namespace

KORVELL_MODULE(field, body)
