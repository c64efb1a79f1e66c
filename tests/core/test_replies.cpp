// Walking the records of actuator replies: where a walk ends and what it
// collected, parameter records, the error word and the firmware version.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/replies.hpp"
#include "core/vocabulary.hpp"

namespace {

namespace rp = twx::replies;
using Bytes = std::vector<uint8_t>;

// Sets a 256-entry table, indexed by code byte, to true for each item code in the vocabulary; walk
// uses it to tell an item record from an unknown code.
std::array<bool, 256> item_table() {
    std::array<bool, 256> t{};
    for (const auto &m : twx::vocab::kItemMembers) t[size_t(m.value)] = true;
    return t;
}
const std::array<bool, 256> kIsItem = item_table();

rp::Walk walk(const Bytes &b) { return rp::walk(b.data(), b.size(), kIsItem); }

}  // namespace

// Each item is a code byte followed by four little-endian bytes, read as float, unsigned or signed
// according to the code: 3F C0 00 00 is 1.5 and FF FF FF FE is -2.
TEST_CASE("replies", items_are_collected_up_to_a_zero_code_or_the_end) {
    // POSITION_FB 1.5, ENCODER_INT_RAW 0x01020304, TORQUE_SENS_RAW -2.
    Bytes two = {0x4C, 0x00, 0x00, 0xC0, 0x3F, 0x42, 0x04, 0x03, 0x02, 0x01, 0x4A, 0xFE, 0xFF, 0xFF, 0xFF};
    rp::Walk w = walk(two);
    CHECK(w.outcome == rp::Outcome::Items);
    CHECK_EQ(w.items.size(), size_t(3));
    if (w.items.size() == 3) {
        CHECK_EQ(w.items[0].code, uint8_t(0x4C));
        CHECK(w.items[0].kind == rp::ItemKind::Float);
        CHECK_EQ(rp::f32_from_bits(w.items[0].raw), 1.5f);
        CHECK(w.items[1].kind == rp::ItemKind::U32);
        CHECK_EQ(w.items[1].raw, uint32_t(0x01020304));
        CHECK(w.items[2].kind == rp::ItemKind::I32);
        CHECK_EQ(rp::i32_from_bits(w.items[2].raw), -2);
    }
    // A zero code ends the walk; what follows it is not looked at, not even
    // an unknown code or a cut record.
    Bytes ended = {0x45, 0, 0, 0, 0, 0x00, 0x01, 0x4C, 0x00};
    w = walk(ended);
    CHECK(w.outcome == rp::Outcome::Items);
    CHECK_EQ(w.items.size(), size_t(1));
    // index is the offset where the walk stopped: 5, at the zero code that follows the one
    // five-byte item.
    CHECK_EQ(w.index, size_t(5));
    // An empty payload is an empty item reply.
    w = walk({});
    CHECK(w.outcome == rp::Outcome::Items);
    CHECK(w.items.empty());
}

TEST_CASE("replies", message_records_end_the_walk) {
    struct Row {
        Bytes payload;
        rp::Outcome outcome;
        size_t index;
        uint8_t code;
    };
    // index and code name the record that ended the walk. A beacon, parameter or error code ends
    // it even after items; an item table miss gives Unknown; a record with too few bytes gives
    // Truncated at its start.
    const Row rows[] = {
        {{0x80, 0x01, 0x00, 0x83, 0x08}, rp::Outcome::Beacon, 0, 0x80},
        {{0x83, 0x30, 0x00, 0x00, 0xE0, 0x40}, rp::Outcome::Parameters, 0, 0x83},
        {{0x83}, rp::Outcome::Parameters, 0, 0x83},  // the code alone: records are the parser's business
        {{0x82, 0x01, 0x10, 0x00, 0x80}, rp::Outcome::Errors, 0, 0x82},
        {{0x01, 0, 0, 0, 0}, rp::Outcome::Unknown, 0, 0x01},
        {{0x45, 0, 0, 0, 0, 0x4E, 0, 0, 0, 0}, rp::Outcome::Unknown, 5, 0x4E},  // 0x4E is no item
        {{0x4C, 0x00, 0x00}, rp::Outcome::Truncated, 0, 0x4C},
        {{0x45, 0, 0, 0, 0, 0x80, 0x01}, rp::Outcome::Truncated, 5, 0x80},
        {{0x82, 1, 2, 3}, rp::Outcome::Truncated, 0, 0x82},
        // An item then a beacon: the beacon ends the walk.
        {{0x45, 0, 0, 0, 0, 0x80, 0x02, 0x00, 0x83, 0x08}, rp::Outcome::Beacon, 5, 0x80},
    };
    for (const Row &r : rows) {
        rp::Walk w = walk(r.payload);
        CHECK_EQ(w.outcome, r.outcome);
        CHECK_EQ(w.index, r.index);
        CHECK_EQ(w.code, r.code);
    }
    // A beacon carries a little-endian 16-bit model and then a 16-bit firmware word: 05 00 is 5
    // and 83 08 is 0x0883.
    rp::Walk beacon = walk({0x80, 0x05, 0x00, 0x83, 0x08});
    CHECK_EQ(beacon.model, uint16_t(5));
    CHECK_EQ(beacon.firmware, uint16_t(0x0883));
    rp::Walk errors = walk({0x82, 0x01, 0x10, 0x00, 0x80});
    // The error word is four little-endian bytes, so 01 10 00 80 gives 0x80001001.
    CHECK_EQ(errors.error_word, uint32_t(0x80001001));
}

