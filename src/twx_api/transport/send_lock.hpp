// The send lock of a USB transport, and what a thread gets that asks for it
// while it is inside that lock's section already.
//
// Writes, closes and reader wake-ups of a port happen under the transport's
// send lock, and the holder calls pyserial (Python code) while it holds it. A
// garbage collection can start there, and a finaliser it runs may stop an
// actuator on the same bus (a controller in a reference cycle), or close it:
// a request of the thread that holds the lock, which would wait for ever for
// it. So every section of the send lock is marked on a board while it lasts,
// and a request of the thread inside it is queued on the section: the holder
// carries the queue out in order, after its own operation and before it lets
// go of the lock, so that frames stay whole and in order on the wire and no
// stop command is lost. (A wake-up inside a write is let through: it touches
// the port's wake-up pipe only, which a write leaves alone.) Any other thread
// waits for the lock, the interpreter let go of, as ever.
//
// A lock held for good is known as such: once the interpreter finalises, a
// lock that a thread cut off inside its section keeps is waited for a
// bounded time once, then passed by every later section of that bus without
// waiting again. (A forked child makes the send locks new: made_locks.hpp.)
//
// The board lives in the interpreter's dictionary (as the registration
// board) and is never freed; it allocates no Python object, so marking a
// section starts no garbage collection. Only code holding the interpreter
// touches it.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstddef>
#include <new>
#include <optional>

#include "pyglue/attribute_access.hpp"
#include "pyglue/cpython/finalizing.hpp"
#include "pyglue/held_lock.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/python_calls.hpp"
#include "twx_api/transport/mark_board.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// How long a section waits for a send lock once the interpreter finalises
// (seconds): its holder may be a thread cut off for good.
constexpr double kFinalisingSendLockWait = 1.0;

// What is done with a port under its send lock.
enum class PortOp : unsigned char {
    Write,  // one whole frame, while the port is open
    Close,
    Wake,   // a read in progress cancelled, while the port is open
    Look,   // the reader's look at the port's descriptors (never queued)
};

// An operation queued on a section; the queue owns the references.
struct QueuedOp {
    PortOp op;
    PyObject *ser;
    PyObject *frame;  // Write only
};

enum class SectionState : unsigned char {
    Taking,  // waiting for the lock
    Owning,  // holding it
    Passing, // going on past a lock held for good
};

struct SendSectionMark {
    SendSectionMark *newer, *older;
    SendSectionMark *next_spare;
    PyObject *lock;  // borrowed: the section keeps it
    PyThreadState *thread;
    SectionState state;
    PortOp op;
    QueuedOp *queue;
    size_t queued, room;
};

// The sections that last, newest first, and the marks to reuse.
struct SendBoard : MarkBoard<SendSectionMark> {
    PyObject **held_for_good;  // locks whose holder never lets go (strong references)
    size_t n_held_for_good, room_held_for_good;
};

// The name says the layout: modules built with another layout use another board.
constexpr const char *kSendBoardName = "twx_api.transport.send_board.v2";

inline SendBoard *send_board() { return shared_board<SendBoard>(kSendBoardName); }

// The section of `lock` that `thread` is inside (holding the lock, or past it).
inline SendSectionMark *section_of(const SendBoard *board, PyObject *lock, PyThreadState *thread) {
    return newest_mark(board, [lock, thread](const SendSectionMark *m) {
        return m->lock == lock && m->thread == thread && m->state != SectionState::Taking;
    });
}

// Whether `thread` holds a send lock (any transport's) for a section of its own.
inline bool inside_send_section(const SendBoard *board, PyThreadState *thread) {
    return newest_mark(board, [thread](const SendSectionMark *m) {
               return m->thread == thread && m->state == SectionState::Owning;
           }) != nullptr;
}

inline bool held_for_good(const SendBoard *board, PyObject *lock) {
    for (size_t i = 0; i < board->n_held_for_good; ++i) {
        if (board->held_for_good[i] == lock) return true;
    }
    return false;
}

