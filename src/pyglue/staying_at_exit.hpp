// Threads that the finalising interpreter would end.
//
// While the interpreter finalises, a thread other than the finalising one
// that wants it back is ended by pthread_exit, which glibc carries out as a
// forced unwind through the thread's C++ frames: destructors that touch
// Python objects without the interpreter, and an abort at a frame that may
// not throw or that catches the unwind and goes on. So the unwind is stopped
// where it starts: every call from our C++ into Python code (call_or_stay,
// and pybind11's calls through pybind11_calls.hpp) and every wait of our own
// that takes the interpreter back (take_back_or_stay, Released) keeps such a
// thread where it is instead, for good: the process is ending. No frame
// outside the call unwinds, so nothing it holds is dropped. (3.14 leaves such
// threads where they are itself.) The drop of what user code handed the
// library goes the same way (dropping.hpp), as do, on the threads where user
// code can sit, the look-ups and stores of attributes, the subscripts,
// lengths, membership and instance tests and comparisons of what user code
// may have made (attribute_access.hpp), iterating what it returned or handed
// in (iteration.hpp), truth tests, the number conversions and arithmetic of
// arguments and of values read back (number_arguments.hpp) and text
// conversions. Bare calls are left where no user code runs (a read of the
// module's own classes and enumerations, a comparison of two exact ints, a
// store into a dict of the library's own under a key of its own, an import
// of a module already loaded), and in what the twin modules do only to set
// a twin up (locating, loading and binding it), which meets user code only
// in a twin or catalogue of the user's. What a twin wrapper does on a
// virtual actuator's commands and steps (its step, accessors, metadata,
// terminate) goes the ways above, for the wrapper may be a user's subclass.
// An unwind begun in a bare call stops at the nearest boundary that catches
// it (stay_if_thread_ends), past frames that may drop what they hold.
//
// The forced unwind carries no C++ exception object: a handler written for
// its type (abi::__forced_unwind&) binds a reference to nothing, which the
// undefined-behaviour sanitizer reports. So it is caught by catch (...) and
// told apart there: it is the one unwind without an object to catch.
#pragma once

#include <Python.h>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <exception>
#include <thread>

namespace pyglue __attribute__((visibility("hidden"))) {

// Stands still for good, the interpreter not held.
[[noreturn]] inline void stay_for_exit() {
#if defined(__unix__) || defined(__APPLE__)
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the threads still running
    for (;;) pause();
#else
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
#endif
}

// Inside a catch (...): whether what is caught is a thread's end, the one
// unwind without a C++ exception object (glibc's forced unwind; any other
// foreign unwind would count too, and none crosses our code).
inline bool thread_ends() {
#if defined(__GLIBCXX__)
    return !std::current_exception();
#else
    return false;
#endif
}

// First in a catch (...) of an outer backstop (a body's boundary, a thread's
// loop), where an unwind begun in an implicit call into Python code ends up:
// at a thread's end, stays for good; anything else returns, for the handler
// to deal with (or rethrow).
inline void stay_if_thread_ends() {
    if (thread_ends()) stay_for_exit();
}

// f(): one call that may run Python code (a raw C-API call, written as a
// lambda around it). A thread that the finalising interpreter ends inside it
// stays there. Nothing with a destructor may be made inside f: the unwind
// would run it, without the interpreter, on its way to the catch.
template <typename F>
inline decltype(auto) call_or_stay(F &&f) {
#if defined(__GLIBCXX__)
    try {
        return f();
    } catch (...) {
        stay_if_thread_ends();
        throw;
    }
#else
    return f();
#endif
}

// PyEval_RestoreThread(state) after a wait of our own; where the finalising
// interpreter ends this thread instead, before_staying() and then
// stay_for_exit. The finalising thread itself takes the interpreter back as
// ever.
template <typename BeforeStaying>
inline void take_back_or_stay(PyThreadState *state, BeforeStaying &&before_staying) {
#if defined(__GLIBCXX__)
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        if (thread_ends()) {
            before_staying();
            stay_for_exit();
        }
        throw;
    }
#else
    PyEval_RestoreThread(state);
#endif
}
inline void take_back_or_stay(PyThreadState *state) {
    take_back_or_stay(state, [] {});
}

// The interpreter let go of for a stretch of C++ that runs no Python code,
// and taken back (or stayed without) at its end.
class Released {
  public:
    Released() : state_(PyEval_SaveThread()) {}
    ~Released() { take_back_or_stay(state_); }
    Released(const Released &) = delete;
    Released &operator=(const Released &) = delete;

  private:
    PyThreadState *state_;
};

}  // namespace pyglue
