// Helpers of the query builder that need no database: the declared fields of a model class (and
// which of them carry a given column type), and the output form of an ISO date-time text.
#include "interop/interop.hpp"

namespace {

using namespace interop;

// Declared field names, and those whose column type is exactly `sa_type`, both in first-seen order.
// The walk stops at the framework's own base classes; classes without table metadata (mix-ins) are skipped.
py::tuple get_class_fields_with_sa_type(py::handle model_class, py::handle sa_type) {
    py::list names, typed;
    py::set seen, seen_typed;
    for (py::handle klass : snapshot(model_class.attr("__mro__"_n))) {
        py::object name = klass.attr("__name__"_n);
        if (name.equal("SQLModel"_n) || name.equal("BaseModel"_n)) break;
        if (!py::hasattr(klass, "metadata"_n)) continue;
        py::object fields = klass.attr("model_fields"_n);
        for (py::handle item : call_method(fields, "items"_n)) {
            py::tuple pair = py::reinterpret_borrow<py::object>(item);  // any entry, read as a tuple
            py::object field = pair[0], info = pair[1];
            if (!contains(seen, field)) {
                seen.add(field);
                names.append(field);
            }
            py::object declared = py::getattr(info, "sa_type"_n, py::none());
            if (declared.equal(sa_type) && !contains(seen_typed, field)) {
                seen_typed.add(field);
                typed.append(field);
            }
        }
    }
    return py::make_tuple(names, typed);
}

py::str convert_datetime_iso_to_standard(py::handle pattern, py::handle dt_str) {
    py::object match = call_method(pattern, "match"_n, dt_str);
    if (match.is_none()) {
        raise_value_error(py::str("无法解析时间格式: ") + py::reinterpret_borrow<py::str>(dt_str));
    }
    py::tuple g = call_method(match, "groups"_n);
    return py::str("{}-{}-{} {}:{}:{}").format(g[0], g[1], g[2], g[3], g[4], g[5]);
}

void body(Module& m) {
    py::dict builtins = import_module("builtins").attr("__dict__");
    py::object str = builtins["str"], type = builtins["type"], tuple = builtins["tuple"];
    py::module_ re = import_module("re");
    m.add("re", re);
    py::object pattern = re.attr("compile")(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))");
    m.def("get_class_fields_with_sa_type", {Param("model_class").ann(type), Param("sa_type").ann(type)},
          get_class_fields_with_sa_type, {.returns = tuple});
    m.def("convert_datetime_iso_to_standard", {Param("dt_str").ann(str)},
          [pattern](py::handle dt_str) { return convert_datetime_iso_to_standard(pattern, dt_str); },
          {.returns = str});
}

}  // namespace

KORVELL_MODULE(bramock, body)
