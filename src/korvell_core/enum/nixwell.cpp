// The labelled integer enumeration: each member is an integer that also carries a display label
// and a description. Lookups by label walk the members in declaration order, first match wins,
// so labels need not be unique.
#include "interop/exact_type.hpp"
#include "interop/interop.hpp"
#include "interop/lookups.hpp"

namespace {

using namespace interop;

void set(py::handle member, py::handle name, py::handle value) {
    checked_status(PyObject_SetAttr(member.ptr(), name.ptr(), value.ptr()));
}

// Cached for the module's life: objects this module made or that cannot be rebound, which let a
// walk over the members skip the general paths.
struct State {
    py::object enum_type;       // enum.EnumType, whose iteration is known
    py::object label_property;  // LabelEnum.label, which returns the stored text as it is
};

// The member's label as its `label` attribute gives it. Under our own property the stored text is
// read directly; anything the property would refuse goes through it, to raise its error.
py::object label_of(const State& own, py::handle member) {
    if (type_attribute_is(py::type::handle_of(member), "label"_n, own.label_property)) {
        py::object stored = checked(PyObject_GetAttr(member.ptr(), "_label"_n.ptr()));
        if (PyUnicode_CheckExact(stored.ptr()) || stored.is_none()) return stored;
    }
    return member.attr("label"_n);
}

// Walks the members in member order, handing each with its label to `matches`; returns the first
// member it accepts, or an empty object.
template <class F>
py::object find_member(const State& own, py::handle cls, F&& matches) {
    if (Py_TYPE(cls.ptr()) == reinterpret_cast<PyTypeObject*>(own.enum_type.ptr())) {
        // EnumType's iteration, without its generator: _member_map_[name] for name in _member_names_
        py::object names = cls.attr("_member_names_"_n), map = cls.attr("_member_map_"_n);
        if (PyList_CheckExact(names.ptr()) && PyDict_CheckExact(map.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
                auto name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(names.ptr(), i));
                py::object member = lookup(map, name);
                if (matches(member, label_of(own, member))) return member;
            }
            return py::object();
        }
    }
    py::object members = checked(PyObject_GetIter(cls.ptr()));
    while (PyObject* next = PyIter_Next(members.ptr())) {
        auto member = py::reinterpret_steal<py::object>(next);
        if (matches(member, label_of(own, member))) return member;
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

py::object from_label(const State& own, py::handle cls, py::handle label) {
    require_exact(label, Check::Str, "label");
    py::object found = find_member(own, cls, [&](py::handle, py::handle text) {
        return PyUnicode_Check(text.ptr()) && PyUnicode_Compare(text.ptr(), label.ptr()) == 0;
    });
    if (found) return found;
    // the format itself must be ASCII: the Chinese prefix goes in as a UTF-8 argument
    PyErr_Format(PyExc_ValueError, "%s%U' in %S", "无效的标签: '", label.ptr(), cls.attr("__name__"_n).ptr());
    throw py::error_already_set();
}

py::list labels(const State& own, py::handle cls) {
    py::list result;
    find_member(own, cls, [&](py::handle, py::handle text) {
        result.append(text);
        return false;
    });
    return result;
}

// A text that no member has as its value may be a label: `Status("已启用")`.
py::object missing(const State& own, py::handle cls, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::none();
    py::object found = find_member(own, cls, [&](py::handle, py::handle text) {
        return truthy(checked(PyObject_RichCompare(text.ptr(), value.ptr(), Py_EQ)));
    });
    return found ? found : py::none();
}

void body(Module& m) {
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], integer = builtins["int"];
    py::object int_new = integer.attr("__new__");
    py::module_ enum_module = import_module("enum");
    m.add("IntEnum", enum_module.attr("IntEnum"));
    ClassBuilder builder = m.klass("LabelEnum", py::make_tuple(m.globals()["IntEnum"]));
    MethodOptions text_property{.returns = str, .return_check = Check::Str};
    State own{enum_module.attr("EnumType"),
            builtins["property"](function(builder.spec("label", {"self"}, text_property),
                                          [](py::handle self) { return self.attr("_label"_n); }))};
    py::object cls =
        builder
            .new_({"cls", Param("value").ann(integer).unchecked(), Param("label").ann(str).unchecked(),
                   Param("description").ann(str).def(py::str("")).unchecked()},
                  [int_new](py::handle cls, py::handle value, py::handle label, py::handle description) {
                      return new_member(int_new, cls, value, label, description);
                  })
            .classmethod("from_label", {"cls", Param("label").ann(str).unchecked()},
                         [own](py::handle cls, py::handle label) { return from_label(own, cls, label); },
                         {.doc = "根据 label 查找枚举成员"})
            .classmethod("labels", {"cls"}, [own](py::handle cls) { return labels(own, cls); },
                         {.doc = "获取所有标签", .returns = builtins["list"][str]})
            .attr("label", own.label_property)
            .property("description", [](py::handle self) { return self.attr("_description"_n); }, text_property)
            .classmethod("_missing_", {"cls", "value"},
                         [own](py::handle cls, py::handle value) { return missing(own, cls, value); })
            .build();
    m.add("LabelEnum", cls);
}

}  // namespace

KORVELL_MODULE(nixwell, body)