inline void mark_held_for_good(SendBoard *board, PyObject *lock) {
    if (held_for_good(board, lock)) return;
    room_for_one_more(board->held_for_good, board->n_held_for_good, board->room_held_for_good);
    Py_INCREF(lock);
    board->held_for_good[board->n_held_for_good++] = lock;
}

inline SendSectionMark *mark_section(SendBoard *board, PyObject *lock, PortOp op) {
    SendSectionMark *m = put_mark(board);
    m->lock = lock;
    m->thread = PyThreadState_Get();
    m->state = SectionState::Taking;
    m->op = op;
    return m;
}

// Takes an ended section off the board (its queue carried out already).
inline void unmark_section(SendBoard *board, SendSectionMark *m) {
    unlink_mark(board, m);
    m->lock = nullptr;
    m->thread = nullptr;
    keep_spare(board, m);
}

inline void queue_op(SendSectionMark *m, PortOp op, py::handle ser, py::handle frame) {
    room_for_one_more(m->queue, m->queued, m->room);
    Py_INCREF(ser.ptr());
    Py_XINCREF(frame.ptr());
    m->queue[m->queued++] = QueuedOp{op, ser.ptr(), frame.ptr()};
}

// Whether a close of `ser` is queued on `m`: a write queued after it finds
// the port closed, as it would have found it had it waited.
inline bool close_queued(const SendSectionMark *m, py::handle ser) {
    for (size_t i = 0; i < m->queued; ++i) {
        if (m->queue[i].op == PortOp::Close && m->queue[i].ser == ser.ptr()) return true;
    }
    return false;
}

// After fork, in the child: only the thread that forked is left. The
// sections of the others are forgotten; the child makes their locks new
// (made_locks.hpp). What any section queued, the forking thread's own
// included, is an operation on the parent's port, which the child has
// dropped (ports_after_fork.hpp): it is left to itself, as the references
// are, and never carried out in the child, where the port may by then be
// the child's own connection. Runs no Python code.
inline void sections_after_fork(SendBoard *board) {
    PyThreadState *me = PyThreadState_Get();
    for (SendSectionMark *m = board->newest, *older; m; m = older) {
        older = m->older;
        m->queue = nullptr;
        m->queued = m->room = 0;
        if (m->thread == me) continue;
        unlink_mark(board, m);
        m->lock = nullptr;
        m->thread = nullptr;
    }
}

