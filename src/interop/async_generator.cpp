/*
 * Exposes a C++ coroutine frame, held in a Core, as a Python async generator, and wraps one such
 * generator as an async context manager. Each __anext__/asend/athrow/aclose call creates a
 * StepObject awaitable; sending into it runs detail::step on the generator's core, and conclude()
 * turns the resulting Step into a PySendResult. Two flags enforce ordering: the generator's
 * running_async rejects a second step while one is in progress, and a step's State goes Init,
 * Iter, Closed so it cannot be reused. The first step of a generator calls the event loop's
 * firstiter hook and keeps the loop's finalizer for tp_finalize. The context manager's
 * __aenter__/__aexit__ return Task coroutines that drive steps through
 * next_step/throw_step/close_step, following contextlib.asynccontextmanager.
 */
#include "interop/async_generator.hpp"

#include <cstring>
#include <optional>

namespace interop {
namespace {

using detail::BridgeObject;
using detail::Core;
using detail::Step;

// BridgeObject comes first, so a PyObject* of this type can be reinterpret_cast straight to this
// struct; finalizer is an owned reference, or null when the loop's hook was None.
struct AsyncGeneratorObject {
    BridgeObject base;
    PyObject* finalizer;  // from the asyncgen hooks at first iteration
    bool hooks_inited;
    bool running_async;  // one of its steps is in progress
};

AsyncGeneratorObject* generator(PyObject* o) { return reinterpret_cast<AsyncGeneratorObject*>(o); }

// The first step of a generator calls the event loop's firstiter hook and keeps its finalizer.
int init_hooks(AsyncGeneratorObject* g) {
    // The flag is set before any lookup or call, so if this setup fails, later steps of the same
    // generator do not attempt it again.
    if (g->hooks_inited) return 0;
    g->hooks_inited = true;
    // Borrowed from the sys module, so it is not released here.
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.get_asyncgen_hooks");
        return -1;
    }
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    // sys.get_asyncgen_hooks() returns the pair (firstiter, finalizer); the finalizer is fetched
    // only when firstiter was.
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
    Py_DECREF(hooks);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return -1;
    }
    // A None finalizer leaves g->finalizer null, so generator_finalize closes the generator
    // itself.
    if (finalizer != Py_None) g->finalizer = Py_NewRef(finalizer);
    Py_DECREF(finalizer);
    // firstiter receives the generator itself, as the hooks protocol expects on a first iteration.
    PyObject* r = firstiter == Py_None ? Py_NewRef(Py_None)
                                       : PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(g));
    Py_DECREF(firstiter);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The awaitable of one generator step: __anext__()/asend(), athrow() or aclose()

enum class Mode : std::uint8_t { Send, Throw, Close };
// Init until the first send or throw, Iter while the body is in progress, Closed once the step has
// concluded or been refused; a Closed step raises reuse_message.
enum class State : std::uint8_t { Init, Iter, Closed };

struct StepObject {
    PyObject_HEAD
    PyObject* gen;
    // Owned; for Throw and Close this is the exception that the first send throws in.
    PyObject* arg;  // the value to send or the exception to throw
    Mode mode;
    State state;
};

