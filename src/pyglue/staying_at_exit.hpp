// Threads that the finalising interpreter would end.
//
// While the interpreter finalises, a thread that wants it back is ended by
// pthread_exit, which glibc carries out as a forced unwind through the
// thread's C++ frames: destructors that touch Python objects without the
// interpreter, and an abort at a frame that catches the unwind and goes on.
// Such a thread stays where it is instead, for good: the process is ending.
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

#include "pyglue/cpython/finalizing.hpp"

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

// PyEval_RestoreThread(state) after a wait of our own, or, when the
// interpreter would end this thread there, before_staying() and then
// stay_for_exit.
template <typename BeforeStaying>
inline void take_back_or_stay(PyThreadState *state, BeforeStaying &&before_staying) {
    if (cpython::interpreter_finalizing()) {
        before_staying();
        stay_for_exit();
    }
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

}  // namespace pyglue
