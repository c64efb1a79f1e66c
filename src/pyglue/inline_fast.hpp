// Fast functions for the hottest calls (a simulation step, a reply handler,
// a send path): declared once, as ClassBuilder::fast_def declares them, and
// bound the same way, but with the body compiled into its binder, so a call
// reaches it without a second call through a pointer (measured: about 10 ns
// a call, a twentieth of a twin step).
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pyglue/arguments.hpp"
#include "pyglue/callables.hpp"
#include "pyglue/classes.hpp"
#include "pyglue/defs.hpp"
#include "pyglue/fast_function.hpp"
#include "pyglue/output.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

template <typename F>
struct InlineBound {
    std::string qualname;
    std::vector<std::string> names;
    std::vector<const char *> c_names;
    Py_ssize_t required = 0;
    py::object defaults;  // the def's __defaults__: a tuple, or None
    F f;
};

template <typename F>
inline PyObject *inline_bound_call(PyObject *owner, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    using Args = typename detail::callable_traits<F>::args;
    constexpr Py_ssize_t count = static_cast<Py_ssize_t>(std::tuple_size_v<Args>);
    const InlineBound<F> &b = *capsule_value<InlineBound<F>>(owner);
    PyObject *bound[count > 0 ? count : 1];
    try {
        bind_def_args(b.qualname.c_str(), args, nargs, kwnames, b.c_names.data(), count, b.required, bound);
        if (nargs < count && b.defaults.ptr() != Py_None) {
            Py_ssize_t first = count - PyTuple_GET_SIZE(b.defaults.ptr());
            for (Py_ssize_t i = b.required; i < count; ++i)
                if (!bound[i]) bound[i] = PyTuple_GET_ITEM(b.defaults.ptr(), i - first);
        }
        return detail::invoke<F, Args>(b.f, bound, std::make_index_sequence<count>());
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// ClassBuilder::fast_def with the body compiled into its binder; `fast` is
// the module copy's FastFunctions. The same declaration: name, parameters as
// a def writes them (without self; plain parameters only), result annotation,
// docstring, and a body that takes self and every parameter.
template <typename F>
inline void inline_fast_def(ClassBuilder &b, const FastFunctions &fast, const char *name, const char *params,
                            const char *ret, const char *doc, F body, py::dict scope = py::dict()) {
    using Fn = std::decay_t<F>;
    std::string with_self = *params ? std::string("self, ") + params : "self";
    std::string qualname = str(b.cls().attr("__qualname__")) + "." + name;
    Params p(with_self);
    constexpr size_t count = std::tuple_size_v<typename detail::callable_traits<Fn>::args>;
    if (!p.plain || p.names.size() != count)
        throw std::logic_error(qualname + ": a fast function takes plain parameters, as many as its body");
    auto *bound = new InlineBound<Fn>{qualname, std::move(p.names), {}, p.required, py::none(), std::move(body)};
    py::object owner = owning_capsule(bound);
    for (const std::string &n : bound->names) bound->c_names.push_back(n.c_str());
    py::object fn = fast.make(qualname, name, with_self.c_str(), result_annotation(ret), &inline_bound_call<Fn>, owner,
                              doc_text(doc), scope);
    // The defaults as the def's face holds them, filled in where left out.
    py::tuple defaults;
    for (py::handle param : fn.attr("__signature__").attr("parameters").attr("values")()) {
        py::object d = param.attr("default");
        if (!d.is(param.attr("empty"))) defaults = defaults + py::make_tuple(d);
    }
    if (py::len(defaults)) bound->defaults = defaults;
    py::setattr(b.cls(), name, fn);
}

}  // namespace pyglue
