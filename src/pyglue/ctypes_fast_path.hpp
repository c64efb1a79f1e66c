// The direct route to ctypes: calling a foreign function with a new pointer
// to a structure, and writing a structure's double fields, from C, while every
// object involved is still one that ctypes made and nothing was replaced or
// overridden; anything else is left to the interpreter's own calls.
//
// What the route learns is held weakly, so that the types, functions and
// library handles it has seen go when their owner goes. It also hands back to
// ctypes' pointer-type table the entries of modules that are gone
// (PointerTypeLedger), which ctypes itself would keep for the life of the
// process.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pyglue/pyglue.hpp"
#include "pyglue/type_version.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// A C callable named `name` running `fn` with its positional arguments, for
// weak-reference and collector callbacks; an exception from `fn` becomes the
// interpreter's (reported as unraisable by those callers).
using CallbackBody = std::function<void(PyObject *const *args, Py_ssize_t nargs)>;

inline obj callback(const char *name, CallbackBody fn) {
    static constexpr const char *kCapsule = "pyglue.ctypes_fast.callback";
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
                               PyErr_SetString(PyExc_RuntimeError, "ctypes fast path callback failed");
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
    obj capsule = steal(cap);  // the function holds it, and with it its own method definition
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
inline obj weak_ref(PyObject *o, py::handle on_death) {
    PyObject *r = PyWeakref_NewRef(o, on_death.ptr());
    if (!r) {
        PyErr_Clear();
        return py::none();
    }
    return steal(r);
}

using pyglue::version_valid;

// What the route learnt about a few recently seen types, each entry valid
// while its type's version tag is unchanged (any class attribute change
// invalidates it). Types are held weakly: when one dies, its weak
// reference's callback empties the entry before the memory is freed, so an
// entry never matches a new type at the same address and a look-up compares
// plain pointers.
template <typename Info>
class TypeCache {
  public:
    TypeCache() = default;
    TypeCache(const TypeCache &) = delete;
    TypeCache &operator=(const TypeCache &) = delete;

    // Made with the interpreter running (the callback is a Python object).
    void init() {
        auto weak = anchor_.weak();
        forget_ = callback("forget_type", [weak](PyObject *const *args, Py_ssize_t nargs) {
            auto self = weak.lock();
            if (!self || nargs != 1) return;
            for (auto &s : (*self)->slots_)
                if (s.ref.ptr() == args[0]) s.type = nullptr;
        });
    }

    // The entry for `t`, or null; `fresh` tells whether it still holds.
    Info *find(PyTypeObject *t, bool &fresh) {
        for (auto &s : slots_)
            if (s.type == (PyObject *)t) {
                fresh = version_valid(t) && s.version == t->tp_version_tag;
                return &s.info;
            }
        fresh = false;
        return nullptr;
    }

    // Keeps `info` for `t` in place of `stale` (its entry from `find`), else
    // in a free place or that of a type that died, else in place of the
    // oldest of eight. Null, and nothing kept, for a type without a valid
    // version tag or that takes no weak reference.
    Info *store(PyTypeObject *t, Info info, Info *stale) {
        if (!version_valid(t)) return nullptr;
        Slot fresh;
        fresh.ref = weak_ref((PyObject *)t, forget_);
        if (fresh.ref.is_none()) return nullptr;
        fresh.type = (PyObject *)t;
        fresh.version = t->tp_version_tag;
        fresh.info = std::move(info);
        Slot *slot = nullptr;
        for (auto &s : slots_)
            if (stale && &s.info == stale) slot = &s;
        if (!slot && slots_.size() < 8) {
            slots_.push_back(std::move(fresh));
            return &slots_.back().info;
        }
        for (auto &s : slots_)
            if (!slot && !s.type) slot = &s;
        if (!slot) {
            slot = &slots_[next_];
            next_ = (next_ + 1) % slots_.size();
        }
        *slot = std::move(fresh);
        return &slot->info;
    }

  private:
    struct Slot {
        PyObject *type = nullptr;  // borrowed; null once the type died
        obj ref;                   // weak reference to `type`
        unsigned int version = 0;
        Info info;
    };
    std::vector<Slot> slots_;
    size_t next_ = 0;
    obj forget_;
    Anchor<TypeCache> anchor_{this};
};

// The ctypes objects the checks compare with, taken when the module is loaded.
struct Facility {
    obj module;            // ctypes
    obj cfuncptr_type;     // ctypes._CFuncPtr
    obj simplecdata_type;  // ctypes._SimpleCData
    obj struct_meta;       // type(ctypes.Structure)
    obj cfield_type;       // type of a structure field descriptor
    obj c_double;
    obj c_void_p;
    obj pointer_cache;  // ctypes._pointer_type_cache: POINTER(T) per T
    obj ctypes_dict;    // ctypes.__dict__, to see whether `pointer` was replaced
    obj pointer_fn;     // ctypes.pointer as imported
    obj n_pointer, n_errcheck, n_restype, n_argtypes, n_setattr;
    PyTypeObject *pointer_base = nullptr;                        // ctypes._Pointer
    PyObject *pointer_meta = nullptr;                            // type(ctypes._Pointer)
    PyGetSetDef *funcptr_props[3] = {nullptr, nullptr, nullptr};  // errcheck, restype, argtypes

    void init() {
        module = py::module_::import("ctypes");
        cfuncptr_type = module.attr("_CFuncPtr");
        simplecdata_type = module.attr("_SimpleCData");
        struct_meta = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(module.attr("Structure").ptr()));
        c_double = module.attr("c_double");
        c_void_p = module.attr("c_void_p");
        pointer_cache = module.attr("_pointer_type_cache");
        ctypes_dict = module.attr("__dict__");
        pointer_fn = module.attr("pointer");
        n_pointer = steal(PyUnicode_InternFromString("pointer"));
        n_errcheck = steal(PyUnicode_InternFromString("errcheck"));
        n_restype = steal(PyUnicode_InternFromString("restype"));
        n_argtypes = steal(PyUnicode_InternFromString("argtypes"));
        n_setattr = steal(PyUnicode_InternFromString("__setattr__"));
        obj base = module.attr("_Pointer");
        pointer_base = (PyTypeObject *)base.ptr();  // kept alive by the ctypes module
        pointer_meta = (PyObject *)Py_TYPE(base.ptr());
        py::dict ns;
        ns["_fields_"] = py::list(py::make_tuple(py::make_tuple("x", c_double)));
        obj probe = struct_meta("_probe", py::make_tuple(module.attr("Structure")), ns);
        cfield_type = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(probe.attr("__dict__")["x"].ptr()));
        PyObject *names[3] = {n_errcheck.ptr(), n_restype.ptr(), n_argtypes.ptr()};
        for (int i = 0; i < 3; ++i) {
            PyObject *d = PyDict_GetItemWithError(((PyTypeObject *)cfuncptr_type.ptr())->tp_dict, names[i]);
            if (d && Py_TYPE(d) == &PyGetSetDescr_Type) funcptr_props[i] = ((PyGetSetDescrObject *)d)->d_getset;
        }
    }
};

