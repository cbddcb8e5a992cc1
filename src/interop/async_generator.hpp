// C++20 coroutines as Python async generators and async context managers.
//
// A body declared `-> AsyncGenerator` may `co_await` Python awaitables and `co_yield` values
// (`py::object sent = co_yield v;` receives what asend() sends); it ends by flowing off the end or
// `co_return;`. Calling it returns an async generator (registered with
// collections.abc.AsyncGenerator): __aiter__, __anext__, asend, athrow, aclose, each step an
// awaitable that is itself a registered Coroutine. athrow() raises the very exception it was given
// when the body does not handle it, which contextlib.asynccontextmanager relies on. The event
// loop's asyncgen hooks are honoured, so asyncio closes abandoned generators.
//
//     m.def("session", {"request"}, [globals = m.globals()](py::object request) -> AsyncGenerator {
//         py::object session = co_await globals["open_session"](request);
//         std::exception_ptr failure;
//         try {
//             co_yield session;
//         } catch (...) {
//             failure = caught();  // no co_await inside a catch block (see caught())
//         }
//         co_await session.attr("close")();
//         if (failure) std::rethrow_exception(failure);
//     });
//
// A body declared `-> AsyncContextManager` is written the same way with exactly one co_yield, as
// under contextlib.asynccontextmanager; the function is a plain function returning an object whose
// __aenter__/__aexit__ return bridge coroutines (a FastAPI lifespan is such a function).
//
// The rules of coroutine.hpp apply to these bodies too.
#pragma once

#include "interop/coroutine.hpp"

namespace interop {

class INTEROP_API AsyncGenerator : public py::object {
public:
    static constexpr FunctionKind function_kind = FunctionKind::AsyncGenerator;

    struct INTEROP_API promise_type : detail::FramePromise {
        AsyncGenerator get_return_object();
        template <class T>
        detail::Yield yield_value(T&& value) {
            return yield(detail::result_cast(std::forward<T>(value)));
        }
        void return_void() noexcept {}
    };

    // Keeps `owner` (what holds a body's closure) alive until the frame is gone.
    void keep_alive(py::handle owner);

private:
    friend class AsyncContextManager;
    explicit AsyncGenerator(py::object generator) : py::object(std::move(generator)) {}
};

class INTEROP_API AsyncContextManager : public py::object {
public:
    static constexpr FunctionKind function_kind = FunctionKind::Plain;

    struct INTEROP_API promise_type : AsyncGenerator::promise_type {
        AsyncContextManager get_return_object();
    };

    void keep_alive(py::handle owner);

private:
    explicit AsyncContextManager(py::object manager) : py::object(std::move(manager)) {}
};

// The types, for identity tests.
INTEROP_API PyTypeObject* async_generator_type();
INTEROP_API PyTypeObject* async_context_manager_type();

}  // namespace interop

// The rule of coroutine.hpp, enforced alike: parameters the frame owns.
template <class... A>
struct std::coroutine_traits<interop::AsyncGenerator, A...>
    : interop::detail::owned_frame<interop::AsyncGenerator, A...> {};

template <class... A>
struct std::coroutine_traits<interop::AsyncContextManager, A...>
    : interop::detail::owned_frame<interop::AsyncContextManager, A...> {};