StepObject* step_of(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

const char* reuse_message(Mode m) {
    return m == Mode::Send ? "cannot reuse already awaited __anext__()/asend()"
                           : "cannot reuse already awaited aclose()/athrow()";
}

const char* running_message(Mode m) {
    switch (m) {
        case Mode::Send: return "anext(): asynchronous generator is already running";
        case Mode::Throw: return "athrow(): asynchronous generator is already running";
        case Mode::Close: return "aclose(): asynchronous generator is already running";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// How a step ends for the awaitable that drove it: a co_yield is its result; the end of the body
// is StopAsyncIteration (None for aclose); for aclose a further yield is an error.
PySendResult conclude(StepObject* s, Step r, PyObject** out) {
    // Next means the body is suspended on a co_await of a Python awaitable: *out goes up to the
    // event loop, and both the step and the generator stay in progress.
    if (r == Step::Next) return PYGEN_NEXT;
    generator(s->gen)->running_async = false;
    s->state = State::Closed;
    const bool closing = s->mode == Mode::Close;
    switch (r) {
        // A co_yield value in *out becomes the awaitable's result through StopIteration; under
        // aclose, yielding after GeneratorExit discards that value and raises instead.
        case Step::Yield:
            if (!closing) return PYGEN_RETURN;
            Py_CLEAR(*out);
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return PYGEN_ERROR;
        case Step::Return:
            Py_CLEAR(*out);
            if (closing) {
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        // Step::Error, with the body's exception set. For aclose, an escaping GeneratorExit or
        // StopAsyncIteration counts as a clean close returning None.
        default:
            if (closing && (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
                PyErr_Clear();
                *out = Py_NewRef(Py_None);
                return PYGEN_RETURN;
            }
            return PYGEN_ERROR;
    }
}

// A step of a generator whose body does not run (again): finished, thrown into before its start,
// or finalised by the collector while this step was in progress.
PySendResult without_body(StepObject* s, PyObject* arg, bool thrown, PyObject** out) {
    AsyncGeneratorObject* g = generator(s->gen);
    detail::finish(g->base.core);
    g->running_async = false;
    s->state = State::Closed;
    // aclose() of a generator with no body to run simply yields None.
    if (s->mode == Mode::Close) {
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    // athrow() on a closed generator raises what it was given, so a context manager exit
    // neither swallows the error nor replaces it
    if (thrown) PyErr_SetRaisedException(Py_NewRef(arg));
    else PyErr_SetNone(PyExc_StopAsyncIteration);
    return PYGEN_ERROR;
}

// A further send or throw of a step in progress.
PySendResult resume(StepObject* s, PyObject* arg, bool thrown, PyObject** out) {
    // A null frame here means the generator was finalised while this step was suspended.
    Core& c = detail::core_of(s->gen);
    if (!c.frame) return without_body(s, arg, thrown, out);
    return conclude(s, detail::step(c, arg, thrown, out), out);
}

// The first send or throw of a step.
PySendResult start(StepObject* s, PyObject* arg, bool thrown, PyObject** out) {
    AsyncGeneratorObject* g = generator(s->gen);
    Core& c = g->base.core;
    // Another step of this generator is still Iter. This step is closed, so awaiting it again
    // gives the reuse error, not a second running error.
    if (g->running_async) {
        s->state = State::Closed;
        PyErr_SetString(PyExc_RuntimeError, running_message(s->mode));
        return PYGEN_ERROR;
    }
    // A throw into a generator that never started raises the given exception without ever running
    // the body.
    if (!c.frame || (thrown && !c.started)) return without_body(s, arg, thrown, out);
    // For example, a first `await gen.asend(1)` fails here without running the body; only None may
    // start it.
    if (!c.started && arg != Py_None) {
        s->state = State::Closed;
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
        return PYGEN_ERROR;
    }
    // Both flags are set before stepping, so any step created while the body runs sees
    // running_async and is refused.
    s->state = State::Iter;
    g->running_async = true;
    return conclude(s, detail::step(c, arg, thrown, out), out);
}

// The am_send slot; send(), __next__ and throw() are thin wrappers around it or around
// start/resume.
PySendResult step_am_send(PyObject* self, PyObject* v, PyObject** out) {
    StepObject* s = step_of(self);
    switch (s->state) {
        case State::Closed:
            PyErr_SetString(PyExc_RuntimeError, reuse_message(s->mode));
            return PYGEN_ERROR;
        case State::Iter:
            return resume(s, v, false, out);
        case State::Init:
            break;
    }
    // The first send of a Send step normally comes from the event loop as None, so the stored
    // asend() value is used; a non-None v replaces it.
    if (s->mode == Mode::Send) return start(s, v == Py_None ? s->arg : v, false, out);
    // Throw and Close steps must be started with None; the stored exception is then thrown in.
    if (v != Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    return start(s, s->arg, true, out);
}

// NEXT hands out the value to yield up; RETURN becomes a StopIteration carrying out; ERROR leaves
// the exception already set.
PyObject* as_method_result(PySendResult r, PyObject* out, bool next = false) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) detail::set_stop_iteration(out, next);
    return nullptr;
}

PyObject* step_send(PyObject* self, PyObject* v) {
    PyObject* out = nullptr;
    PySendResult r = step_am_send(self, v, &out);
    return as_method_result(r, out);
}

PyObject* step_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = step_am_send(self, Py_None, &out);
    // Returning null with no exception set is the tp_iternext way to signal exhaustion, which
    // avoids building a StopIteration for a None result.
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out, true);
}

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    StepObject* s = step_of(self);
    if (s->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, reuse_message(s->mode));
        return nullptr;
    }
    // Accepts the throw(value) and throw(type[, value[, tb]]) forms; returns null with an error
    // set for anything else.
    PyObject* exc = detail::exception_from(args, nargs, "throw()");
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    // An unstarted step begins with the exception; a suspended step gets it thrown into the body
    // at its current co_await.
    PySendResult r = s->state == State::Init ? start(s, exc, true, &out) : resume(s, exc, true, &out);
    Py_DECREF(exc);
    return as_method_result(r, out);
}

// Closing a step in progress closes what the generator waits on and unwinds it.
PyObject* step_close(PyObject* self, PyObject*) {
    StepObject* s = step_of(self);
    // A step not in progress, or whose frame is already gone, only becomes Closed. If it was in
    // progress, the generator's running flag is released so later steps can run.
    if (s->state != State::Iter || !detail::core_of(s->gen).frame) {
        if (s->state == State::Iter) generator(s->gen)->running_async = false;
        s->state = State::Closed;
        Py_RETURN_NONE;
    }
    // GeneratorExit is thrown into the body to unwind it from its pending co_await.
    PyObject* exc = detail::generator_exit();
    if (!exc) return nullptr;
    PyObject* out = nullptr;
    Step r = detail::step(detail::core_of(s->gen), exc, true, &out);
    Py_DECREF(exc);
    Py_XDECREF(out);
    // The body awaited again instead of unwinding, so the step stays Iter and the generator stays
    // running.
    if (r == Step::Next) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    generator(s->gen)->running_async = false;
    s->state = State::Closed;
    // GeneratorExit, StopIteration or StopAsyncIteration leaving the body means it unwound as
    // asked, so close() succeeds.
    if (r == Step::Error) {
        if (!PyErr_ExceptionMatches(PyExc_GeneratorExit) && !PyErr_ExceptionMatches(PyExc_StopIteration) &&
            !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

// A step is its own iterator for await.
PyObject* step_await(PyObject* self) { return Py_NewRef(self); }

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(step_of(self)->gen);
    Py_VISIT(step_of(self)->arg);
    return 0;
}

int step_clear(PyObject* self) {
    Py_CLEAR(step_of(self)->gen);
    Py_CLEAR(step_of(self)->arg);
    return 0;
}

void step_dealloc(PyObject* self) {
    // Untracked first, so the collector never visits a half-cleared object.
    PyObject_GC_UnTrack(self);
    detail::release_stop_value();
    step_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, "send(arg) -> send 'arg' into the generator step."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in the generator step."},
    {"close", step_close, METH_NOARGS, "close() -> abandon the generator step."},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_await)), METH_NOARGS,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

// Slot order is am_await, am_aiter, am_anext, am_send; am_send lets the interpreter resume the
// step without going through send().
PyAsyncMethods step_async = {step_await, nullptr, nullptr, step_am_send};

PyTypeObject StepType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "korvell_core.async_generator_step";
    t.tp_basicsize = sizeof(StepObject);
    t.tp_dealloc = step_dealloc;
    t.tp_as_async = &step_async;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "One step of an async generator implemented in C++.";
    t.tp_traverse = step_traverse;
    t.tp_clear = step_clear;
    t.tp_iternext = step_iternext;
    t.tp_methods = step_methods;
    return t;
}();

PyTypeObject* step_type() {
    // The type is readied on first use and then registered as a Coroutine ABC, so isinstance
    // checks against collections.abc pass.
    if (!(StepType.tp_flags & Py_TPFLAGS_READY)) {
        detail::make_step_names();
        if (PyType_Ready(&StepType) < 0) throw_python_error();
        detail::register_abc(&StepType, "Coroutine");
    }
    return &StepType;
}

// A new step of `gen`; `arg` is stolen. Null with an error set on failure.
PyObject* new_step(PyObject* gen, Mode mode, PyObject* arg) {
    // A null arg means exception_from or generator_exit already failed and set an error; it passes
    // through unchanged.
    if (!arg) return nullptr;
    // Hooks run when the first step object is created, i.e. at the first __anext__() call, even
    // before that step is awaited.
    if (init_hooks(generator(gen)) < 0) {
        Py_DECREF(arg);
        return nullptr;
    }
    // A null type means readying the type failed, with the error set.
    PyTypeObject* type = guarded<PyTypeObject*>(nullptr, [] { return step_type(); });
    StepObject* s = type ? PyObject_GC_New(StepObject, type) : nullptr;
    if (!s) {
        Py_DECREF(arg);
        return nullptr;
    }
    s->gen = Py_NewRef(gen);
    s->arg = arg;
    s->mode = mode;
    s->state = State::Init;
    // Tracked only after every field is set, so step_traverse never sees an uninitialised pointer.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    return reinterpret_cast<PyObject*>(s);
}

// ---------------------------------------------------------------------------------------------
// The async generator type

PyObject* generator_anext(PyObject* self) { return new_step(self, Mode::Send, Py_NewRef(Py_None)); }

// asend(v) holds its own reference to v until the step is started.
PyObject* generator_asend(PyObject* self, PyObject* value) { return new_step(self, Mode::Send, Py_NewRef(value)); }

PyObject* generator_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return new_step(self, Mode::Throw, detail::exception_from(args, nargs, "athrow()"));
}

