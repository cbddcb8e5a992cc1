// Experiment (not built by the project): which temporaries GCC 12 destroys twice inside co_await.
//   g++ -std=c++20 tests/interop/gcc12_coawait_conversion.cpp -o /tmp/probe && /tmp/probe
// g++ 12.2, -O0 and -O2 alike: each "twice" line prints live -1, each other line 0.
//   twice: a temporary made in the awaited expression by a lambda with captures or by brace-
//          initialising an aggregate, which is not itself the argument (converted, or called):
//          destroyed once more than it was made, whatever the callee (coroutine or plain function)
//          and whether the parameter is a value or a const&.
//   clean: lvalues, std::move, prvalues returned by calls (pybind11's obj.attr(...) is one),
//          non-aggregates made with () or {}, derived-to-base, a temporary bound to a const&,
//          and a Task made in a statement of its own.
#include <coroutine>
#include <cstdio>
#include <functional>
#include <utility>
int live = 0;
struct Arg { Arg() { ++live; } Arg(const Arg&) { ++live; } ~Arg() { --live; } };
struct Source { Arg a; operator Arg() const { return a; } };              // converts by an operator
struct Derived : Arg {};                                                  // as py::str is a py::object
struct Made { Arg a; Made() {} operator Arg() const { return a; } };     // not an aggregate
Source returned() { return Source{}; }
struct Wrap { Arg a; Wrap(const Arg& x) : a(x) {} };                      // converts by a constructor
struct Task {
    struct promise_type {
        Task get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_never initial_suspend() { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() {}
    };
    std::coroutine_handle<promise_type> h;
    ~Task() { if (h) h.destroy(); }
    bool await_ready() { return true; }
    void await_suspend(std::coroutine_handle<>) {}
    void await_resume() {}
};
Task value(Arg) { co_return; }
Task cref(const Arg&) { co_return; }
Task wrap(Wrap) { co_return; }
Task function(std::function<void()>) { co_return; }
Task plain(const Arg&) { return value(Arg{}); }  // not a coroutine itself
#define CASE(label, ...) {label, [] { return [](Arg a) -> Task { __VA_ARGS__; }(Arg{}); }}
int main() {
    std::pair<const char*, Task (*)()> cases[] = {
        CASE("twice: lambda to std::function", co_await function([a] {})),
        CASE("twice: conversion operator", co_await value(Source{})),
        CASE("twice: conversion operator to const&", co_await cref(Source{})),
        CASE("twice: ... of a plain function", co_await plain(Source{})),
        CASE("twice: lambda called in place", co_await function([a] { return [a] {}; }())),
        CASE("clean: lvalue", co_await value(a)),
        CASE("clean: std::move", co_await value(std::move(a))),
        CASE("clean: prvalue", co_await value(Arg{})),
        CASE("clean: temporary to const&", co_await cref(Arg{})),
        CASE("clean: converting constructor", co_await wrap(Arg{})),
        CASE("clean: conversion operator on a returned value", co_await value(returned())),
        CASE("clean: conversion operator of a non-aggregate", co_await value(Made())),
        CASE("clean: derived class to base", co_await value(Derived{})),
        CASE("clean: own statement", Task t = function([a] {}); co_await t),
    };
    for (auto& [label, run] : cases) {
        live = 0;
        run();
        std::printf("%-48s live %d\n", label, live);
    }
}
