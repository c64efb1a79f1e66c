// The boards in a child made by fork.
//
// Only the thread that forked is left in the child. The marks that the
// other threads had on the registration board and on the send board will
// never end, and the locks they stand for will never be released by those
// threads: a registration change or a send in the child would wait for
// them for ever. One hook per interpreter sets both boards right in the
// child, whichever modules use them: a program may run a transport of its
// own on a transport base and never import the USB transport.
//
// Every module that uses a board registers the hook at its import (the
// first one does; the others find it registered): the boards are taken
// there too, and the interpreter and its os module surely run, as they may
// not for a finaliser late at exit, the other place a board may be first
// reached. The hook then comes before any hook a module registers after
// importing, such as the USB transport's own, which runs Python code in the
// child and so relies on clean boards and free locks. Run twice, it finds
// nothing left to do.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <vector>

#include "pyglue/interpreter_shared.hpp"
#include "pyglue/lookups.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/transport/send_lock.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// In the child: both boards are cleared of the other threads' marks, and
// the send locks those threads held released, before any Python code runs
// (a finaliser started by it might change a registration or send); then
// the transports whose lock they held get new ones, which runs Python code.
inline void boards_after_fork(Board *board, SendBoard *sends) {
    std::vector<HeldAtFork> held = forget_other_threads(board);
    send_locks_after_fork(sends);
    new_locks_after_fork(held);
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
    auto *hook = static_cast<ForkHook *>(
        pyglue::interpreter_shared(kForkHookName, []() -> void * { return PyMem_RawCalloc(1, sizeof(ForkHook)); }));
    // Tested and set with no Python code between: another thread that imports
    // a module meanwhile does not register it too.
    if (hook->registered) return;
    hook->registered = true;
    try {
        PyObject *register_at_fork = pyglue::attr_if_present(py::module_::import("os"), PYGLUE_STR("register_at_fork"));
        if (!register_at_fork) return;
        py::reinterpret_steal<py::object>(register_at_fork)(
            py::arg("after_in_child") = py::cpp_function([board, sends]() { boards_after_fork(board, sends); }));
    } catch (...) {
        hook->registered = false;
        throw;
    }
}

}  // namespace transport
}  // namespace twx
