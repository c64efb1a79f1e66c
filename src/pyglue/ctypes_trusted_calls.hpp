// Foreign functions that the direct route calls from C, and the checks that
// a call `func(ctypes.pointer(record))` may be made that way (see
// ctypes_facility.hpp).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <unordered_map>
#include <utility>

#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/dicts.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/loaded_libraries.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/weak_callbacks.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// Whether `ft` is a class of foreign functions that calls through ctypes'
// own `tp_call`: made straight from ctypes' function base (as CDLL's and
// CFUNCTYPE's are), with no `__call__` of its own or put on it since. Both
// are compared with ctypes' own types as taken when the module was loaded,
// never with what ctypes' names hold at the call.
inline bool own_function_class(const Facility &fx, PyTypeObject *ft) {
    auto *base = (PyTypeObject *)fx.cfuncptr_type.ptr();
    return ft->tp_base == base && ft->tp_call == base->tp_call;
}

// Whether `f` is such a foreign function, called with no flags besides
// cdecl (no errno swapping).
inline bool cdecl_function(const Facility &fx, py::handle f) {
    PyTypeObject *ft = Py_TYPE(f.ptr());
    return own_function_class(fx, ft) && cpython::ctypes_function_flags(ft).equal(fx.cdecl_flag);
}

// Foreign functions trusted for direct calls, and the libraries they may
// call into: those the twin runtime loaded itself (loaded_libraries.hpp).
// Held weakly: a function keeps its library handle, its argument types and
// with them its module's structure types, all of which must go with their
// owner. An entry leaves, by the weak reference's callback, before its
// function is freed, so a look-up compares plain pointers.
class TrustedFunctions {
  public:
    struct Entry {
        obj ref;   // weak reference to the function
        obj type;  // its class when trusted, held so that a class put in its place is told from it
        // The address last judged, and whether it lies in a library the
        // runtime loaded: the loader is asked once per address
        // (ctypes.memmove may write another into the function).
        void *address = nullptr;
        bool in_library = false;
    };

    TrustedFunctions() = default;
    TrustedFunctions(const TrustedFunctions &) = delete;
    TrustedFunctions &operator=(const TrustedFunctions &) = delete;

    void init() {
        libraries_.init();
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
            // This may drop the last references to the weak reference and to
            // the class; the caller uses neither after the callback.
            if (entry != by_func.end() && entry->second.ref.ptr() == args[0]) by_func.erase(entry);
        });
    }

    // Records the library at `path`, which the twin runtime has just loaded.
    bool keep_library(const char *path) { return libraries_.keep(path); }

    // Trusts `f`, of its present class, while its address lies in a library
    // the runtime loaded. A function that takes no weak reference is simply
    // not trusted.
    void trust(const obj &f) {
        obj ref = weak_ref(f.ptr(), forget_);
        if (ref.is_none()) return;
        auto old = by_func_.find(f.ptr());
        if (old != by_func_.end()) by_ref_.erase(old->second.ref.ptr());
        by_ref_[ref.ptr()] = f.ptr();
        Entry &e = by_func_[f.ptr()];
        e = Entry{};
        e.ref = std::move(ref);
        e.type = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(f.ptr()));
    }

    const Entry *find(PyObject *f) const {
        auto it = by_func_.find(f);
        return it == by_func_.end() ? nullptr : &it->second;
    }

    // Whether `f` is trusted, is still of the class it was trusted with, and
    // calls, at `address`, into a library the runtime loaded.
    bool calls_library(PyObject *f, void *address) {
        auto it = by_func_.find(f);
        if (it == by_func_.end()) return false;
        Entry &e = it->second;
        if ((PyObject *)Py_TYPE(f) != e.type.ptr()) return false;
        if (address != e.address) {
            e.in_library = libraries_.holds(address);
            e.address = address;
        }
        return e.in_library;
    }

  private:
    std::unordered_map<PyObject *, Entry> by_func_;
    std::unordered_map<PyObject *, PyObject *> by_ref_;  // weak reference -> function (both borrowed)
    obj forget_;
    LoadedLibraries libraries_;
    Anchor<TrustedFunctions> anchor_{this};
};

// A resolved direct call: `fn(arg)`, with the objects that own both held.
struct DirectCall {
    void (*fn)(void *) = nullptr;
    void *arg = nullptr;
    obj keep_func, keep_arg;
};