// aclose() is a Throw-like step carrying a fresh GeneratorExit; conclude then treats its outcomes
// as a close.
PyObject* generator_aclose(PyObject* self, PyObject*) { return new_step(self, Mode::Close, detail::generator_exit()); }

PyObject* generator_aiter(PyObject* self) { return Py_NewRef(self); }

// An abandoned generator goes to the event loop's finalizer (asyncio schedules aclose()); without
// one it is closed here, where it cannot await.
void generator_finalize(PyObject* self) {
    AsyncGeneratorObject* g = generator(self);
    Core& c = g->base.core;
    // A generator whose frame is gone or that never started has nothing to unwind.
    if (!c.frame || !c.started) return;
    // The pending exception is saved and restored at the end, so finalisation never clobbers or
    // leaks into an error being raised.
    PyObject* saved = PyErr_GetRaisedException();
    if (g->finalizer) {
        // The loop's finalizer receives the generator; asyncio, for example, schedules its
        // aclose().
        PyObject* r = PyObject_CallOneArg(g->finalizer, self);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
    } else if (PyObject* exc = detail::generator_exit()) {
        PyObject* out = nullptr;
        Step r = detail::step(c, exc, true, &out);
        Py_DECREF(exc);
        Py_XDECREF(out);
        // Here nothing can await, so suspending on a co_await (Next) or yielding again both count
        // as ignoring GeneratorExit; the error is reported as unraisable.
        if (r == Step::Next || r == Step::Yield) {
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        } else if (r == Step::Error && PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
        }
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    } else {
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(generator(self)->finalizer);
    return detail::traverse_core(generator(self)->base.core, visit, arg);
}

int generator_clear(PyObject* self) {
    Py_CLEAR(generator(self)->finalizer);
    detail::clear_core(generator(self)->base.core);
    return 0;
}

void generator_dealloc(PyObject* self) {
    AsyncGeneratorObject* g = generator(self);
    // A negative result means the finalizer resurrected the object, for instance by keeping it for
    // a scheduled aclose(); deallocation then stops here.
    if (g->base.core.frame && g->base.core.started && PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    if (g->base.weakreflist) PyObject_ClearWeakRefs(self);
    // The core is finished before clear drops the references it might still use.
    detail::finish(g->base.core);
    generator_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef generator_methods[] = {
    {"asend", generator_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_athrow)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", generator_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

// Only __aiter__ and __anext__ are slots; asend/athrow/aclose are ordinary methods.
PyAsyncMethods generator_async = {nullptr, generator_aiter, generator_anext, nullptr};

PyTypeObject GeneratorType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "korvell_core.async_generator";
    t.tp_basicsize = sizeof(AsyncGeneratorObject);
    t.tp_dealloc = generator_dealloc;
    t.tp_as_async = &generator_async;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "An async generator implemented in C++.";
    t.tp_traverse = generator_traverse;
    t.tp_clear = generator_clear;
    // The weak reference list lives inside the bridge base.
    t.tp_weaklistoffset = offsetof(AsyncGeneratorObject, base.weakreflist);
    t.tp_methods = generator_methods;
    t.tp_finalize = generator_finalize;
    return t;
}();

// Steps as C++ calls, for the context manager below.
py::object steal_step(PyObject* step) {
    // A null step means an error is set; throw_python_error turns it into a C++ exception for the
    // Task bodies below.
    if (!step) throw_python_error();
    return py::reinterpret_steal<py::object>(step);
}
py::object next_step(py::handle gen) { return steal_step(generator_anext(gen.ptr())); }
// athrow(exc): what is no exception is refused here, as athrow() refuses it.
py::object throw_step(py::handle gen, py::handle exc) {
    PyObject* arg = exc.ptr();
    // exception_from is given a one-element argument vector, the athrow(value) form.
    return steal_step(new_step(gen.ptr(), Mode::Throw, detail::exception_from(&arg, 1, "athrow()")));
}
py::object close_step(py::handle gen) { return steal_step(generator_aclose(gen.ptr(), nullptr)); }

// ---------------------------------------------------------------------------------------------
// The async context manager over a one-yield generator, as contextlib.asynccontextmanager makes it

struct ContextObject {
    PyObject_HEAD
    PyObject* gen;
};

PyObject* gen_of_context(PyObject* self) { return reinterpret_cast<ContextObject*>(self)->gen; }

[[noreturn]] void runtime_error(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    throw py::error_already_set();
}

// Runs the generator to its first co_yield and returns that value; StopAsyncIteration means the
// body ended without yielding.
Task enter_context(py::object gen) {
    bool stopped = false;
    py::object value;
    try {
        value = co_await next_step(gen);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
        stopped = true;
    }
    if (stopped) runtime_error("generator didn't yield");
    co_return value;
}

// How __aexit__ ends when athrow(value) raised `e`: true suppresses the exception, false lets it
// propagate; nothing when `e` replaces it.
std::optional<bool> verdict(const py::error_already_set& e, py::handle value, py::handle traceback) {
    // If the generator ended after athrow, the error is suppressed unless what stopped it is the
    // very exception that was thrown in. For example, a body that catches the error and returns
    // gives a fresh StopAsyncIteration, so the verdict is true.
    if (e.matches(PyExc_StopAsyncIteration)) return !e.value().is(value);
    bool same = e.value().is(value);
    // A StopIteration or StopAsyncIteration thrown in comes back as a RuntimeError caused by it;
    // that still counts as the same exception.
    if (!same && e.matches(PyExc_RuntimeError) &&
        (PyErr_GivenExceptionMatches(value.ptr(), PyExc_StopIteration) ||
         PyErr_GivenExceptionMatches(value.ptr(), PyExc_StopAsyncIteration))) {
        // the generator's own StopIteration, wrapped on its way out
        PyObject* cause = PyException_GetCause(e.value().ptr());
        same = cause == value.ptr();
        Py_XDECREF(cause);
    }
    if (!same) return std::nullopt;
    // The caller's traceback is restored on the original exception, which then propagates with the
    // traceback the block raised it with.
    if (PyException_SetTraceback(value.ptr(), traceback.ptr()) < 0) throw_python_error();
    return false;
}

// A null type means the block finished normally: the generator must then end at its next step. If
// it yields again, it is closed and the manager reports that it didn't stop.
Task exit_context(py::object gen, py::object type, py::object value, py::object traceback) {
    if (type.is_none()) {
        bool stopped = false;
        try {
            co_await next_step(gen);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_StopAsyncIteration)) throw;
            stopped = true;
        }
        if (stopped) co_return py::bool_(false);
        co_await close_step(gen);
        runtime_error("generator didn't stop");
    }
    // As in contextlib, an exception type given without a value is instantiated before it is
    // thrown in.
    if (value.is_none()) value = type();
    // The exception is moved out of the catch block so that verdict() and any rethrow run after
    // that block has ended.
    Caught raised;
    try {
        co_await throw_step(gen, value);
    } catch (py::error_already_set& e) {
        raised = std::move(e);
    }
    if (raised) {
        std::optional<bool> suppress = verdict(*raised, value, traceback);
        // The generator raised a different exception, which replaces the original.
        if (!suppress) throw *raised;
        co_return py::bool_(*suppress);
    }
    // athrow's step completed with a yielded value, meaning the body caught the error and yielded
    // again; the generator is closed and this is an error.
    co_await close_step(gen);
    runtime_error("generator didn't stop after athrow()");
}

PyObject* context_aenter(PyObject* self, PyObject*) {
    // Returns a new Task coroutine for Python to await, or null with an error set on failure.
    return guarded<PyObject*>(nullptr, [&] {
        return enter_context(py::reinterpret_borrow<py::object>(gen_of_context(self))).release().ptr();
    });
}

PyObject* context_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // __aexit__ takes exactly (type, value, traceback).
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__aexit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] {
        auto arg = [&](int i) { return py::reinterpret_borrow<py::object>(args[i]); };
        return exit_context(py::reinterpret_borrow<py::object>(gen_of_context(self)), arg(0), arg(1), arg(2))
            .release()
            .ptr();
    });
}

