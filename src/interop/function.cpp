#include "interop/function.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <pybind11/eval.h>

#include "interop/checked.hpp"
#include "interop/errors.hpp"
#include "interop/exact_type.hpp"
#include "interop/module.hpp"

namespace interop {

// ---------------------------------------------------------------------------------------------
// Parameter table

Param::Param(const char* spec) {
    std::string s(spec);
    if (s.rfind("**", 0) == 0 && s.size() > 2) {
        kind = Kind::VarKeyword;
        name = s.substr(2);
    } else if (s.rfind("*", 0) == 0 && s.size() > 1) {
        kind = Kind::VarPositional;
        name = s.substr(1);
    } else {
        name = s;  // "*" and "/" stay markers until the table is normalised
    }
}

Param& Param::def(py::handle value) {
    default_value = py::reinterpret_borrow<py::object>(value);
    return *this;
}

Param& Param::ann(py::handle value) {
    annotation = py::reinterpret_borrow<py::object>(value);
    return *this;
}

Param& Param::unchecked() {
    check = Check::None;
    return *this;
}

namespace {

struct ParamInfo {
    PyObject* name = nullptr;  // interned, owned
    Kind kind = Kind::PositionalOrKeyword;
    PyObject* default_value = nullptr;  // owned, may be null
    Check check = Check::None;
    bool allow_none = false;
};

struct FunctionData {
    FunctionSpec spec;
    detail::Entry entry{};
    std::vector<ParamInfo> params;
    std::size_t n_params = 0;      // params.size(), read on every call
    std::size_t n_positional = 0;  // positional-only + positional-or-keyword
    std::ptrdiff_t varargs = -1;
    std::ptrdiff_t varkw = -1;
    // Exact positional calls skip binding when every parameter is positional-or-keyword.
    std::size_t fast_arity = SIZE_MAX;
    // ... and so do shorter positional calls down to this many, the rest taken from defaults.
    std::size_t fast_required = SIZE_MAX;
    // No *args, no **kwargs and few parameters: other calls are bound in place (see lean_call).
    bool lean = false;
    bool checked = false;  // some parameter has an exact-type check
    bool unchecked = false;  // no parameter check and no result check: the body's answer is the call's

    ~FunctionData() {
        if (entry.destroy) entry.destroy(entry.closure);
        for (auto& p : params) {
            Py_XDECREF(p.name);
            Py_XDECREF(p.default_value);
        }
    }
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    FunctionData* data;
};

Check exact_check(PyObject* a) {
    if (a == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return Check::Str;
    if (a == reinterpret_cast<PyObject*>(&PyLong_Type)) return Check::Int;
    if (a == reinterpret_cast<PyObject*>(&PyDict_Type)) return Check::Dict;
    if (a == reinterpret_cast<PyObject*>(&PyBytes_Type)) return Check::Bytes;
    if (a == PyExc_Exception) return Check::Exception;
    return Check::None;
}

// The enforced type of an annotation: str, int, dict, bytes or Exception, also inside
// Optional[...] (or `X | None`), which admits None as well.
Check resolve_check(const py::object& annotation, bool& optional) {
    optional = false;
    if (!annotation) return Check::None;
    Check check = exact_check(annotation.ptr());
    if (check != Check::None) return check;
    py::module_ typing = import_module("typing");
    py::object origin = typing.attr("get_origin")(annotation);
    if (!origin.is(typing.attr("Union")) && !origin.is(import_module("types").attr("UnionType"))) return Check::None;
    py::tuple args = typing.attr("get_args")(annotation);
    PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
    if (args.size() != 2) return Check::None;
    PyObject* first = PyTuple_GET_ITEM(args.ptr(), 0);
    PyObject* second = PyTuple_GET_ITEM(args.ptr(), 1);
    if (first != none_type && second != none_type) return Check::None;
    optional = true;
    return exact_check(first == none_type ? second : first);
}

const char* check_name(Check c) {
    switch (c) {
        case Check::Str: return "str";
        case Check::Int: return "int";
        case Check::Dict: return "dict";
        case Check::Bytes: return "bytes";
        case Check::Exception: return "Exception";
        default: return "object";
    }
}

bool passes(Check c, PyObject* o, bool allow_none) {
    if (o == Py_None && allow_none) return true;
    switch (c) {
        case Check::None: return true;
        case Check::Str: return PyUnicode_CheckExact(o);
        case Check::Int: return PyLong_CheckExact(o);
        case Check::Dict: return PyDict_CheckExact(o);
        case Check::Bytes: return PyBytes_CheckExact(o);
        case Check::Exception: return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(PyExc_Exception));
        default: return true;
    }
}

// Owns the references that binding creates (the *args tuple and the **kwargs dict). Only the n
// slots in use are cleared: clearing the whole inline array compiles to a `rep stos`, whose start-up
// cost every keyword call more than the rest of its binding.
struct Slots {
    static constexpr std::size_t inline_size = 12;
    PyObject* fixed[inline_size];
    std::unique_ptr<PyObject*[]> heap;
    PyObject** v;
    py::object varargs, varkw;

