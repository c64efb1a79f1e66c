// Foreign functions that the direct route calls from C, and the checks that
// a call `func(ctypes.pointer(record))` may be made that way (see
// ctypes_facility.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <utility>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/descriptors.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/weak_callbacks.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// Only a plain library handle yields real exports that may be called
// directly, and only functions called with no flags besides cdecl (no errno
// swapping). ctypes' names are read at the call, so that a patched CDLL is
// the one that made the handle.
inline bool plain_handle(py::handle handle) {
    return Py_TYPE(handle.ptr()) == (PyTypeObject *)module_attr("ctypes", "CDLL").ptr();
}

inline bool cdecl_function(py::handle f) {
    PyTypeObject *ft = Py_TYPE(f.ptr());
    py::object ctypes = py::module_::import("ctypes");
    if (ft->tp_base != (PyTypeObject *)cpython::ctypes_function_base(ctypes).ptr()) return false;
    return cpython::ctypes_function_flags(ft).equal(cpython::ctypes_cdecl_flag(ctypes));
}

// Foreign functions trusted for direct calls. Held weakly: a function keeps
// its library handle, its argument types and with them its module's
// structure types, all of which must go with their owner. An entry leaves,
// by the weak reference's callback, before its function is freed, so a
// look-up compares plain pointers.
class TrustedFunctions {
  public:
    struct Entry {
        obj ref;                    // weak reference to the function
        unsigned int type_version;  // of the function's type when errcheck/restype/argtypes were ctypes' own
    };

    TrustedFunctions() = default;
    TrustedFunctions(const TrustedFunctions &) = delete;
    TrustedFunctions &operator=(const TrustedFunctions &) = delete;

    void init() {
        auto weak = anchor_.weak();
        forget_ = c_callable("forget_function", [weak](PyObject *const *args, Py_ssize_t nargs) {
            auto self = weak.lock();
            if (!self || nargs != 1) return;
            auto &by_ref = (*self)->by_ref_;
            auto &by_func = (*self)->by_func_;
            auto r = by_ref.find(args[0]);
            if (r == by_ref.end()) return;
            auto entry = by_func.find(r->second);
            by_ref.erase(r);
            // This may drop the last reference to the weak reference; the
            // caller does not use it after the callback.
            if (entry != by_func.end() && entry->second.ref.ptr() == args[0]) by_func.erase(entry);
        });
    }

    // Trusts `f`, with its type's version tag when errcheck, restype and
    // argtypes are still ctypes' own properties there (else 0: they are then
    // read as attributes). A function that takes no weak reference is simply
    // not trusted.
    void trust(const Facility &fx, const obj &f) {
        PyTypeObject *ft = Py_TYPE(f.ptr());
        PyObject *names[3] = {fx.n_errcheck.ptr(), fx.n_restype.ptr(), fx.n_argtypes.ptr()};
        bool own = true;
        for (int i = 0; i < 3; ++i) {
            PyObject *d = cpython::class_attribute(ft, names[i]);
            own = own && d && cpython::getset_def(d) == fx.funcptr_props[i] && fx.funcptr_props[i];
        }
        unsigned int version = own ? cpython::type_version(ft) : 0;
        obj ref = weak_ref(f.ptr(), forget_);
        if (ref.is_none()) return;
        auto old = by_func_.find(f.ptr());
        if (old != by_func_.end()) by_ref_.erase(old->second.ref.ptr());
        by_ref_[ref.ptr()] = f.ptr();
        by_func_[f.ptr()] = Entry{std::move(ref), version};
    }

    const Entry *find(PyObject *f) const {
        auto it = by_func_.find(f);
        return it == by_func_.end() ? nullptr : &it->second;
    }

  private:
    std::unordered_map<PyObject *, Entry> by_func_;
    std::unordered_map<PyObject *, PyObject *> by_ref_;  // weak reference -> function (both borrowed)
    obj forget_;
    Anchor<TrustedFunctions> anchor_{this};
};

// A resolved direct call: `fn(arg)`, with the objects that own both held.
struct DirectCall {
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
    obj keep_func, keep_arg;
};

// `func(ctypes.pointer(record))`, its result dropped, resolved for a call
// from C: when `func` is trusted, with its errcheck, result and argument
// types still fit for a call whose result is discarded, `record` is a ctypes
// structure, and ctypes' own `pointer` would make the pointer type that
// POINTER made for the record's type.
// direct_call_fits makes the checks alone, for a caller that takes both
// addresses itself later; direct_call takes them now.
inline bool direct_call_fits(const Facility &fx, const TrustedFunctions &trusted, PyObject *func, PyObject *record) {
    const TrustedFunctions::Entry *entry = trusted.find(func);
    if (!entry) return false;
    // errcheck, restype and argtypes as a read of the attribute would give them.
    bool own_props = cpython::same_type_version(Py_TYPE(func), entry->type_version);
    auto prop = [&](int i, const obj &name) -> obj {
        if (own_props) return steal(fx.funcptr_props[i]->get(func, fx.funcptr_props[i]->closure));
        return steal(PyObject_GetAttr(func, name.ptr()));
    };
    if (!prop(0, fx.n_errcheck).is_none()) return false;
    obj restype = prop(1, fx.n_restype);
    if (!restype.is_none()) {
        if (!PyType_Check(restype.ptr()) ||
            ((PyTypeObject *)restype.ptr())->tp_base != (PyTypeObject *)fx.simplecdata_type.ptr())
            return false;
    }
    if ((PyObject *)Py_TYPE((PyObject *)Py_TYPE(record)) != fx.struct_meta.ptr()) return false;
    PyObject *pointer_fn = PyDict_GetItemWithError(fx.ctypes_dict.ptr(), fx.n_pointer.ptr());
    if (pointer_fn != fx.pointer_fn.ptr()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    PyObject *ptr_type = cpython::ctypes_cached_pointer_type(fx.pointer_cache.ptr(), (PyObject *)Py_TYPE(record));
    if (!ptr_type) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if ((PyObject *)Py_TYPE(ptr_type) != fx.pointer_meta || !PyType_Check(ptr_type) ||
        ((PyTypeObject *)ptr_type)->tp_new != fx.pointer_base->tp_new ||
        ((PyTypeObject *)ptr_type)->tp_init != fx.pointer_base->tp_init)
        return false;
    obj argtypes = prop(2, fx.n_argtypes);
    if (!argtypes.is_none()) {
        // ctypes keeps the sequence it was given (a list or a tuple).
        if (!PyList_CheckExact(argtypes.ptr()) && !PyTuple_CheckExact(argtypes.ptr())) return false;
        if (PySequence_Fast_GET_SIZE(argtypes.ptr()) != 1) return false;
        PyObject *a = PySequence_Fast_GET_ITEM(argtypes.ptr(), 0);
        if (a != fx.c_void_p.ptr() && a != ptr_type) return false;
    }
    return true;
}

inline bool direct_call(const Facility &fx, const TrustedFunctions &trusted, PyObject *func, PyObject *record,
                        DirectCall &out) {
    if (!direct_call_fits(fx, trusted, func, record)) return false;
    // The address the function object holds now, as ctypes would read it.
    void *fn = cpython::ctypes_function_address(func);
    if (!fn) return false;
    char *rp = memory(record, 1);
    if (!rp) return false;
    out.fn = reinterpret_cast<void (*)(void *)>(fn);
    out.arg = rp;
    out.keep_func = py::reinterpret_borrow<obj>(func);
    out.keep_arg = py::reinterpret_borrow<obj>(record);
    return true;
}

}  // namespace ctypes_fast
}  // namespace pyglue