TEST_CASE("replies", every_item_code_has_its_kind) {
    const uint8_t unsigned_codes[] = {0x42, 0x44, 0x60, 0x61, 0x62, 0x63, 0x90};
    int u32 = 0, i32 = 0, f32 = 0;
    // Every vocabulary item falls into one of the three kinds: seven are unsigned, one is signed
    // and 41 are float, so a new item code changes these counts.
    for (const auto &m : twx::vocab::kItemMembers) {
        rp::ItemKind k = rp::item_kind_for_code(uint8_t(m.value));
        u32 += k == rp::ItemKind::U32;
        i32 += k == rp::ItemKind::I32;
        f32 += k == rp::ItemKind::Float;
    }
    CHECK_EQ(u32, 7);
    CHECK_EQ(i32, 1);
    CHECK_EQ(f32, 41);
    for (uint8_t c : unsigned_codes) CHECK(rp::item_kind_for_code(c) == rp::ItemKind::U32);
    CHECK(rp::item_kind_for_code(0x4A) == rp::ItemKind::I32);
    CHECK(rp::item_kind_for_code(0x73) == rp::ItemKind::Float);
}

TEST_CASE("replies", parameter_records_are_whole_and_end_at_a_zero_code) {
    // Each record is a code followed by four bytes. 0x30 reads as the float 7.0 and 0x80 as the
    // unsigned word 0x0883; the third record has only three bytes and is dropped.
    Bytes body = {0x30, 0x00, 0x00, 0xE0, 0x40, 0x80, 0x83, 0x08, 0x00, 0x00, 0x02, 0x00, 0x00};
    std::vector<rp::ParamRecord> recs = rp::parameter_records(body.data(), body.size());
    CHECK_EQ(recs.size(), size_t(2));  // the cut third record is dropped
    if (recs.size() == 2) {
        CHECK_EQ(recs[0].code, uint8_t(0x30));
        CHECK_EQ(rp::f32_from_bits(recs[0].raw), 7.0f);
        CHECK_EQ(recs[1].code, uint8_t(0x80));
        CHECK_EQ(recs[1].raw, uint32_t(0x0883));
    }
    // The zero code at offset 5 stops parsing, so the complete record after it is never returned.
    Bytes stopped = {0x01, 0, 0, 0x80, 0x3F, 0x00, 0x02, 0, 0, 0, 0};
    CHECK_EQ(rp::parameter_records(stopped.data(), stopped.size()).size(), size_t(1));
    // A null pointer with zero length is accepted and gives no records.
    CHECK(rp::parameter_records(nullptr, 0).empty());
    for (int code : {0x80, 0x82, 0x83, 0x84}) CHECK(rp::parameter_is_u32(uint8_t(code)));
    for (int code : {0x01, 0x30, 0x81, 0x85}) CHECK(!rp::parameter_is_u32(uint8_t(code)));
}

TEST_CASE("replies", error_word_decodes_known_bits_in_order) {
    // Results come in bit order and only for bits that have a text.
    auto bits = rp::decode_errors(0x80001003u);  // bits 0, 1, 12, 31; bit 1 has no text
    CHECK_EQ(bits.size(), size_t(3));
    if (bits.size() == 3) {
        CHECK_EQ(bits[0].first, 0);
        CHECK_EQ(std::string(bits[0].second), std::string("Overtemperature"));
        CHECK_EQ(bits[1].first, 12);
        CHECK_EQ(std::string(bits[1].second), std::string("Control overrun"));
        CHECK_EQ(bits[2].first, 31);
        CHECK_EQ(std::string(bits[2].second), std::string("External encoder error"));
    }
    auto all = rp::decode_errors(0xFFFFFFFFu);
    // Sixteen bits have a text in all, and each entry's bit is below the next one's.
    CHECK_EQ(all.size(), size_t(16));
    for (size_t i = 1; i < all.size(); ++i) CHECK(all[i - 1].first < all[i].first);
    CHECK(rp::decode_errors(0).empty());
    CHECK(rp::decode_errors(0x1FFC0C02u).empty());  // only bits without a text
}

TEST_CASE("replies", firmware_version_text) {
    // The version is read from bits 15 to 0 as five, five and six bits: 0x0883 >> 11 = 1, (0x0883
    // >> 6) & 31 = 2 and 0x0883 & 63 = 3, giving 1.2.3.
    CHECK_EQ(rp::firmware_version_text(0x0883), std::string("1.2.3"));
    CHECK_EQ(rp::firmware_version_text(0xFFFF), std::string("31.31.63"));
    CHECK_EQ(rp::firmware_version_text(0), std::string("0.0.0"));
    CHECK_EQ(rp::firmware_version_text(0x10000), std::string("0.0.0"));  // bits above 15 do not count
}
