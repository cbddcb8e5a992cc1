// Process-wide singletons: `_instance` and `_lock` are real class attributes read through `cls` on
// every call, and the lock is a Python threading lock used through Python (a C++ mutex held while
// calling Python would deadlock against the GIL).
#pragma once

#include "interop/api.hpp"

namespace interop {

// Holds a Python lock (anything with acquire/release) for a scope.
class INTEROP_API LockGuard {
public:
    explicit LockGuard(py::object lock);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

// The singleton convention: test `_instance`, take `_lock`, test again, store a bare instance
// (object.__new__(cls)) in `_instance` and only then run its load step, still holding the lock.
// A failed load leaves the instance stored: later calls return it without loading again.
INTEROP_API py::object singleton_instance(py::handle cls, const char* load_step = "_load");

}  // namespace interop
