#include "interop/classes.hpp"

namespace interop {

ClassBuilder::ClassBuilder(std::string module, std::string name, py::tuple bases, py::dict kwds)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)), kwds_(std::move(kwds)) {}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = text;
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    items_.emplace_back(name, std::move(value));
    return *this;
}

FunctionSpec make_spec(std::string module, std::string qualname, const std::string& name, std::vector<Param> params,
                       MethodOptions o) {
    FunctionSpec s;
    s.name = name;
    s.qualname = std::move(qualname);
    s.module = std::move(module);
    s.doc = o.doc;
    s.params = std::move(params);
    s.returns = std::move(o.returns);
    s.return_check = o.return_check;
    s.kind = o.kind;
    return s;
}

FunctionSpec ClassBuilder::spec(const std::string& name, std::vector<Param> params, MethodOptions o) const {
    return make_spec(module_, name_ + "." + name, name, std::move(params), std::move(o));
}

py::object ClassBuilder::wrap(const char* builtin, py::object f) {
    return py::module_::import("builtins").attr(builtin)(f);
}

py::object ClassBuilder::build() {
    py::object prepared = py::module_::import("types").attr("prepare_class")(name_, bases_, kwds_);
    py::object meta = prepared[py::int_(0)];
    py::object ns = prepared[py::int_(1)];
    py::dict kwds = prepared[py::int_(2)];
    ns[py::str("__module__")] = py::str(module_);
    ns[py::str("__qualname__")] = py::str(name_);
    if (doc_) ns[py::str("__doc__")] = py::str(doc_);
    for (auto& [name, value] : items_) ns[py::str(name)] = value;
    return meta(name_, bases_, ns, **kwds);
}

py::object super(py::handle cls, py::handle self) {
    return py::module_::import("builtins").attr("super")(cls, self);
}

}  // namespace interop
