#include "interop/coroutine.hpp"

#include <cstring>
#include <new>

#include "interop/names.hpp"

namespace interop {
namespace detail {
namespace {

// Names a step looks up on what it waits on. A step runs where nothing may throw, so they are made
// when a bridge type is readied, before any bridge object exists (interned: immortal).
PyObject* str_throw = nullptr;
PyObject* str_close = nullptr;

bool is_iterable_coroutine(PyObject* o) {
    return PyGen_CheckExact(o) && (PyGen_GetCode(reinterpret_cast<PyGenObject*>(o))->co_flags & CO_ITERABLE_COROUTINE);
}

// The iterator `await o` drives (new reference), as the interpreter finds it.
PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyCoro_Type || is_iterable_coroutine(o)) return Py_NewRef(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) throw_python_error();
        if (it == o) return it;  // bridge objects are their own iterators
        if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
            Py_DECREF(it);
            raise_type_error("__await__() returned a coroutine");
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            throw py::error_already_set();
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    throw py::error_already_set();
}

// The attribute `name` of o (new reference), or null without an error when it has none.
PyObject* optional_attr(PyObject* o, PyObject* name) {
    PyObject* r = nullptr;
    _PyObject_LookupAttr(o, name, &r);
    return r;
}

// Closes an inner awaitable that is abandoned; -1 with its error set when closing fails.
int close_iter(PyObject* it) {
    PyObject* close = optional_attr(it, str_close);
    if (!close) return PyErr_Occurred() ? -1 : 0;
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Value of the StopIteration being raised (new reference), the error cleared.
PyObject* fetch_stop_value() {
    PyObject* e = PyErr_GetRaisedException();
    PyObject* v = Py_NewRef(reinterpret_cast<PyStopIterationObject*>(e)->value);
    Py_DECREF(e);
    return v;
}

// throw() forwarded into the inner awaitable, as `await` forwards it.
PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // the inner awaitable is closed, then GeneratorExit (or its close error) reaches the frame
        if (close_iter(it) == 0) PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    PyObject* method = optional_attr(it, str_throw);
    if (!method) {
        if (!PyErr_Occurred()) PyErr_SetRaisedException(Py_NewRef(exc));
        return PYGEN_ERROR;
    }
    *out = PyObject_CallOneArg(method, exc);
    Py_DECREF(method);
    if (*out) return PYGEN_NEXT;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    *out = fetch_stop_value();
    return PYGEN_RETURN;
}

// Hands `arg` to what the frame waits on. True when the inner awaitable yielded (*out) and the
// frame stays suspended; otherwise the frame has its value or error to resume with.
bool deliver(Core& c, PyObject* arg, bool thrown, PyObject** out) {
    if (!c.awaiting) {
        if (c.started) (thrown ? c.error : c.value) = Py_NewRef(arg);
        return false;
    }
    PyObject* v = nullptr;
    PySendResult r = thrown ? throw_into(c.awaiting, arg, &v) : PyIter_Send(c.awaiting, arg, &v);
    if (r == PYGEN_NEXT) {
        *out = v;
        return true;
    }
    Py_CLEAR(c.awaiting);
    if (r == PYGEN_RETURN) c.value = v;
    else c.error = take_raised();
    return false;
}

// A StopIteration (or StopAsyncIteration) leaving a body would read as the end of iteration:
// it becomes a RuntimeError, as in Python.
PyObject* replace_stop(const Core& c, PyObject* error) {
    const char* what = nullptr;
    if (PyErr_GivenExceptionMatches(error, PyExc_StopIteration)) {
        what = c.generator ? "async generator raised StopIteration" : "coroutine raised StopIteration";
    } else if (c.generator && PyErr_GivenExceptionMatches(error, PyExc_StopAsyncIteration)) {
        what = "async generator raised StopAsyncIteration";
    }
    if (!what) return error;
    PyObject* replacement = PyObject_CallFunction(PyExc_RuntimeError, "s", what);
    if (!replacement) {
        Py_DECREF(error);
        return take_raised();
    }
    PyException_SetCause(replacement, Py_NewRef(error));
    PyException_SetContext(replacement, error);
    return replacement;
}

// A bridge object joins the cyclic GC when its frame first suspends: before, its only references
// are the frame's parameters, which the GC cannot see anyway, and a coroutine that finishes at once
// (the common case) never pays for tracking.
void track(Core& c) {
    auto* o = reinterpret_cast<PyObject*>(reinterpret_cast<char*>(&c) - offsetof(BridgeObject, core));
    if (!PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

Step run(Core& c, PyObject** out) {
    c.started = true;
    c.frame.resume();
    if (!c.frame.done()) {
        track(c);
        *out = std::exchange(c.outgoing, nullptr);
        return c.awaiting ? Step::Next : Step::Yield;
    }
    if (c.raised) {  // left the compiler's handler: setting the error may run Python code now
        set_python_error(std::exchange(c.raised, nullptr));
        c.error = take_raised();
    }
    finish(c);
    if (c.error) {
        PyErr_SetRaisedException(replace_stop(c, std::exchange(c.error, nullptr)));
        return Step::Error;
    }
    *out = std::exchange(c.value, nullptr);
    return Step::Return;
}

}  // namespace

namespace {

// Frames awaiting one another nest their steps on the C stack; past this depth a step fails with
// RecursionError instead of overflowing it. Only touched under the GIL, so a plain counter does
// (and costs no thread-local lookup on every step).
constexpr int max_step_depth = 1000;
int step_depth = 0;

}  // namespace

Step step(Core& c, PyObject* arg, bool thrown, PyObject** out) {
    if (!c.frame) {  // finished, or finalised by the collector while something still held a step
        PyErr_SetString(PyExc_RuntimeError, c.generator ? "async generator already finished" : "coroutine already finished");
        return Step::Error;
    }
    if (c.running) {
        PyErr_SetString(PyExc_ValueError, c.generator ? "async generator already executing" : "coroutine already executing");
        return Step::Error;
    }
    if (step_depth >= max_step_depth) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while running a C++ coroutine");
        return Step::Error;
    }
    // the frame's body may throw: the thread's exception state is made first (once per thread)
    if (!detail::thread_prepared && !guarded(false, [] { return true; })) return Step::Error;
    ++step_depth;
    c.running = true;
    Step s;
    try {
        s = deliver(c, arg, thrown, out) ? Step::Next : run(c, out);
    } catch (...) {
        // Only the forced unwind that ends this thread at exit gets here, without the GIL: the frame
        // (suspended, or left at its final suspension) is forgotten, never resumed or destroyed again.
        c.frame = {};
        c.running = false;
        --step_depth;
        throw;
    }
    c.running = false;
    --step_depth;
    return s;
}

void finish(Core& c) noexcept {
    if (auto frame = std::exchange(c.frame, {})) {
        // an unfinished frame still has locals whose destructors may call Python
        PyObject* pending = frame.done() ? nullptr : PyErr_GetRaisedException();
        frame.destroy();
        if (pending) PyErr_SetRaisedException(pending);
    }
    Py_CLEAR(c.owner);
    Py_CLEAR(c.awaiting);
    Py_CLEAR(c.outgoing);
}

PyObject* generator_exit() { return PyObject_CallNoArgs(PyExc_GeneratorExit); }

PyObject* exception_from(PyObject* const* args, Py_ssize_t nargs, const char* name) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected 1 to 3 arguments, got %zd", name, nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_Format(PyExc_TypeError, "%s third argument must be a traceback object", name);
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionClass_Check(type)) {
        if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) exc = Py_NewRef(value);
        else if (value == Py_None) exc = PyObject_CallNoArgs(type);
        else if (PyTuple_Check(value)) exc = PyObject_Call(type, value, nullptr);
        else exc = PyObject_CallOneArg(type, value);
        if (exc && !PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                         Py_TYPE(exc)->tp_name);
            Py_CLEAR(exc);
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (exc && tb != Py_None && PyException_SetTraceback(exc, tb) < 0) Py_CLEAR(exc);
    return exc;
}

