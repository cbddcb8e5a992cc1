#include "interop/singleton.hpp"

#include "interop/errors.hpp"

namespace interop {

LockGuard::LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
    // A thread ended at exit (see python.hpp) keeps the lock, as a Python `with lock:` block does.
    if (!has_thread_state()) return;
    detail::parking([this] {
        Caught failed = catching([this] { lock_.attr("release")(); }, every_error);
        if (failed) failed->discard_as_unraisable("releasing a lock");
    });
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
