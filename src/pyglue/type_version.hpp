// Type version tags: a cache keyed by a type stays good while the type's
// version tag is valid and unchanged (any change to the class renews it).
#pragma once

#include <Python.h>

namespace pyglue __attribute__((visibility("hidden"))) {

// Up to 3.12 a change clears a flag (3.10 keeps the old tag beside it); from
// 3.13 on the flag is no longer kept and a change sets the tag to zero.
inline bool version_valid(PyTypeObject *t) {
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag != 0;
#else
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag;
#endif
}

}  // namespace pyglue