int traverse_core(Core& c, visitproc visit, void* arg) {
    Py_VISIT(c.awaiting);
    Py_VISIT(c.value);
    Py_VISIT(c.error);
    Py_VISIT(c.outgoing);
    Py_VISIT(c.owner);
    return 0;
}

void clear_core(Core& c) {
    Py_CLEAR(c.awaiting);
    Py_CLEAR(c.value);
    Py_CLEAR(c.error);
    Py_CLEAR(c.outgoing);
}

// `await` in Python code takes a non-None result of a non-native awaitable only from a raised
// StopIteration, which it reads and drops at once. Allocating one per result would double the cost
// of an immediate await, so one instance is reused whenever nothing else holds it (its reference
// count is ours alone), which keeps the reuse unobservable. When a bridge object goes away (right
// after `await` consumed its result) the instance lets go of the result, and of itself if someone
// caught and kept it.
namespace {

PyObject* stop_cache = nullptr;  // owned; deliberately never freed
bool stop_holds_value = false;   // the cached instance may carry a result other than None

bool reusable(PyObject* stop) {
    auto* e = reinterpret_cast<PyBaseExceptionObject*>(stop);
    return Py_REFCNT(stop) == 1 && !e->dict && !e->notes && !e->traceback && !e->context && !e->cause &&
           !e->suppress_context;
}

// Makes the cached instance carry `value` (stolen). Its args tuple, held by nothing else, is
// updated in place. Returns the references it gave up, to be released by the caller once the
// exception is in place (releasing may run arbitrary code); false when out of memory.
bool refill(PyObject* value, PyObject* old[2]) {
    auto* stop = reinterpret_cast<PyStopIterationObject*>(stop_cache);
    PyObject* args = stop->args;
    if (args && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 && Py_REFCNT(args) == 1) {
        old[0] = PyTuple_GET_ITEM(args, 0);
        PyTuple_SET_ITEM(args, 0, Py_NewRef(value));
    } else {
        PyObject* fresh = PyTuple_Pack(1, value);
        if (!fresh) {
            Py_DECREF(value);
            return false;
        }
        old[0] = std::exchange(stop->args, fresh);
    }
    old[1] = std::exchange(stop->value, value);
    return true;
}

}  // namespace