// Raw memory of a ctypes object (its buffer), or null. Asked for at every
// use: `ctypes.resize` moves the memory of an object that owns it.
inline char *memory(PyObject *o, Py_ssize_t need) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    char *p = view.len >= need ? static_cast<char *>(view.buf) : nullptr;
    PyBuffer_Release(&view);  // the object itself keeps the memory alive
    return p;
}

// ------------------------------------------------------- structure fields

// The exact ctypes type a structure class declares for `name`, or null.
inline PyObject *declared_field_type(PyTypeObject *t, PyObject *name, bool *bitfield) {
    PyObject *mro = t->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *cls = PyTuple_GET_ITEM(mro, i);
        PyObject *dict = ((PyTypeObject *)cls)->tp_dict;
        if (!dict) continue;
        PyObject *fields = PyDict_GetItemString(dict, "_fields_");
        if (!fields) continue;
        obj seq = steal(PySequence_Fast(fields, "_fields_ must be a sequence"));
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.ptr()); ++k) {
            PyObject *entry = PySequence_Fast_GET_ITEM(seq.ptr(), k);
            if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 2) continue;
            int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(entry, 0), name, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (eq) {
                *bitfield = PyTuple_GET_SIZE(entry) > 2;
                return PyTuple_GET_ITEM(entry, 1);
            }
        }
        // The first class in the order that declares fields is the one whose
        // descriptors are found first.
        if (PyDict_GetItem(dict, name)) return nullptr;
    }
    return nullptr;
}

