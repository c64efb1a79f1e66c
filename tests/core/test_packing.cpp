// Single-precision packing as the interpreter packs 'f': nearest value, NaN
// and infinities kept, subnormals rounded to even, and finite values beyond
// the range refused instead of becoming infinity.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "check.hpp"
#include "core/packing.hpp"

namespace {

namespace rp = twx::packing;

struct Row {
    double value;
    uint32_t bits;
};

bool packs(double v, uint32_t &bits) { return rp::f32_bits(v, bits); }

}  // namespace

TEST_CASE("packing", floats_pack_to_their_nearest_single) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {1.0, 0x3F800000}, {-2.0, 0xC0000000}, {0.0, 0x00000000}, {-0.0, 0x80000000},
        {0.1, 0x3DCCCCCD},             // rounded
        {16777217.0, 0x4B800000},      // halfway: to even, down
        {16777219.0, 0x4B800002},      // halfway: to even, up
        {nan, 0x7FC00000}, {-nan, 0xFFC00000}, {inf, 0x7F800000}, {-inf, 0xFF800000},
        {double(FLT_MAX), 0x7F7FFFFF},
        {std::ldexp(1.0, -126), 0x00800000},                      // smallest normal
        {std::ldexp(1.0, -126) * (1 - std::ldexp(1.0, -23)), 0x007FFFFF},  // largest subnormal
        {std::ldexp(1.0, -149), 0x00000001},                      // smallest subnormal
        {1.5 * std::ldexp(1.0, -149), 0x00000002},                // halfway: to even, up
        {std::ldexp(1.0, -150), 0x00000000},                      // halfway: to even, zero
        {-std::ldexp(1.0, -150), 0x80000000},                     // keeps its sign
        {std::ldexp(1.0, -151), 0x00000000},
        {5e-324, 0x00000000},                                     // a double subnormal
    };
    for (const Row &r : rows) {
        uint32_t bits = 0xDEADBEEF;
        CHECK(packs(r.value, bits));
        CHECK_EQ(bits, r.bits);
    }
    // A signalling NaN with a payload goes out as the plain quiet NaN.
    uint64_t snan_bits = 0x7FF0000000000100ull;
    double snan;
    std::memcpy(&snan, &snan_bits, 8);
    uint32_t bits = 0;
    CHECK(packs(snan, bits));
    CHECK_EQ(bits, uint32_t(0x7FC00000));
}

TEST_CASE("packing", nan_keeps_its_sign_and_the_top_of_its_payload) {
    // As the interpreter packs 'f': the payload's 23 highest bits, quieted.
    const struct {
        uint64_t nan;
        uint32_t bits;
    } rows[] = {
        {0x7FFC000000000000ull, 0x7FE00000},  // a quiet NaN with a payload
        {0xFFF8000020000000ull, 0xFFC00001},  // the lowest payload bit that fits
        {0x7FF800001FFFFFFFull, 0x7FC00000},  // bits below it are dropped
        {0x7FF4000000000000ull, 0x7FE00000},  // signalling: quieted, payload kept
        {0xFFF7FFFFFFFFFFFFull, 0xFFFFFFFF},
        {0x7FF0000000000001ull, 0x7FC00000},
    };
    for (const auto &r : rows) {
        double nan;
        std::memcpy(&nan, &r.nan, 8);
        uint32_t bits = 0;
        CHECK(packs(nan, bits));
        CHECK_EQ(bits, r.bits);
    }
}

TEST_CASE("packing", values_beyond_single_precision_are_refused) {
    // From FLT_MAX plus half an ulp on, the nearest single is infinity.
    const double limit = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    uint32_t bits = 0;
    CHECK(packs(std::nextafter(limit, 0.0), bits));
    CHECK_EQ(bits, uint32_t(0x7F7FFFFF));
    CHECK(packs(-std::nextafter(limit, 0.0), bits));
    CHECK_EQ(bits, uint32_t(0xFF7FFFFF));
    for (double v : {limit, -limit, 1e39, -1e39, DBL_MAX, -DBL_MAX}) CHECK(!packs(v, bits));
}

TEST_CASE("packing", integers_are_little_endian) {
    const uint8_t b[] = {0x04, 0x03, 0x02, 0x01, 0xFF};
    CHECK_EQ(rp::u32_le(b), uint32_t(0x01020304));
    CHECK_EQ(rp::u16_le(b), uint16_t(0x0304));
    uint8_t out[4];
    rp::put_u32_le(0xA1B2C3D4u, out);
    CHECK_EQ(out[0], uint8_t(0xD4));
    CHECK_EQ(out[3], uint8_t(0xA1));
    CHECK_EQ(rp::i32_from_bits(0xFFFFFFFFu), -1);
    CHECK_EQ(rp::i32_from_bits(0x80000000u), std::numeric_limits<int32_t>::min());
    CHECK_EQ(rp::f32_from_bits(0x3FC00000u), 1.5f);
    CHECK(std::isnan(rp::f32_from_bits(0x7FC00000u)));
    // Every packed single reads back as itself.
    for (uint32_t bits : {0x00000001u, 0x007FFFFFu, 0x3DCCCCCDu, 0x7F7FFFFFu, 0xFF800000u}) {
        uint32_t again = 0;
        CHECK(packs(double(rp::f32_from_bits(bits)), again));
        CHECK_EQ(again, bits);
    }
}
