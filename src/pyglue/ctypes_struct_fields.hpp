// Where the fields of a ctypes structure lie, for the direct route to read
// and write them in the structure's memory (see ctypes_facility.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/type_cache.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// The exact ctypes type a structure class declares for `name`, or null.
inline PyObject *declared_field_type(PyTypeObject *t, PyObject *name, bool *bitfield) {
    PyObject *mro = t->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = cpython::type_dict((PyTypeObject *)PyTuple_GET_ITEM(mro, i));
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
        if (t->tp_setattro != PyObject_GenericSetAttr &&
            cpython::class_attribute(t, fx.n_setattr.ptr()) != accepted_setattr.ptr())
            return nullptr;
        DoubleFields<N> info;
        for (size_t i = 0; i < N; ++i) {
            PyObject *descr = cpython::class_attribute(t, names_[i].ptr());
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

}  // namespace ctypes_fast
}  // namespace pyglue
