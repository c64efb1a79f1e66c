// A child made by fork.
//
// Only the thread that forked is left in the child, and every descriptor of
// the parent's ports is the child's too. One hook per interpreter, whichever
// modules made the transports (a program may run a transport of its own on a
// transport base and never import the USB transport), makes the child's
// state its own before any other code of the library runs there:
// - the readers' duplicates of the ports are closed (reader_runs.hpp), and
//   the marks of the other threads on the registration board and on the
//   send board are forgotten (they will never end), before any Python code
//   runs;
// - every transport's port is dropped (ports_after_fork.hpp) before the
//   locks are made new, whose stores may be a subclass's code that sends:
//   nothing the child does reaches the parent's bus;
// - every lock and run event the library made for a transport is made new
//   (made_locks.hpp), judged by no lock's state, the send locks first (a
//   store of `_lock` may be a subclass's code that sends);
// - what was queued on a hold that will never let go of the child's lock is
//   applied, as that hold's end would have applied it.
// The child then reads as disconnected until its own connect().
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

#include "pyglue/lookups.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/transport/made_locks.hpp"
#include "twx_api/transport/ports_after_fork.hpp"
#include "twx_api/transport/reader_runs.hpp"
#include "twx_api/transport/send_lock.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// In the child (see the top of this file). No collection runs until every
// lock is new, so that no finaliser asks for one that is not new yet.
inline void boards_after_fork(Board *board, SendBoard *sends, MadeTable *made, ReaderRuns *runs) {
    int collecting = PyGC_Disable();
    runs_after_fork(runs);
    std::vector<Hold *> orphans = orphan_holds(board, made);
    sections_after_fork(sends);
    drop_ports(made);
    renew_made(made, &Made::send_lock, PYGLUE_NAME("_send_lock"), "Lock");
    renew_made(made, &Made::lock, PYGLUE_NAME("_lock"), "Lock");
    renew_made(made, &Made::event, PYGLUE_NAME("_polling_thread_event"), "Event");
    if (collecting) PyGC_Enable();
    apply_orphaned(orphans);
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
    ReaderRuns *runs = reader_runs();
    auto *hook = shared_block<ForkHook>(kForkHookName);
    // Tested and set with no Python code between: another thread that imports
    // a module meanwhile does not register it too.
    if (hook->registered) return;
    hook->registered = true;
    try {
        PyObject *register_at_fork = pyglue::attr_if_present(py::module_::import("os"), PYGLUE_STR("register_at_fork"));
        if (!register_at_fork) return;
        py::cpp_function hook_in_child([board, sends, made, runs]() { boards_after_fork(board, sends, made, runs); });
        py::reinterpret_steal<py::object>(register_at_fork)(py::arg("after_in_child") = hook_in_child);
    } catch (...) {
        hook->registered = false;
        throw;
    }
}

}  // namespace transport
}  // namespace twx
