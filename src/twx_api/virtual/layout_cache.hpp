// The layout of a twin structure's class, learnt from its ctypes field
// descriptors the first time an object of it is read and kept in the module
// state while the class keeps its version tag (any change to the class gives
// it a new one). A layout is usable only for a plain ctypes structure whose
// attributes and buffer are ctypes' own, so that reading its fields from its
// memory gives what the attributes would. Holds the GIL; learning a layout
// reads the class's descriptors and _fields_, and raises what they raise.
// Included only by the virtual actuator's module and its headers.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <memory>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "pyglue/ctypes_struct_fields.hpp"
#include "pyglue/released_later.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/twin_fields.hpp"
#include "twx_api/virtual/twin_layouts.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {


// The layout of `o`'s type as structure `s`, or null when the object is no
// plain ctypes structure whose fields can be read from its memory.
// Shared: a window keeps the layouts it uses while the cache moves on.
using LayoutPtr = std::shared_ptr<const StructLayout>;
// Learning a layout reads the class's descriptors, which may run Python
// code: `unsettled` is then set. A layout the cache lets go of is dropped
// with `dropped`.
inline LayoutPtr layout_of(State &st, PyObject *o, tv::StructId s, bool &unsettled, pyglue::ReleasedLater &dropped) {
    PyTypeObject *t = Py_TYPE(o);
    auto fits = [&](const LayoutPtr &l) {
        return l->type.ptr() == (PyObject *)t && l->s == s && pyglue::cpython::same_type_version(t, l->version);
    };
    size_t &hint = st.layout_hint[s];
    if (hint < st.layouts.size() && fits(st.layouts[hint])) return st.layouts[hint]->usable ? st.layouts[hint] : nullptr;
    for (size_t i = 0; i < st.layouts.size(); ++i)
        if (fits(st.layouts[i])) {
            hint = i;
            return st.layouts[i]->usable ? st.layouts[i] : nullptr;
        }
    unsettled = true;
    // The class as it is before its descriptors are read (which may run
    // Python code that changes it): a layout learnt on a class that changed
    // meanwhile is kept for none.
    unsigned int before = version_of(t);
    auto made = std::make_shared<StructLayout>();
    StructLayout &l = *made;
    l.type = borrow((PyObject *)t);
    l.s = s;
    l.usable = (PyObject *)Py_TYPE((PyObject *)t) == st.fx.struct_meta.ptr() &&
               t->tp_getattro == PyObject_GenericGetAttr && same_buffer(st, o);
    for (size_t i = tv::kStructBegin[s]; l.usable && i < tv::kStructBegin[s + 1]; ++i) {
        FieldInfo &f = l.fields[i - tv::kStructBegin[s]];
        PyObject *name = st.field_names[i].ptr();
        PyObject *descr = pyglue::cpython::class_attribute(t, name);
        if (!descr) {
            f.kind = Kind::Absent;
            continue;
        }
        f.kind = Kind::General;
        if ((PyObject *)Py_TYPE(descr) != st.fx.cfield_type.ptr()) continue;
        // The type ctypes gave the field, not what `_fields_` says now (a
        // list may be changed in place); a bit field's size is no byte count
        // and fails the size check below.
        PyObject *ftype = st.fx.field_type(descr);
        if (!ftype) continue;
        Kind kind = Kind::General;
        for (auto &sim : st.simple_types)
            if (sim.type.ptr() == ftype) kind = sim.kind;
        if (kind == Kind::General) continue;
        Py_ssize_t size = PyLong_AsSsize_t(get_attr(descr, PYGLUE_NAME("size")).ptr());
        Py_ssize_t off = PyLong_AsSsize_t(get_attr(descr, PYGLUE_NAME("offset")).ptr());
        if (PyErr_Occurred()) throw py::error_already_set();
        bool ok = (kind == Kind::Double && size == 8) || (kind == Kind::Float && size == 4) ||
                  (kind == Kind::Bool && size == 1) ||
                  ((kind == Kind::SInt || kind == Kind::UInt) && (size == 1 || size == 2 || size == 4 || size == 8));
        if (!ok || off < 0) continue;
        f.kind = kind;
        f.off = off;
        f.size = static_cast<int>(size);
        if (off + size > l.need) l.need = off + size;
    }
    l.version = before;
    if (!before || !pyglue::cpython::same_type_version(t, before)) return nullptr;
    if (st.layouts.size() >= 32) {
        dropped.keep_borrowed(st.layouts.front()->type.ptr());
        st.layouts.erase(st.layouts.begin());
    }
    st.layouts.push_back(made);
    return l.usable ? made : nullptr;
}

}  // namespace virt
}  // namespace twx