// Where N named fields of a structure type lie: the byte offset of each that
// is a plain c_double, or -1 where the field must take the attribute path.
template <size_t N>
struct DoubleFields {
    Py_ssize_t off[N];
    Py_ssize_t need = 0;  // bytes the plain fields span
    DoubleFields() {
        for (auto &o : off) o = -1;
    }
};

template <size_t N>
class FieldLayouts {
  public:
    void init(const obj (&names)[N]) {
        for (size_t i = 0; i < N; ++i) names_[i] = names[i];
        cache_.init();
    }

    // The layout of `o`'s type, or null when `o` is no ctypes structure whose
    // attributes are read and written plainly (a class's own __setattr__ is
    // accepted only when it is `accepted_setattr`).
    const DoubleFields<N> *of(const Facility &fx, PyObject *o, py::handle accepted_setattr) {
        PyTypeObject *t = Py_TYPE(o);
        bool fresh;
        DoubleFields<N> *stale = cache_.find(t, fresh);
        if (fresh) return stale;  // else the class is new or changed since: read its layout (again)
        if ((PyObject *)Py_TYPE((PyObject *)t) != fx.struct_meta.ptr()) return nullptr;
        if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        if (t->tp_setattro != PyObject_GenericSetAttr && _PyType_Lookup(t, fx.n_setattr.ptr()) != accepted_setattr.ptr())
            return nullptr;
        DoubleFields<N> info;
        for (size_t i = 0; i < N; ++i) {
            PyObject *descr = _PyType_Lookup(t, names_[i].ptr());
            if (!descr || (PyObject *)Py_TYPE(descr) != fx.cfield_type.ptr()) continue;
            bool bitfield = false;
            PyObject *ftype = declared_field_type(t, names_[i].ptr(), &bitfield);
            if (ftype != fx.c_double.ptr() || bitfield) continue;
            auto field_number = [&](const char *what) {
                obj v = steal(PyObject_GetAttrString(descr, what));
                Py_ssize_t n = PyLong_AsSsize_t(v.ptr());
                if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
                return n;
            };
            Py_ssize_t size = field_number("size");
            Py_ssize_t off = field_number("offset");
            if (size != (Py_ssize_t)sizeof(double) || off < 0) continue;
            info.off[i] = off;
            if (off + size > info.need) info.need = off + size;
        }
        return cache_.store(t, std::move(info), stale);
    }

  private:
    obj names_[N];
    TypeCache<DoubleFields<N>> cache_;
};

// ------------------------------------------------------ foreign functions

// Only a plain library handle yields real exports that may be called
// directly, and only functions called with no flags besides cdecl (no errno
// swapping). ctypes' names are read at the call, so that a patched CDLL is
// the one that made the handle.
inline bool plain_handle(py::handle handle) {
    return Py_TYPE(handle.ptr()) == (PyTypeObject *)module_attr("ctypes", "CDLL").ptr();
}