// Whether the converter ctypes keeps for the one argument is ctypes' own
// `from_param` of `ptr_type` or of c_void_p, which passes a pointer made by
// ctypes.pointer on as it is and runs no Python code.
inline bool own_converter(const Facility &fx, PyObject *conv, PyObject *ptr_type) {
    if (!PyCFunction_Check(conv)) return false;
    PyCFunction c = PyCFunction_GET_FUNCTION(conv);
    PyObject *cls = PyCFunction_GET_SELF(conv);
    return (c == fx.pointer_from_param && fx.pointer_from_param && cls == ptr_type) ||
           (c == fx.void_p_from_param && fx.void_p_from_param && cls == fx.c_void_p.ptr());
}

// Whether `ptr_type` (what ctypes' table of pointer types holds for a
// record's type) is a class that POINTER made and whose instances ctypes'
// own `pointer` makes as ctypes makes them.
inline bool own_pointer_type(const Facility &fx, PyObject *ptr_type) {
    return (PyObject *)Py_TYPE(ptr_type) == fx.pointer_meta && PyType_Check(ptr_type) &&
           ((PyTypeObject *)ptr_type)->tp_new == fx.pointer_base->tp_new &&
           ((PyTypeObject *)ptr_type)->tp_init == fx.pointer_base->tp_init;
}

// Whether foreign function `func` may be called from C, its argument
// conversion aside: it is trusted, still of its class, which calls through
// ctypes' own tp_call, and calls into a twin library, with its errcheck and
// result type (as ctypes itself holds them, whatever attributes a subclass
// shows) still fit for a call whose result is discarded. `converts` tells
// whether it has argtypes, whose converters converts_pointer checks. Runs no
// Python code; everything is read now, as ctypes reads it at the call.
inline bool result_discarded(const Facility &fx, PyObject *func, bool &converts);

inline bool function_callable(const Facility &fx, TrustedFunctions &trusted, PyObject *func, bool &converts) {
    if (!fx.data_object(func) || fx.converters_offset < 0 || fx.paramflags_offset < 0) return false;
    if (!own_function_class(fx, Py_TYPE(func))) return false;
    if (!trusted.calls_library(func, cpython::ctypes_function_address(func))) return false;
    return result_discarded(fx, func, converts);
}

// The part of function_callable that ctypes reads of the function at each
// call: its errcheck, result type and parameter flags leave nothing to run
// after the call, and whether it has argtypes. For a function of ctypes'
// own class (own_function_class) whose data head may be read.
inline bool result_discarded(const Facility &fx, PyObject *func, bool &converts) {
    if (fx.converters_offset < 0 || fx.paramflags_offset < 0) return false;
    for (PyGetSetDef *p : fx.funcptr_props)
        if (!p) return false;
    // ctypes' own getters: what the function holds, else what its class does.
    auto prop = [&](int i) { return steal(fx.funcptr_props[i]->get(func, fx.funcptr_props[i]->closure)); };
    // A result type or flags that turn arguments into results would make
    // ctypes run code after the call (a result check, a conversion).
    if (!prop(0).is_none() || !prop(1).is_none()) return false;
    if (cpython::ctypes_function_field(func, fx.paramflags_offset)) return false;
    converts = !prop(2).is_none();
    return true;
}

// The part of result_discarded that holds without a call of ctypes' getters:
// `func` itself holds no result check, no parameter flags and None as its
// result type, and the converters it holds are `converters` (a tuple held by
// the caller since it was judged, or null). For a function of ctypes' own
// class whose data head may be read. False where it cannot tell.
inline bool plainly_discarded(const Facility &fx, PyObject *func, PyObject *converters) {
    if (fx.restype_offset < 0 || fx.errcheck_offset < 0 || fx.paramflags_offset < 0 || fx.converters_offset < 0)
        return false;
    return !cpython::ctypes_function_field(func, fx.errcheck_offset) &&
           cpython::ctypes_function_field(func, fx.restype_offset) == Py_None &&
           !cpython::ctypes_function_field(func, fx.paramflags_offset) &&
           cpython::ctypes_function_field(func, fx.converters_offset) == converters;
}

