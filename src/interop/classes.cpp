/*
 * Collects a class's name, module, bases, keywords, doc and attributes, then builds the class in
 * build(). class_cell() makes one shared cell, and spec() copies whatever cell exists at that
 * moment into each method's FunctionSpec. So methods defined before class_cell() get no cell.
 * build() passes that cell as __classcell__, and the metaclass call fills it with the new class.
 */
#include "interop/classes.hpp"

#include "interop/errors.hpp"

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

py::object ClassCell::get() const {
    PyObject* cls = PyCell_GET(cell_);
    if (!cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(cls);
}

ClassCell ClassBuilder::class_cell() {
    // The cell is made once; later calls return a ClassCell over the same cell, so every method
    // that holds it sees the one class.
    if (!cell_) {
        cell_ = py::reinterpret_steal<py::object>(PyCell_New(nullptr));
        if (!cell_) throw_python_error();
    }
    return ClassCell(cell_.ptr());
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
    // For a builder named "Outer" and a method "run", the qualified name is "Outer.run". cell_ is
    // copied as it stands now, so it stays empty for methods added before class_cell().
    FunctionSpec s = make_spec(module_, name_ + "." + name, name, std::move(params), std::move(o));
    s.cell = cell_;
    return s;
}

py::object ClassBuilder::wrap(const char* builtin, py::object f) {
    return py::module_::import("builtins").attr(builtin)(f);
}

py::object ClassBuilder::build() {
    py::object prepared = py::module_::import("types").attr("prepare_class")(name_, bases_, kwds_);
    // prepare_class returns (metaclass, namespace, keywords), with the keywords already stripped
    // of "metaclass".
    py::object meta = prepared[py::int_(0)];
    py::object ns = prepared[py::int_(1)];
    py::dict kwds = prepared[py::int_(2)];
    ns[py::str("__module__")] = py::str(module_);
    ns[py::str("__qualname__")] = py::str(name_);
    if (doc_) ns[py::str("__doc__")] = py::str(doc_);
    if (cell_) ns[py::str("__classcell__")] = cell_;  // type.__new__ fills it with the new class
    // Attributes are assigned in the order they were added, so a later attr() with the same name
    // overwrites an earlier one.
    for (auto& [name, value] : items_) ns[py::str(name)] = value;
    return meta(name_, bases_, ns, **kwds);
}

py::object super(py::handle cls, py::handle self) {
    PyObject* args[] = {cls.ptr(), self.ptr()};
    // Same as calling super(cls, self): two positional arguments, no keywords.
    PyObject* s = PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PySuper_Type), args, 2, nullptr);
    if (!s) throw_python_error();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace interop