    explicit Slots(std::size_t n) : v(fixed) {
        if (n > inline_size) {
            heap.reset(new PyObject*[n]());
            v = heap.get();
        } else {
            for (std::size_t i = 0; i < n; ++i) fixed[i] = nullptr;
        }
    }
};

// Normalises the FunctionSpec's parameter table: markers applied and removed, checks resolved, names interned.
void build_table(FunctionData& d) {
    std::vector<Param> params;
    bool keyword_only = false;
    for (auto& p : d.spec.params) {
        if (p.name == "*") {
            keyword_only = true;
            continue;
        }
        if (p.name == "/") {
            for (auto& q : params) q.kind = Kind::PositionalOnly;
            continue;
        }
        if (p.kind == Kind::VarPositional) keyword_only = true;
        if (keyword_only && p.kind == Kind::PositionalOrKeyword) p.kind = Kind::KeywordOnly;
        params.push_back(p);
    }
    d.spec.params = params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        ParamInfo info;
        info.name = PyUnicode_InternFromString(p.name.c_str());
        if (!info.name) throw_python_error();
        info.kind = p.kind;
        info.default_value = p.default_value ? p.default_value.inc_ref().ptr() : nullptr;
        bool optional = false;
        info.check = p.check == Check::Auto ? resolve_check(p.annotation, optional) : p.check;
        info.allow_none = optional || (p.default_value && p.default_value.is_none());
        d.params.push_back(info);
        switch (p.kind) {
            case Kind::PositionalOnly:
            case Kind::PositionalOrKeyword: ++d.n_positional; break;
            case Kind::VarPositional: d.varargs = static_cast<std::ptrdiff_t>(i); break;
            case Kind::VarKeyword: d.varkw = static_cast<std::ptrdiff_t>(i); break;
            case Kind::KeywordOnly: break;
        }
        if (info.check != Check::None) d.checked = true;
    }
    bool simple = std::all_of(d.params.begin(), d.params.end(),
                              [](const ParamInfo& p) { return p.kind == Kind::PositionalOrKeyword; });
    if (simple) {
        d.fast_arity = d.params.size();
        d.fast_required = d.fast_arity;
        while (d.fast_required > 0 && d.params[d.fast_required - 1].default_value) --d.fast_required;
        if (d.fast_arity > Slots::inline_size) d.fast_required = d.fast_arity;
    }
    d.n_params = d.params.size();
    d.lean = d.varargs < 0 && d.varkw < 0 && d.params.size() <= Slots::inline_size;
    bool optional = false;
    if (d.spec.return_check == Check::Auto) d.spec.return_check = resolve_check(d.spec.returns, optional);
    d.unchecked = !d.checked && d.spec.return_check == Check::None;
}

// ---------------------------------------------------------------------------------------------
// Binding

const char* qualname(const FunctionData& d) { return d.spec.qualname.c_str(); }

[[noreturn]] void fail_type(PyObject* name, Check c, PyObject* value) {
    const char* argument = PyUnicode_AsUTF8(name);
    if (!argument) throw_python_error();
    refuse_type(argument, check_name(c), value);
}

void check_types(const FunctionData& d, PyObject* const* slots) {
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        const ParamInfo& p = d.params[i];
        if (p.check != Check::None && !passes(p.check, slots[i], p.allow_none)) fail_type(p.name, p.check, slots[i]);
    }
}

[[gnu::always_inline]] inline py::object call_body(const FunctionData& d, PyObject* const* slots) {
    if (d.checked) check_types(d, slots);
    auto result = py::reinterpret_steal<py::object>(d.entry.call(d.entry.closure, slots, d.n_params));
    // A checked result may be None: results are tested for their type, not for presence.
    if (d.spec.return_check != Check::None && !passes(d.spec.return_check, result.ptr(), true)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", check_name(d.spec.return_check),
                     Py_TYPE(result.ptr())->tp_name);
        throw py::error_already_set();
    }
    return result;
}

