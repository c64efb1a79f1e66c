// Registration changes made while a transport's lock is held.
//
// A dispatcher holds the transport's lock while it runs a callback, and
// set_callback / remove_callback take that same plain lock. A callback that
// changes registrations (an actuator's disconnect, change_address and connect
// all do), on its own transport or on another whose reader runs a callback
// too (an emergency stop that disconnects the actuators of every bus), would
// wait for a lock that a reader holds while that reader may be waiting for
// it: from then on neither transport would serve any thread.
//
// So every hold of a transport's lock by this library's code (a dispatch, or
// the store of set_callback / remove_callback) is marked on a board while it
// lasts. A change on a transport whose lock is so held is queued on the hold,
// when the thread asking for it is inside this library's code (it runs a
// callback, holds a hold of its own, or logs) or is the holder; the holder
// applies the queue in order before it lets go of the lock. Such a thread
// that finds the lock held by anything else waits for it a slice at a time,
// looking for a hold to queue on between the slices. Any other thread takes
// the lock and so still waits for a running callback.
//
// Logging counts because a callback logs under its transport's lock (the
// warnings of set_callback / remove_callback, and whatever the callback
// logs itself), so it may wait for a handler's lock; a thread that holds that
// handler's lock while it logs for this library may run a finaliser there (a
// collection starts at any point of the handler) that changes a registration
// on the callback's transport. Were that change to wait for the lock, each
// thread would wait for the other's. A log call of this library's is marked
// on the board as a hold of no lock, which nothing is queued on.
//
// No Python object is released while the lock is held: what a change
// replaces or removes, the queue's own references and the callback's are
// dropped after the lock is released (their finalisers may want the lock).
// The board allocates no Python object, so marking a hold starts no garbage
// collection; a dispatch reuses a spare hold and allocates nothing at all.
//
// Once the interpreter finalises, no thread but the finalising one runs
// Python code again: a hold or a lock kept by another (cut off inside a
// callback) is kept for good, so a finaliser's change is made past it.
//
// The board lives in the interpreter's dictionary, not in C++ statics: the
// transport bases (compiled into _twx and _transport) and the dispatcher
// (twx_over_usb) are separate extension modules that must see the same
// holds; it is never freed, as finalisers run after the interpreter has let
// go of that dictionary. Only code holding the interpreter touches it.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pyglue/attribute_access.hpp"
#include "pyglue/cpython/finalizing.hpp"
#include "pyglue/held_lock.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/output.hpp"
#include "pyglue/released_later.hpp"
#include "pyglue/staying_at_exit.hpp"
#include "twx_api/transport/made_locks.hpp"
#include "twx_api/transport/mark_board.hpp"
#include "twx_api/transport/send_lock.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// How long a thread that runs a callback waits for a lock at a time before it
// looks again for a hold to queue its change on (seconds).
constexpr double kLockSlice = 0.002;

// A queued change: `callback` stored under `address` of `transport`, or the
// entry removed when `callback` is null. The queue owns the references.
struct Change {
    PyObject *transport, *address, *callback;
};

// A hold of a transport's lock by this library's code.
struct Hold {
    Hold *newer, *older;  // on the board while the hold lasts
    Hold *next_spare;
    PyObject *owner;  // the transport whose `_lock` it is; borrowed: the holder keeps it
    PyObject *lock;   // borrowed: the holder keeps it
    PyThreadState *thread;
    bool dispatch;  // a callback runs under it (rather than a store)
    Change *queue;
    size_t queued, room;
};

// The holds that last, newest first, and the holds to reuse. Its
// plain_lock: a lock of that type can be waited for a slice at a time.
using Board = MarkBoard<Hold>;

// The name says the layout: modules built with another layout use another board.
constexpr const char *kBoardName = "twx_api.transport.dispatch_board.v2";

// This interpreter's board, made on first use and never freed (see
// shared_board): a finaliser that changes registrations may run after the
// interpreter has let go of its dictionary.
inline Board *dispatch_board() { return shared_board<Board>(kBoardName); }

// The newest hold of `lock`, if any.
inline Hold *holder(const Board *board, PyObject *lock) {
    return newest_mark(board, [lock](const Hold *h) { return h->lock == lock; });
}

