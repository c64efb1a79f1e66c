// How a twin structure's fields lie in its memory (what kind of value each
// holds, at which offset), the layout of one structure class as a whole, and
// the reads of a field straight from that memory, as ctypes would give it.
// Holds the GIL (the reads make ints and floats) and runs no Python code;
// whether a layout may be used for an object is layout_cache.hpp's job.
// Included only by the virtual actuator's module and its headers.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstdint>
#include <cstring>

#include "pyglue/cpython/type_version.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/twin_fields.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

enum class Kind { Double, Float, Bool, SInt, UInt, General, Absent };
struct FieldInfo {
    Kind kind = Kind::General;
    Py_ssize_t off = 0;
    int size = 0;
};

// A version tag is given lazily, on the first cached lookup.
inline unsigned int version_of(PyTypeObject *t) { return pyglue::cpython::assign_type_version(t); }

// The layout of one twin structure type for one structure of the sample.
struct StructLayout {
    obj type;
    unsigned int version = 0;
    tv::StructId s = tv::kInfo;
    bool usable = false;
    Py_ssize_t need = 0;
    FieldInfo fields[32];  // indexed from kStructBegin[s]
};

// A field read from memory, as ctypes would give it.
// An integer field's value as 64 bits: sign-extended when signed,
// zero-extended when not.
inline uint64_t integer_bits(const FieldInfo &f, const char *p) {
    int64_t v = 0;
    switch (f.size) {
        case 1: v = f.kind == Kind::SInt ? int8_t(*p) : int64_t(uint8_t(*p)); break;
        case 2: { int16_t x; std::memcpy(&x, p, 2); v = f.kind == Kind::SInt ? x : int64_t(uint16_t(x)); break; }
        case 4: { int32_t x; std::memcpy(&x, p, 4); v = f.kind == Kind::SInt ? x : int64_t(uint32_t(x)); break; }
        default: std::memcpy(&v, p, 8); break;
    }
    return static_cast<uint64_t>(v);
}

// The int an integer field's bits stand for.
inline PyObject *integer_object(const FieldInfo &f, uint64_t bits) {
    return f.kind == Kind::SInt ? PyLong_FromLongLong(static_cast<int64_t>(bits)) : PyLong_FromUnsignedLongLong(bits);
}

inline PyObject *read_object(const FieldInfo &f, const char *base) {
    const char *p = base + f.off;
    switch (f.kind) {
        case Kind::Double: {
            double d;
            std::memcpy(&d, p, 8);
            return PyFloat_FromDouble(d);
        }
        case Kind::Float: {
            float d;
            std::memcpy(&d, p, 4);
            return PyFloat_FromDouble(d);
        }
        case Kind::Bool: return Py_NewRef(*p ? Py_True : Py_False);
        case Kind::SInt:
        case Kind::UInt: return integer_object(f, integer_bits(f, p));
        default: return nullptr;
    }
}
inline double read_real(const FieldInfo &f, const char *base) {
    const char *p = base + f.off;
    switch (f.kind) {
        case Kind::Double: { double d; std::memcpy(&d, p, 8); return d; }
        case Kind::Float: { float d; std::memcpy(&d, p, 4); return d; }
        case Kind::Bool: return *p ? 1.0 : 0.0;
        default: {
            PyObject *o = read_object(f, base);
            double d = PyLong_AsDouble(o);
            Py_DECREF(o);
            return d;
        }
    }
}

}  // namespace virt
}  // namespace twx