std::ptrdiff_t find_keyword(const FunctionData& d, PyObject* key) {
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        if (d.params[i].name == key) return static_cast<std::ptrdiff_t>(i);
    }
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        int eq = PyUnicode_Compare(d.params[i].name, key);
        if (eq == 0) return static_cast<std::ptrdiff_t>(i);
        if (eq == -1 && PyErr_Occurred()) throw_python_error();
    }
    return -1;
}

// Python's wording: "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
py::str quoted_list(const std::vector<PyObject*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) text += "and ";
        text.append("'").append(py::reinterpret_borrow<py::str>(names[i]).cast<std::string>()).append("'");
    }
    return py::str(text);
}

// Reports the missing positional arguments, else the missing keyword-only ones, all at once.
[[noreturn]] void missing(const FunctionData& d, PyObject* const* slots) {
    for (bool keyword_only : {false, true}) {
        std::vector<PyObject*> names;
        for (std::size_t i = 0; i < d.params.size(); ++i) {
            if (!slots[i] && (d.params[i].kind == Kind::KeywordOnly) == keyword_only) names.push_back(d.params[i].name);
        }
        if (names.empty()) continue;
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %U", qualname(d), names.size(),
                     keyword_only ? "keyword-only" : "positional", names.size() == 1 ? "" : "s",
                     quoted_list(names).ptr());
        throw py::error_already_set();
    }
    throw std::logic_error("missing() called with every argument bound");
}

[[noreturn]] void too_many_positional(const FunctionData& d, std::size_t given) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < d.n_positional; ++i) required += d.params[i].default_value == nullptr;
    std::string takes = required == d.n_positional
                            ? std::to_string(d.n_positional)
                            : "from " + std::to_string(required) + " to " + std::to_string(d.n_positional);
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zu %s given", qualname(d), takes.c_str(),
                 d.n_positional == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    throw py::error_already_set();
}

py::object bind_and_call(const FunctionData& d, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    const std::size_t n = d.params.size();
    Slots s(n);
    if (nargs > d.n_positional && d.varargs < 0) too_many_positional(d, nargs);
    const std::size_t npos = nargs < d.n_positional ? nargs : d.n_positional;
    for (std::size_t i = 0; i < npos; ++i) s.v[i] = args[i];
    if (d.varargs >= 0) {
        FillingTuple extra(static_cast<Py_ssize_t>(nargs > npos ? nargs - npos : 0));
        for (std::size_t i = npos; i < nargs; ++i) {
            extra.set(static_cast<Py_ssize_t>(i - npos), py::reinterpret_borrow<py::object>(args[i]));
        }
        s.varargs = extra.done();
        s.v[d.varargs] = s.varargs.ptr();
    }
    if (d.varkw >= 0) {
        s.varkw = py::reinterpret_steal<py::object>(PyDict_New());
        if (!s.varkw) throw_python_error();
        s.v[d.varkw] = s.varkw.ptr();
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + static_cast<std::size_t>(k)];
        std::ptrdiff_t i = find_keyword(d, key);
        bool usable = i >= 0 && (d.params[i].kind == Kind::PositionalOrKeyword || d.params[i].kind == Kind::KeywordOnly);
        if (!usable) {
            if (d.varkw < 0) {
                if (i >= 0 && d.params[i].kind == Kind::PositionalOnly) {
                    PyErr_Format(PyExc_TypeError,
                                 "%s() got some positional-only arguments passed as keyword arguments: '%U'",
                                 qualname(d), key);
                } else {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname(d), key);
                }
                throw py::error_already_set();
            }
            if (PyDict_SetItem(s.varkw.ptr(), key, value) < 0) throw_python_error();
            continue;
        }
        if (s.v[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", qualname(d), key);
            throw py::error_already_set();
        }
        s.v[i] = value;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!s.v[i]) s.v[i] = d.params[i].default_value;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!s.v[i]) missing(d, s.v);
    }
    return call_body(d, s.v);
}

// Out of line, so that the fast path's frame stays small.
[[gnu::noinline]] PyObject* bound_call(const FunctionData& d, PyObject* const* args, std::size_t nargs,
                                       PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] { return bind_and_call(d, args, nargs, kwnames).release().ptr(); });
}

