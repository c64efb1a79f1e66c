// Ports being opened, for a fork to wait for.
//
// A port's open makes its descriptors (the port's, the wake-up pipes') in
// system calls made without the interpreter, and only then stores their
// numbers on the port object. A fork that lands between the two gives a
// child that holds a descriptor of the port which nothing there knows of, so
// that nothing can drop it (ports_after_fork.hpp). So connect() marks the
// port's open here while it lasts, and a fork first waits for the opens of
// the other threads to be over, a bounded time (an open does not wait on
// the line; should one never end, the fork goes on rather than hang).
//
// The table is raw memory in the interpreter's dictionary, as the boards
// (mark_board.hpp), never freed, so that every copy of the module shares it.
// Only code holding the interpreter touches it.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <chrono>
#include <thread>

#include "pyglue/staying_at_exit.hpp"
#include "twx_api/transport/mark_board.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

// How long a fork waits for the ports being opened (seconds), and how
// often it looks.
constexpr double kForkWaitsForOpens = 1.0;
constexpr double kOpenPoll = 0.0002;

// A thread once for each open it is inside.
using PortOpenings = RawList<PyThreadState>;

// The name says the layout: modules built with another layout use another table.
constexpr const char *kPortOpeningsName = "twx_api.transport.port_openings.v1";

inline PortOpenings *port_openings() { return shared_block<PortOpenings>(kPortOpeningsName); }

// An open of this thread's, marked while it lasts.
class OpeningPort {
  public:
    explicit OpeningPort(PortOpenings *t) : t_(t), me_(PyThreadState_Get()) { list_add(t_, me_); }
    ~OpeningPort() {
        // Without the interpreter (a finalising interpreter ends the thread
        // inside the open), the mark stays: no fork comes after.
        if (PyGILState_Check()) list_remove(t_, me_);
    }
    OpeningPort(const OpeningPort &) = delete;
    OpeningPort &operator=(const OpeningPort &) = delete;

  private:
    PortOpenings *t_;
    PyThreadState *me_;
};

// After fork, in the child: the opens of the threads gone with the fork
// never end, and a later fork must not wait for them. Runs no Python code.
inline void openings_after_fork(PortOpenings *t) {
    PyThreadState *me = PyThreadState_Get();
    size_t kept = 0;
    for (size_t i = 0; i < t->n; ++i) {
        if (t->items[i] == me) t->items[kept++] = me;
    }
    t->n = kept;
}

inline bool others_opening(const PortOpenings *t, PyThreadState *me) {
    for (size_t i = 0; i < t->n; ++i) {
        if (t->items[i] != me) return true;
    }
    return false;
}

// Before a fork, on the forking thread: waits, without the interpreter,
// until no other thread is inside a port's open, at most kForkWaitsForOpens.
// An open of the forking thread's own (a fork from code run inside it) is not
// waited for.
inline void wait_for_opens(PortOpenings *t) {
    PyThreadState *me = PyThreadState_Get();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kForkWaitsForOpens);
    while (others_opening(t, me) && std::chrono::steady_clock::now() < deadline) {
        pyglue::Released released;
        std::this_thread::sleep_for(std::chrono::duration<double>(kOpenPoll));
    }
}

}  // namespace transport
}  // namespace twx