// Whether `thread` runs a callback that a dispatch of this library called.
inline bool runs_callback(const Board *board, PyThreadState *thread) {
    return newest_mark(board, [thread](const Hold *h) { return h->thread == thread && h->dispatch; }) != nullptr;
}

// Whether `thread` is inside this library's code that may run Python code: it
// runs a callback, holds a transport's lock by a hold (a finaliser run by its
// store), or logs.
inline bool inside_library(const Board *board, PyThreadState *thread) {
    return newest_mark(board, [thread](const Hold *h) { return h->thread == thread; }) != nullptr;
}

inline Hold *mark(Board *board, PyObject *owner, PyObject *lock, bool dispatch) {
    Hold *h = put_mark(board);
    h->owner = owner;
    h->lock = lock;
    h->thread = PyThreadState_Get();
    h->dispatch = dispatch;
    return h;
}

// The references of n changes become `later`'s.
inline void keep_changes(const Change *changes, size_t n, pyglue::ReleasedLater &later) {
    for (size_t i = 0; i < n; ++i) {
        later.keep(changes[i].transport);
        later.keep(changes[i].address);
        later.keep(changes[i].callback);
    }
}

// Takes the queue off `h`, which is empty again: its n changes, whose
// references become `later`'s. The caller frees the array.
inline Change *take_queue(Hold *h, size_t &n, pyglue::ReleasedLater &later) {
    Change *queue = h->queue;
    n = h->queued;
    h->queue = nullptr;
    h->queued = h->room = 0;
    keep_changes(queue, n, later);
    return queue;
}

// Takes the hold off the board; what is still queued on it is not applied
// (the first failure stops the rest) and is dropped with `later`.
inline void unmark(Board *board, Hold *h, pyglue::ReleasedLater &later) {
    unlink_mark(board, h);
    size_t n;
    PyMem_RawFree(take_queue(h, n, later));
    h->owner = nullptr;
    h->lock = nullptr;
    h->thread = nullptr;
    keep_spare(board, h);
}

// Takes a hold that will never end off the board, and leaves it to itself:
// no change is queued on it, and no new thread that gets its departed
// holder's state counts as running its callback.
inline void forget(Board *board, Hold *h) {
    unlink_mark(board, h);
    h->owner = nullptr;
    h->lock = nullptr;
    h->thread = nullptr;
}

// After fork, in the child: only the thread that forked is left, and the
// locks the library made are made new there (made_locks.hpp). No hold of
// such a lock will ever let go of the lock the child's threads take, so
// none may keep what was queued on it: the holds of the other threads are
// taken off the board and left to themselves, and the forking thread's
// holds of a lock that the child makes new no longer count as holds of it
// (nothing more is queued on them; that thread still lets go of the old
// lock when its hold ends). Returned, oldest first: those holds, whose
// queues the child applies once the locks are new (apply_orphaned). Runs no
// Python code.
inline std::vector<Hold *> orphan_holds(Board *board, MadeTable *made) {
    PyThreadState *me = PyThreadState_Get();
    std::vector<Hold *> orphans;
    for (Hold *h = board->newest, *older; h; h = older) {
        older = h->older;
        if (h->thread != me) {
            forget(board, h);
        } else if (made_lock_of(made, h->owner, h->lock)) {
            h->lock = nullptr;
        } else {
            continue;
        }
        orphans.push_back(h);
    }
    std::reverse(orphans.begin(), orphans.end());
    return orphans;
}

inline void queue_change(Hold *h, py::handle transport, py::handle address, PyObject *callback) {
    room_for_one_more(h->queue, h->queued, h->room);
    Py_INCREF(transport.ptr());
    Py_INCREF(address.ptr());
    Py_XINCREF(callback);
    h->queue[h->queued++] = Change{transport.ptr(), address.ptr(), callback};
}

