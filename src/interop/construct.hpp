// cls(name0=v0, ...) for a class that keeps the default construction. The class call would pack
// the keywords into a dict for __init__ and unpack them again; here __init__ is called as one
// vectorcall with the interned names, which is what the class call amounts to for such a class.
#pragma once

#include "interop/checked.hpp"
#include "interop/names.hpp"

namespace interop {

// `construct<"a", "b">(cls, a, b)` is `cls(a=a, b=b)`.
template <FixedName... K, class... A>
py::object construct(py::handle cls, const A&... values) {
    static_assert(sizeof...(K) == sizeof...(A), "one value per keyword");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Only for plain classes: the metaclass is type itself and __new__ is object's.
    if (Py_TYPE(cls.ptr()) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new) return call_kw<K...>(cls, values...);
    py::object instance = checked(type->tp_new(type, py::tuple().ptr(), nullptr));
    py::object result = call_kw<K...>(instance.attr("__init__"_n), values...);
    if (!result.is_none()) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.ptr())->tp_name);
        throw_python_error();
    }
    return instance;
}

}  // namespace interop
