// SQLModel's Field, with the description also written as the column comment.
#include "interop/interop.hpp"

namespace {

using namespace interop;

py::object field(py::dict g, py::handle args, py::handle call_kwargs) {
    py::dict kwargs = call_kwargs.attr("copy"_n)();
    if (kwargs.contains("description")) {
        py::object description = kwargs["description"_n];
        if (kwargs.contains("sa_column_kwargs")) {
            // A copy: one mapping shared by several fields must not end up with the last comment.
            py::object column_kwargs = import_module("copy").attr("copy"_n)(kwargs["sa_column_kwargs"_n]);
            column_kwargs["comment"_n] = description;
            kwargs["sa_column_kwargs"_n] = column_kwargs;
        } else {
            py::dict column_kwargs;
            column_kwargs["comment"_n] = description;
            kwargs["sa_column_kwargs"_n] = column_kwargs;
        }
    }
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