// Stores `callback` under `key` in `table`, or removes the entry when
// `callback` is null; whether `key` had an entry. What the table lets go of is
// dropped with `later`.
inline bool store_callback(py::handle table, py::handle key, PyObject *callback, pyglue::ReleasedLater &later) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *old = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!old && PyErr_Occurred()) throw py::error_already_set();
        later.keep_borrowed(old);
        int failed = callback ? PyDict_SetItem(table.ptr(), key.ptr(), callback)
                              : old ? PyDict_DelItem(table.ptr(), key.ptr()) : 0;
        if (failed < 0) throw py::error_already_set();
        return old != nullptr;
    }
    // A table of the caller's: its own methods may run anything.
    if (callback) {
        pyglue::set_item(table, key, callback);
        return true;  // not asked for
    }
    if (!pyglue::contains(table, key)) return false;
    pyglue::del_item(table, key);
    return true;
}

// A queue taken off its hold, freed on every way out.
struct TakenQueue {
    Change *changes;
    size_t n;
    TakenQueue(Hold *h, pyglue::ReleasedLater &later) : changes(take_queue(h, n, later)) {}
    ~TakenQueue() { PyMem_RawFree(changes); }
    TakenQueue(const TakenQueue &) = delete;
    TakenQueue &operator=(const TakenQueue &) = delete;
};

// Applies the changes taken off a hold in order, each as set_callback or
// remove_callback would have made it (a removal's warning was given when it
// was asked for). The first failure stops the rest and is raised.
inline void apply_changes(const TakenQueue &taken, pyglue::ReleasedLater &later) {
    // `later` keeps them alive; their pointers are borrowed from here on.
    for (size_t i = 0; i < taken.n; ++i) {
        const Change &c = taken.changes[i];
        py::object table = pyglue::get_attr(c.transport, PYGLUE_NAME("_callbacks"));
        later.keep_borrowed(table.ptr());
        store_callback(table, c.address, c.callback, later);
    }
}

// Applies what is queued on `h` (apply_changes); a change queued meanwhile
// is applied after the others. The first failure stops the rest and is raised.
inline void apply_queued(Hold *h, pyglue::ReleasedLater &later) {
    while (h->queued) apply_changes(TakenQueue(h, later), later);
}

// The same where a failure is not the caller's: it goes to the unraisable
// hook (its exception, and what it refers to, dropped with `later`).
inline void apply_queued_reporting(Hold *h, pyglue::ReleasedLater &later) {
    try {
        apply_queued(h, later);
    } catch (py::error_already_set &failure) {
        later.keep_borrowed(failure.value().ptr());
        failure.discard_as_unraisable("applying the callback registrations queued on a transport");
    }
}

// What was queued on the holds orphan_holds returned, applied in the child
// hold by hold, oldest first, each as its hold's end would have applied it;
// the failures go to the unraisable hook.
inline void apply_orphaned(const std::vector<Hold *> &orphans) {
    pyglue::ReleasedLater later;
    for (Hold *h : orphans) apply_queued_reporting(h, later);
}

// Once the interpreter finalises, the thread that finalises it is the only
// one that will ever run Python code again: a hold of another thread never
// ends (its holder was cut off inside a callback or a store), nor is its lock
// ever released. This thread takes the hold over for as long as it applies
// what was queued on it (so that what it asks meanwhile is applied after
// that), and then leaves it to itself.
inline void settle_abandoned(Board *board, Hold *h, pyglue::ReleasedLater &later) {
    struct Forget {
        Board *board;
        Hold *h;
        ~Forget() { forget(board, h); }
    } forget_after{board, h};
    h->thread = PyThreadState_Get();
    h->dispatch = false;
    apply_queued_reporting(h, later);
}

// Whether `address` has a callback in `transport`'s table once what is
// queued on `h` is applied: warnings judge the table as the queue leaves it.
inline bool registered_after(const Hold *h, py::handle transport, py::handle table, py::handle address) {
    for (size_t i = h->queued; i-- > 0;) {
        const Change &c = h->queue[i];
        if (c.transport != transport.ptr()) continue;
        int same = PyObject_RichCompareBool(c.address, address.ptr(), Py_EQ);  // two ints: no Python code
        if (same < 0) throw py::error_already_set();
        if (same) return c.callback != nullptr;
    }
    return pyglue::contains(table, address);
}