void set_stop_iteration(PyObject* value, bool reuse) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    if (reuse && stop_cache && reusable(stop_cache)) {
        PyObject* old[2];
        if (!refill(value, old)) return;
        stop_holds_value = true;
        PyErr_SetRaisedException(Py_NewRef(stop_cache));
        Py_XDECREF(old[0]);
        Py_XDECREF(old[1]);
        return;
    }
    // an instance, so that a tuple or exception value is carried as it is
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return;
    if (reuse) {
        Py_XSETREF(stop_cache, Py_NewRef(stop));
        stop_holds_value = true;
    }
    PyErr_SetRaisedException(stop);
}

void release_stop_value() {
    // the common case, a result that was never a StopIteration or is already dropped, returns at once
    if (!stop_holds_value) return;
    stop_holds_value = false;
    if (Py_REFCNT(stop_cache) != 1) {
        Py_CLEAR(stop_cache);  // caught and kept by someone: theirs now, with its result
        return;
    }
    auto* stop = reinterpret_cast<PyStopIterationObject*>(stop_cache);
    if (stop->value == Py_None) return;
    PyObject* args = stop->args;
    if (!reusable(stop_cache) || !args || !PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 1 ||
        Py_REFCNT(args) != 1) {
        Py_CLEAR(stop_cache);  // ours alone: dropping it drops the result, with no allocation
        return;
    }
    PyObject* old_item = PyTuple_GET_ITEM(args, 0);
    PyTuple_SET_ITEM(args, 0, Py_NewRef(Py_None));
    PyObject* old_value = std::exchange(stop->value, Py_NewRef(Py_None));
    Py_XDECREF(old_item);
    Py_XDECREF(old_value);
}

// ---------------------------------------------------------------------------------------------
// Frames

// Freed frames wait in per-size free lists for the next coroutine of the same body; all of this
// runs under the GIL. Blocks left in the lists at exit are simply not returned.
namespace {

constexpr std::size_t pool_granule = 16;
constexpr std::size_t pool_classes = 64;  // frames up to 1 KiB
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t pool_depth = 0;  // recycled frames would hide a use after free
#else
constexpr std::size_t pool_depth = 32;
#endif

struct FreeFrame {
    FreeFrame* next;
};

struct FramePool {
    FreeFrame* head = nullptr;
    std::size_t count = 0;
};

FramePool frame_pools[pool_classes];

std::size_t pool_class(std::size_t size) { return (size + pool_granule - 1) / pool_granule; }

}  // namespace

