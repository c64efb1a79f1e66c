// Python conventions shared by every extension module of the package.
//
// The modules behave like ordinary Python classes and functions: arguments are
// converted the way the interpreter would, errors carry the interpreter's
// texts, warnings point at the caller's line, and names that users patch are
// looked up when they are used, never cached.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Every module calls this first in its init function, so that __doc__ of
// every function is exactly its docstring (no generated signature line):
//     py::options options; pyglue::plain_docstrings(options);
inline void plain_docstrings(py::options &options) { options.disable_function_signatures(); }

// ---------------------------------------------------------------- arguments

inline constexpr const char *kSubclassSentence =
    "Subclasses of built-in types are refused; pass the built-in type itself.";

// TypeError "Argument 'name' has incorrect type (expected T, got U)"; for a
// subclass of the expected built-in type one fixed sentence follows.
[[noreturn]] inline void raise_arg_type(const char *name, const char *expected, py::handle value,
                                        bool subclass = false) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s",
                 name, expected, Py_TYPE(value.ptr())->tp_name, subclass ? ". " : "",
                 subclass ? kSubclassSentence : "");
    throw py::error_already_set();
}

// A number in the interpreter's sense: it has an integer, index or float slot.
inline bool is_number(py::handle v) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) return false;
    PyNumberMethods *nb = Py_TYPE(v.ptr())->tp_as_number;
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}

// Integer parameter: an exact int is kept as it is (no C overflow); any other
// number goes through int(); anything else is a TypeError naming the argument.
inline py::int_ as_int(py::handle v, const char *name) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    if (!is_number(v)) raise_arg_type(name, "int", v);
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