// A hold of a transport's lock: taken (or adopted once acquired), marked on
// the board, its queue applied by apply(), released by release(), or both
// by release_after_error() on the way out by an error. However the lock is
// let go of, the hold stays marked until it is free. Whatever it lets go of
// goes to `later`, which the caller declares before the hold.
class LockHold {
  public:
    LockHold(Board *board, py::handle owner, py::object lock, bool dispatch, pyglue::ReleasedLater &later)
        : board_(board), later_(later), held_(lock) {
        hold_ = mark(board, owner.ptr(), lock.ptr(), dispatch);
    }
    LockHold(Board *board, py::handle owner, py::object lock, pyglue::HeldLock::Acquired acquired,
             pyglue::ReleasedLater &later)
        : board_(board), later_(later), held_(lock, acquired) {
        hold_ = mark(board, owner.ptr(), lock.ptr(), false);
    }
    ~LockHold() {
        // Not holding the interpreter: a finalising interpreter ends this
        // thread from within the hold. The hold stays on the board, as its
        // lock stays held.
        if (!hold_ || !PyGILState_Check()) return;
        // Left by an error that release_after_error did not see (or after a
        // failed __exit__): the lock is let go of with the hold still marked,
        // what is queued is dropped.
        held_.exit_reporting();
        unmark(board_, hold_, later_);
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

    void apply() { apply_queued(hold_, later_); }
    // The same where a failure is not the holder's.
    void apply_reporting() { apply_queued_reporting(hold_, later_); }

    // apply() and release() on the way out by an error of the holder's own,
    // which stays the one that counts: their failures go to the unraisable
    // hook. Called from the handler of that error, not from a destructor, so
    // that a thread the finalising interpreter ends meanwhile unwinds on.
    void release_after_error() {
        try {
            apply_reporting();
            release();
        } catch (py::error_already_set &failure) {
            later_.keep_borrowed(failure.value().ptr());
            failure.discard_as_unraisable(held_.lock());
        }
    }

    // The hold stays marked until the lock is free: the lock's __exit__ may
    // run Python code before it lets go (a collection started by the call's
    // argument tuple, whose finalisers may change registrations), and a
    // change made then is queued here instead of waiting for the lock this
    // very thread holds. What was so queued is applied under the lock taken
    // again; its failures are not the holder's (the unraisable hook has
    // them). A failing __exit__ is raised.
    void release() {
        held_.exit();
        while (hold_->queued) {
            pyglue::HeldLock again(held_.lock());
            apply_queued_reporting(hold_, later_);
            again.exit();
        }
        unmark(board_, hold_, later_);
        hold_ = nullptr;
    }

  private:
    Board *board_;
    pyglue::ReleasedLater &later_;
    pyglue::HeldLock held_;  // taken before the hold is marked
    Hold *hold_ = nullptr;
};

// A log call of this library's, marked on the board for as long as it lasts
// (see the top of this file): a hold of no lock.
class LogMark {
  public:
    explicit LogMark(Board *board) : board_(board), mark_(mark(board, nullptr, nullptr, false)) {}
    ~LogMark() {
        // Not holding the interpreter: a finalising interpreter ends this
        // thread from within the log call; the mark stays, as a hold would.
        if (PyGILState_Check()) unmark(board_, mark_, later_);
    }
    LogMark(const LogMark &) = delete;
    LogMark &operator=(const LogMark &) = delete;

