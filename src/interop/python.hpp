// <Python.h> as every translation unit of this project sees it (the build includes this header first
// in each): the reference release and the GIL calls that a thread ended at interpreter exit can reach
// on its way out are replaced by forms that are safe there.
//
// CPython 3.12 ends a daemon thread that wants the GIL once finalisation has begun with pthread_exit,
// whose forced unwind runs the destructors of our C++ frames on a thread that holds no thread state.
// There, freeing any object reads the interpreter through the thread state (a crash), and taking or
// dropping the GIL ends the thread a second time inside a noexcept destructor (an abort). So:
// - a release (Py_DECREF, Py_XDECREF, and with them pybind11's dec_ref, Py_CLEAR, Py_SETREF) made
//   without a thread state leaves the object alone: its count is not even decremented, as the
//   finalising thread may be writing it; the process is ending, the reference is leaked with it;
// - a call that takes the GIL (pybind11's gil_scoped_acquire, error_already_set's deleter,
//   gil_scoped_release's end) and is answered by that ending parks the thread for good instead,
//   where the unwind starts, so nothing above it runs; one that would drop a GIL the thread does not
//   hold parks it as well. The process exits around a parked thread, as CPython 3.14 does itself.
#pragma once

#if defined(PYBIND11_VERSION_MAJOR)
#error "interop/python.hpp must come before pybind11 (the build includes it first in every file)"
#endif

#include <Python.h>
#include <cxxabi.h>
#include <unistd.h>

#if defined(Py_REF_DEBUG) || defined(Py_LIMITED_API) || PY_VERSION_HEX >= 0x030D0000
#error "the release below restates Python 3.12's own Py_DECREF of a release build"
#endif

namespace interop {

namespace detail {
// Where the interpreter keeps the calling thread's current thread state (its own thread-local slot),
// once found for this thread; null before. Initial-exec, as `thread_prepared` (errors.hpp): a read is
// one instruction, where _PyThreadState_UncheckedGet costs a call and __tls_get_addr on every release.
extern __attribute__((visibility("default"))) constinit thread_local PyThreadState** thread_state_slot
    __attribute__((tls_model("initial-exec")));
// Finds the slot for this thread (or answers through _PyThreadState_UncheckedGet where it cannot).
__attribute__((visibility("default"))) bool find_thread_state();
}  // namespace detail

// Whether the calling thread holds a thread state: false only on a thread being ended at exit (or
// one Python never knew), where no object may be touched.
[[gnu::always_inline]] inline bool has_thread_state() {
    if (PyThreadState** slot = detail::thread_state_slot) [[likely]] return *slot != nullptr;
    return detail::find_thread_state();
}

namespace detail {

[[noreturn]] inline void park_thread() noexcept {
    for (;;) pause();
}

// Frees an object whose count reached zero. Its finaliser can run Python code during which CPython
// ends the thread (at exit): the unwind would then leave a destructor (an abort), so the thread is
// parked here instead.
[[gnu::noinline]] inline void free_object(PyObject* op) {
    try {
        _Py_Dealloc(op);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

// Python 3.12's own Py_DECREF (an immortal object is left as it is) behind the thread-state check.
[[gnu::always_inline]] inline void release(PyObject* op) {
    if (_Py_IsImmortal(op)) return;
    if (!has_thread_state()) [[unlikely]] return;
    _Py_DECREF_STAT_INC();
    if (--op->ob_refcnt == 0) free_object(op);
}

[[gnu::always_inline]] inline void release_nullable(PyObject* op) {
    if (op) release(op);
}

// Python's own Py_DECREF without the check, for a statement that runs only on a thread holding its
// thread state (never a destructor, which an unwind can run): the function type's own hold on itself
// around each call, where the check is a measurable share of the call.
[[gnu::always_inline]] inline void release_attached(PyObject* op) { (Py_DECREF)(op); }

inline void restore_thread(PyThreadState* tstate) {
    try {
        PyEval_RestoreThread(tstate);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

inline void acquire_thread(PyThreadState* tstate) {
    try {
        PyEval_AcquireThread(tstate);
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

inline PyGILState_STATE gilstate_ensure() {
    try {
        return PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        park_thread();
    }
}

inline PyThreadState* save_thread() {
    if (!has_thread_state()) park_thread();
    return PyEval_SaveThread();
}

inline void release_thread(PyThreadState* tstate) {
    if (!has_thread_state()) park_thread();
    PyEval_ReleaseThread(tstate);
}

inline void gilstate_release(PyGILState_STATE state) {
    if (!has_thread_state()) park_thread();
    PyGILState_Release(state);
}

}  // namespace detail
}  // namespace interop

#undef Py_DECREF
#define Py_DECREF(op) ::interop::detail::release(_PyObject_CAST(op))
#undef Py_XDECREF
#define Py_XDECREF(op) ::interop::detail::release_nullable(_PyObject_CAST(op))
#define PyEval_RestoreThread(x) ::interop::detail::restore_thread(x)
#define PyEval_AcquireThread(x) ::interop::detail::acquire_thread(x)
#define PyGILState_Ensure() ::interop::detail::gilstate_ensure()
#define PyEval_SaveThread() ::interop::detail::save_thread()
#define PyEval_ReleaseThread(x) ::interop::detail::release_thread(x)
#define PyGILState_Release(x) ::interop::detail::gilstate_release(x)