int context_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(gen_of_context(self));
    return 0;
}

int context_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<ContextObject*>(self)->gen);
    return 0;
}

void context_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    context_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef context_methods[] = {
    {"__aenter__", context_aenter, METH_NOARGS, "Runs the generator up to its yield."},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_aexit)), METH_FASTCALL,
     "Resumes the generator with the outcome of the block."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ContextType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "korvell_core.async_context_manager";
    t.tp_basicsize = sizeof(ContextObject);
    t.tp_dealloc = context_dealloc;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "An async context manager implemented in C++.";
    t.tp_traverse = context_traverse;
    t.tp_clear = context_clear;
    t.tp_methods = context_methods;
    return t;
}();

}  // namespace

PyTypeObject* async_generator_type() {
    if (!(GeneratorType.tp_flags & Py_TPFLAGS_READY)) {
        detail::make_step_names();
        if (PyType_Ready(&GeneratorType) < 0) throw_python_error();
        detail::register_abc(&GeneratorType, "AsyncGenerator");
    }
    return &GeneratorType;
}

PyTypeObject* async_context_manager_type() {
    if (!(ContextType.tp_flags & Py_TPFLAGS_READY)) {
        if (PyType_Ready(&ContextType) < 0) throw_python_error();
    }
    return &ContextType;
}

