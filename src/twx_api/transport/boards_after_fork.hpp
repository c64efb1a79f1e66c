// A child made by fork.
//
// Only the thread that forked is left in the child. The marks that the
// other threads had on the registration board and on the send board will
// never end, and any lock or event of the library's that they held, or were
// being handed, will never be let go of by them: a registration change or a
// send in the child would wait for it for ever. One hook per interpreter
// forgets those marks and makes every transport's locks new in the child
// (made_locks.hpp), whichever modules made them: a program may run a
// transport of its own on a transport base and never import the USB
// transport.
//
// Every module that uses a board registers the hook at its import (the
// first one does; the others find it registered): the boards are taken
// there too, and the interpreter and its os module surely run, as they may
// not for a finaliser late at exit, the other place a board may be first
// reached. The hook then comes before any hook a module registers after
// importing, such as the USB transport's own, which runs Python code in the
// child and so relies on clean boards and free locks.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <vector>

#include "pyglue/interpreter_shared.hpp"
#include "pyglue/lookups.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/transport/made_locks.hpp"
#include "twx_api/transport/send_lock.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The locks that `thread` holds by its own holds and sections: it lets go
// of them itself. A hold or section is marked before any Python code can run
// on its thread after the acquire, so the forking thread's marks are whole.
inline std::vector<PyObject *> locks_held_by(const Board *board, const SendBoard *sends, PyThreadState *thread) {
    std::vector<PyObject *> held;
    for (const Hold *h = board->newest; h; h = h->older) {
        if (h->thread == thread && h->lock) held.push_back(h->lock);
    }
    for (const SendSectionMark *m = sends->newest; m; m = m->older) {
        if (m->thread == thread && m->state == SectionState::Owning) held.push_back(m->lock);
    }
    return held;
}

// In the child: the other threads' marks are forgotten before any Python
// code runs, then the send locks are made new and only then the
// registration locks (a store of `_lock` may be a subclass's code that
// sends). No collection runs meanwhile, so no finaliser asks for a lock not
// yet new.
inline void boards_after_fork(Board *board, SendBoard *sends, MadeTable *made) {
    forget_other_threads(board);
    forget_other_sections(sends);
    std::vector<PyObject *> kept = locks_held_by(board, sends, PyThreadState_Get());
    int collecting = PyGC_Disable();
    renew_made(made, &Made::send_lock, PYGLUE_NAME("_send_lock"), "Lock", kept);
    renew_made(made, &Made::lock, PYGLUE_NAME("_lock"), "Lock", kept);
    if (collecting) PyGC_Enable();
}

// Whether this interpreter has the hook (its own block, never freed, as the
// boards). The name says the layout.
struct ForkHook {
    bool registered;
};
constexpr const char *kForkHookName = "twx_api.transport.fork_hook.v1";

// Registers boards_after_fork as an after-fork hook of this interpreter,
// unless it is registered already; a platform without fork has none.
inline void boards_fork_hook() {
    Board *board = dispatch_board();
    SendBoard *sends = send_board();
    MadeTable *made = made_table();
    auto *hook = static_cast<ForkHook *>(
        pyglue::interpreter_shared(kForkHookName, []() -> void * { return PyMem_RawCalloc(1, sizeof(ForkHook)); }));
    // Tested and set with no Python code between: another thread that imports
    // a module meanwhile does not register it too.
    if (hook->registered) return;
    hook->registered = true;
    try {
        PyObject *register_at_fork = pyglue::attr_if_present(py::module_::import("os"), PYGLUE_STR("register_at_fork"));
        if (!register_at_fork) return;
        py::cpp_function hook_in_child([board, sends, made]() { boards_after_fork(board, sends, made); });
        py::reinterpret_steal<py::object>(register_at_fork)(py::arg("after_in_child") = hook_in_child);
    } catch (...) {
        hook->registered = false;
        throw;
    }
}

}  // namespace transport
}  // namespace twx
