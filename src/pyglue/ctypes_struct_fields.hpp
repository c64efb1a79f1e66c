// Where the fields of a ctypes structure lie, for the direct route to read
// and write them in the structure's memory (see ctypes_facility.hpp).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstddef>
#include <utility>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/type_cache.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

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
        bool learnt;
        return of(fx, o, accepted_setattr, learnt);
    }

    // The same; `learnt` tells whether the layout was read from the class
    // now, which may have run Python code (a look-up in a namespace that
    // holds a key of another kind compares it by its __eq__; keeping the
    // class's weak reference allocates): the caller holds `o` and reads
    // again whatever else it read before. A layout given back holds for the
    // class as it is when this returns.
    const DoubleFields<N> *of(const Facility &fx, PyObject *o, py::handle accepted_setattr, bool &learnt) {
        PyTypeObject *t = Py_TYPE(o);
        bool fresh;
        learnt = false;
        DoubleFields<N> *stale = cache_.find(t, fresh);
        if (fresh) return stale;  // else the class is new or changed since: read its layout (again)
        if ((PyObject *)Py_TYPE((PyObject *)t) != fx.struct_meta.ptr()) return nullptr;
        learnt = true;
        // Learnt under this tag, and kept only while the class still has it
        // once the learning (and the keeping) is over.
        unsigned int version = cpython::assign_type_version(t);
        if (!version) return nullptr;
        if (t->tp_getattro != PyObject_GenericGetAttr) return nullptr;
        if (t->tp_setattro != PyObject_GenericSetAttr &&
            cpython::class_attribute(t, fx.n_setattr.ptr()) != accepted_setattr.ptr())
            return nullptr;
        DoubleFields<N> info;
        for (size_t i = 0; i < N; ++i) {
            PyObject *descr = cpython::class_attribute(t, names_[i].ptr());
            if (!descr || (PyObject *)Py_TYPE(descr) != fx.cfield_type.ptr()) continue;
            // The type ctypes gave the field, not what `_fields_` says now (a
            // list may be changed in place); a bit field's size is no byte
            // count and fails the size check below.
            if (fx.field_type(descr) != fx.c_double.ptr()) continue;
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
        if (!cpython::same_type_version(t, version)) return nullptr;
        const DoubleFields<N> *kept = cache_.store(t, std::move(info), stale);
        return kept && cpython::same_type_version(t, version) ? kept : nullptr;
    }

  private:
    obj names_[N];
    TypeCache<DoubleFields<N>> cache_;
};

}  // namespace ctypes_fast
}  // namespace pyglue
