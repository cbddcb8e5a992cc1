#include "interop/singleton.hpp"

namespace interop {

LockGuard::LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
    // A thread ended at exit (see python.hpp) keeps the lock, as a Python `with lock:` block does.
    if (!has_thread_state()) return;
    try {
        lock_.attr("release")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("releasing a lock");
    } catch (abi::__forced_unwind&) {
        detail::park_thread();  // ended at exit during the release: see python.hpp
    }
}

py::object singleton_instance(py::handle cls, const char* load_step) {
    py::object instance = cls.attr("_instance");
    if (!instance.is_none()) return instance;
    {
        LockGuard guard(cls.attr("_lock"));
        if (py::object(cls.attr("_instance")).is_none()) {
            py::object fresh = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(cls);
            cls.attr("_instance") = fresh;
            fresh.attr(load_step)();
        }
    }
    return cls.attr("_instance");
}

}  // namespace interop
