// C++ bodies as Python callables: a body takes its parameters as one array
// of objects, in declaration order, and is called without argument dispatch.
// The faces that users see (a Python def, a fast function) stand in front of
// it; see defs.hpp.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// A capsule that owns `value` and deletes it when the capsule goes.
template <typename T>
inline py::object owning_capsule(T *value, const char *name = nullptr) {
    PyObject *c = PyCapsule_New(value, name, [](PyObject *cap) {
        delete static_cast<T *>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
    });
    if (!c) {
        delete value;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(c);
}
template <typename T>
inline T *capsule_value(PyObject *capsule, const char *name = nullptr) {
    return static_cast<T *>(PyCapsule_GetPointer(capsule, name));
}

// A body: `run` returns a new reference, or nullptr with an error set; a C++
// exception out of the body becomes the Python error pybind11 would make of it.
struct Body {
    virtual ~Body() = default;
    virtual PyObject *run(PyObject *const *args) const noexcept = 0;
    Py_ssize_t count = 0;  // parameters taken
};

namespace detail {

template <typename F>
struct callable_traits : callable_traits<decltype(&std::decay_t<F>::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};

// Parameters are py::object, py::handle or PyObject * (both borrowed).
template <typename T>
inline T take(PyObject *a) {
    if constexpr (std::is_same_v<T, PyObject *> || std::is_same_v<T, py::handle>) {
        return T(a);
    } else {
        static_assert(std::is_same_v<std::decay_t<T>, py::object>,
                      "a body's parameters are py::object, py::handle or PyObject *");
        return py::reinterpret_borrow<py::object>(a);
    }
}

template <typename F, typename Args, size_t... I>
inline PyObject *invoke(const F &f, PyObject *const *a, std::index_sequence<I...>) {
    using R = typename callable_traits<F>::result;
    if constexpr (std::is_void_v<R>) {
        f(take<std::tuple_element_t<I, Args>>(a[I])...);
        Py_RETURN_NONE;
    } else if constexpr (std::is_same_v<R, PyObject *>) {
        return f(take<std::tuple_element_t<I, Args>>(a[I])...);
    } else if constexpr (std::is_base_of_v<py::object, R>) {
        return f(take<std::tuple_element_t<I, Args>>(a[I])...).release().ptr();
    } else {
        return py::cast(f(take<std::tuple_element_t<I, Args>>(a[I])...)).release().ptr();
    }
}

template <typename F>
struct BodyOf final : Body {
    using Args = typename callable_traits<F>::args;
    explicit BodyOf(F fn) : f(std::move(fn)) { count = std::tuple_size_v<Args>; }
    PyObject *run(PyObject *const *args) const noexcept override {
        try {
            return invoke<F, Args>(f, args, std::make_index_sequence<std::tuple_size_v<Args>>());
        } catch (py::error_already_set &e) {
            e.restore();
        } catch (...) {
            // The backstop for an unwind that began in an implicit call into
            // Python code (the body's own calls stop it where it starts): it
            // may not be swallowed (an abort), nor leave the body.
            stay_if_thread_ends();
            py::detail::try_translate_exceptions();
        }
        return nullptr;
    }
    F f;
};

}  // namespace detail

// A body from a lambda (or function) whose parameters are the objects passed,
// in order, and whose result is void (None), PyObject * (a new reference) or
// anything pybind11 converts.
template <typename F>
inline std::unique_ptr<Body> make_body(F &&f) {
    return std::make_unique<detail::BodyOf<std::decay_t<F>>>(std::forward<F>(f));
}

// The body as a plain C function called through vectorcall, all its
// parameters passed positionally: what a Python def in front of it calls.
// The body lives in the capsule the function holds as its self.
struct CFunction {
    PyMethodDef def;
    std::unique_ptr<Body> body;
};
inline PyObject *c_function_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    const Body &body = *capsule_value<CFunction>(self)->body;
    if (nargs != body.count) {
        PyErr_Format(PyExc_TypeError, "__impl() takes %zd arguments (%zd given)", body.count, nargs);
        return nullptr;
    }
    return body.run(args);
}
inline py::object c_function(std::unique_ptr<Body> body) {
    auto *f = new CFunction{{"__impl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(c_function_call)),
                             METH_FASTCALL, nullptr},
                            std::move(body)};
    py::object capsule = owning_capsule(f);
    return steal(PyCFunction_NewEx(&f->def, capsule.ptr(), nullptr));
}

}  // namespace pyglue
