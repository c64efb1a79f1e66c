// Readers at interpreter exit: how the USB transport's reader threads stand
// still while the interpreter finalises.
//
// The interpreter ends a daemon thread that wants it back while it finalises
// by pthread_exit, which glibc carries out as a forced unwind through the
// thread's C++ frames: cleanups that touch Python objects without the
// interpreter, and an abort at the first frame that may not throw. So before
// finalising begins (an atexit hook), the readers are asked to stay where they
// are: a reader that holds or wants the interpreter counts itself in
// `readers_in_python`, and stops at its next wait or iteration; one waiting on
// its port stays when it comes back. The hook wakes them and waits for the
// count to drop, at most as long as disconnect waits for a reader. A reader
// whose callback outlasts that wait is left where it is: should it want the
// interpreter back once finalising has begun, it stays inside that call
// (staying_at_exit.hpp).
//
// What this file may assume:
// - Only twx_over_usb includes it, and only its reader threads count
//   themselves here; one InPython per reader, made on the reader thread for
//   the reader's whole run.
// - These are the process's own facts (it exits once), not a module's state:
//   the module loaded under two names is one shared library, so both share
//   them. A child made by fork has no reader threads.
// - A reader calls stay_if_exiting and release holding the interpreter, and
//   take_back after release without it.
// - The exit hook sets `exiting` and wakes the readers before it calls
//   wait_for_readers_to_stay, holding the interpreter. The actuators' blocking
//   requests read `exiting` too (exit_begun.hpp), so that one made inside a
//   callback ends within that wait.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "pyglue/interpreter_shared.hpp"
#include "pyglue/staying_at_exit.hpp"
#include "twx_api/transport/exit_begun.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

inline std::atomic<bool> exiting{false};
inline std::atomic<int> readers_in_python{0};

// `exiting`, for the other modules to find (exit_begun.hpp).
inline void publish_exiting() {
    pyglue::interpreter_shared(kExitFlagName, []() -> void * { return &exiting; });
}

using pyglue::stay_for_exit;

// The reader's count in readers_in_python, held while it runs Python code.
class InPython {
  public:
    InPython() { readers_in_python.fetch_add(1); }
    ~InPython() {
        if (counted_) readers_in_python.fetch_sub(1);
    }
    InPython(const InPython &) = delete;
    InPython &operator=(const InPython &) = delete;

    // With the interpreter held, at the top of an iteration.
    void stay_if_exiting() {
        if (!exiting.load()) return;
        PyEval_SaveThread();
        stay();
    }
    // Lets go of the interpreter for a wait.
    PyThreadState *release() {
        PyThreadState *state = PyEval_SaveThread();
        leave();
        return state;
    }
    [[noreturn]] void stay() {
        leave();
        stay_for_exit();
    }
    // Takes the interpreter back after a wait, unless the process is exiting.
    void take_back(PyThreadState *state) {
        readers_in_python.fetch_add(1);
        counted_ = true;
        if (exiting.load()) stay();
        pyglue::take_back_or_stay(state, [this] { leave(); });
    }

  private:
    void leave() {
        if (counted_) readers_in_python.fetch_sub(1);
        counted_ = false;
    }
    bool counted_ = true;
};

// A child made by fork has none of its parent's threads, so no reader but
// the forking thread, when it is one (it runs Python code, so it counts).
inline void no_readers_in_child(bool forked_by_a_reader) { readers_in_python.store(forked_by_a_reader ? 1 : 0); }

// Once `exiting` is set and the readers woken: waits for them to stand still,
// at most `timeout` seconds.
inline void wait_for_readers_to_stay(double timeout) {
    pyglue::Released nogil;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (readers_in_python.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace transport
}  // namespace twx
