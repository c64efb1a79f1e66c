// The locks and events this library made for each transport: the
// registration lock `_lock`, the send lock `_send_lock` and the reader's run
// event `_polling_thread_event`.
//
// A forked child has only the thread that forked. Any other thread may have
// held one of them at the fork (or an event's inner lock), or may just have
// been handed one while it waited, not yet awake: `locked()` then answers
// false although nobody in the child can take the lock, and a mark set after
// an acquire is not set yet. The forking thread may hold one too, inside a
// callback that in the child never returns (a process started from a
// callback runs its whole life there). So the child makes every one of them
// new and judges none by its state; the forking thread lets go of the old
// one it holds as it would have, and nobody else sees that one any more.
// Each is recorded here beside a weak reference to its transport, so that a
// lock or event that user code put in its place is left alone.
//
// The table is raw memory in the interpreter's dictionary, as the boards
// (mark_board.hpp), and is never freed; its entries own what they refer to.
// Only code holding the interpreter touches it.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <utility>
#include <vector>

#include "pyglue/attribute_access.hpp"
#include "pyglue/cpython/weakrefs.hpp"
#include "pyglue/lookups.hpp"
#include "twx_api/transport/mark_board.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

struct Made {
    PyObject *owner;      // a weak reference to the transport
    PyObject *lock;       // what the library made for `_lock`, or null
    PyObject *send_lock;  // ... for `_send_lock`
    PyObject *event;      // ... for `_polling_thread_event`
};

struct MadeTable {
    Made *items;
    size_t n, room;
};

// The name says the layout: modules built with another layout use another table.
constexpr const char *kMadeTableName = "twx_api.transport.made_locks.v1";

inline MadeTable *made_table() {
    return shared_block<MadeTable>(kMadeTableName);
}

// The entry of `owner`, if it has one. Runs no Python code.
inline Made *made_for(MadeTable *t, PyObject *owner) {
    for (size_t i = t->n; i-- > 0;) {
        if (pyglue::cpython::weakref_target(t->items[i].owner) == owner) return &t->items[i];
    }
    return nullptr;
}

// Records `made` as what the library made for `owner`'s `field`. The entries
// of transports gone are taken out when the table is full; what is let go of
// goes once the table is whole again, as letting go may run Python code.
inline void note_made(MadeTable *t, py::handle owner, PyObject *Made::*field, py::handle made) {
    std::vector<py::object> dropped;
    Made *m = made_for(t, owner.ptr());
    if (!m) {
        py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(owner.ptr(), nullptr));
        if (!ref) throw py::error_already_set();
        m = made_for(t, owner.ptr());  // the allocation may have run code that made one
        if (m) {
            dropped.push_back(std::move(ref));
        } else {
            if (t->n == t->room) {
                size_t kept = 0;
                for (size_t i = 0; i < t->n; ++i) {
                    Made &e = t->items[i];
                    if (pyglue::cpython::weakref_target(e.owner)) {
                        t->items[kept++] = e;
                        continue;
                    }
                    for (PyObject *o : {e.owner, e.lock, e.send_lock, e.event}) {
                        if (o) dropped.push_back(py::reinterpret_steal<py::object>(o));
                    }
                }
                t->n = kept;
            }
            room_for_one_more(t->items, t->n, t->room);
            m = &t->items[t->n++];
            *m = Made{ref.release().ptr(), nullptr, nullptr, nullptr};
        }
    }
    if (m->*field) dropped.push_back(py::reinterpret_steal<py::object>(m->*field));
    m->*field = py::reinterpret_borrow<py::object>(made).release().ptr();
}

// In a forked child: each transport whose `name` is still what the library
// made gets a new `threading.<type>()` there, recorded in its place. A lock
// that the forking thread holds is made new too: that thread lets go of the
// old one, which nobody else sees any more. A failure goes to the
// unraisable hook: a fork hook has no caller to tell.
inline void renew_made(MadeTable *t, PyObject *Made::*field, PyObject *name, const char *type) {
    // Held before anything runs: the attribute stores may run code that
    // changes the table.
    std::vector<std::pair<py::object, py::object>> todo;
    for (size_t i = 0; i < t->n; ++i) {
        PyObject *owner = pyglue::cpython::weakref_target(t->items[i].owner);
        PyObject *made = t->items[i].*field;
        if (!owner || !made) continue;
        todo.emplace_back(py::reinterpret_borrow<py::object>(owner), py::reinterpret_borrow<py::object>(made));
    }
    for (auto &[owner, made] : todo) {
        try {
            if (pyglue::get_attr(owner, name).ptr() != made.ptr()) continue;  // put there by user code
            py::object fresh = pyglue::module_attr("threading", type)();
            pyglue::set_attr(owner, name, fresh);
            note_made(t, owner, field, fresh);
        } catch (py::error_already_set &failure) {
            failure.discard_as_unraisable("making a transport's lock or event new after fork");
        }
    }
}

// Whether `lock` is the registration lock the library made for `owner`, and
// so one a child makes new. Runs no Python code.
inline bool made_lock_of(MadeTable *t, PyObject *owner, PyObject *lock) {
    Made *m = owner ? made_for(t, owner) : nullptr;
    return m && lock && m->lock == lock;
}

}  // namespace transport
}  // namespace twx
