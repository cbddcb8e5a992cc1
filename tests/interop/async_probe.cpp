// Coroutines, async generators and async context managers made through the support library, for its
// own tests.
#include <exception>

#include "interop/async_with.hpp"
#include "interop/interop.hpp"

namespace {

using namespace interop;

// Appends `what` to `log` when it goes out of scope, as cleanup code would.
class Cleanup {
public:
    // The guard keeps its own reference to the log list but only a raw pointer to `what`, so the
    // text must outlive the guard; every caller here passes a string literal.
    Cleanup(py::object log, const char* what) : log_(std::move(log)), what_(what) {}
    // Copying is deleted so each guard appends its entry once.
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    // Runs in a destructor, which must not throw, so it uses the C API directly; if building the
    // string or appending fails, the error goes to PyErr_WriteUnraisable with the log as context
    // instead of propagating.
    ~Cleanup() {
        PyObject* s = PyUnicode_FromString(what_);
        if (!s || PyList_Append(log_.ptr(), s) < 0) PyErr_WriteUnraisable(log_.ptr());
        Py_XDECREF(s);
    }

private:
    py::object log_;
    const char* what_;
};

// Each call makes a new asyncio.sleep(0) awaitable, which gives the event loop one turn; the
// coroutines below use it to force a real suspension between steps.
py::object sleep0() { return py::module_::import("asyncio").attr("sleep")(0); }

// Setup, one yield, teardown; the teardown awaits and runs whether the block raised or not. The
// block's exception is recorded in `log`; with `swallow` an ordinary one is suppressed.
template <class Result>
Result resource(py::object log, py::object swallow) {
    log.attr("append")("setup");
    co_await sleep0();
    // The exception is stored, not rethrown inside the handler, so that teardown, which itself
    // awaits, runs outside the catch block and only then re-raises it.
    std::exception_ptr failure;
    try {
        co_yield py::str("resource");
    } catch (py::error_already_set& e) {
        log.attr("append")(e.value());
        // The exception is kept for rethrow unless both `swallow` is truthy and is_ordinary
        // accepts it; in that case teardown finishes normally and the block's exception ends here.
        if (!(truthy(swallow) && is_ordinary(e))) failure = std::current_exception();
    }
    co_await sleep0();
    log.attr("append")("teardown");
    // The rethrow comes after "teardown" is logged, so a failing block leaves setup, the exception
    // and teardown in `log`, in that order.
    if (failure) std::rethrow_exception(failure);
}

void coroutines(Module& m) {
    // Returns `value` from a body that never awaits.
    m.def("immediate", {"value"}, [](py::object value) -> Task { co_return value; });
    // asyncio.sleep is looked up once, when the module is built, and held in the capture; the body
    // awaits a call made inside the awaited expression.
    m.def("round_trip", {"value"}, [sleep = py::object(py::module_::import("asyncio").attr("sleep"))](py::object value) -> Task {
        co_await call(sleep, py::int_(0));
        co_return value;
    });
    // Whatever the awaitable produces is returned, and whatever it raises propagates.
    m.def("await_it", {"awaitable"}, [](py::object awaitable) -> Task { co_return co_await awaitable; });
    m.def("raise_after_await", {"exc"}, [](py::object exc) -> Task {
        co_await sleep0();
        // The exception is raised after a suspension, so it leaves a resumed step rather than the
        // first one.
        raise(exc);
    });
    m.def("raise_cpp", {}, []() -> Task {
        co_await sleep0();
        // A C++ exception, not a Python one, escapes a resumed body.
        throw std::runtime_error("from C++");
    });
    // Returns the ordinary exception the awaitable raised; anything else passes through.
    m.def("catch_ordinary", {"awaitable"}, [](py::object awaitable) -> Task {
        py::object caught = py::none();
        try {
            co_await awaitable;
        } catch (py::error_already_set& e) {
            // Exceptions that is_ordinary rejects are rethrown unchanged, as if they had not been
            // caught.
            if (!is_ordinary(e)) throw;
            caught = e.value();
        }
        co_return caught;
    });
    // Two C++ frames, each with a guard whose cleanup lands in `log`.
    m.def("guarded", {"awaitable", "log"}, [](py::object awaitable, py::object log) -> Task {
        // The guard lives in the coroutine frame, so its entry is appended when that frame's
        // locals are destroyed, after "inner done" on success or alone if the await raises.
        Cleanup guard(log, "inner cleanup");
        py::object result = co_await awaitable;
        log.attr("append")("inner done");
        co_return result;
    });
    // On success the log reads "inner done", "inner cleanup", "outer done", "outer cleanup"; if
    // the awaitable raises, it reads "inner cleanup", "outer cleanup".
    m.def("nested", {"awaitable", "log"}, [globals = m.globals()](py::object awaitable, py::object log) -> Task {
        Cleanup guard(log, "outer cleanup");
        // `guarded` is fetched from the module globals at call time, so the awaited object is the
        // Python-visible function's coroutine.
        py::object result = co_await globals["guarded"](awaitable, log);
        log.attr("append")("outer done");
        co_return result;
    });
    m.def("set_after_await", {"var", "value"}, [](py::object var, py::object value) -> Task {
        co_await sleep0();
        // var.set is called after a suspension, so a test can see which context the resumed step
        // runs in.
        var.attr("set")(value);
        co_return py::none();
    });
    // A coroutine function whose body captures `k`: its coroutines outlive the function.
    m.def("make_adder", {"k"}, [name = m.name()](py::object k) {
        FunctionSpec spec{.name = "adder", .module = name, .params = {"x"}};
        // `k` is copied into the inner lambda, which keeps it alive for as long as the returned
        // function and any coroutine it made.
        return function(std::move(spec), [k](py::object x) -> Task {
            co_await sleep0();
            // `__add__` is called directly; k=2 and x=3 give 5.
            co_return k.attr("__add__")(x);
        });
    });
}

void generators(Module& m) {
    // Yields 0..n-1, each after an event-loop round trip; non-None values sent in land in `log`.
    m.def("counter", {"n", "log"}, [](py::object n, py::object log) -> AsyncGenerator {
        // The guard is destroyed with the generator frame, whether it ran to the end or was closed
        // early, and logs "closed".
        Cleanup guard(log, "closed");
        // `n` is converted once; n=3 yields 0, 1, 2 and then ends.
        const long count = n.cast<long>();
        for (long i = 0; i < count; ++i) {
            co_await sleep0();
            // The yield evaluates to what asend sent; a plain __anext__ sends None, which is not
            // logged.
            py::object sent = co_yield py::int_(i);
            if (!sent.is_none()) log.attr("append")(sent);
        }
    });
    // Handles the ordinary errors thrown in: records them and yields "handled".
    m.def("catcher", {"log"}, [](py::object log) -> AsyncGenerator {
        for (;;) {
            py::object caught;
            try {
                co_yield py::str("ready");
            } catch (py::error_already_set& e) {
                // Exceptions that is_ordinary rejects propagate and end the generator.
                if (!is_ordinary(e)) throw;
                caught = e.value();
            }
            // `caught` stays a null object after a plain resume, which tests false, so the loop
            // goes back to "ready"; only a caught throw leads to "handled".
            if (caught) {
                log.attr("append")(caught);
                co_yield py::str("handled");
            }
        }
    });
    // Ignores GeneratorExit by yielding again.
    m.def("stubborn", {}, []() -> AsyncGenerator {
        // The empty handler swallows every error_already_set thrown in at the yield, so each
        // athrow or aclose resumes into another yield.
        for (;;) {
            try {
                co_yield py::none();
            } catch (py::error_already_set&) {
            }
        }
    });
    // The same template body serves both as an async generator and as an async context manager;
    // `swallow` defaults to False.
    m.def("resource", {"log", Param("swallow").def(py::bool_(false))}, &resource<AsyncGenerator>);
    m.def("managed", {"log", Param("swallow").def(py::bool_(false))}, &resource<AsyncContextManager>);
    // The body yields a second time, where a context manager's body would be expected to finish.
    m.def("yields_twice", {}, []() -> AsyncContextManager {
        co_yield py::int_(1);
        co_yield py::int_(2);
    });
    // The body returns without ever yielding.
    m.def("yields_never", {}, []() -> AsyncContextManager { co_return; });
    // `async with manager as entered: return await body(entered)`, in the coroutine form and as the
    // generator that yields what the manager entered with.
    m.def("with_body", {"manager", "body"}, [](py::object manager, py::object body) {
        // `body` is captured by value and called with what the manager entered with; the awaitable
        // it returns gives the block its result.
        return async_with(std::move(manager), [body](py::object entered) { return call(body, entered); });
    });
    m.def("entered", {"manager"}, [](py::object manager) { return async_with([manager] { return manager; }); });
}

// The pieces of a FastAPI application; what they see lands in `events`.
void web(Module& m) {
    py::module_ fastapi = py::module_::import("fastapi");
    py::object request_type = fastapi.attr("Request");
    py::object depends = fastapi.attr("Depends");
    py::object json_response = py::module_::import("fastapi.responses").attr("JSONResponse");
    // One list is made per module build; each lambda below copies the handle, so all of them
    // append to the list exposed as `events`.
    py::list events;
    m.add("events", events);
    py::object probe_error = m.klass("ProbeError", py::make_tuple(py::handle(PyExc_Exception))).build();
    m.add("ProbeError", probe_error);

    // Annotating the parameter with Request lets FastAPI pass the request in; the user comes from
    // the x-user header and defaults to "anonymous".
    py::object current_user = m.def("current_user", {Param("request").ann(request_type)}, [](py::object request) -> Task {
        co_await sleep0();
        co_return request.attr("headers").attr("get")("x-user", "anonymous");
    });
    // A dependency that yields: "session-1" is what the endpoint receives, and an exception thrown
    // in at the yield is logged and re-raised after "session closed".
    py::object session = m.def("session", {Param("request").ann(request_type)}, [events](py::object) -> AsyncGenerator {
        events.attr("append")("session open");
        std::exception_ptr failure;
        try {
            co_yield py::str("session-1");
        } catch (py::error_already_set& e) {
            events.attr("append")(e.value());
            failure = std::current_exception();
        }
        co_await sleep0();
        events.attr("append")("session closed");
        if (failure) std::rethrow_exception(failure);
    });
    // Both dependencies are declared through Depends defaults. A query such as ?fail=1 gives a
    // truthy value and raises ProbeError; a missing parameter or an empty one such as ?fail=
    // continues to the body.
    m.def("endpoint",
          {Param("request").ann(request_type), Param("user").def(depends(current_user)), Param("session").def(depends(session))},
          [probe_error](py::object request, py::object user, py::object session) -> Task {
              co_await sleep0();
              if (truthy(request.attr("query_params").attr("get")("fail"))) raise(probe_error("endpoint failed"));
              py::dict body;
              body["user"] = user;
              body["session"] = session;
              body["path"] = request.attr("url").attr("path");
              co_return body;
          });
    m.def("handle_probe_error", {Param("request").ann(request_type), "exc"},
          [events, json_response](py::object, py::object exc) -> Task {
              events.attr("append")(exc);
              co_await sleep0();
              py::dict content;
              content["error"] = py::str(exc);
              // Answers with status 418 and a body of the form {"error": str(exc)}.
              co_return json_response(py::arg("status_code") = 418, py::arg("content") = content);
          });
    m.def("stamp", {Param("request").ann(request_type), "call_next"}, [](py::object request, py::object call_next) -> Task {
        // Awaits the rest of the stack through call_next, then adds the header x-stamped: yes to
        // the response it got.
        py::object response = co_await call_next(request);
        response.attr("headers")["x-stamped"] = "yes";
        co_return response;
    });
    // Startup runs up to the yield and sets app.state.ready; catch(...) holds any exception, so
    // "shutdown" is still logged before it is rethrown.
    m.def("lifespan", {"app"}, [events](py::object app) -> AsyncContextManager {
        events.attr("append")("startup");
        co_await sleep0();
        app.attr("state").attr("ready") = true;
        std::exception_ptr failure;
        try {
            co_yield py::none();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await sleep0();
        events.attr("append")("shutdown");
        if (failure) std::rethrow_exception(failure);
    });
}

// An awaitable that yields `yields` times and then fails without setting an exception, as CPython
// 3.12.1's own iterators can when an allocation fails while a finished frame is cleared.
struct SilentFailure {
    PyObject_HEAD
    long yields;
};

// Implements am_send. The counter is tested and then decremented: yields=2 returns None twice with
// PYGEN_NEXT, and the third call returns PYGEN_ERROR with no exception set, leaving the counter at
// -1.
PySendResult silent_send(PyObject* self, PyObject*, PyObject** out) {
    auto* o = reinterpret_cast<SilentFailure*>(self);
    if (o->yields-- > 0) {
        *out = Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    return PYGEN_ERROR;
}

// __await__ returns the object itself, which also acts as its own iterator.
PyObject* silent_await(PyObject* self) { return Py_NewRef(self); }

// The iterator protocol shares the same counter and returns nullptr, with no exception set, on the
// failing step.
PyObject* silent_next(PyObject* self) {
    PyObject* out = nullptr;
    return silent_send(self, Py_None, &out) == PYGEN_NEXT ? out : nullptr;
}

// Only am_await and am_send are filled; am_aiter and am_anext stay null.
PyAsyncMethods silent_async = {silent_await, nullptr, nullptr, silent_send};

// The aggregate initialiser zeroes every slot it does not name, and the lambda then assigns only
// the fields this type needs.
PyTypeObject SilentFailureType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_async_probe.SilentFailure";
    t.tp_basicsize = sizeof(SilentFailure);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_as_async = &silent_async;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = silent_next;
    return t;
}();

void body(Module& m) {
    // PyType_Ready runs only while the ready flag is clear, so later calls of body skip it.
    if (!(SilentFailureType.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&SilentFailureType) < 0) throw_python_error();
    m.def("silent_failure", {"yields"}, [](py::handle yields) {
        // PyObject_New leaves `yields` unset, so it is assigned before the object escapes;
        // reinterpret_steal takes over the new reference.
        auto* o = PyObject_New(SilentFailure, &SilentFailureType);
        if (!o) throw_python_error();
        o->yields = as_long(yields);
        return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
    });
    coroutines(m);
    generators(m);
    web(m);
    // The support library's own types are exposed so tests can check what the factories return.
    m.add("coroutine_type", py::handle(reinterpret_cast<PyObject*>(coroutine_type())));
    m.add("async_generator_type", py::handle(reinterpret_cast<PyObject*>(async_generator_type())));
    m.add("async_context_manager_type", py::handle(reinterpret_cast<PyObject*>(async_context_manager_type())));
}

}  // namespace

KORVELL_MODULE(_async_probe, body)
