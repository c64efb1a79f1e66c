// Type version tags: the interpreter renews a class's tag on any change to the
// class or its bases, so a fact learnt about a class (its layout, that a
// method is still the module's own) holds while the tag it was learnt under
// is still the class's. Buys: one comparison per call instead of looking the
// class's members up again.
#pragma once

#include "pyglue/cpython/supported.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// Whether `t`'s version tag is valid. Up to 3.12 a change clears a flag (3.10
// keeps the old tag beside it); from 3.13 on the flag is no longer kept and a
// change sets the tag to zero.
inline bool version_valid(PyTypeObject *t) {
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag != 0;
#else
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag;
#endif
}

// `t`'s version tag while valid, else 0.
inline unsigned int type_version(PyTypeObject *t) { return version_valid(t) ? t->tp_version_tag : 0; }

// Whether `t`'s tag is valid and still `seen` (a tag that type_version gave).
inline bool same_type_version(PyTypeObject *t, unsigned int seen) {
    return version_valid(t) && t->tp_version_tag == seen;
}

// `t`'s version tag, given to it first when it has none (a class gets one
// lazily, at its first cached lookup); 0 when the interpreter gives none.
inline unsigned int assign_type_version(PyTypeObject *t) {
    if (!version_valid(t)) {
#if PY_VERSION_HEX >= 0x030C0000
        PyUnstable_Type_AssignVersionTag(t);
#else
        // A cached lookup of any interned name assigns one.
        _PyType_Lookup(t, PYGLUE_NAME("__dict__"));
#endif
    }
    return type_version(t);
}

}  // namespace cpython
}  // namespace pyglue
