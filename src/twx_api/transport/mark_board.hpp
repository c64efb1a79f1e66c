// A board of marks for a lock: the marks that last, newest first, and the
// ones let go of, kept for reuse. The registration board (dispatch_registrations.hpp)
// marks the holds of a transport's lock on one, the send board (send_lock.hpp)
// the sections of a send lock on another.
//
// A board and its marks are raw memory (PyMem_RawCalloc and its kin) and
// never a Python object, so marking starts no garbage collection, and a mark
// reused from the spare list allocates nothing at all. A board lives in the
// interpreter's dictionary, not in C++ statics, so that every extension module
// of the interpreter sees the same one; it is never freed. Only code holding
// the interpreter touches it.
//
// A mark type has its links as members: `newer` and `older` on the board while
// it lasts, `next_spare` on the spare list once it is let go of.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstddef>
#include <new>

#include "pyglue/interpreter_shared.hpp"
#include "pyglue/lookups.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The layout of a board's first members; a board that needs more derives
// from it. The version suffix of a board's name changes with this layout.
template <class Mark>
struct MarkBoard {
    Mark *newest;              // the marks that last, newest first
    Mark *spare;               // marks to reuse
    PyTypeObject *plain_lock;  // the type of threading.Lock() (each board says what it allows)
};

// This interpreter's zeroed block of a `T` stored under `name`, made on
// first use and never freed (see interpreter_shared): a finaliser may reach
// it after the interpreter has let go of its dictionary. `name` says the
// layout: modules built with another layout use another block. The boards
// and the tables beside them live in such blocks.
template <class T>
inline T *shared_block(const char *name) {
    return static_cast<T *>(pyglue::interpreter_shared(name, []() -> void * { return PyMem_RawCalloc(1, sizeof(T)); }));
}

// This interpreter's board stored under `name` (see shared_block).
template <class Board>
inline Board *shared_board(const char *name) {
    auto *board = shared_block<Board>(name);
    if (!board->plain_lock) {
        py::object type = pyglue::module_attr("_thread", "LockType");
        board->plain_lock = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    }
    return board;
}

// A mark put on the board as its newest: a spare one, else a new one,
// zeroed. The caller fills in the rest.
template <class Mark>
inline Mark *put_mark(MarkBoard<Mark> *board) {
    Mark *m = board->spare;
    if (m) {
        board->spare = m->next_spare;
    } else {
        m = static_cast<Mark *>(PyMem_RawCalloc(1, sizeof(Mark)));
        if (!m) throw std::bad_alloc();
    }
    m->newer = nullptr;
    m->older = board->newest;
    if (board->newest) board->newest->newer = m;
    board->newest = m;
    return m;
}

// Takes `m` out of the board's list of marks; it links to none any more.
template <class Mark>
inline void unlink_mark(MarkBoard<Mark> *board, Mark *m) {
    if (m->newer) {
        m->newer->older = m->older;
    } else {
        board->newest = m->older;
    }
    if (m->older) m->older->newer = m->newer;
    m->newer = m->older = nullptr;
}

// Keeps an unlinked mark, its own fields cleared, for reuse.
template <class Mark>
inline void keep_spare(MarkBoard<Mark> *board, Mark *m) {
    m->next_spare = board->spare;
    board->spare = m;
}

// The newest mark on the board for which `matches` holds, if any.
template <class Mark, class Match>
inline Mark *newest_mark(const MarkBoard<Mark> *board, Match matches) {
    for (Mark *m = board->newest; m; m = m->older) {
        if (matches(static_cast<const Mark *>(m))) return m;
    }
    return nullptr;
}

// Room for one more item in a raw array of `room` items, `used` of them in
// use: it doubles (from 4) when full.
template <class T>
inline void room_for_one_more(T *&items, size_t used, size_t &room) {
    if (used != room) return;
    size_t grown_room = room ? 2 * room : 4;
    auto *grown = static_cast<T *>(PyMem_RawRealloc(items, grown_room * sizeof(T)));
    if (!grown) throw std::bad_alloc();
    items = grown;
    room = grown_room;
}

// A raw list of pointers, for a table kept in a shared block: what it
// points to is owned elsewhere, and only code holding the interpreter
// touches it.
template <class T>
struct RawList {
    T **items;
    size_t n, room;
};

template <class T>
inline void list_add(RawList<T> *l, T *item) {
    room_for_one_more(l->items, l->n, l->room);
    l->items[l->n++] = item;
}

// Takes one entry of `item` out (the order is not kept); with none, nothing.
template <class T>
inline void list_remove(RawList<T> *l, T *item) {
    for (size_t i = l->n; i-- > 0;) {
        if (l->items[i] != item) continue;
        l->items[i] = l->items[--l->n];
        return;
    }
}

}  // namespace transport
}  // namespace twx
