// Classes built through their metaclass, as a class statement would: types.prepare_class, the
// namespace filled by item assignment (an Enum's namespace is not a plain dict), then the
// metaclass call, so __init_subclass__, __set_name__ and EnumType.__new__ all run.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "interop/function.hpp"

namespace interop {

// The class a ClassBuilder is making, for the bodies of its own methods: what Python's `__class__`
// cell is to a method that calls super(). Filled when the class is built, so a constructor reaches
// the base constructor it was defined for whatever its module's name for the class is rebound to.
// The methods of that builder hold the cell (where the cyclic GC sees it); a copy captured in one of
// their bodies borrows it, so capture it only there (a function holds itself while its body runs).
class INTEROP_API ClassCell {
public:
    explicit ClassCell(PyObject* cell) : cell_(cell) {}
    // The class, held: Python code can empty the cell (super() reads the instance's __class__, which
    // may be a property) and free the class while it is still in use. RuntimeError before it is built
    // (or once the cell has been emptied).
    py::object get() const;

private:
    PyObject* cell_;
};

struct MethodOptions {
    const char* doc = nullptr;
    py::object returns;
    Check return_check = Check::None;
    FunctionKind kind = FunctionKind::Plain;
};

// The FunctionSpec of a function `name` whose qualified name is `qualname`, defined in `module`.
INTEROP_API FunctionSpec make_spec(std::string module, std::string qualname, const std::string& name,
                                   std::vector<Param> params, MethodOptions o);

class INTEROP_API ClassBuilder {
public:
    ClassBuilder(std::string module, std::string name, py::tuple bases = py::tuple(), py::dict kwds = py::dict());

    ClassBuilder& doc(const char* text);
    // The cell the finished class is put in; every method defined after this call holds it.
    ClassCell class_cell();
    ClassBuilder& attr(const std::string& name, py::object value);

    // Instance method, class method, static method; the first parameter of the first two is
    // self/cls and must be listed in the table.
    template <class F>
    ClassBuilder& method(const std::string& name, std::vector<Param> params, F body, MethodOptions o = {}) {
        return attr(name, function(spec(name, std::move(params), std::move(o)), std::move(body)));
    }
    template <class F>
    ClassBuilder& classmethod(const std::string& name, std::vector<Param> params, F body, MethodOptions o = {}) {
        return attr(name, wrap("classmethod", function(spec(name, std::move(params), std::move(o)), std::move(body))));
    }
    template <class F>
    ClassBuilder& staticmethod(const std::string& name, std::vector<Param> params, F body, MethodOptions o = {}) {
        return attr(name, wrap("staticmethod", function(spec(name, std::move(params), std::move(o)), std::move(body))));
    }
    // __new__ is a static method that type() would wrap only for Python functions.
    template <class F>
    ClassBuilder& new_(std::vector<Param> params, F body, MethodOptions o = {}) {
        return staticmethod("__new__", std::move(params), std::move(body), std::move(o));
    }
    template <class F>
    ClassBuilder& property(const std::string& name, F getter, MethodOptions o = {}) {
        return attr(name, wrap("property", function(spec(name, {"self"}, std::move(o)), std::move(getter))));
    }

    FunctionSpec spec(const std::string& name, std::vector<Param> params, MethodOptions o) const;
    const std::string& qualname() const { return name_; }

    py::object build();

private:
    static py::object wrap(const char* builtin, py::object f);

    std::string module_, name_;
    py::tuple bases_;
    py::dict kwds_;
    const char* doc_ = nullptr;
    py::object cell_;
    std::vector<std::pair<std::string, py::object>> items_;
};

// super(cls, self): the class is passed explicitly, there is no __class__ cell in C++.
INTEROP_API py::object super(py::handle cls, py::handle self);

}  // namespace interop
