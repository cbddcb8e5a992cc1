// The labelled integer enumeration: each member is an integer that also carries a display label
// and a description. Lookups by label walk the members in declaration order, first match wins,
// so labels need not be unique.
#include "interop/exact_type.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

void set(py::handle member, py::handle name, py::handle value) {
    if (PyObject_SetAttr(member.ptr(), name.ptr(), value.ptr()) < 0) throw_python_error();
}

py::object label_of(py::handle member) { return member.attr("label"_n); }

// The first member, in member order, for which `matches` holds; empty when none does.
template <class F>
py::object find_member(py::handle cls, F&& matches) {
    auto members = py::reinterpret_steal<py::object>(PyObject_GetIter(cls.ptr()));
    if (!members) throw_python_error();
    while (PyObject* next = PyIter_Next(members.ptr())) {
        auto member = py::reinterpret_steal<py::object>(next);
        if (matches(member)) return member;
    }
    if (PyErr_Occurred()) throw_python_error();
    return py::object();
}

// Called by the enumeration machinery with the items of each member's declaration tuple.
py::object new_member(py::handle int_new, py::handle cls, py::handle value, py::handle label, py::handle description) {
    require_exact(value, Check::Int, "value");
    require_exact(label, Check::Str, "label");
    require_exact(description, Check::Str, "description");
    py::object member = call(int_new, cls, value);
    set(member, "_value_"_n, value);
    set(member, "_label"_n, label);
    set(member, "_description"_n, description);
    return member;
}

py::object from_label(py::handle cls, py::handle label) {
    require_exact(label, Check::Str, "label");
    py::object found = find_member(cls, [&](py::handle member) {
        py::object text = label_of(member);
        return PyUnicode_Check(text.ptr()) && PyUnicode_Compare(text.ptr(), label.ptr()) == 0;
    });
    if (found) return found;
    // the format itself must be ASCII: the Chinese prefix goes in as a UTF-8 argument
    PyErr_Format(PyExc_ValueError, "%s%U' in %S", "无效的标签: '", label.ptr(), cls.attr("__name__"_n).ptr());
    throw py::error_already_set();
}

py::list labels(py::handle cls) {
    py::list result;
    find_member(cls, [&](py::handle member) {
        result.append(label_of(member));
        return false;
    });
    return result;
}

// A text that no member has as its value may be a label: `Status("已启用")`.
py::object missing(py::handle cls, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::none();
    py::object found = find_member(cls, [&](py::handle member) {
        auto equal = py::reinterpret_steal<py::object>(PyObject_RichCompare(label_of(member).ptr(), value.ptr(), Py_EQ));
        if (!equal) throw_python_error();
        return truthy(equal);
    });
    return found ? found : py::none();
}

void body(Module& m) {
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], integer = builtins["int"];
    py::object int_new = integer.attr("__new__");
    m.add("IntEnum", import_module("enum").attr("IntEnum"));
    MethodOptions text_property{.returns = str, .return_check = Check::Str};
    py::object cls =
        m.klass("LabelEnum", py::make_tuple(m.globals()["IntEnum"]))
            .new_({"cls", Param("value").ann(integer).unchecked(), Param("label").ann(str).unchecked(),
                   Param("description").ann(str).def(py::str("")).unchecked()},
                  [int_new](py::handle cls, py::handle value, py::handle label, py::handle description) {
                      return new_member(int_new, cls, value, label, description);
                  })
            .classmethod("from_label", {"cls", Param("label").ann(str).unchecked()}, from_label,
                         {.doc = "根据 label 查找枚举成员"})
            .classmethod("labels", {"cls"}, labels, {.doc = "获取所有标签", .returns = builtins["list"][str]})
            .property("label", [](py::handle self) { return self.attr("_label"_n); }, text_property)
            .property("description", [](py::handle self) { return self.attr("_description"_n); }, text_property)
            .classmethod("_missing_", {"cls", "value"}, missing)
            .build();
    m.add("LabelEnum", cls);
}

}  // namespace

KORVELL_MODULE(nixwell, body)
