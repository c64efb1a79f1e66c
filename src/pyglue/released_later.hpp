// References that a section of code lets go of only after it ends: a value
// replaced or removed while a lock is held, say. Dropping the last reference
// runs the object's finaliser, which may be Python code that wants the same
// lock; held here, it runs once the section is over, and through drop
// (dropping.hpp), since the release is often a destructor's.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <vector>

#include "pyglue/cpython/errors.hpp"
#include "pyglue/dropping.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

// Declared before the section (a lock's holder), so that it goes after it.
// Keeping a reference allocates no Python object, so it starts no garbage
// collection either.
class ReleasedLater {
  public:
    ReleasedLater() = default;
    ~ReleasedLater() { release(); }
    ReleasedLater(const ReleasedLater &) = delete;
    ReleasedLater &operator=(const ReleasedLater &) = delete;

    // Takes over a reference the caller owns (none for null).
    void keep(PyObject *owned) {
        if (!owned) return;
        try {
            refs_.push_back(owned);
        } catch (...) {
            drop(owned);  // out of memory: dropped now rather than never
            throw;
        }
    }
    // Keeps a new reference to `borrowed`.
    void keep_borrowed(PyObject *borrowed) {
        Py_XINCREF(borrowed);
        keep(borrowed);
    }

    // Drops what is kept, in the order it was kept; a pending error stays
    // pending. Without the interpreter (a finalising interpreter ends this
    // thread) nothing may be touched: the references are left alone. A
    // finaliser in which the finalising interpreter ends this thread keeps
    // it there, with the rest left alone too.
    void release() noexcept {
        if (refs_.empty()) return;
        if (!PyGILState_Check()) {
            refs_.clear();
            return;
        }
        std::vector<PyObject *> refs;
        refs.swap(refs_);
        cpython::PendingError pending = cpython::take_error();
        for (PyObject *o : refs) drop(o);
        cpython::restore_error(pending);
    }

  private:
    std::vector<PyObject *> refs_;
};

}  // namespace pyglue
