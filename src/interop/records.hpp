// Value records built as the standard library's data classes: the class carries its fields'
// annotations and defaults, a C++ __init__ (one vectorcall, no generated Python code on the
// construction path), and dataclasses.dataclass adds __eq__, __repr__, __match_args__ and fields().
#pragma once

#include <string>
#include <vector>

#include "interop/classes.hpp"
#include "interop/keywords.hpp"
#include "interop/module.hpp"

namespace interop {

struct RecordField {
    std::string name;
    py::object annotation;
    py::object default_value;  // empty: required
};

// Adds the fields (in order) to the class being built: annotations, class-level defaults and an
// __init__ that takes them by position or by name and assigns them unchecked.
inline ClassBuilder& record_fields(ClassBuilder& b, const std::vector<RecordField>& fields) {
    py::dict annotations;
    std::vector<Param> params{"self"};
    std::vector<py::str> names;
    for (const RecordField& f : fields) {
        annotations[py::str(f.name)] = f.annotation;
        Param p(f.name.c_str());
        p.ann(f.annotation).unchecked();
        if (f.default_value) {
            p.def(f.default_value);
            b.attr(f.name, f.default_value);
        }
        params.push_back(std::move(p));
        names.push_back(intern(f.name.c_str()));
    }
    b.attr("__annotations__", annotations);
    b.method("__init__", std::move(params), [names](const Args& a) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (PyObject_SetAttr(a[0].ptr(), names[i].ptr(), a[i + 1].ptr()) < 0) throw_python_error();
        return py::none();
    });
    return b;
}

// dataclasses.dataclass(cls): an __init__ already in the class is kept.
inline py::object as_dataclass(py::object cls) { return import_module("dataclasses").attr("dataclass")(cls); }

}  // namespace interop
