// Fast functions: C bodies called through vectorcall, with the face of a
// Python def (signature, annotations, qualified name, docstring).
#pragma once

#include "pyglue/pybind11_calls.hpp"
#include <structmember.h>

#include <memory>
#include <string>
#include <vector>

#include "pyglue/arguments.hpp"
#include "pyglue/callables.hpp"
#include "pyglue/defs.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

// Body of a fast function: `owner` is the object given when it was made,
// `args` the arguments as passed (self first when called through an
// instance). Returns a new reference, or nullptr with an error set.
using FastBody = PyObject *(*)(PyObject *owner, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

struct FastFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *owner;
    FastBody body;
};

inline PyObject *fast_function_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FastFunctionObject *>(callable);
    return f->body(f->owner, args, PyVectorcall_NARGS(nargsf), kwnames);
}
inline PyObject *fast_function_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}
inline void fast_function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FastFunctionObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->owner);
    type->tp_free(self);
    Py_DECREF(type);
}
inline PyObject *fast_function_repr(PyObject *self) {
    PyObject *dict = reinterpret_cast<FastFunctionObject *>(self)->dict;
    PyObject *q = dict ? PyDict_GetItemString(dict, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<function %S at %p>", q, self);
    return PyUnicode_FromFormat("<function at %p>", self);
}

// The body of a fast function, when `fn` is one (else nullptr): lets a caller
// that reached a method through an instance run the body directly while the
// method is the class's own.
inline FastBody fast_function_body(PyObject *fn) {
    if (Py_TYPE(fn)->tp_dealloc != &fast_function_dealloc) return nullptr;
    return reinterpret_cast<FastFunctionObject *>(fn)->body;
}

// A body declared once (see FastFunctions::make_def): the parameters bound
// the way the def `name(params)` binds them, then the body called with all of
// them, defaults filled in from the def.
struct BoundBody {
    static constexpr Py_ssize_t kMaxParams = 16;
    std::string qualname;
    std::vector<std::string> names;
    std::vector<const char *> c_names;
    Py_ssize_t required = 0;
    py::object defaults;  // the def's __defaults__: a tuple, or None
    std::unique_ptr<Body> body;
    // The names interned, as a call's keywords nearly always are: matched by
    // identity before their text is compared.
    std::vector<py::object> interned;
    std::vector<PyObject *> interned_ptrs;
};
// The object a bound fast function holds as its owner: the body's binding,
// reached with one load on every call, and deleted with it.
struct BoundHolder {
    PyObject_HEAD
    BoundBody *bound;
};
inline void bound_holder_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<BoundHolder *>(self)->bound;
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename F>
inline PyObject *bound_body_call(PyObject *owner, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const BoundBody &b = *reinterpret_cast<BoundHolder *>(owner)->bound;
    // As many as the body takes, known when it is compiled.
    constexpr Py_ssize_t count = std::tuple_size_v<typename detail::BodyOf<F>::Args>;
    PyObject *bound[count > 0 ? count : 1];
    try {
        bind_def_args(b.qualname.c_str(), args, nargs, kwnames, b.c_names.data(), count, b.required, bound,
                      b.interned_ptrs.data());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    if (count > 1 && nargs < count && b.defaults.ptr() != Py_None) {
        Py_ssize_t first = count - PyTuple_GET_SIZE(b.defaults.ptr());
        for (Py_ssize_t i = b.required; i < count; ++i)
            if (!bound[i]) bound[i] = PyTuple_GET_ITEM(b.defaults.ptr(), i - first);
    }
    // The body's own type is known here: no virtual call.
    return static_cast<const detail::BodyOf<F> &>(*b.body).detail::template BodyOf<F>::run(bound);
}

// Makes functions whose body is a plain C function called through vectorcall
// (no frame, no dispatch; a warning from the body names its caller's line
// with stacklevel 1) and which otherwise look like a Python def: the
// signature, annotations, qualified name, module and docstring are those of
// the def `name(params) -> ret` made with python_def, and it binds to
// instances as a function does. For the calls that user loops and the
// reader thread make many times a second, where a def's frame would cost.
// One per module initialisation: the type belongs to that module copy.
class FastFunctions {
  public:
    explicit FastFunctions(py::handle module) : module_(py::reinterpret_borrow<py::object>(module)) {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, offsetof(FastFunctionObject, dict), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FastFunctionObject, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&fast_function_dealloc)},
                                      {Py_tp_descr_get, reinterpret_cast<void *>(&fast_function_get)},
                                      {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
                                      {Py_tp_repr, reinterpret_cast<void *>(&fast_function_repr)},
                                      {Py_tp_members, members},
                                      {0, nullptr}};
        static PyType_Spec spec = {"twx_api.fast_function", sizeof(FastFunctionObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
                                   slots};
        PyObject *type = PyType_FromSpec(&spec);
        if (!type) throw py::error_already_set();
        type_ = py::reinterpret_steal<py::object>(type);
        static PyType_Slot holder_slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(&bound_holder_dealloc)},
                                             {0, nullptr}};
        static PyType_Spec holder_spec = {"twx_api.fast_function_binding", sizeof(BoundHolder), 0,
                                          Py_TPFLAGS_DEFAULT, holder_slots};
        holder_type_ = steal(PyType_FromSpec(&holder_spec));
    }

    py::object make(const std::string &qualname, const char *name, const char *params, const char *ret,
                    FastBody body, py::handle owner, py::handle doc, py::dict scope_names = py::dict()) const {
        py::object face = python_def(module_, qualname, name, params, "", ret, py::none(), doc, scope_names);
        return with_face(face, body, owner);
    }

    // A fast function declared once: `params` as a def writes them
    // (positional-or-keyword parameters only, self first for a method), and
    // a body that takes them all, defaults filled in.
    template <typename F>
    py::object make_def(const std::string &qualname, const char *name, const std::string &params, const char *ret,
                        const char *doc, F &&body, py::dict scope_names = py::dict()) const {
        using Fn = std::decay_t<F>;
        Params p(params);
        Py_ssize_t count = static_cast<Py_ssize_t>(p.names.size());
        auto made = std::make_unique<detail::BodyOf<Fn>>(std::forward<F>(body));
        if (!p.plain || count > BoundBody::kMaxParams || count != made->count)
            throw std::logic_error(qualname + ": a fast function takes plain parameters, as many as its body");
        py::object face = python_def(module_, qualname, name, params.c_str(), "", result_annotation(ret), py::none(),
                                     doc_text(doc), scope_names);
        auto *bound = new BoundBody{qualname, std::move(p.names), {}, p.required, face.attr("__defaults__"),
                                    std::move(made)};
        for (const std::string &n : bound->names) {
            bound->c_names.push_back(n.c_str());
            PyObject *text = PyUnicode_InternFromString(n.c_str());
            if (!text) {
                delete bound;
                throw py::error_already_set();
            }
            bound->interned.push_back(py::reinterpret_steal<py::object>(text));
            bound->interned_ptrs.push_back(text);
        }
        auto *type = reinterpret_cast<PyTypeObject *>(holder_type_.ptr());
        PyObject *raw = type->tp_alloc(type, 0);
        if (!raw) {
            delete bound;
            throw py::error_already_set();
        }
        reinterpret_cast<BoundHolder *>(raw)->bound = bound;
        py::object owner = py::reinterpret_steal<py::object>(raw);
        return with_face(face, &bound_body_call<Fn>, owner);
    }

  private:
    py::object with_face(py::handle face, FastBody body, py::handle owner) const {
        auto *type = reinterpret_cast<PyTypeObject *>(type_.ptr());
        PyObject *raw = type->tp_alloc(type, 0);
        if (!raw) throw py::error_already_set();
        py::object fn = py::reinterpret_steal<py::object>(raw);
        auto *f = reinterpret_cast<FastFunctionObject *>(raw);
        f->vectorcall = &fast_function_call;
        f->body = body;
        f->owner = Py_NewRef(owner.ptr());
        f->dict = PyDict_New();
        if (!f->dict) throw py::error_already_set();
        for (const char *attr : {"__module__", "__name__", "__qualname__", "__doc__", "__annotations__"})
            fn.attr(attr) = face.attr(attr);
        fn.attr("__signature__") = module_attr("inspect", "signature")(face);
        return fn;
    }
    py::object module_, type_, holder_type_;
};

}  // namespace pyglue
