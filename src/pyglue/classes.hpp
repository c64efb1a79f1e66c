// Real Python classes built at module initialisation, and their members.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <memory>
#include <string>
#include <utility>

#include "pyglue/defs.hpp"
#include "pyglue/fast_function.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Every module calls this first in its init function, so that __doc__ of
// every function is exactly its docstring (no generated signature line):
//     py::options options; pyglue::plain_docstrings(options);
inline void plain_docstrings(py::options &options) { options.disable_function_signatures(); }

// property(fget, fset, None, doc) of the interpreter; doc may be null.
inline py::object make_property(py::handle fget, py::handle fset, const char *doc) {
    return module_attr("builtins", "property")(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::none());
}

// Builds a real Python class with type(name, bases, namespace): subclassable
// from other extension modules and user code, with __del__ and an ordinary
// __dict__ per instance. Members are added in the order they are declared.
class ClassBuilder {
  public:
    ClassBuilder(py::module_ module, const char *name, py::tuple bases, const char *doc = nullptr,
                 const char *qualname = nullptr, py::object metaclass = py::none())
        : module_(module) {
        py::dict ns;
        ns["__module__"] = module.attr("__name__");
        ns["__qualname__"] = qualname ? qualname : name;
        if (doc) ns["__doc__"] = doc;
        py::object meta = metaclass.is_none() ? py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)
                                              : metaclass;
        cls_ = meta(name, bases, ns);
    }
    // A subclass of `base` made by the base's own metaclass, as a class
    // statement makes it.
    static ClassBuilder subclass(py::module_ module, const char *name, py::handle base, const char *doc = nullptr) {
        py::object meta = py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(base.ptr()));
        return ClassBuilder(module, name, py::make_tuple(base), doc, nullptr, meta);
    }
    // Wrap an existing class (for instance one made by another builder).
    explicit ClassBuilder(py::object cls) : cls_(std::move(cls)) {}

    // pybind11 treats functions *named* __init__ as constructors of its own
    // instances; ours are plain objects, so the function gets another name
    // and is stored under the requested one.
    template <typename Func, typename... Extra>
    ClassBuilder &method(const char *name, Func &&f, const Extra &...extra) {
        std::string n(name);
        const char *fn_name = (n == "__init__" || n == "__setstate__") ? "_init" : name;
        py::cpp_function fn(std::forward<Func>(f), py::name(fn_name), py::is_method(cls_),
                            py::sibling(own_member(name)), extra...);
        py::setattr(cls_, name, fn);
        return *this;
    }
    template <typename Func, typename... Extra>
    ClassBuilder &staticmethod(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls_), extra...);
        py::setattr(cls_, name, py::staticmethod(fn));
        return *this;
    }
    template <typename Func, typename... Extra>
    ClassBuilder &classmethod(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls_), extra...);
        py::object cm = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
        if (!cm) throw py::error_already_set();
        py::setattr(cls_, name, cm);
        return *this;
    }
    // Read-only property from a getter taking self; optional docstring.
    template <typename Getter>
    ClassBuilder &property(const char *name, Getter &&get, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<Getter>(get), py::name(name), py::is_method(cls_));
        py::setattr(cls_, name, make_property(fget, py::none(), doc));
        return *this;
    }
    template <typename Getter, typename Setter>
    ClassBuilder &property_rw(const char *name, Getter &&get, Setter &&set, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<Getter>(get), py::name(name), py::is_method(cls_));
        py::cpp_function fset(std::forward<Setter>(set), py::name(name), py::is_method(cls_));
        py::setattr(cls_, name, make_property(fget, fset, doc));
        return *this;
    }
    // ---- each member declared once: name, parameters as a def writes them
    // (without self), result annotation ("-> int", or null), docstring (or
    // null) and the C++ body, which takes self and every parameter, in order,
    // as objects. Names given to scope() resolve annotations and defaults.

    ClassBuilder &scope(py::dict names) {
        scope_ = std::move(names);
        return *this;
    }
    // A method: a Python def in front of the body.
    template <typename F>
    ClassBuilder &def(const char *name, const char *params, const char *ret, const char *doc, F &&body) {
        py::setattr(cls_, name, method_def(name, params, ret, doc, std::forward<F>(body)));
        return *this;
    }
    template <typename F>
    ClassBuilder &static_def(const char *name, const char *params, const char *ret, const char *doc, F &&body) {
        py::object fn = def_in_front(module_name(), qualname(name), name, params, ret, doc, scope_,
                                     Annotations::Evaluated, make_body(std::forward<F>(body)));
        py::setattr(cls_, name, py::staticmethod(fn));
        return *this;
    }
    // A read-only property whose getter is a def in front of the body.
    template <typename F>
    ClassBuilder &property_def(const char *name, const char *ret, const char *doc, F &&getter) {
        py::object fget = method_def(name, "", ret, nullptr, std::forward<F>(getter));
        py::setattr(cls_, name, make_property(fget, py::none(), doc));
        return *this;
    }
    // The fast forms, for what user loops and the reader thread call many
    // times a second: no frame, the arguments bound in C (plain parameters
    // only). The docstring goes on the getter too.
    template <typename F>
    ClassBuilder &fast_def(const char *name, const char *params, const char *ret, const char *doc, F &&body) {
        py::setattr(cls_, name, fast_method(name, params, ret, doc, std::forward<F>(body)));
        return *this;
    }
    template <typename F>
    ClassBuilder &fast_property(const char *name, const char *ret, const char *doc, F &&getter) {
        py::object fget = fast_method(name, "", ret, doc, std::forward<F>(getter));
        py::setattr(cls_, name, make_property(fget, py::none(), doc));
        return *this;
    }

    ClassBuilder &attr(const char *name, py::handle value) {
        py::setattr(cls_, name, value);
        return *this;
    }
    // Class-level annotations, e.g. annotations({{"logger", logging.Logger}}).
    ClassBuilder &annotations(py::dict ann) {
        py::setattr(cls_, "__annotations__", ann);
        return *this;
    }
    py::object cls() const { return cls_; }

  private:
    static std::string with_self(const char *params) { return *params ? std::string("self, ") + params : "self"; }
    py::object module_name() const { return cls_.attr("__module__"); }
    std::string qualname(const char *name) const { return str(cls_.attr("__qualname__")) + "." + name; }
    template <typename F>
    py::object method_def(const char *name, const char *params, const char *ret, const char *doc, F &&body) {
        return def_in_front(module_name(), qualname(name), name, with_self(params), ret, doc, scope_,
                            Annotations::Evaluated, make_body(std::forward<F>(body)));
    }
    template <typename F>
    py::object fast_method(const char *name, const char *params, const char *ret, const char *doc, F &&body) {
        if (!fast_) {
            py::object module = module_ ? module_ : py::object(module_attr("sys", "modules")[module_name()]);
            fast_ = std::make_shared<FastFunctions>(module);
        }
        return fast_->make_def(qualname(name), name, with_self(params), ret, doc, std::forward<F>(body), scope_);
    }
    // Overloads chain only with a function defined on this very class: an
    // inherited method of the same name is overridden, not extended.
    py::object own_member(const char *name) const {
        PyObject *d = PyObject_GenericGetDict(cls_.ptr(), nullptr);
        if (!d) throw py::error_already_set();
        py::object dict = py::reinterpret_steal<py::object>(d);
        PyObject *v = PyMapping_GetItemString(dict.ptr(), name);
        if (v) return py::reinterpret_steal<py::object>(v);
        PyErr_Clear();
        return py::none();
    }
    py::object module_;  // null for a wrapped class
    py::object cls_;
    py::dict scope_;
    std::shared_ptr<FastFunctions> fast_;  // made with the first fast member
};

// Docstring helper for functions defined with m.def / ClassBuilder.
inline py::doc doc(const char *text) { return py::doc(text); }

// ------------------------------------------------- hot paths without dispatch

// Accessors that user loops poll (feedback getters, read-only properties) can
// skip the binding layer's argument dispatch: a plain CPython method
// descriptor on the class, or a property whose getter is one. `def` must
// outlive the class (a static table of constant entries is fine); its
// function is a raw CPython function that returns nullptr with an error set.
inline void add_c_method(py::handle cls, PyMethodDef *def) {
    PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
    if (!descr) throw py::error_already_set();
    py::setattr(cls, def->ml_name, py::reinterpret_steal<py::object>(descr));
}
inline void add_c_property(py::handle cls, PyMethodDef *getter, const char *doc = nullptr) {
    PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), getter);
    if (!descr) throw py::error_already_set();
    py::object fget = py::reinterpret_steal<py::object>(descr);
    py::setattr(cls, getter->ml_name, make_property(fget, py::none(), doc));
}

}  // namespace pyglue