inline bool cdecl_function(py::handle f) {
    PyTypeObject *ft = Py_TYPE(f.ptr());
    if (ft->tp_base != (PyTypeObject *)module_attr("ctypes", "_CFuncPtr").ptr()) return false;
    return steal(PyObject_GetAttrString((PyObject *)ft, "_flags_")).equal(module_attr("ctypes", "_FUNCFLAG_CDECL"));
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
        forget_ = callback("forget_function", [weak](PyObject *const *args, Py_ssize_t nargs) {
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
            PyObject *d = _PyType_Lookup(ft, names[i]);
            own = own && d && Py_TYPE(d) == &PyGetSetDescr_Type &&
                  ((PyGetSetDescrObject *)d)->d_getset == fx.funcptr_props[i];
        }
        unsigned int version = own && version_valid(ft) ? ft->tp_version_tag : 0;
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
inline bool direct_call(const Facility &fx, const TrustedFunctions &trusted, PyObject *func, PyObject *record,
                        DirectCall &out) {
    const TrustedFunctions::Entry *entry = trusted.find(func);
    if (!entry) return false;
    // errcheck, restype and argtypes as a read of the attribute would give them.
    PyTypeObject *ft = Py_TYPE(func);
    bool own_props = version_valid(ft) && ft->tp_version_tag == entry->type_version;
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
    PyObject *ptr_type = PyDict_GetItemWithError(fx.pointer_cache.ptr(), (PyObject *)Py_TYPE(record));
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
    // The address the function object holds now, as ctypes would read it.
    char *fp = memory(func, sizeof(void *));
    void *fn = nullptr;
    if (fp) std::memcpy(&fn, fp, sizeof fn);
    if (!fn) return false;
    char *rp = memory(record, 1);
    if (!rp) return false;
    out.fn = reinterpret_cast<void (*)(void *)>(fn);
    out.arg = rp;
    out.keep_func = py::reinterpret_borrow<obj>(func);
    out.keep_arg = py::reinterpret_borrow<obj>(record);
    return true;
}

// ---------------------------------------------------------- pointer types

// ctypes keeps every pointer type it makes in a process-wide table keyed by
// the pointed-to type, so the structure types of each module that declares
// pointers would stay for the life of the process. The ledger remembers,
// weakly, the entries that appear while a module runs, and hands them back at
// the start of each full collection once the module is gone and nothing else
// reaches their pointer types, so that collection frees them.
class PointerTypeLedger {
  public:
    // The table's keys at one moment. They are held until the comparison: a
    // key released meanwhile (by a collection while a module runs) could
    // otherwise be freed and its address taken by a new type.
    struct Keys {
        obj held;
        std::unordered_set<PyObject *> keys;
    };

    PointerTypeLedger() : groups_(std::make_shared<std::vector<Group>>()) {}

    // Hooks the release into the collector (gc.callbacks).
    void init(const Facility &fx) {
        std::weak_ptr<std::vector<Group>> weak = groups_;
        obj table = fx.pointer_cache;
        obj hook = callback("release_pointer_types", [weak, table](PyObject *const *args, Py_ssize_t nargs) {
            auto groups = weak.lock();
            if (!groups || groups->empty() || nargs != 2 || !full_collection_start(args[0], args[1])) return;
            try {
                release(*groups, table.ptr());
            } catch (...) {
                // Nothing is released this time; the entries stay for a later collection.
                PyErr_Clear();
            }
        });
        module_attr("gc", "callbacks").attr("append")(hook);
    }

    Keys keys(const Facility &fx) const {
        Keys known;
        known.held = steal(PyDict_Keys(fx.pointer_cache.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(known.held.ptr()); ++i)
            known.keys.insert(PyList_GET_ITEM(known.held.ptr(), i));
        return known;
    }

    // Remembers the entries that appeared since `before` was taken, while
    // `module` ran.
    void remember(const Facility &fx, py::handle module, const Keys &before) {
        Group added;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(fx.pointer_cache.ptr(), &pos, &k, &v)) {
            if (before.keys.count(k) || !PyType_Check(k) || !PyType_Check(v)) continue;
            obj wk = weak_ref(k, py::none());
            obj wv = wk.is_none() ? obj(py::none()) : weak_ref(v, py::none());
            if (!wv.is_none()) added.entries.emplace_back(std::move(wk), std::move(wv));
        }
        if (added.entries.empty()) return;
        added.module = weak_ref(module.ptr(), py::none());
        if (!added.module.is_none()) groups_->push_back(std::move(added));
    }

  private:
    struct Group {
        obj module;                               // weak reference to the module that ran
        std::vector<std::pair<obj, obj>> entries;  // weak references (pointed-to type, pointer type)
    };
    std::shared_ptr<std::vector<Group>> groups_;

    // The largest object graph examined in one release; a larger one is left
    // for a later collection.
    static constexpr size_t kMaxGraph = size_t(1) << 20;

    static bool full_collection_start(PyObject *phase, PyObject *info) {
        if (!PyUnicode_Check(phase) || PyUnicode_CompareWithASCIIString(phase, "start") != 0 || !PyDict_Check(info))
            return false;
        PyObject *generation = PyDict_GetItemString(info, "generation");
        if (!generation || !PyLong_Check(generation)) return false;
        long g = PyLong_AsLong(generation);
        if (g == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return g == 2;
    }

    static int visit_into(PyObject *o, void *out) {
        static_cast<std::vector<PyObject *> *>(out)->push_back(o);
        return 0;
    }

    static void referents(PyObject *o, std::vector<PyObject *> &out) {
        out.clear();
        traverseproc traverse = Py_TYPE(o)->tp_traverse;
        if (traverse) traverse(o, visit_into, &out);
    }

    // Drops the remembered entries of gone modules whose pointer type nothing
    // but the table reaches. Such an entry can go safely: the pointer type
    // can never be seen again, so a later POINTER() of the same structure
    // type, if that type lives on, makes a new one that no old object is
    // compared with. What reaches a pointer type is found as the collector
    // finds it: within the graph of the remembered types and what they hold
    // (other types and modules left out), references that the graph's own
    // objects and the table account for are internal; an object with any
    // other reference is reached from outside, and so is all it leads to.
    static void release(std::vector<Group> &groups, PyObject *table) {
        std::vector<std::pair<PyObject *, PyObject *>> live;  // borrowed; no code runs until the table is changed
        std::unordered_set<PyObject *> seen;  // an entry remembered twice (modules run on two threads) counts once
        std::vector<Group> kept;
        for (auto &group : groups) {
            if (PyWeakref_GetObject(group.module.ptr()) != Py_None) {
                kept.push_back(std::move(group));
                continue;
            }
            Group still;
            still.module = std::move(group.module);
            for (auto &e : group.entries) {
                PyObject *t = PyWeakref_GetObject(e.first.ptr()), *p = PyWeakref_GetObject(e.second.ptr());
                if (t == Py_None || p == Py_None) continue;
                PyObject *now = PyDict_GetItemWithError(table, t);
                if (now != p) {
                    PyErr_Clear();
                    continue;  // the table no longer holds this entry
                }
                if (seen.insert(t).second) live.emplace_back(t, p);
                still.entries.push_back(std::move(e));
            }
            if (!still.entries.empty()) kept.push_back(std::move(still));
        }
        groups.swap(kept);
        if (live.empty()) return;

        std::unordered_set<PyObject *> roots;
        for (auto &e : live) roots.insert(e.first), roots.insert(e.second);
        std::unordered_map<PyObject *, Py_ssize_t> refs;  // members of the graph -> references from outside it
        std::vector<PyObject *> members, stack(roots.begin(), roots.end()), out;
        while (!stack.empty()) {
            PyObject *o = stack.back();
            stack.pop_back();
            if (refs.count(o)) continue;
            if (!PyObject_IS_GC(o) || PyModule_Check(o) || (PyType_Check(o) && !roots.count(o))) continue;
            if (members.size() >= kMaxGraph) return;
            refs.emplace(o, Py_REFCNT(o));
            members.push_back(o);
            referents(o, out);
            stack.insert(stack.end(), out.begin(), out.end());
        }
        for (PyObject *o : members) {
            referents(o, out);
            for (PyObject *r : out) {
                auto it = refs.find(r);
                if (it != refs.end()) --it->second;
            }
        }
        for (auto &e : live) --refs[e.first], --refs[e.second];  // the table's key and value

        std::unordered_set<PyObject *> reached;
        for (PyObject *o : members)
            if (refs[o] > 0) stack.push_back(o);
        while (!stack.empty()) {
            PyObject *o = stack.back();
            stack.pop_back();
            if (!reached.insert(o).second) continue;
            referents(o, out);
            for (PyObject *r : out)
                if (refs.count(r) && !reached.count(r)) stack.push_back(r);
        }

        std::vector<obj> release;
        for (auto &e : live)
            if (!reached.count(e.second)) release.push_back(py::reinterpret_borrow<obj>(e.first));
        for (auto &t : release)
            if (PyDict_DelItem(table, t.ptr()) < 0) PyErr_Clear();
    }
};

}  // namespace ctypes_fast
}  // namespace pyglue