// A positional call that leaves trailing parameters to their defaults.
[[gnu::noinline]] PyObject* defaults_call(const FunctionData& d, PyObject* const* args, std::size_t nargs) {
    PyObject* slots[Slots::inline_size];
    std::size_t i = 0;
    for (; i < nargs; ++i) slots[i] = args[i];
    for (; i < d.fast_arity; ++i) {
        slots[i] = d.params[i].default_value;
        if (!slots[i]) return bound_call(d, args, nargs, nullptr);  // cleared: reported as missing
    }
    return guarded<PyObject*>(nullptr, [&] { return call_body(d, slots).release().ptr(); });
}

// A call with keywords (or short of positional arguments) to a lean function, bound in a plain
// array: no objects to make, own or free. Anything irregular (a keyword that is not the interned
// name, unknown, positional-only or given twice; too many arguments, a missing one) goes to the
// full binder, which words the error. The loops stay loops: as memset/memcpy calls they cost more
// than the few slots they fill.
[[gnu::noinline, gnu::optimize("no-tree-loop-distribute-patterns")]] PyObject* lean_call(
    const FunctionData& d, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    const std::size_t n = d.params.size();
    if (nargs > d.n_positional) return bound_call(d, args, nargs, kwnames);
    if (n > Slots::inline_size) __builtin_unreachable();  // what makes a function lean
    PyObject* slots[Slots::inline_size];
    for (std::size_t i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t i = 0;
        while (i < n && d.params[i].name != key) ++i;
        if (i == n || slots[i] || d.params[i].kind == Kind::PositionalOnly) return bound_call(d, args, nargs, kwnames);
        slots[i] = args[nargs + static_cast<std::size_t>(k)];
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!slots[i] && !(slots[i] = d.params[i].default_value)) return bound_call(d, args, nargs, kwnames);
    }
    return guarded<PyObject*>(nullptr, [&] { return call_body(d, slots).release().ptr(); });
}

[[gnu::always_inline]] inline PyObject* dispatch(const FunctionData& d, PyObject* const* args, std::size_t nargs,
                                                 PyObject* kwnames) {
    if (!kwnames && nargs == d.fast_arity) [[likely]] {
        if (d.unchecked) [[likely]] {
            return guarded<PyObject*>(nullptr, [&] { return d.entry.call(d.entry.closure, args, d.n_params); });
        }
        return guarded<PyObject*>(nullptr, [&] { return call_body(d, args).release().ptr(); });
    }
    if (!kwnames && nargs >= d.fast_required && nargs < d.fast_arity) return defaults_call(d, args, nargs);
    if (d.lean) return lean_call(d, args, nargs, kwnames);
    return bound_call(d, args, nargs, kwnames);
}

// The function holds itself for its whole call: a caller may only borrow it (a staticmethod called
// directly, a functools.partial, a property), and Python code the body runs can then let it go, and
// with it the closure, defaults and class cell the body reads. No guard object: a thread ended at
// exit unwinds through here without the GIL.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Py_INCREF(self);
    PyObject* result =
        dispatch(*reinterpret_cast<FunctionObject*>(self)->data, args, PyVectorcall_NARGS(nargsf), kwnames);
    detail::release_attached(self);  // returned from the call: the thread holds its thread state
    return result;
}

// ---------------------------------------------------------------------------------------------
// Type slots

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The FunctionSpec keeps its defaults and annotations too: the collector must see every reference
// (a method annotated with its own class is a cycle).
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->dict);
    if (f->data) {
        for (auto& p : f->data->params) Py_VISIT(p.default_value);
        for (auto& p : f->data->spec.params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(f->data->spec.returns.ptr());
        Py_VISIT(f->data->spec.cell.ptr());
    }
    return 0;
}

// A cleared function that is still called reports its defaults as missing arguments. The class
// cell stays: its body borrows it, and clearing the cell itself breaks the cycle through the class.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    if (f->data) {
        for (auto& p : f->data->params) Py_CLEAR(p.default_value);
        for (auto& p : f->data->spec.params) {
            p.default_value = py::object();
            p.annotation = py::object();
        }
        f->data->spec.returns = py::object();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->data;
    f->data = nullptr;
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %s at %p>", f->data->spec.qualname.c_str(), self);
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject FunctionType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "korvell_core.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function implemented in C++.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