AsyncGenerator AsyncGenerator::promise_type::get_return_object() {
    py::object gen =
        detail::new_bridge(async_generator_type(), std::coroutine_handle<promise_type>::from_promise(*this), *this);
    // Flags the core as a generator before any step can run.
    detail::core_of(gen.ptr()).generator = true;
    PyObject_GC_Track(gen.ptr());  // it holds the loop's finalizer from its first step on
    return AsyncGenerator(std::move(gen));
}

// Py_XSETREF releases any previous owner after storing the new one.
void AsyncGenerator::keep_alive(py::handle owner) { Py_XSETREF(detail::core_of(ptr()).owner, Py_NewRef(owner.ptr())); }

AsyncContextManager AsyncContextManager::promise_type::get_return_object() {
    // the manager first: once the generator exists it owns the frame, which must then not fail
    auto* cm = PyObject_GC_New(ContextObject, async_context_manager_type());
    if (!cm) throw_python_error();
    // gen is null until set, so if creating the generator throws, the manager's deallocation
    // clears nothing.
    cm->gen = nullptr;
    auto manager = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(cm));
    cm->gen = AsyncGenerator::promise_type::get_return_object().release().ptr();
    // Tracked only once gen holds the generator.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(cm));
    return AsyncContextManager(std::move(manager));
}

void AsyncContextManager::keep_alive(py::handle owner) {
    // The owner is stored on the core of the generator inside the manager, whose frame holds the
    // body.
    Py_XSETREF(detail::core_of(gen_of_context(ptr())).owner, Py_NewRef(owner.ptr()));
}

}  // namespace interop
