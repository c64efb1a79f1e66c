// How numbers sit on the wire, with no Python dependency: little-endian
// integers, and single-precision floats packed as the interpreter packs
// struct format 'f' (nearest value; NaN, with its sign and payload, and
// infinities kept; a finite value that would round to infinity refused).
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace twx::packing {

inline uint32_t u32_le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t u16_le(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline int32_t i32_from_bits(uint32_t bits) {
    int32_t v;
    std::memcpy(&v, &bits, 4);
    return v;
}
inline float f32_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline void put_u32_le(uint32_t v, uint8_t *out) {
    out[0] = uint8_t(v);
    out[1] = uint8_t(v >> 8);
    out[2] = uint8_t(v >> 16);
    out[3] = uint8_t(v >> 24);
}

// Nearest single-precision value of a double, as the interpreter packs 'f':
// false when the value is finite but too large (it would round to infinity).
// No C conversion ever sees a NaN or an out-of-range value.
inline bool f32_bits(double d, uint32_t &bits) {
    float f;
    if (std::isnan(d)) {
        // The interpreter's pack keeps a NaN's sign and the 23 highest bits
        // of its payload, and sets the quiet bit; done on the bits, as no C
        // conversion may see the NaN.
        uint64_t u;
        std::memcpy(&u, &d, 8);
        bits = (uint32_t(u >> 32) & 0x80000000u) | 0x7FC00000u | (uint32_t(u >> 29) & 0x007FFFFFu);
        return true;
    }
    if (std::isinf(d)) {
        bits = std::signbit(d) ? 0xFF800000u : 0x7F800000u;
        return true;
    }
    double a = std::fabs(d);
    // FLT_MAX plus half an ulp: from there on (ties go to the even infinity)
    // rounding gives infinity.
    const double limit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    if (a >= limit) return false;
    f = a > double(FLT_MAX) ? FLT_MAX : static_cast<float>(a);
    if (std::signbit(d)) f = -f;
    std::memcpy(&bits, &f, 4);
    return true;
}

}  // namespace twx::packing
