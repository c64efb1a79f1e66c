// C callables for weak-reference and collector callbacks, and handles that
// let such callbacks outlive the C++ object they report to.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

// The body of a callback: its positional arguments. An exception from it
// becomes the interpreter's (reported as unraisable by those callers).
using CallbackBody = std::function<void(PyObject *const *args, Py_ssize_t nargs)>;

// A C callable named `name` that runs `fn`.
inline pybind11::object c_callable(const char *name, CallbackBody fn) {
    namespace py = pybind11;
    static constexpr const char *kCapsule = "pyglue.c_callable";
    struct Holder {
        std::string name;
        PyMethodDef def;
        CallbackBody body;
    };
    auto *holder = new Holder{name, {}, std::move(fn)};
    holder->def = {holder->name.c_str(),
                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                       +[](PyObject *cap, PyObject *const *args, Py_ssize_t nargs) -> PyObject * {
                           auto *h = static_cast<Holder *>(PyCapsule_GetPointer(cap, kCapsule));
                           if (!h) return nullptr;
                           try {
                               h->body(args, nargs);
                           } catch (py::error_already_set &e) {
                               e.restore();
                               return nullptr;
                           } catch (...) {
                               stay_if_thread_ends();
                               PyErr_SetString(PyExc_RuntimeError, "callback failed");
                               return nullptr;
                           }
                           Py_RETURN_NONE;
                       })),
                   METH_FASTCALL, nullptr};
    PyObject *cap = PyCapsule_New(holder, kCapsule,
                                  [](PyObject *c) { delete static_cast<Holder *>(PyCapsule_GetPointer(c, kCapsule)); });
    if (!cap) {
        delete holder;
        throw py::error_already_set();
    }
    py::object capsule = steal(cap);  // the function holds it, and with it its own method definition
    return steal(PyCFunction_NewEx(&holder->def, capsule.ptr(), nullptr));
}

// A handle on an object for callbacks that may outlive it: they hold it
// weakly and find the object gone once it is destroyed.
template <typename T>
class Anchor {
  public:
    explicit Anchor(T *self) : p_(std::make_shared<T *>(self)) {}
    std::weak_ptr<T *> weak() const { return p_; }

  private:
    std::shared_ptr<T *> p_;
};

// A weak reference to `o` calling `on_death` (may be None), or None (error
// cleared) for an object that takes none.
inline pybind11::object weak_ref(PyObject *o, pybind11::handle on_death) {
    PyObject *r = PyWeakref_NewRef(o, on_death.ptr());
    if (!r) {
        PyErr_Clear();
        return pybind11::none();
    }
    return steal(r);
}

}  // namespace pyglue
