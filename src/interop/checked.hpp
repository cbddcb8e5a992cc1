// The C-API calls modules need, in forms that cannot crash whatever objects they are handed: every
// result checked (an error becomes a C++ exception), sequences walked over a snapshot the walker
// owns, concrete-type fast paths taken only for the exact built-in type (anything else goes
// through the generic protocol), and a guard on recursion that follows client-made nesting.
#pragma once

#include <type_traits>

#include "interop/errors.hpp"
#include "interop/names.hpp"

namespace interop {

// A new reference returned by the C API, or the pending error thrown when it is null. Module code
// checks every null/-1 result through `checked`, `checked_status` or a form below; a direct
// throw_python_error() stays only where failure is not a plain null/-1: the end of PyIter_Next,
// -2 of PyUnicode_FindChar (holds_char below), a borrowed result, a value result (Py_ssize_t, hash, C integer), a
// non-object pointer, an error matched and then cleared, or an error the code set itself.
inline py::object checked(PyObject* result) {
    if (!result) throw_python_error();
    return py::reinterpret_steal<py::object>(result);
}

// type(o), held. Py_TYPE and py::type::handle_of only borrow the class: a metaclass hook run by a
// look-up on it (or anything else that runs Python code) can reassign o.__class__ and free the old
// class while it is still being read. Look attributes up on what this returns, and keep it across
// such calls; PyObject_GetAttr and friends take an owned argument, as their __getattr__ fallback
// runs Python code with it.
inline py::object class_of(py::handle o) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
}

// A status returned by the C API (-1 on error), thrown when it failed.
inline int checked_status(int status) {
    if (status < 0) throw_python_error();
    return status;
}

// `item in container`.
inline bool contains(py::handle container, py::handle item) {
    return checked_status(PySequence_Contains(container.ptr(), item.ptr())) != 0;
}

// `a == b`, an error of the comparison propagated.
inline bool equal(py::handle a, py::handle b) {
    return checked_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) != 0;
}

// `a != b`, an error of the comparison propagated (a class's own __ne__ answers).
inline bool not_equal(py::handle a, py::handle b) {
    return checked_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE)) != 0;
}

// `isinstance(value, type)`, an error of the check propagated.
inline bool is_instance(py::handle value, py::handle type) {
    return checked_status(PyObject_IsInstance(value.ptr(), type.ptr())) != 0;
}

// int(o) as a C long; OverflowError past its range.
inline long as_long(py::handle o) {
    long value = PyLong_AsLong(o.ptr());
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    return value;
}

// A tuple of the items of `items`, each held by it while Python code called during the walk
// changes or drops the original (a list's items are borrowed only while the list stays as it is).
inline py::tuple snapshot(py::handle items) {
    PyObject* o = items.ptr();
    if (PyTuple_CheckExact(o)) return py::reinterpret_borrow<py::tuple>(items);
    PyObject* copy = PyList_CheckExact(o) ? PyList_AsTuple(o) : PySequence_Tuple(o);
    if (!copy) throw_python_error();
    return py::reinterpret_steal<py::tuple>(copy);
}

// Whether the str `text` holds the character `c`; the -2 of a failed search (a failure to read the
// text) raised, never taken for "found".
inline bool holds_char(py::handle text, Py_UCS4 c) {
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), c, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw_python_error();
    return at >= 0;
}

// `key in mapping`: the dict fast path only for an exact dict.
inline bool has_key(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return checked_status(PyDict_Contains(mapping.ptr(), key.ptr())) != 0;
    return contains(mapping, key);
}

// mapping[key] when present; empty when the look-up raised KeyError. The dict fast path is taken
// for an exact dict only.
inline py::object optional_item(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw_python_error();
        return py::reinterpret_borrow<py::object>(value);
    }
    PyObject* value = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_python_error();
    PyErr_Clear();
    return py::object();
}

// mapping[key] = value.
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyDict_CheckExact(mapping.ptr())) {
        checked_status(PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
    } else {
        checked_status(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
    }
}

// list.append(value): the list fast path only for an exact list.
inline void append_to(py::handle list, py::handle value) {
    if (PyList_CheckExact(list.ptr())) {
        checked_status(PyList_Append(list.ptr(), value.ptr()));
    } else {
        call_method(list, "append"_n, value);
    }
}

// A list or tuple of `n` items put in place one by one, kept from the collector until it is full:
// Python code run while it fills (an item's __str__, say) could otherwise reach it through
// gc.get_objects or gc.get_referrers of an item already in it and read a slot that holds nothing
// yet. Dropped unfinished (something failed while it filled), it is freed with what it holds.
template <class Container>
class Filling {
public:
    explicit Filling(Py_ssize_t n) : items_(make(n)), tracked_(n > 0) {
        if (tracked_) PyObject_GC_UnTrack(items_.ptr());  // the empty tuple is a shared singleton
    }
    // Puts `item` in slot i; each slot is filled once.
    void set(Py_ssize_t i, py::object item) {
        if constexpr (std::is_same_v<Container, py::tuple>) {
            PyTuple_SET_ITEM(items_.ptr(), i, item.release().ptr());
        } else {
            PyList_SET_ITEM(items_.ptr(), i, item.release().ptr());
        }
    }
    // The full container, seen by the collector again.
    Container done() {
        if (tracked_) PyObject_GC_Track(items_.ptr());
        return std::move(items_);
    }

private:
    static Container make(Py_ssize_t n) {
        if constexpr (std::is_same_v<Container, py::tuple>) {
            return py::reinterpret_steal<py::tuple>(checked(PyTuple_New(n)).release());
        } else {
            return py::reinterpret_steal<py::list>(checked(PyList_New(n)).release());
        }
    }

    Container items_;
    bool tracked_;
};

using FillingList = Filling<py::list>;
using FillingTuple = Filling<py::tuple>;

// [items...], made once every item is: `py::list(n)` and an item made afterwards (Python code run
// with the list in sight) is the form this replaces.
template <class... A>
py::list list_of(const A&... items) {
    FillingList list(sizeof...(A));
    Py_ssize_t i = 0;
    (list.set(i++, py::reinterpret_borrow<py::object>(items)), ...);
    return list.done();
}

// Holds one level of C++ recursion that follows nesting a client chose (condition groups, nested
// nodes): past the interpreter's limit the walk ends with RecursionError instead of the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_python_error();
    }
    ~RecursionGuard() {
        if (has_thread_state()) Py_LeaveRecursiveCall();  // none: a thread ended at exit (see python.hpp)
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace interop
