// C++20 coroutines as Python coroutines.
//
// A body declared `-> Task` may `co_await` any Python awaitable and must end with `co_return value;`
// (`co_return py::none();` for nothing: flowing off the end of a Task body is undefined behaviour).
// Calling it returns a coroutine object (registered with collections.abc.Coroutine) that starts
// lazily, forwards send/throw/close into the awaitable it waits on, and carries exceptions both
// ways as the same object:
//
//     m.def("handler", {"request", "exc"}, [](py::object request, py::object exc) -> Task {
//         py::object body = co_await request.attr("body")();
//         co_return body;
//     });
//
// Rules for bodies (C++20 forbids or cannot see the rest):
// - A frame outlives the call that made it, and any frame awaiting it: Python code can drive an inner
//   coroutine alone (found through gc.get_referents) after its caller is gone. So every parameter
//   is a value the frame owns. The compiler enforces this for every Task, AsyncGenerator and
//   AsyncContextManager function, inner ones included (std::coroutine_traits below): a reference,
//   a pointer or a py::handle parameter does not compile. Take py::object (or a subclass), a
//   shared_ptr to module state, or a plain value, by value.
// - The one reference the check lets through is a lambda's own closure, the object parameter of a
//   lambda coroutine (a class still incomplete while its body compiles; nothing else is). Such a
//   lambda is given only to interop::function() (m.def, methods), which keeps the closure alive for
//   as long as any coroutine it made, so capturing (e.g. m.globals()) is safe there. A capturing
//   lambda coroutine called directly is not protected: do not. A body given to interop::function()
//   takes py::object (or a subclass) per parameter; interop::function() checks that too.
// - No co_await, nor any other Python code, inside a catch block (see errors.hpp): keep the exception
//   in a `Caught` local, leave the handler, then await, handle or rethrow.
// - CancelledError and GeneratorExit arrive as py::error_already_set that is_ordinary() rejects;
//   rethrow them. Destructors run on unwinding but cannot await.
// - The cyclic GC cannot see objects held in a suspended frame's locals: a reference cycle through
//   them is never collected (a leak, not a crash). Keep such state elsewhere.
// Every frame is resumed only from send/throw/close, i.e. inside the step of the task that awaits
// it, so context variables set by a body land in that task's context.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include "interop/errors.hpp"
#include "interop/function.hpp"

namespace interop {
namespace detail {

// What a bridge object shares with its C++ frame. It lives in the Python object, where the cyclic
// GC traverses it, and outlives the frame.
struct Core {
    std::coroutine_handle<> frame;  // empty once finished or closed
    PyObject* awaiting = nullptr;   // iterator of the awaitable the frame waits on
    PyObject* value = nullptr;      // sent into the frame; its result once finished
    PyObject* error = nullptr;      // thrown into the frame; raised by it
    PyObject* outgoing = nullptr;   // what the inner awaitable or a co_yield handed out
    PyObject* owner = nullptr;      // holds the closure of a capturing body
    std::exception_ptr raised;      // what the body ended with, until the step that ran it sets it
    bool generator = false;
    bool started = false;
    bool running = false;
};

// co_await on a Python awaitable: starts it at once (as `await` does); the frame suspends only when
// the awaitable yields to the event loop.
struct INTEROP_API Await {
    Core* core;
    py::object awaitable;
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();
};

// co_yield: suspends with the value handed out; resumes with what asend() sends or athrow() throws.
struct INTEROP_API Yield {
    Core* core;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();
};

class INTEROP_API FramePromise {
public:
    // Frames come from a pool (the GIL is held whenever a frame is made or destroyed).
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    // Runs in the compiler's handler around the body: keeps the exception for the step to set once
    // that handler is left. A forced unwind leaves through it (see caught()).
    void unhandled_exception();

    template <class T>
    Await await_transform(T&& awaitable) {
        return Await{core_, result_cast(std::forward<T>(awaitable))};
    }