// One operation on the port `ser`.
inline void do_port_op(PortOp op, py::handle ser, py::handle frame) {
    switch (op) {
    case PortOp::Write:
        if (pyglue::truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")))) {
            pyglue::call_method(ser, PYGLUE_NAME("write"), frame);
        }
        break;
    case PortOp::Close:
        pyglue::call_method(ser, PYGLUE_NAME("close"));
        break;
    case PortOp::Wake: {
        py::object cancel = pyglue::get_attr_or_none(ser, PYGLUE_STR("cancel_read"));
        if (!cancel.is_none() && pyglue::truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")))) cancel();
        break;
    }
    case PortOp::Look:
        break;
    }
}

// One section of a transport's send lock, for an operation `op`. When this
// thread is inside a section of the lock already (Python code run from
// within it), nested() is true and the caller queues its operation on that
// section (queue) or, where sound, does it at once; otherwise the lock is
// held (or passed, when held for good), and release() ends the section on
// the normal way out. A transport made without a lock (None) goes unguarded.
class SendSection {
  public:
    // `wait`: how long to wait for the lock (seconds), for ever when negative;
    // taken() tells whether the section began.
    SendSection(SendBoard *board, const py::object &lock, PortOp op, double wait = -1) : board_(board) {
        if (lock.is_none()) return;
        PyThreadState *me = PyThreadState_Get();
        outer_ = section_of(board, lock.ptr(), me);
        if (outer_) return;
        lock_ = lock;
        mark_ = mark_section(board, lock.ptr(), op);
        try {
            take(wait);
        } catch (...) {
            unmark_section(board_, mark_);
            mark_ = nullptr;
            throw;
        }
        if (mark_->state == SectionState::Taking) {
            unmark_section(board_, mark_);
            mark_ = nullptr;
            taken_ = false;
        }
    }
    ~SendSection() {
        // Not holding the interpreter: a finalising interpreter ends this
        // thread inside the section; the lock stays held, and so does the mark.
        if (!mark_ || !PyGILState_Check()) return;
        // The way out by an error (the caller's stays the one that counts):
        // what was queued is still carried out, as release() does.
        try {
            release();
        } catch (py::error_already_set &failure) {
            failure.discard_as_unraisable("letting go of a transport's send lock");
        }
        if (!mark_) return;
        // The lock's __exit__ failed, or taking it again did: what is left
        // goes out past it rather than never.
        carry_out_reporting();
        unmark_section(board_, mark_);
    }
    SendSection(const SendSection &) = delete;
    SendSection &operator=(const SendSection &) = delete;

    bool taken() const { return taken_; }
    bool nested() const { return outer_ != nullptr; }
    PortOp outer_op() const { return outer_->op; }
    bool close_queued(py::handle ser) const { return twx::transport::close_queued(outer_, ser); }
    void queue(PortOp op, py::handle ser, py::handle frame = py::handle()) { queue_op(outer_, op, ser, frame); }

    // Carries out what was queued, lets go of the lock, and carries out
    // what was queued meanwhile under the lock taken again. The lock's
    // __exit__ may run Python code before it lets go (a collection started by
    // the call's argument tuple), so the section stays marked until it is
    // free. Failures of queued operations are not the caller's: the
    // unraisable hook has them.
    void release() {
        if (!mark_) return;
        carry_out_reporting();
        if (held_) {
            let_go();
            while (mark_->queued) {
                held_.emplace(lock_);
                carry_out_reporting();
                let_go();
            }
        }
        unmark_section(board_, mark_);
        mark_ = nullptr;
    }

  private:
    void take(double wait) {
        if (held_for_good(board_, lock_.ptr())) {
            mark_->state = SectionState::Passing;
            return;
        }
        bool finalizing = pyglue::cpython::interpreter_finalizing();
        if (!finalizing && wait < 0) {
            held_.emplace(lock_);
            mark_->state = SectionState::Owning;
            return;
        }
        // Once the interpreter finalises, the holder may be a thread that it
        // cut off, holding the lock for good. Such a holder never touches the
        // port again, and by then every other thread is ended as soon as it
        // wants the interpreter back.
        if (finalizing && (wait < 0 || wait > kFinalisingSendLockWait)) wait = kFinalisingSendLockWait;
        if (pyglue::truth(lock_.attr("acquire")(true, wait))) {
            held_.emplace(lock_, pyglue::HeldLock::Acquired{});
            mark_->state = SectionState::Owning;
        } else if (finalizing) {
            mark_held_for_good(board_, lock_.ptr());
            mark_->state = SectionState::Passing;
        }
    }

    // The lock's __exit__, once, raising what it raises.
    void let_go() {
        try {
            held_->exit();
        } catch (...) {
            held_.reset();
            throw;
        }
        held_.reset();
    }

    // The queued operations in order, each failure to the unraisable hook;
    // what is queued meanwhile is carried out after them.
    void carry_out_reporting() {
        for (size_t i = 0; i < mark_->queued; ++i) {
            QueuedOp q = mark_->queue[i];
            py::object ser = py::reinterpret_steal<py::object>(q.ser);
            py::object frame = py::reinterpret_steal<py::object>(q.frame);
            mark_->queue[i].ser = mark_->queue[i].frame = nullptr;
            try {
                do_port_op(q.op, ser, frame);
            } catch (py::error_already_set &failure) {
                failure.discard_as_unraisable("carrying out a port operation queued on its send lock");
            }
        }
        mark_->queued = 0;
    }

    SendBoard *board_;
    SendSectionMark *outer_ = nullptr;  // the section this thread is inside already
    SendSectionMark *mark_ = nullptr;   // this section's own
    py::object lock_;
    std::optional<pyglue::HeldLock> held_;
    bool taken_ = true;
};

}  // namespace transport
}  // namespace twx