void* FramePromise::operator new(std::size_t size) {
    const std::size_t c = pool_class(size);
    if (c < pool_classes && frame_pools[c].head) {
        FramePool& pool = frame_pools[c];
        --pool.count;
        return std::exchange(pool.head, pool.head->next);
    }
    void* p = PyObject_Malloc(c * pool_granule);
    if (!p) throw std::bad_alloc();
    return p;
}

void FramePromise::operator delete(void* frame, std::size_t size) noexcept {
    const std::size_t c = pool_class(size);
    if (c < pool_classes && frame_pools[c].count < pool_depth) {
        FramePool& pool = frame_pools[c];
        pool.head = new (frame) FreeFrame{pool.head};
        ++pool.count;
        return;
    }
    PyObject_Free(frame);
}

void FramePromise::unhandled_exception() { core_->raised = caught(); }

namespace {

py::object take_result(Core& c) {
    if (c.error) {
        PyErr_SetRaisedException(std::exchange(c.error, nullptr));
        throw py::error_already_set();
    }
    if (!c.value) throw_python_error();  // neither a result nor an error: a SystemError, never an empty object
    return py::reinterpret_steal<py::object>(std::exchange(c.value, nullptr));
}

}  // namespace

bool Await::await_ready() {
    PyObject* it = awaitable_iter(awaitable.ptr());
    PyObject* v = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &v);
    if (r == PYGEN_NEXT) {
        core->awaiting = it;
        core->outgoing = v;
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN) core->value = v;
    else core->error = take_raised();
    return true;
}

py::object Await::await_resume() { return take_result(*core); }

py::object Yield::await_resume() {
    if (!core->value && !core->error) return py::none();  // resumed by __anext__()
    return take_result(*core);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The coroutine type

namespace {

using detail::BridgeObject;
using detail::Core;
using detail::Step;

Core& core(PyObject* self) { return detail::core_of(self); }

PySendResult send_result(Step s) { return s == Step::Next ? PYGEN_NEXT : s == Step::Return ? PYGEN_RETURN : PYGEN_ERROR; }

PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    Core& c = core(self);
    if (!c.frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!c.started && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    return send_result(detail::step(c, arg, false, out));
}

// What the Python-level methods return: the yielded value, or StopIteration for a result
// (recycled for __next__ only, see set_stop_iteration).
PyObject* as_method_result(PySendResult r, PyObject* out, bool next = false) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) detail::set_stop_iteration(out, next);
    return nullptr;
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    PySendResult r = coroutine_am_send(self, arg, &out);
    return as_method_result(r, out);
}

PyObject* coroutine_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = coroutine_am_send(self, Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {
        Py_DECREF(out);
        return nullptr;  // exhausted, result None: no StopIteration needed
    }
    return as_method_result(r, out, true);
}

