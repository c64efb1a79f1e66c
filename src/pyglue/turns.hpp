// Turns for long C loops that hold the GIL: about once per switch interval
// (sys.getswitchinterval(), read when the loop starts) the loop lets
// the signal handlers run, so Ctrl+C gets through, and gives the other
// threads of the interpreter the GIL.
//
// Releasing the GIL and taking it straight back does not let a waiting
// thread in: the waiter wakes too late to find it free, and each such switch
// restarts the wait after which it would ask for the GIL. So the GIL stays
// released for a short while (kHandOver), long enough for a woken thread to
// take it; and only while the interpreter has another thread at all. A
// turn is offered every quarter of the switch interval, so that a thread
// that wakes every millisecond (a poller, a watchdog) keeps most of its rate
// while a long loop runs.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <sched.h>

#include <chrono>

#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

class Turns {
  public:
    // For a loop of `passes` passes: one too short to reach a second look at
    // the clock (the first only starts the count) never needs the interval,
    // and asks nothing. Python code may run here (the interval is asked of
    // `sys`), never in due().
    explicit Turns(long long passes) {
        if (passes >= 2 * kPassesPerLook) period_ = switch_interval() / 4;
    }

    // Whether a turn is due after one more pass of the loop: a clock read
    // every kPassesPerLook passes (a read costs about 20 ns). Runs no
    // Python code.
    bool due() {
        if (++passes_ % kPassesPerLook) return false;
        Clock::time_point now = Clock::now();
        if (!started_) {
            next_ = now + period_;
            started_ = true;
            return false;
        }
        return now >= next_;
    }

    // Runs the signal handlers (their error propagates) and lets the other
    // threads run. The caller holds nothing that Python code could change.
    void take() {
        if (PyErr_CheckSignals() < 0) throw pybind11::error_already_set();
        if (other_threads()) {
            Released released;
            Clock::time_point until = Clock::now() + kHandOver;
            while (Clock::now() < until) sched_yield();
        }
        next_ = Clock::now() + period_;
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr long long kPassesPerLook = 16;
    static constexpr std::chrono::microseconds kHandOver{50};

    static bool other_threads() {
        PyThreadState *first = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
        return first && PyThreadState_Next(first);
    }
    static Clock::duration switch_interval() {
        pybind11::object seconds = module_attr("sys", "getswitchinterval")();
        double s = PyFloat_AsDouble(seconds.ptr());
        if (s == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

    long long passes_ = 0;
    bool started_ = false;
    Clock::time_point next_{};
    Clock::duration period_{};
};

}  // namespace pyglue
