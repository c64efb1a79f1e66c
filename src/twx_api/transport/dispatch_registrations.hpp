// Registration changes that a callback makes on its own transport.
//
// A dispatcher holds the transport's lock while it runs a callback, and
// set_callback / remove_callback take that same plain lock. A callback that
// registers or removes callbacks on its own transport (an actuator's
// disconnect, change_address and connect all do) would wait for a lock that
// its own thread holds, and from then on the transport would serve no thread
// at all. So a dispatch notes on its thread which lock it holds; a
// registration change made on that thread against that lock is queued, and the
// dispatch applies the queue in order as soon as the callback returns (or
// raises), before it lets go of the lock. Any other thread still takes the lock
// and so still waits for a running callback.
//
// The notes live in the thread's state dictionary, not in C++ statics: the
// transport base (compiled into _twx and _transport) and the dispatcher
// (twx_over_usb) are separate extension modules that must see the same notes.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/attribute_access.hpp"
#include "pyglue/cpython/errors.hpp"
#include "pyglue/lookups.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The key of this thread's running dispatches: a list, innermost last, with
// one entry per dispatch: the lock it holds, or, once the callback has asked
// for registration changes, the pair (lock, queue). A queue holds
// (transport, address) for a removal and (transport, address, callback) for a
// registration, in call order. Most callbacks change nothing, so a dispatch
// costs one append and one removal on a list that lives as long as its thread.
inline py::handle dispatches_key() { return PYGLUE_STR("twx_api.transport.dispatches"); }

// This thread's list of running dispatches; none when there is none (or, with
// create, a new empty one stored for the thread). A thread without a state
// dictionary has no dispatches to note.
inline py::object thread_dispatches(bool create) {
    PyObject *state = PyThreadState_GetDict();
    if (!state) return py::object();
    PyObject *found = PyDict_GetItemWithError(state, dispatches_key().ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found && PyList_CheckExact(found)) return py::reinterpret_borrow<py::object>(found);
    if (!create) return py::object();
    py::list made;
    if (PyDict_SetItem(state, dispatches_key().ptr(), made.ptr()) < 0) throw py::error_already_set();
    return std::move(made);
}

// An entry that carries a queue. A lock is never an exact pair: it has
// __enter__ and __exit__.
inline bool has_queue(PyObject *entry) {
    return PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2 && PyList_CheckExact(PyTuple_GET_ITEM(entry, 1));
}
inline PyObject *entry_lock(PyObject *entry) { return has_queue(entry) ? PyTuple_GET_ITEM(entry, 0) : entry; }

// The queue of a dispatch that holds `transport`'s lock on this thread, made
// on first use; none when no such dispatch runs, and then the caller takes
// the lock as usual. The lock is looked up only while a dispatch runs here.
inline py::object queue_while_dispatching(py::handle transport) {
    py::object dispatches = thread_dispatches(false);
    if (!dispatches || PyList_GET_SIZE(dispatches.ptr()) == 0) return py::object();
    py::object lock = pyglue::get_attr(transport, PYGLUE_NAME("_lock"));
    for (Py_ssize_t i = PyList_GET_SIZE(dispatches.ptr()); i-- > 0;) {
        PyObject *entry = PyList_GET_ITEM(dispatches.ptr(), i);
        if (entry_lock(entry) != lock.ptr()) continue;
        if (has_queue(entry)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
        py::list queue;
        py::tuple pair = py::make_tuple(lock, queue);
        if (PyList_SetItem(dispatches.ptr(), i, pair.release().ptr()) < 0) throw py::error_already_set();
        return std::move(queue);
    }
    return py::object();
}

// Whether a queued change is one: (transport, address) or (transport, address, callback).
inline bool is_change(PyObject *change) {
    return PyTuple_CheckExact(change) && (PyTuple_GET_SIZE(change) == 2 || PyTuple_GET_SIZE(change) == 3);
}

// Whether `address` has a callback in `table` once `queue` is applied: the
// registration warnings judge the table as the callback's own changes leave it.
inline bool registered_after(py::handle queue, py::handle transport, py::handle table, py::handle address) {
    for (Py_ssize_t i = PyList_GET_SIZE(queue.ptr()); i-- > 0;) {
        PyObject *change = PyList_GET_ITEM(queue.ptr(), i);
        if (!is_change(change) || PyTuple_GET_ITEM(change, 0) != transport.ptr()) continue;
        py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(change, 1));
        if (key.equal(address)) return PyTuple_GET_SIZE(change) == 3;
    }
    return table.contains(address);
}