// throw() with an exception already built (stolen).
PyObject* coroutine_throw_exc(PyObject* self, PyObject* exc) {
    Core& c = core(self);
    if (!c.frame) {
        Py_DECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (!c.started) {
        detail::finish(c);  // thrown in before the body started: it never runs
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject* out = nullptr;
    Step s = detail::step(c, exc, true, &out);
    Py_DECREF(exc);
    return as_method_result(send_result(s), out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = detail::exception_from(args, nargs, "throw()");
    return exc ? coroutine_throw_exc(self, exc) : nullptr;
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
    Core& c = core(self);
    if (c.frame && !c.started) detail::finish(c);
    if (!c.frame) Py_RETURN_NONE;
    PyObject* exc = detail::generator_exit();
    if (!exc) return nullptr;
    PyObject* r = coroutine_throw_exc(self, exc);
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

// An abandoned coroutine is closed, so that its frame unwinds with GeneratorExit as Python's does.
void coroutine_finalize(PyObject* self) {
    Core& c = core(self);
    if (!c.frame || !c.started) return;
    PyObject* saved = PyErr_GetRaisedException();
    PyObject* r = coroutine_close(self, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

// Coroutine objects that are done wait here for the next coroutine (all under the GIL), which saves
// an allocation and its release per call. Left at exit, they are simply not returned.
#if defined(__SANITIZE_ADDRESS__)
constexpr int bridge_pool_depth = 0;  // a reused object would hide a use after free
#else
constexpr int bridge_pool_depth = 64;
#endif
BridgeObject* bridge_pool[bridge_pool_depth > 0 ? bridge_pool_depth : 1];
int bridge_pool_count = 0;

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) { return detail::traverse_core(core(self), visit, arg); }

int coroutine_clear(PyObject* self) {
    detail::clear_core(core(self));
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<BridgeObject*>(self);
    if (o->core.frame && o->core.started && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    detail::release_stop_value();
    if (o->weakreflist) PyObject_ClearWeakRefs(self);
    if (o->core.frame || o->core.owner || o->core.awaiting || o->core.outgoing) detail::finish(o->core);
    if (o->core.value || o->core.error) detail::clear_core(o->core);  // a finished frame left only these
    // A finalized object keeps that mark in its GC header: only unmarked ones are reused.
    if (bridge_pool_count < bridge_pool_depth && !PyObject_GC_IsFinalized(self)) {
        bridge_pool[bridge_pool_count++] = o;
        return;
    }
    PyObject_GC_Del(self);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_await)), METH_NOARGS,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coroutine_async = {coroutine_await, nullptr, nullptr, coroutine_am_send};

PyTypeObject CoroutineType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "korvell_core.coroutine";
    t.tp_basicsize = sizeof(BridgeObject);
    t.tp_dealloc = coroutine_dealloc;
    t.tp_as_async = &coroutine_async;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A coroutine implemented in C++.";
    t.tp_traverse = coroutine_traverse;
    t.tp_clear = coroutine_clear;
    t.tp_weaklistoffset = offsetof(BridgeObject, weakreflist);
    t.tp_iternext = coroutine_iternext;
    t.tp_methods = coroutine_methods;
    t.tp_finalize = coroutine_finalize;
    return t;
}();

}  // namespace

PyTypeObject* coroutine_type() {
    if (!(CoroutineType.tp_flags & Py_TPFLAGS_READY)) {
        detail::make_step_names();
        if (PyType_Ready(&CoroutineType) < 0) throw_python_error();
        detail::register_abc(&CoroutineType, "Coroutine");
    }
    return &CoroutineType;
}

namespace detail {

void make_step_names() {
    if (!str_throw) str_throw = intern_immortal("throw");
    if (!str_close) str_close = intern_immortal("close");
}

// Registers a bridge type with a collections.abc class, so asyncio and inspect accept its objects.
void register_abc(PyTypeObject* type, const char* abc) {
    py::module_::import("collections.abc").attr(abc).attr("register")(py::handle(reinterpret_cast<PyObject*>(type)));
}

py::object new_bridge(PyTypeObject* type, std::coroutine_handle<> frame, FramePromise& promise) {
    BridgeObject* o;
    if (type == &CoroutineType && bridge_pool_count > 0) {
        o = bridge_pool[--bridge_pool_count];
        _Py_NewReference(reinterpret_cast<PyObject*>(o));
    } else {
        o = PyObject_GC_New(BridgeObject, type);
        if (!o) throw_python_error();
    }
    // a derived type's own fields start zeroed
    if (const auto extra = static_cast<std::size_t>(type->tp_basicsize) - sizeof(BridgeObject)) {
        std::memset(reinterpret_cast<char*>(o) + sizeof(BridgeObject), 0, extra);
    }
    new (&o->core) Core();
    o->core.frame = frame;
    o->weakreflist = nullptr;
    promise.core_ = &o->core;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(o));
}

}  // namespace detail

Task Task::promise_type::get_return_object() {
    return Task(detail::new_bridge(coroutine_type(), std::coroutine_handle<promise_type>::from_promise(*this), *this));
}

void Task::keep_alive(py::handle owner) { Py_XSETREF(core(ptr()).owner, Py_NewRef(owner.ptr())); }

}  // namespace interop
