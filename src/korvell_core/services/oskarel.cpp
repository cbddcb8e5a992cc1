// The enum service: field reconciliation for application code that prefers a service class.
#include "interop/exact_type.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

// Read from the module's namespace on every call, so a rebinding of the name (a test's patch) holds.
py::object current_reconciler(py::dict g) {
    // Looked up in the module namespace on each call; if the name is absent, the error is the
    // NameError a plain Python name lookup would give.
    if (py::object f = optional_item(g, "tessivan_field"_n)) return f;
    PyErr_SetString(PyExc_NameError, "name 'tessivan_field' is not defined");
    throw py::error_already_set();
}

void resolve_field(py::dict g, py::handle data, py::handle field_name, py::handle enum_cls) {
    // The parameters are declared unchecked at binding, so the exact-type checks on data and
    // field_name happen here, before the reconciler runs. enum_cls is passed on without a check
    // here.
    require_exact(data, Check::Dict, "data");
    require_exact(field_name, Check::Str, "field_name");
    // Whatever the reconciler returns is dropped; the method answers None.
    call(current_reconciler(g), data, field_name, enum_cls);
}

void body(Module& m) {
    py::dict g = m.globals();
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object label_enum = import_module("korvell_core.enum.nixwell").attr("LabelEnum");
    m.add("LabelEnum", label_enum);
    // This binding is what current_reconciler reads, so rebinding the module's tessivan_field
    // later changes what resolve_field calls.
    m.add("tessivan_field", import_module("korvell_core.enum.tessivan").attr("tessivan_field"));
    m.add("EnumService",
          m.klass("EnumService")
              .doc("枚举服务：按枚举类解析字典中的字段值与标签。")
              .classmethod("resolve_field",
                           {"cls", Param("data").ann(builtins["dict"]).unchecked(),
                            Param("field_name").ann(builtins["str"]).unchecked(),
                            Param("enum_cls").ann(builtins["type"][label_enum])},
                           [g](py::handle, py::handle data, py::handle field_name, py::handle enum_cls) {
                               // The class argument is ignored; the call depends only on the
                               // module namespace and the three arguments.
                               resolve_field(g, data, field_name, enum_cls);
                           },
                           {.doc = "按枚举类解析字典中的字段值与其标签字段，原地修改字典。", .returns = py::none()})
              .build());
}

}  // namespace

KORVELL_MODULE(oskarel, body)
