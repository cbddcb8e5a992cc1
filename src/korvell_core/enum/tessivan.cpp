// Reconciles an enumerated field of incoming data with its "<field>_label" companion: the field
// may come as a member's value, its label, or both; one value is written back and the companion
// dropped. Nothing is written before every check has passed, so a refused input leaves the data
// as it came.
#include "interop/exact_type.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

const char* const kDoc =
    "解析枚举字段：读取 data 中的字段值及其 \"<字段名>_label\" 标签字段，二者可任给其一或同时给出。\n"
    "\n"
    "只给标签时，按标签查找成员并把成员的整数值写回字段；只给值时，校验该值后原样写回；\n"
    "同时给出时，校验二者是否指向同一成员。最后删除标签字段。\n"
    "\n"
    "参数:\n"
    "    data: 待处理的字典，原地修改\n"
    "    field_name: 字段名，标签字段为字段名加 \"_label\"\n"
    "    enum_cls: LabelEnum 子类\n"
    "\n"
    "异常:\n"
    "    ValueError: 值或标签无效，或二者不一致";

// A missing key and a key holding none count alike.
bool present(const py::object& entry) { return entry && !entry.is_none(); }

// A value or label as a message shows it: format(x, "").
py::object text(py::handle x) {
    return checked(PyObject_Format(x.ptr(), ""_n.ptr()));
}

// repr of the list of one attribute of every member, in member order.
py::str listing(py::handle enum_cls, py::handle attribute) {
    py::list items;
    for (py::handle member : enum_cls) items.append(member.attr(attribute));
    return py::repr(items);
}

[[noreturn]] void raise_from(py::str message, const py::error_already_set& caught) {
    py::object error = call(PyExc_ValueError, message);
    PyException_SetCause(error.ptr(), caught.value().inc_ref().ptr());
    raise_in_handler(error, caught);
}

// A lookup's "not a valid" or our own "无效" marks the pair as invalid rather than mismatched.
bool says_invalid(const py::error_already_set& e) {
    py::str message(e.value());
    py::object lowered = call_method(message, "lower"_n);
    return contains(lowered, py::str("not a valid")) || contains(message, py::str("无效"));
}

py::object by_label(py::handle enum_cls, py::handle label_key, py::handle label) {
    py::object value;
    Caught e = catching_only([&] { value = call_method(enum_cls, "from_label"_n, label).attr("value"_n); },
                             PyExc_ValueError);
    if (!e) return value;
    raise_from(concat({py::str("无效的 "), label_key, py::str(": '"), text(label), py::str("'，允许值: "),
                       listing(enum_cls, "label"_n)}),
               *e);
}

void check_value(py::handle enum_cls, py::handle field_name, py::handle value) {
    Caught e = catching_only([&] { call(enum_cls, value); }, PyExc_ValueError);
    if (!e) return;
    raise_from(concat({py::str("无效的 "), field_name, py::str(": "), text(value), py::str("，允许值: "),
                       listing(enum_cls, "value"_n)}),
               *e);
}

void check_pair(py::handle enum_cls, py::handle field_name, py::handle value, py::handle label_key,
                py::handle label) {
    Caught e = catching_only(
        [&] {
            py::object member = call(enum_cls, value);
            py::object expected = member.attr("label"_n);
            if (truthy(checked(PyObject_RichCompare(expected.ptr(), label.ptr(), Py_NE)))) {
                raise(call(PyExc_ValueError, concat({field_name, py::str("("), text(value), py::str(") 与 "), label_key,
                                                     py::str("('"), text(label), py::str("') 不一致，应为 '"),
                                                     text(expected), py::str("'")})));
            }
        },
        PyExc_ValueError);
    if (!e) return;
    if (!says_invalid(*e)) throw *e;
    py::str values = listing(enum_cls, "value"_n);
    raise_from(concat({field_name, py::str(" 或 "), label_key, py::str(" 无效。允许的 "), field_name,
                       py::str(": "), values, py::str("，允许的 "), label_key, py::str(": "),
                       listing(enum_cls, "label"_n)}),
               *e);
}

void tessivan_field(py::handle data, py::handle field_name, py::handle enum_cls) {
    require_exact(data, Check::Dict, "data");
    require_exact(field_name, Check::Str, "field_name");
    py::object value = optional_item(data, field_name);
    py::object label_key = checked(PyUnicode_Concat(field_name.ptr(), "_label"_n.ptr()));
    py::object label = optional_item(data, label_key);
    py::object resolved = py::none();
    if (present(label) && !present(value)) {
        resolved = by_label(enum_cls, label_key, label);
    } else if (present(value) && !present(label)) {
        check_value(enum_cls, field_name, value);
        resolved = value;
    } else if (present(value)) {
        check_pair(enum_cls, field_name, value, label_key, label);
        resolved = value;
    }
    checked_status(PyDict_SetItem(data.ptr(), field_name.ptr(), resolved.ptr()));
    // Deleting only what was there spares raising and clearing a KeyError on most calls.
    if (label && PyDict_DelItem(data.ptr(), label_key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
        PyErr_Clear();  // gone meanwhile: its absence is no error
    }
}

void body(Module& m) {
    py::object label_enum = import_module("korvell_core.enum.nixwell").attr("LabelEnum");
    py::dict builtins = import_module("builtins").attr("__dict__");
    m.add("LabelEnum", label_enum);
    m.def("tessivan_field",
          {Param("data").ann(builtins["dict"]).unchecked(), Param("field_name").ann(builtins["str"]).unchecked(),
           Param("enum_cls").ann(builtins["type"][label_enum])},
          tessivan_field, {.doc = kDoc, .returns = py::none()});
}

}  // namespace

KORVELL_MODULE(tessivan, body)
