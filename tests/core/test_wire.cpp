// The header word and the serial frame around a payload.
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/wire.hpp"

// Priority is active low: a true flag leaves bit 15 clear. High speed sets bit 14, and the address
// fills the low 14 bits. For example, 0x10 with neither flag gives 0x8010.
TEST_CASE("wire", header_word_packs_address_and_flags) {
    struct Row {
        uint32_t address;
        bool priority, high_speed;
        uint16_t word;
    };
    const Row rows[] = {
        {0x10, true, false, 0x0010},   {0x10, false, false, 0x8010}, {0x10, true, true, 0x4010},
        {0x10, false, true, 0xC010},   {0x4010, true, false, 0x0010},  // masked, not refused
        {0xFFFFFFFFu, true, false, 0x3FFF},                            // -1 as two's complement
    };
    for (const Row &r : rows) CHECK_EQ(twx::header_word(r.address, r.priority, r.high_speed), r.word);

    // 0xC123 has bits 15 and 14 set and address 0x123, which is 291. priority_bit reports the raw
    // bit, not the flag.
    twx::HeaderFields f = twx::parse_header_word(0xC123);
    CHECK_EQ(f.address, 291);
    CHECK_EQ(f.priority_bit, 1);
    CHECK_EQ(f.can_high_speed_bit, 1);
    f = twx::parse_header_word(0x4000);
    CHECK_EQ(f.address, 0);
    CHECK_EQ(f.priority_bit, 0);
    CHECK_EQ(f.can_high_speed_bit, 1);
    f = twx::parse_header_word(0x18010);  // bits above 15 are ignored
    CHECK_EQ(f.address, 16);
    CHECK_EQ(f.priority_bit, 1);

    // Parsing a built word gives back what was packed, for every address.
    int mismatches = 0;
    // All 16384 addresses are tried with four flag pairs. The expected priority_bit is inverted
    // because the packed bit is active low.
    for (uint32_t a = 0; a <= 0x3FFF; ++a)
        for (int flags = 0; flags < 4; ++flags) {
            bool prio = flags & 1, hs = flags & 2;
            twx::HeaderFields g = twx::parse_header_word(twx::header_word(a, prio, hs));
            mismatches += g.address != int(a) || g.priority_bit != (prio ? 0 : 1) || g.can_high_speed_bit != (hs ? 1 : 0);
        }
    CHECK_EQ(mismatches, 0);
}

// The first address lands at bit 14 and up, and the second fills the low 14 bits: 0x10 << 14 is
// 0x40000, plus 0x20 gives 0x40020.
TEST_CASE("wire", can_identifier_masks_both_addresses) {
    CHECK_EQ(twx::can_identifier(0x10, 0x20), uint32_t(0x40020));
    CHECK_EQ(twx::can_identifier(0x3FFF, 0x3FFF), uint32_t(268435455));  // the 28 low bits
    CHECK_EQ(twx::can_identifier(0x4001, 1), uint32_t(0x4001));          // source masked to 1
    CHECK_EQ(twx::can_identifier(0xFFFFFFFFu, 0xFFFFFFFFu) >> 28, uint32_t(0));  // bit 28 stays clear
}

// A frame is 0xFE, the header word low byte first, a length byte, the payload and then 0xFD, so
// one payload byte makes six bytes.
TEST_CASE("wire", frame_wraps_the_payload) {
    const uint8_t payload[] = {0x2A};
    std::string f = twx::encode_frame(0x8010, payload, 1);
    CHECK_EQ(std::vector<uint8_t>(f.begin(), f.end()), (std::vector<uint8_t>{0xFE, 0x10, 0x80, 0x01, 0x2A, 0xFD}));
    f = twx::encode_frame(0x0010, nullptr, 0);
    CHECK_EQ(std::vector<uint8_t>(f.begin(), f.end()), (std::vector<uint8_t>{0xFE, 0x10, 0x00, 0x00, 0xFD}));
    // Even when every payload byte equals the end marker, the frame stays kFrameSize long and byte
    // 3 holds the length 59.
    std::vector<uint8_t> longest(twx::kMaxPayloadSize, 0xFD);
    f = twx::encode_frame(0x3FFE, longest.data(), longest.size());
    CHECK_EQ(f.size(), size_t(twx::kFrameSize));
    CHECK_EQ(uint8_t(f[3]), uint8_t(59));
    CHECK_EQ(twx::kMaxPayloadSize, 59);
}
