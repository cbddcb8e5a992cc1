// Pydantic models built from C++: `model<"success", "code">(cls, success, code)` is
// `cls(success=success, code=code)`. When cls is a plain pydantic model (BaseModel's own __init__,
// no __new__ or metaclass __call__ of its own) the fields go straight to the model's validator, which
// is all that __init__ does, without the Python frame and the keyword dictionary in between;
// anything else (a rebound name, a model with its own __init__) is called as it is.
#pragma once

#include "interop/names.hpp"

namespace interop {
namespace detail {
// True when calling cls(**fields) means cls.__pydantic_validator__.validate_python(fields).
INTEROP_API bool validates_directly(py::handle cls);
}  // namespace detail

template <FixedName... K, class... A>
py::object model(py::handle cls, const A&... values) {
    static_assert(sizeof...(K) == sizeof...(A), "one value per field");
    if (!detail::validates_directly(cls)) return call_kw<K...>(cls, values...);
    py::handle names = keyword_names<K...>();
    PyObject* const slots[] = {py::handle(values).ptr()...};
    py::object fields = py::reinterpret_steal<py::object>(PyDict_New());
    if (!fields) throw_python_error();
    for (std::size_t i = 0; i < sizeof...(A); ++i) {
        if (PyDict_SetItem(fields.ptr(), PyTuple_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i)), slots[i]) < 0) {
            throw_python_error();
        }
    }
    return call_method(cls.attr("__pydantic_validator__"_n), "validate_python"_n, fields);
}

}  // namespace interop