// Integer parameter reduced to a C value. Values outside the C range raise the
// interpreter's OverflowError; callers that must mask use Python arithmetic.
inline long long as_ll(py::handle v, const char *name) {
    py::int_ i = as_int(v, name);
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Parameter of an exact built-in type (list, dict, str, ...). None passes only
// when allowed. Returns the value itself.
inline py::object exact(py::handle v, PyTypeObject *type, const char *name, bool allow_none = false) {
    if (Py_TYPE(v.ptr()) == type) return py::reinterpret_borrow<py::object>(v);
    if (allow_none && v.is_none()) return py::reinterpret_borrow<py::object>(v);
    raise_arg_type(name, type->tp_name, v, PyObject_TypeCheck(v.ptr(), type) != 0);
}
inline py::list exact_list(py::handle v, const char *name) {
    return py::reinterpret_borrow<py::list>(exact(v, &PyList_Type, name));
}
inline py::dict exact_dict(py::handle v, const char *name) {
    return py::reinterpret_borrow<py::dict>(exact(v, &PyDict_Type, name));
}

// True/false parameter: the truth value of whatever is passed; errors raised
// while testing truth propagate.
inline bool truth(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ----------------------------------------------------------- name lookups

// Imports are looked up on every call so that tests and users can patch them.
inline py::object module_attr(const char *module, const char *attr) {
    return py::module_::import(module).attr(attr);
}

// getattr under the presence rule: only AttributeError means absent (nullptr,
// no error left set); any other error propagates. A new reference otherwise.
inline PyObject *attr_if_present(py::handle obj, py::handle name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return r;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
}

// Presence test: only AttributeError means absent; any other error propagates.
inline bool has_attr(py::handle obj, py::handle name) {
    PyObject *r = attr_if_present(obj, name);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}
inline bool has_attr(py::handle obj, const char *name) { return has_attr(obj, py::str(name)); }

// getattr(obj, name, None) with the same presence rule.
inline py::object get_attr_or_none(py::handle obj, py::handle name) {
    PyObject *r = attr_if_present(obj, name);
    return r ? py::reinterpret_steal<py::object>(r) : py::none();
}
inline py::object get_attr_or_none(py::handle obj, const char *name) { return get_attr_or_none(obj, py::str(name)); }

// `from <module> import <name>`: a module without the name is an ImportError,
// as the statement makes it.
inline py::object from_import(const char *module, const char *name) {
    PyObject *v = attr_if_present(py::module_::import(module), py::str(name));
    if (v) return py::reinterpret_steal<py::object>(v);
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

// A module global looked up now (a borrowed reference), so that a patched one
// is used; a missing one is the interpreter's NameError.
inline PyObject *module_global(py::handle globals, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (v) return v;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
}

inline py::object get_logger(const std::string &name) {
    return module_attr("logging", "getLogger")(name);
}

// ----------------------------------------------------------------- warnings

// A C function has no frame of its own, so stacklevel 1 from here already
// names the Python line that called us: what Python code would get with
// stacklevel=2 from inside the function.
// A C body behind a Python def (python_def) has that def's frame above it:
// it passes stacklevel 2 to reach its caller's line.
inline void warn(const std::string &message, PyObject *category, int stacklevel = 1) {
    module_attr("warnings", "warn")(message, py::handle(category), py::arg("stacklevel") = stacklevel);
}
inline void deprecated(const std::string &old_name, const std::string &new_name, int stacklevel = 1) {
    warn(old_name + " is deprecated, use " + new_name + " instead", PyExc_DeprecationWarning, stacklevel);
}

// -------------------------------------------------------------------- print

template <typename... Args>
inline void print(Args &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// Text forms of the interpreter: str(x), format(x, spec).
inline std::string str(py::handle v) { return py::str(v).cast<std::string>(); }
inline std::string format(py::handle v, const char *spec) {
    return py::str(module_attr("builtins", "format")(v, spec)).cast<std::string>();
}

// Text made by the interpreter from a printf-style format (%S is str(x), %R
// repr(x)): every str it can hold goes through, lone surrogates too (file
// names that are not UTF-8), which str() above, by way of UTF-8, refuses.
template <typename... Args>
inline py::str text(const char *fmt, Args... args) {
    PyObject *r = PyUnicode_FromFormat(fmt, args...);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// ------------------------------------------------------------ class building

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
                 const char *qualname = nullptr, py::object metaclass = py::none()) {
        py::dict ns;
        ns["__module__"] = module.attr("__name__");
        ns["__qualname__"] = qualname ? qualname : name;
        if (doc) ns["__doc__"] = doc;
        py::object meta = metaclass.is_none() ? py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)
                                              : metaclass;
        cls_ = meta(name, bases, ns);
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
    py::object cls_;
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

// ------------------------------------------------------------ more arguments

// Float parameter whose refusal is the interpreter's own float conversion
// error ("must be real number, not str"), for signatures that declare a plain
// float and name no argument in the message.
inline double as_real(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Raises the interpreter's own TypeError for a wrong call of a def named
// `qualname` with the parameters `names` (the first `required` without a
// default), after `implicit` positional-only parameters (self). The texts of
// these errors change between interpreter versions (3.13 added "Did you mean
// ...?" to an unexpected keyword), so instead of copying them, the error path
// makes such a def and calls it with the same arguments. Never on a good call.
[[noreturn]] inline void raise_wrong_call(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames, const char *const *names, Py_ssize_t count,
                                          Py_ssize_t required, Py_ssize_t implicit) {
    std::string name(qualname);
    name = name.substr(name.rfind('.') + 1);
    std::string params;
    for (Py_ssize_t i = 0; i < implicit; ++i) params += "self, ";
    if (implicit) params += "/, ";
    for (Py_ssize_t i = 0; i < count; ++i) params += std::string(names[i]) + (i < required ? ", " : "=None, ");
    std::string src = "def " + name + "(" + params + "):\n    pass\n";
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    module_attr("builtins", "exec")(module_attr("builtins", "compile")(src, "<wrong call>", "exec"), scope);
    py::object def = scope[name.c_str()];
    def.attr("__qualname__") = qualname;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject *> call(static_cast<size_t>(implicit + nargs + nkw), Py_None);
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) call[static_cast<size_t>(implicit + i)] = args[i];
    PyObject *result = PyObject_Vectorcall(def.ptr(), call.data(), static_cast<size_t>(implicit + nargs), kwnames);
    if (result) {  // the caller saw a wrong call that the def takes: a fault of the caller's parameter table
        Py_DECREF(result);
        PyErr_Format(PyExc_SystemError, "%s(): argument binding disagrees with its def", qualname);
    }
    throw py::error_already_set();
}

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS method (self not
// among `args`) to the parameters `names`, of which the first `required` have
// no default, as a Python def does; a wrong call raises the interpreter's
// own message. `out[i]` gets a borrowed reference, or stays nullptr for a
// parameter left to its default. `qualname` names the function in messages.
inline void bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      const char *const *names, Py_ssize_t count, Py_ssize_t required, PyObject **out,
                      Py_ssize_t implicit = 1) {
    // `implicit` parameters (self) are not among `names` but count in the
    // interpreter's messages, as they do for a method.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
    if (nargs > count) raise_wrong_call(qualname, args, nargs, kwnames, names, count, required, implicit);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
        if (i == count || out[i]) raise_wrong_call(qualname, args, nargs, kwnames, names, count, required, implicit);
        out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!out[i]) raise_wrong_call(qualname, args, nargs, kwnames, names, count, required, implicit);
}

// Body of a raw CPython function: C++ exceptions become the pending Python
// error and the function returns nullptr, as CPython expects.
template <typename Body>
inline PyObject *raw_call(Body &&body) noexcept {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Attribute and method names as interned strings, each made on first use:
// immutable constants shared by every copy of a module (not state), which
// spare building and hashing a new name object on every call.
inline PyObject *interned(const char *text, PyObject *&slot) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot;
}
#define PYGLUE_NAME(text)                        \
    ([]() -> PyObject * {                        \
        static PyObject *slot = nullptr;         \
        return ::pyglue::interned(text, slot);   \
    }())

// Puts a Python def in front of a C++ body: the interpreter binds the
// arguments (with its own messages for wrong calls), and the function has the
// signature, annotations, qualified name and docstring of one written in
// Python. `params` holds the parameters (with annotations and defaults),
// `call` the arguments passed on to `impl`, `ret` the result annotation (or
// null); names in `scope_names` are visible to the defaults when the function
// is made.
inline py::object python_def(py::handle module, const std::string &qualname, const char *name, const char *params,
                             const char *call, const char *ret, py::handle impl, py::handle doc,
                             py::dict scope_names = py::dict()) {
    std::string src = std::string("def ") + name + "(" + params + ")" + (ret ? std::string(" -> ") + ret : "") +
                      ":\n    return __impl(" + call + ")\n";
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__impl"] = impl;
    for (auto item : scope_names) scope[item.first] = item.second;
    py::object filename = py::str("<" + str(module.attr("__name__")) + ">");
    py::object code = module_attr("builtins", "compile")(src, filename, "exec");
    module_attr("builtins", "exec")(code, scope);
    py::object fn = scope[name];
    fn.attr("__module__") = module.attr("__name__");
    fn.attr("__qualname__") = qualname;
    fn.attr("__doc__") = doc;
    return fn;
}

// One Python def in front of a C++ body: its name, parameters (with
// annotations and defaults), the arguments passed on, and its result
// annotation (or null).
struct DefSpec {
    const char *name, *params, *call, *ret;
};

// The C++ function behind a member that ClassBuilder stored (an instance
// method wrapper, or the function itself).
inline py::object cxx_body(py::handle member) {
    if (Py_TYPE(member.ptr()) == &PyInstanceMethod_Type)
        return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(member.ptr()));
    return py::reinterpret_borrow<py::object>(member);
}

// A C++ function without a docstring has __doc__ None, as a def without one does.
inline py::object doc_of(py::handle fn) {
    py::object d = get_attr_or_none(fn, "__doc__");
    if (PyUnicode_Check(d.ptr()) && PyUnicode_GetLength(d.ptr()) == 0) return py::none();
    return d;
}

// Puts a Python def in front of each named member of a class made with
// ClassBuilder (method, staticmethod or property getter), in the member's
// place and with its docstring. Names in `scope_names` resolve the
// annotations and defaults.
inline void members_as_defs(py::handle module, py::handle cls, const DefSpec *specs, size_t count,
                            py::dict scope_names = py::dict()) {
    py::object ns = cls.attr("__dict__");
    std::string prefix = str(cls.attr("__qualname__")) + ".";
    py::object property_type = module_attr("builtins", "property");
    for (size_t i = 0; i < count; ++i) {
        const DefSpec &d = specs[i];
        py::object member = ns[d.name];
        std::string qualname = prefix + d.name;
        py::object made;
        if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
            py::object body = member.attr("__func__");
            made = py::staticmethod(
                python_def(module, qualname, d.name, d.params, d.call, d.ret, body, doc_of(body), scope_names));
        } else if (PyObject_TypeCheck(member.ptr(), reinterpret_cast<PyTypeObject *>(property_type.ptr()))) {
            py::object fget = python_def(module, qualname, d.name, d.params, d.call, d.ret,
                                         cxx_body(member.attr("fget")), py::none(), scope_names);
            made = property_type(fget, member.attr("fset"), member.attr("fdel"), member.attr("__doc__"));
        } else {
            py::object body = cxx_body(member);
            made = python_def(module, qualname, d.name, d.params, d.call, d.ret, body, doc_of(body), scope_names);
        }
        py::setattr(cls, d.name, made);
    }
}

// The same for module-level functions.
inline void functions_as_defs(py::module_ module, const DefSpec *specs, size_t count,
                              py::dict scope_names = py::dict()) {
    for (size_t i = 0; i < count; ++i) {
        const DefSpec &d = specs[i];
        py::object body = module.attr(d.name);
        module.attr(d.name) = python_def(module, d.name, d.name, d.params, d.call, d.ret, body, doc_of(body),
                                         scope_names);
    }
}

// int & mask for an exact int, as the interpreter's & computes it (negative
// values as unlimited-width two's complement), with no Python int made while
// the value fits a C long long. `mask` is not negative.
inline unsigned long long int_and(py::handle exact_int, unsigned long long mask) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(exact_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return static_cast<unsigned long long>(v) & mask;
    py::int_ m(mask);
    PyObject *r = PyNumber_And(exact_int.ptr(), m.ptr());
    if (!r) throw py::error_already_set();
    unsigned long long bits = PyLong_AsUnsignedLongLong(r);
    Py_DECREF(r);
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return bits;
}

// `from <module> import <name>` for each (module, name) pair, under the bare
// sibling module names first (package directory on the path); when any of them
// fails with ImportError (a bare module that lacks a name counts, as for the
// statement), all of them again from the package modules, so the names never
// come from a mix of the two. Any other error propagates.
inline std::vector<py::object> from_siblings(
    std::initializer_list<std::pair<const char *, const char *>> names) {
    std::vector<py::object> values;
    values.reserve(names.size());
    try {
        for (const auto &n : names) values.push_back(from_import(n.first, n.second));
        return values;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    values.clear();
    for (const auto &n : names)
        values.push_back(from_import((std::string("twx_api.") + n.first).c_str(), n.second));
    return values;
}

// A new reference from the C API as an object, or its pending error raised.
template <typename T = py::object>
inline T steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<T>(o);
}

}  // namespace pyglue
