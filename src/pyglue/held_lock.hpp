// `with lock:` from C++, for bodies that hold one of the interpreter's locks
// around a few calls.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <utility>

#include "pyglue/cpython/errors.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/python_calls.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// `with lock:` from C++: __enter__ now, __exit__ on every way out. A plain
// lock releases the GIL while it waits. On the way out by an exception, that
// exception is the one that counts (a failing __exit__ goes to the
// unraisable hook); code that calls exit() on its normal way out gets an
// error of __exit__ raised, as the statement raises it.
class HeldLock {
  public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) {
        PyObject *name = PYGLUE_NAME("__enter__");
        if (!name) throw py::error_already_set();
        PyObject *args[] = {lock_.ptr()};
        PyObject *r = vectorcall_method(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
        held_ = true;
    }
    // A lock the caller has just acquired: from here on it is released as
    // above.
    struct Acquired {};
    HeldLock(py::object lock, Acquired) : lock_(std::move(lock)), held_(true) {}
    void exit() {
        held_ = false;
        PyObject *r = call_exit();
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    ~HeldLock() {
        // Not holding the interpreter here means a finalising interpreter is
        // ending this thread by an unwind that no call of ours stopped (one
        // begun in an implicit call: a look-up, a finaliser): leave
        // everything alone.
        if (PyGILState_Check()) exit_reporting();
    }
    // exit() where a failure is not the caller's: it goes to the unraisable
    // hook, and a pending exception stays intact across the __exit__ call.
    void exit_reporting() {
        if (!held_) return;
        held_ = false;
        cpython::PendingError pending = cpython::take_error();
        PyObject *r = call_exit();
        if (r) {
            Py_DECREF(r);
        } else {
            PyErr_WriteUnraisable(lock_.ptr());
        }
        cpython::restore_error(pending);
    }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

    const py::object &lock() const { return lock_; }

  private:
    PyObject *call_exit() {
        PyObject *name = PYGLUE_NAME("__exit__");
        if (!name) return nullptr;
        PyObject *args[] = {lock_.ptr(), Py_None, Py_None, Py_None};
        return vectorcall_method(name, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET);
    }
    py::object lock_;
    bool held_ = false;
};

}  // namespace pyglue