// Queues a registration (callback given) or a removal (callback null).
inline void queue_change(py::handle queue, py::handle transport, py::handle address, py::handle callback) {
    py::tuple change = callback ? py::tuple(py::make_tuple(transport, address, callback))
                                : py::tuple(py::make_tuple(transport, address));
    if (PyList_Append(queue.ptr(), change.ptr()) < 0) throw py::error_already_set();
}

// One dispatch's entry: made once the dispatch holds `lock`, applied (or only
// taken away, on the way out by an error of the dispatch's own) before the
// lock is released.
class DispatchNote {
  public:
    explicit DispatchNote(py::handle lock) : lock_(lock) {
        dispatches_ = thread_dispatches(true);
        if (!dispatches_) return;
        index_ = PyList_GET_SIZE(dispatches_.ptr());
        if (PyList_Append(dispatches_.ptr(), lock.ptr()) < 0) throw py::error_already_set();
        noted_ = true;
    }
    ~DispatchNote() {
        if (!noted_) return;
        // Not holding the interpreter: a finalising interpreter ends this
        // thread from within the dispatch; leave everything alone.
        if (!PyGILState_Check()) return;
        pyglue::cpython::PendingError pending = pyglue::cpython::take_error();
        drop();
        pyglue::cpython::restore_error(pending);
    }
    DispatchNote(const DispatchNote &) = delete;
    DispatchNote &operator=(const DispatchNote &) = delete;

    // Applies the queued changes in order, each as set_callback or
    // remove_callback would have made it: a registration stores its callback, a
    // removal deletes the entry if there is one (its warning was given when it
    // was asked for). A change queued while the queue is applied is applied
    // after the others. The first failure stops the rest and is raised.
    void apply() {
        if (!noted_) return;
        PyObject *entry = own_entry();
        if (entry && has_queue(entry)) {
            py::object queue = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queue.ptr()); ++i) {
                py::object change = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(queue.ptr(), i));
                if (!is_change(change.ptr())) continue;
                py::handle transport = PyTuple_GET_ITEM(change.ptr(), 0), address = PyTuple_GET_ITEM(change.ptr(), 1);
                py::object table = pyglue::get_attr(transport, PYGLUE_NAME("_callbacks"));
                if (PyTuple_GET_SIZE(change.ptr()) == 3) {
                    table[address] = py::handle(PyTuple_GET_ITEM(change.ptr(), 2));
                } else if (table.contains(address)) {
                    table.attr("__delitem__")(address);
                }
            }
        }
        drop();
    }

    // The same on the way out by the callback's own error, which stays the one
    // that counts: a failure to apply goes to the unraisable hook.
    void apply_after_error() {
        try {
            apply();
        } catch (py::error_already_set &failure) {
            failure.discard_as_unraisable("applying the callback registrations of a dispatch");
        }
    }

  private:
    // This dispatch's entry: at the index it was appended at, since inner
    // dispatches take theirs away before this one ends.
    PyObject *own_entry() const {
        if (index_ >= PyList_GET_SIZE(dispatches_.ptr())) return nullptr;
        PyObject *entry = PyList_GET_ITEM(dispatches_.ptr(), index_);
        return entry_lock(entry) == lock_.ptr() ? entry : nullptr;
    }

    // Takes this dispatch's entry, and any an inner dispatch failed to take,
    // off the thread's list. An entry moved by code that found the list is
    // looked for: left behind, it would hold back this lock's later changes.
    void drop() {
        noted_ = false;
        Py_ssize_t at = own_entry() ? index_ : -1;
        for (Py_ssize_t i = PyList_GET_SIZE(dispatches_.ptr()); at < 0 && i-- > 0;) {
            if (entry_lock(PyList_GET_ITEM(dispatches_.ptr(), i)) == lock_.ptr()) at = i;
        }
        if (at >= 0 && PyList_SetSlice(dispatches_.ptr(), at, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
    }

    py::handle lock_;  // held by the caller for the whole dispatch
    py::object dispatches_;
    Py_ssize_t index_ = 0;
    bool noted_ = false;
};

}  // namespace transport
}  // namespace twx