// Whether ctypes converts the one argument of `func` (which has argtypes)
// through the converters it made when argtypes was set on the function, and
// they pass a pointer of type `ptr_type` on as it is; argtypes from the
// class alone are not looked into.
inline bool converts_pointer(const Facility &fx, PyObject *func, PyObject *ptr_type) {
    PyObject *conv = cpython::ctypes_function_field(func, fx.converters_offset);
    return conv && PyTuple_CheckExact(conv) && PyTuple_GET_SIZE(conv) == 1 &&
           own_converter(fx, PyTuple_GET_ITEM(conv, 0), ptr_type);
}

// Both: `func` may be called from C with one pointer of type `ptr_type`
// (own_pointer_type).
inline bool function_fits(const Facility &fx, TrustedFunctions &trusted, PyObject *func, PyObject *ptr_type) {
    bool converts = false;
    return function_callable(fx, trusted, func, converts) && (!converts || converts_pointer(fx, func, ptr_type));
}

// A caller that checks again later that nothing changed gives `facts`: it
// gets the converters and the pointer type (held), and, with a QuietLookup,
// the two tables (ctypes' namespace, its pointer-type table, either of which
// may hold a key whose __eq__ the interpreter would call) are read without
// running Python code where they can be; where they cannot, `unsure` says
// that the look-up made through the dictionary may have run some.
struct CallFacts {
    const cpython::QuietLookup *quiet = nullptr;
    bool unsure = false;
    obj converters, pointer_type;
};

// d[key] (borrowed, or null where absent), quietly where `facts` allows.
inline PyObject *table_entry(PyObject *d, PyObject *key, CallFacts *facts) {
    if (facts && facts->quiet) {
        PyObject *v = nullptr;
        switch (facts->quiet->find(d, key, v)) {
            case cpython::QuietLookup::Found: return v;
            case cpython::QuietLookup::Absent: return nullptr;
            case cpython::QuietLookup::Unsure: facts->unsure = true; break;
        }
    }
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// `func(ctypes.pointer(record))`, its result dropped, resolved for a call
// from C: when `func` fits (function_fits), `record` is a ctypes structure,
// and ctypes' own `pointer` would make the pointer type that POINTER made
// for the record's type. direct_call_fits makes the checks alone, for a
// caller that takes both addresses itself later; direct_call takes them
// now. The look-ups of `pointer` and of the pointer type are public ones,
// which may run Python code where those tables hold keys of other kinds,
// unless `facts` brings a QuietLookup (above).
inline bool direct_call_fits(const Facility &fx, TrustedFunctions &trusted, PyObject *func, PyObject *record,
                             CallFacts *facts = nullptr) {
    bool converts = false;
    if (!fx.data_object(record) || !function_callable(fx, trusted, func, converts)) return false;
    if ((PyObject *)Py_TYPE((PyObject *)Py_TYPE(record)) != fx.struct_meta.ptr()) return false;
    if (table_entry(fx.ctypes_dict.ptr(), fx.n_pointer.ptr(), facts) != fx.pointer_fn.ptr()) return false;
    PyObject *ptr_type = nullptr;
    if (facts && facts->quiet) {
        ptr_type = table_entry(fx.pointer_cache.ptr(), (PyObject *)Py_TYPE(record), facts);
        if (!ptr_type) return false;
    } else {
        ptr_type = cpython::ctypes_cached_pointer_type(fx.pointer_cache.ptr(), (PyObject *)Py_TYPE(record));
        if (!ptr_type) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
    }
    if (facts) facts->pointer_type = py::reinterpret_borrow<obj>(ptr_type);
    if (!own_pointer_type(fx, ptr_type)) return false;
    PyObject *conv = cpython::ctypes_function_field(func, fx.converters_offset);
    if (facts) facts->converters = py::reinterpret_borrow<obj>(conv ? conv : Py_None);
    return !converts || converts_pointer(fx, func, ptr_type);
}

inline bool direct_call(const Facility &fx, TrustedFunctions &trusted, PyObject *func, PyObject *record,
                        DirectCall &out) {
    if (!direct_call_fits(fx, trusted, func, record)) return false;
    // The address the function object holds now, as ctypes would read it.
    void *fn = cpython::ctypes_function_address(func);
    if (!fn) return false;
    char *rp = memory(fx, record, 1);
    if (!rp) return false;
    out.fn = reinterpret_cast<void (*)(void *)>(fn);
    out.arg = rp;
    out.keep_func = py::reinterpret_borrow<obj>(func);
    out.keep_arg = py::reinterpret_borrow<obj>(record);
    return true;
}

}  // namespace ctypes_fast
}  // namespace pyglue
