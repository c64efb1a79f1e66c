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
// threads where they are itself.) Implicit calls into Python code (a look-up
// that runs a property, a comparison, a finaliser run by a release) are not
// wrapped: an unwind begun in one stops at the nearest boundary that catches
// it (PYGLUE_CATCH_THREAD_END), past frames that may drop what they hold.
#pragma once

#include <Python.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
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

// f(): one call that may run Python code (a raw C-API call, written as a
// lambda around it). A thread that the finalising interpreter ends inside it
// stays there. Nothing with a destructor may be made inside f: the unwind
// would run it, without the interpreter, on its way to the catch.
template <typename F>
inline decltype(auto) call_or_stay(F &&f) {
#if defined(__GLIBCXX__)
    try {
        return f();
    } catch (abi::__forced_unwind &) {
        stay_for_exit();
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
    } catch (abi::__forced_unwind &) {
        before_staying();
        stay_for_exit();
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

// A catch clause for the outer backstops (a body's boundary, a thread's
// loop): a forced unwind that an implicit call into Python code started (an
// attribute look-up, a comparison, a finaliser) stops there, the thread
// staying where it is. Goes before any catch (...) that would swallow it.
#if defined(__GLIBCXX__)
#define PYGLUE_CATCH_THREAD_END \
    catch (abi::__forced_unwind &) { ::pyglue::stay_for_exit(); }
#else
#define PYGLUE_CATCH_THREAD_END
#endif
