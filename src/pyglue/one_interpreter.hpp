// The modules serve the main interpreter only.
//
// Their state is the process's or the main interpreter's own: the readers'
// exit flags are C++ statics that an exit hook sets for good, and the
// transports' board is shared through one interpreter's dictionary. A module
// loaded in a second interpreter would set those flags when that one ends,
// and the main interpreter's readers would deliver nothing more. The
// declaration that a module does not support other interpreters is honoured
// only by isolated ones (3.12 on); a legacy-configured one (the C API's
// Py_NewInterpreter) loads such a module all the same.
//
// So a module refuses twice, with one message: in its entry point, before
// pybind11 sets anything up (on 3.10/3.11 that set-up waits for ever in
// another interpreter, for the main one's thread state), and first thing in
// its body (3.13 runs entry points in the main interpreter, and only the
// body in the one that imports).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <exception>
#include <string>

namespace pyglue __attribute__((visibility("hidden"))) {

inline bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

inline std::string other_interpreter_message(const char *module) {
    return std::string(module) + ": twx_api can only be imported in the main interpreter, not in a subinterpreter";
}

// Null with ImportError set, for an entry point run in another interpreter.
inline PyObject *refuse_other_interpreter(const char *module) {
    PyErr_SetString(PyExc_ImportError, other_interpreter_message(module).c_str());
    return nullptr;
}

// Thrown out of a module's body: pybind11 raises a std::exception that leaves
// a module's initialisation as ImportError with its text.
class OtherInterpreter : public std::exception {
  public:
    explicit OtherInterpreter(const char *module) : message_(other_interpreter_message(module)) {}
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

}  // namespace pyglue

// PYBIND11_MODULE(name, variable) for a module that serves only the main
// interpreter: the entry point and the body both refuse any other, around
// pybind11's own entry point and body, made under other names.
#define PYGLUE_MODULE(name, variable)                                                                 \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_pyglue_##name();                                     \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                            \
        return ::pyglue::in_main_interpreter() ? PyInit_pyglue_##name()                               \
                                               : ::pyglue::refuse_other_interpreter(#name);           \
    }                                                                                                 \
    static void pyglue_body_##name(::pybind11::module_ &);                                            \
    PYBIND11_MODULE(pyglue_##name, pyglue_module, ::pybind11::multiple_interpreters::not_supported()) { \
        if (!::pyglue::in_main_interpreter()) throw ::pyglue::OtherInterpreter(#name);                \
        pyglue_body_##name(pyglue_module);                                                            \
    }                                                                                                 \
    static void pyglue_body_##name(::pybind11::module_ &variable)
