// The introspectable function type: a vectorcall callable that binds like a Python function,
// carries __name__/__qualname__/__module__/__doc__/__signature__, and takes its arguments from
// one declarative parameter table that drives both binding and the signature.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "interop/api.hpp"

namespace interop {

enum class Kind : std::uint8_t { PositionalOrKeyword, PositionalOnly, VarPositional, KeywordOnly, VarKeyword };

// Exact-type rule: a parameter annotated str/int/dict/bytes takes exactly that type (no subclass,
// bool is not int); `Exception` takes an instance of Exception or a subclass (KeyboardInterrupt and
// other BaseException-only kinds are refused). Auto derives it from the annotation.
enum class Check : std::uint8_t { Auto, None, Str, Int, Dict, Bytes, Exception };

// One parameter. Built from a spec text: "x", "*args", "**kwargs", or the markers "*" (the
// following parameters are keyword-only) and "/" (the preceding ones are positional-only).
struct INTEROP_API Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;  // empty: required
    py::object annotation;     // empty: none
    Check check = Check::Auto;

    Param(const char* spec);  // NOLINT: implicit so a table reads {"cls", "x"}
    Param& def(py::handle value);
    Param& ann(py::handle value);
    Param& unchecked();
};

enum class FunctionKind : std::uint8_t { Plain, Coroutine, AsyncGenerator };

// Bound arguments, one slot per parameter in table order; *args is a tuple, **kwargs a dict.
class Args {
public:
    Args(PyObject* const* slots, std::size_t size) : slots_(slots), size_(size) {}
    py::handle operator[](std::size_t i) const { return slots_[i]; }
    std::size_t size() const { return size_; }

private:
    PyObject* const* slots_;
    std::size_t size_;
};

using Body = std::function<py::object(const Args&)>;

struct FunctionSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;
    const char* doc = nullptr;
    std::vector<Param> params;
    py::object returns;                // return annotation; empty: none
    Check return_check = Check::None;  // enforced result type (Auto derives it from `returns`)
    FunctionKind kind = FunctionKind::Plain;
    py::object cell;  // a method's ClassCell, held here for its body (see ClassBuilder::class_cell)
};

INTEROP_API py::object make_function(FunctionSpec spec, Body body);

namespace detail {

// A body the binding calls directly, without std::function in between: `call(closure, slots, n)`
// returns a new reference (it throws on failure). The function object owns the closure and frees
// it with `destroy`.
struct Entry {
    PyObject* (*call)(const void* closure, PyObject* const* slots, std::size_t n);
    void* closure;
    void (*destroy)(void* closure) noexcept;
};

// Takes ownership of the entry's closure, also when it fails.
INTEROP_API py::object make_function(FunctionSpec spec, Entry entry);

// The entry of a callable taking `const Args&` and returning py::object.
template <class W>
Entry entry_of(W w) {
    return Entry{[](const void* c, PyObject* const* slots, std::size_t n) -> PyObject* {
                     return py::object((*static_cast<const W*>(c))(Args(slots, n))).release().ptr();
                 },
                 new W(std::move(w)), [](void* c) noexcept { delete static_cast<W*>(c); }};
}

}  // namespace detail

// The type object, for identity tests.
INTEROP_API PyTypeObject* function_type();

// ---- typed bodies: a lambda taking one py::handle/py::object (or wrapper) per parameter ----
namespace detail {

template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};

template <class T>
T arg_cast(PyObject* o) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, py::handle>) {
        return py::handle(o);
    } else {
        return py::reinterpret_borrow<U>(o);
    }
}

template <class R>
py::object result_cast(R&& r) {
    if constexpr (std::is_base_of_v<py::handle, std::remove_cvref_t<R>>) {
        return py::reinterpret_borrow<py::object>(r);
    } else if constexpr (std::is_convertible_v<R, py::object>) {
        return py::object(std::forward<R>(r));
    } else {
        return py::cast(std::forward<R>(r));
    }
}

INTEROP_API void check_arity(const FunctionSpec& spec, std::size_t arity);

// The coroutine types (Task, AsyncGenerator, AsyncContextManager) name the kind of function
// whose body returns them.
template <class R>
concept CoroutineResult = requires { R::function_kind; };

template <class A>
inline constexpr bool owning_parameter = !std::is_reference_v<A> && std::is_base_of_v<py::object, A>;

// A coroutine body runs after the call returns: it takes owning parameters, and the closure it
// lives in (the lambda's captures) is kept alive by every coroutine it makes.
template <class F, std::size_t... I>
auto coroutine_body(F f, std::index_sequence<I...>) {
    using traits = callable_traits<F>;
    static_assert((owning_parameter<std::tuple_element_t<I, typename traits::args>> && ...),
                  "a coroutine body takes its parameters as py::object (or a subclass) by value");
    auto owned = std::make_unique<F>(std::move(f));
    F* closure = owned.get();
    py::capsule holder(closure, [](void* p) { delete static_cast<F*>(p); });
    owned.release();
    return [closure, holder](const Args& a) -> py::object {
        auto coroutine = (*closure)(arg_cast<std::tuple_element_t<I, typename traits::args>>(a[I].ptr())...);
        if constexpr (!std::is_empty_v<F>) coroutine.keep_alive(holder);
        return coroutine;
    };
}

template <class F, std::size_t... I>
auto typed_body(F f, std::index_sequence<I...>) {
    using traits = callable_traits<F>;
    return [f = std::move(f)](const Args& a) -> py::object {
        if constexpr (std::is_void_v<typename traits::result>) {
            f(arg_cast<std::tuple_element_t<I, typename traits::args>>(a[I].ptr())...);
            return py::none();
        } else {
            return result_cast(f(arg_cast<std::tuple_element_t<I, typename traits::args>>(a[I].ptr())...));
        }
    };
}

}  // namespace detail

// make_function with a typed body; the lambda's arity must equal the parameter count.
template <class F>
py::object function(FunctionSpec spec, F f) {
    if constexpr (std::is_invocable_v<F, const Args&>) {
        static_assert(!detail::CoroutineResult<std::invoke_result_t<F, const Args&>>,
                      "a coroutine body takes one py::object per parameter, not Args");
        return detail::make_function(std::move(spec), detail::entry_of([f = std::move(f)](const Args& a) {
                                         return detail::result_cast(f(a));
                                     }));
    } else {
        using traits = detail::callable_traits<F>;
        constexpr std::size_t n = std::tuple_size_v<typename traits::args>;
        detail::check_arity(spec, n);
        if constexpr (detail::CoroutineResult<typename traits::result>) {
            spec.kind = traits::result::function_kind;
            return detail::make_function(
                std::move(spec), detail::entry_of(detail::coroutine_body(std::move(f), std::make_index_sequence<n>{})));
        } else {
            return detail::make_function(
                std::move(spec), detail::entry_of(detail::typed_body(std::move(f), std::make_index_sequence<n>{})));
        }
    }
}

}  // namespace interop