    Core* core_ = nullptr;

protected:
    void set_result(py::object value) noexcept { core_->value = value.release().ptr(); }
    Yield yield(py::object value) noexcept {
        core_->outgoing = value.release().ptr();
        return Yield{core_};
    }
};

}  // namespace detail

// The return type of a coroutine body.
class INTEROP_API Task : public py::object {
public:
    static constexpr FunctionKind function_kind = FunctionKind::Coroutine;

    struct INTEROP_API promise_type : detail::FramePromise {
        Task get_return_object();
        template <class T>
        void return_value(T&& value) {
            set_result(detail::result_cast(std::forward<T>(value)));
        }
    };

    // Keeps `owner` (what holds a body's closure) alive until the frame is gone.
    void keep_alive(py::handle owner);

private:
    explicit Task(py::object coroutine) : py::object(std::move(coroutine)) {}
};

// The coroutine type, for identity tests.
INTEROP_API PyTypeObject* coroutine_type();

namespace detail {

template <class T, class = void>
struct complete : std::false_type {};
template <class T>
struct complete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

// A parameter a suspended frame may keep: a value it owns. A reference, a pointer or a py::handle
// points into memory the frame does not own. The exception is a reference to a class still
// incomplete where the traits are asked, which is a lambda coroutine's own closure (see above).
template <class A>
inline constexpr bool frame_parameter =
    std::is_reference_v<A> ? !complete<std::remove_cvref_t<A>>::value
                           : !std::is_pointer_v<A> && !std::is_same_v<std::remove_cv_t<A>, py::handle>;

template <class... A>
inline constexpr bool frame_parameters = (frame_parameter<A> && ...);

// The coroutine_traits of the library's coroutine types: R's promise, for frame parameters only.
template <class R, class... A>
struct owned_frame {
    static_assert(frame_parameters<A...>,
                  "a coroutine takes its parameters by value (py::object, a shared_ptr, a plain value): "
                  "no reference, pointer or py::handle");
    using promise_type = typename R::promise_type;
};

}  // namespace detail
}  // namespace interop

template <class... A>
struct std::coroutine_traits<interop::Task, A...> : interop::detail::owned_frame<interop::Task, A...> {};

namespace interop {

namespace detail {

// The layout every bridge object starts with.
struct BridgeObject {
    PyObject_HEAD
    Core core;
    PyObject* weakreflist;
};

enum class Step : std::uint8_t { Next, Yield, Return, Error };

// Shared by the coroutine and async generator types (inside the support library only).
// A new bridge object is tracked by the cyclic GC only once its frame first suspends.
py::object new_bridge(PyTypeObject* type, std::coroutine_handle<> frame, FramePromise& promise);
inline Core& core_of(PyObject* bridge) { return reinterpret_cast<BridgeObject*>(bridge)->core; }
void register_abc(PyTypeObject* type, const char* abc);
// Makes the names a step looks up (called where a bridge type is readied; a step cannot throw).
void make_step_names();
// Sends `arg` (or throws it when `thrown`) into what the frame waits on and runs the frame to its
// next suspension. Next: the inner awaitable yielded *out to the event loop; Yield: a co_yield
// handed out *out; Return: finished with *out; Error: finished, or the step failed, with the
// Python error set. Only the forced unwind that ends a thread at exit leaves it by an exception.
Step step(Core& core, PyObject* arg, bool thrown, PyObject** out);
// Destroys the frame (its locals unwind without exceptions) and forgets what it waited on.
void finish(Core& core) noexcept;
// The exception that throw(type[, value[, traceback]]) means (new reference), or null.
PyObject* exception_from(PyObject* const* args, Py_ssize_t nargs, const char* name);
PyObject* generator_exit();
int traverse_core(Core& core, visitproc visit, void* arg);
void clear_core(Core& core);
// Sets StopIteration carrying `value` (stolen), as a finished iterator does. With `reuse`, for
// __next__, which the interpreter's `await` calls and whose StopIteration it reads and drops at
// once, one instance is recycled; send() and throw() raise a fresh one, as Python code catches those.
void set_stop_iteration(PyObject* value, bool reuse);
// Drops the result a reused StopIteration still carries once nothing else holds it; called when a
// bridge object goes away, right after `await` consumed its result.
void release_stop_value();

}  // namespace detail
}  // namespace interop