  private:
    Board *board_;
    pyglue::ReleasedLater later_;  // nothing is ever queued on the mark
    Hold *mark_;
};

// A line on `self`'s logger at `level`, marked on `board` as a log call of
// this library's. Every log call of the transports and actuators goes this
// way, with the board its module took at import.
inline void log_marked(Board *board, py::handle self, PyObject *level, py::handle text) {
    LogMark marked(board);
    pyglue::log(self, level, text);
}
inline void log_marked(Board *board, py::handle self, PyObject *level, const std::string &text) {
    log_marked(board, self, level, py::str(text));
}
// A line whose text the logger makes from a format and one argument.
inline void log_marked(Board *board, py::handle self, PyObject *level, const char *fmt, py::handle arg) {
    LogMark marked(board);
    pyglue::log(self, level, py::str(fmt), arg);
}

inline void warn_registered(Board *board, py::handle self, py::handle key) {
    log_marked(board, self, PYGLUE_NAME("warning"), "address " + pyglue::str(key) + " already has a callback");
}
inline void warn_missing(Board *board, py::handle self, py::handle key) {
    log_marked(board, self, PYGLUE_NAME("warning"), "No callback found for address " + pyglue::str(key));
}

// The store of set_callback (callback given) or remove_callback under a hold
// of the lock; then what was queued on the hold meanwhile, whose failures are
// not this caller's (they go to the unraisable hook).
inline void store_under(Board *board, LockHold &hold, py::handle self, py::handle table, py::handle key,
                        PyObject *callback, bool warned, pyglue::ReleasedLater &later) {
    try {
        bool had = store_callback(table, key, callback, later);
        if (!callback && !had && !warned) warn_missing(board, self, key);
    } catch (py::error_already_set &) {
        hold.release_after_error();
        throw;
    }
    hold.apply_reporting();
    hold.release();
}

// A pause of kLockSlice without the interpreter, which lets Ctrl+C through
// first. Past the start of finalising the thread stays where it is.
inline void wait_a_slice() {
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    pyglue::Released released;
    std::this_thread::sleep_for(std::chrono::duration<double>(kLockSlice));
}

// set_callback (callback given) and remove_callback (callback null) of the
// transport `self` for the int `key`, with its table `table`: queued on a
// hold of the lock when this thread is inside this library's code (see
// inside_library) or holds the lock itself, else made under the lock.
// set_callback warns before the lock is taken and remove_callback under it,
// as each warns without a queue. Once the interpreter finalises (a
// finaliser at teardown), nothing is waited for: a hold or a lock kept then
// is kept for good, and the change is made past it.
inline void change_registration(Board *board, py::handle self, py::handle table, py::handle key,
                                PyObject *callback, const SendBoard *sends) {
    pyglue::ReleasedLater later;  // goes after any hold below
    py::object lock = pyglue::get_attr(self, PYGLUE_NAME("_lock"));
    PyThreadState *me = PyThreadState_Get();
    bool warned = false;
    // Warnings and table tests may run Python code, in which holds come and
    // go: after each, the board is looked at again.
    for (;;) {
        // A thread inside a section of a send lock (Python code run within a
        // write: a finaliser) counts as running a callback: a dispatcher may
        // be waiting in its callback for that send lock. So does one that
        // holds another transport's lock by a hold, or logs: a dispatcher may
        // be waiting in its callback for that lock, or for the handler's.
        bool in_callback = inside_library(board, me) || inside_send_section(sends, me);
        Hold *h = holder(board, lock.ptr());
        bool finalizing = pyglue::cpython::interpreter_finalizing();
        if (h && h->thread != me && finalizing) {
            settle_abandoned(board, h, later);
            continue;
        }
        if (h && (in_callback || h->thread == me)) {
            if (!warned) {
                warned = true;
                bool registered = registered_after(h, self, table, key);
                if (callback && registered) warn_registered(board, self, key);
                if (!callback && !registered) warn_missing(board, self, key);
                continue;
            }
            queue_change(h, self, key, callback);
            return;
        }
        if (callback && !warned) {
            warned = true;
            if (pyglue::contains(table, key)) warn_registered(board, self, key);
            continue;
        }
        if ((!in_callback && !finalizing) || Py_TYPE(lock.ptr()) != board->plain_lock) {
            LockHold hold(board, self, lock, false, later);
            store_under(board, hold, self, table, key, callback, warned, later);
            return;
        }
        // Held by code that queues nothing (a caller's own `with`), or by a
        // hold about to be marked: tried without waiting, else a slice
        // waited out without the interpreter and the board looked at again.
        PyObject *got =
            pyglue::call_or_stay([&] { return PyObject_CallMethod(lock.ptr(), "acquire", "O", Py_False); });
        if (!got) throw py::error_already_set();
        bool acquired = got == Py_True;
        Py_DECREF(got);
        if (acquired) {
            LockHold hold(board, self, lock, pyglue::HeldLock::Acquired{}, later);
            store_under(board, hold, self, table, key, callback, warned, later);
            return;
        }
        if (finalizing) {
            // Held for good, by a thread cut off inside its hold, or by this
            // thread's own code around the finaliser: made without the lock.
            bool had = store_callback(table, key, callback, later);
            if (!callback && !had && !warned) warn_missing(board, self, key);
            return;
        }
        wait_a_slice();
    }
}

}  // namespace transport
}  // namespace twx