// ---------------------------------------------------------------------------------------------
// Introspection attributes

py::object parameter_kind(py::handle inspect, Kind k) {
    py::object P = inspect.attr("Parameter");
    switch (k) {
        case Kind::PositionalOnly: return P.attr("POSITIONAL_ONLY");
        case Kind::PositionalOrKeyword: return P.attr("POSITIONAL_OR_KEYWORD");
        case Kind::VarPositional: return P.attr("VAR_POSITIONAL");
        case Kind::KeywordOnly: return P.attr("KEYWORD_ONLY");
        case Kind::VarKeyword: return P.attr("VAR_KEYWORD");
    }
    return py::none();
}

py::object make_signature(const FunctionSpec& spec) {
    py::module_ inspect = py::module_::import("inspect");
    py::object P = inspect.attr("Parameter");
    py::list params;
    for (const Param& p : spec.params) {
        py::dict kw;
        if (p.default_value) kw["default"] = p.default_value;
        if (p.annotation) kw["annotation"] = p.annotation;
        params.append(P(p.name, parameter_kind(inspect, p.kind), **kw));
    }
    py::dict kw;
    if (spec.returns) kw["return_annotation"] = spec.returns;
    return inspect.attr("Signature")(params, **kw);
}

// A never-executed code object whose flags tell inspect and asyncio what kind of function this is.
py::object marker_code(const FunctionSpec& spec, int flag) {
    py::dict ns;
    py::exec("def stub(): pass", ns);
    py::object code = ns["stub"].attr("__code__");
    int flags = py::cast<int>(code.attr("co_flags")) | flag;
    return code.attr("replace")(py::arg("co_flags") = flags, py::arg("co_name") = spec.name,
                                py::arg("co_qualname") = spec.qualname);
}

void set_introspection(PyObject* self, const FunctionSpec& spec) {
    py::handle f(self);
    f.attr("__name__") = spec.name;
    f.attr("__qualname__") = spec.qualname;
    f.attr("__module__") = spec.module;
    f.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    f.attr("__signature__") = make_signature(spec);
    py::dict annotations;
    py::list defaults;
    py::dict kwdefaults;
    for (const Param& p : spec.params) {
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
        if (p.default_value && p.kind == Kind::KeywordOnly) kwdefaults[py::str(p.name)] = p.default_value;
        else if (p.default_value) defaults.append(p.default_value);
    }
    if (spec.returns) annotations["return"] = spec.returns;
    f.attr("__annotations__") = annotations;
    if (spec.kind == FunctionKind::Plain) return;
    // inspect reads code flags only on function-like objects, which also need these three
    f.attr("__defaults__") = defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
    f.attr("__kwdefaults__") = kwdefaults.empty() ? py::object(py::none()) : py::object(kwdefaults);
    if (spec.kind == FunctionKind::Coroutine) {
        f.attr("__code__") = marker_code(spec, 0x80);  // CO_COROUTINE
        py::module_::import("inspect").attr("markcoroutinefunction")(f);
    } else {
        f.attr("__code__") = marker_code(spec, 0x200);  // CO_ASYNC_GENERATOR
    }
}

}  // namespace

PyTypeObject* function_type() {
    if (!(FunctionType.tp_flags & Py_TPFLAGS_READY)) {
        if (PyType_Ready(&FunctionType) < 0) throw_python_error();
    }
    return &FunctionType;
}

void detail::check_arity(const FunctionSpec& spec, std::size_t arity) {
    std::size_t n = 0;
    for (const Param& p : spec.params) n += (p.name != "*" && p.name != "/");
    if (n != arity) {
        throw std::logic_error("body of " + spec.name + " takes " + std::to_string(arity) + " arguments for " +
                               std::to_string(n) + " parameters");
    }
}

py::object make_function(FunctionSpec spec, Body body) {
    return detail::make_function(std::move(spec), detail::entry_of(std::move(body)));
}

py::object detail::make_function(FunctionSpec spec, Entry entry) {
    auto data = std::make_unique<FunctionData>();
    data->entry = entry;  // owned from here on, also when this fails
    if (spec.qualname.empty()) spec.qualname = spec.name;
    data->spec = std::move(spec);
    build_table(*data);
    auto* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw_python_error();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->data = data.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    auto result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    set_introspection(result.ptr(), f->data->spec);
    return result;
}

}  // namespace interop
