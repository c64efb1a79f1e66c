// Actuator replies, with no Python dependency: walking the 5-byte reply
// records, decoding the error word and the firmware version text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/packing.hpp"
#include "core/vocabulary.hpp"

namespace twx::replies {

template <typename Code>
constexpr uint8_t code_byte(Code c) {
    return static_cast<uint8_t>(c);
}

constexpr uint8_t kBeacon = code_byte(vocab::Other::BEACON);
constexpr uint8_t kErrors = code_byte(vocab::Other::ERRORS);
constexpr uint8_t kParameters = code_byte(vocab::Other::PARAMETERS);
constexpr size_t kRecordSize = 5;
constexpr uint8_t kModeParameter = code_byte(vocab::Parameter::MODE);

// Number packing lives in its own header; its names are also reachable here,
// where the reply code has always found them.
using packing::f32_bits;
using packing::f32_from_bits;
using packing::i32_from_bits;
using packing::put_u32_le;
using packing::u16_le;
using packing::u32_le;

// ----------------------------------------------------------- feedback items

enum class ItemKind : uint8_t { None = 0, Float, U32, I32 };

// How each item code's four bytes are read: raw counts, error counters, the
// error word and the boolean debug signal are unsigned, the raw torque sensor
// is signed, everything else is a float.
inline ItemKind item_kind_for_code(uint8_t code) {
    using vocab::Item;
    switch (static_cast<Item>(code)) {
        case Item::ENCODER_INT_RAW: case Item::ENCODER_EXT_RAW: case Item::ERRORS_ENCODER_INT:
        case Item::ERRORS_ENCODER_EXT: case Item::ERRORS_OVERRUN: case Item::ERROR_BITS:
        case Item::DEBUG_SIGNAL_BOOL:
            return ItemKind::U32;
        case Item::TORQUE_SENS_RAW:
            return ItemKind::I32;
        default:
            return ItemKind::Float;
    }
}

struct ItemRecord {
    uint8_t code;
    ItemKind kind;
    uint32_t raw;
};

enum class Outcome : uint8_t {
    Items,       // walk ended at a zero code or the payload's end: items collected
    Beacon,      // ping reply
    Parameters,  // parameter reply: records follow the message code
    Errors,      // error report
    Unknown,     // unknown record code: log and drop
    Truncated,   // a record shorter than its four value bytes
};

struct Walk {
    Outcome outcome = Outcome::Items;
    std::vector<ItemRecord> items;
    size_t index = 0;  // offset of the record that ended the walk
    uint8_t code = 0;  // code of that record
    uint16_t model = 0, firmware = 0;
    uint32_t error_word = 0;
};

// Walks the records of one reply, handing each feedback item record to
// `on_item` as it is read; the returned Walk's `items` stays empty. The items
// count only when the walk ends with Outcome::Items. `is_item` tells which
// codes are feedback items (the vocabulary lives with the actuator classes).
template <typename OnItem>
inline Walk walk_items(const uint8_t *data, size_t n, const std::array<bool, 256> &is_item, OnItem &&on_item) {
    Walk w;
    size_t i = 0;
    while (i < n) {
        uint8_t code = data[i];
        w.index = i;
        w.code = code;
        if (code == 0) break;
        if (code == kParameters) {
            w.outcome = Outcome::Parameters;
            return w;
        }
        bool known = code == kBeacon || code == kErrors || is_item[code];
        if (!known) {
            w.outcome = Outcome::Unknown;
            return w;
        }
        if (n - i < kRecordSize) {
            w.outcome = Outcome::Truncated;
            return w;
        }
        const uint8_t *v = data + i + 1;
        if (code == kBeacon) {
            w.outcome = Outcome::Beacon;
            w.model = u16_le(v);
            w.firmware = u16_le(v + 2);
            return w;
        }
        if (code == kErrors) {
            w.outcome = Outcome::Errors;
            w.error_word = u32_le(v);
            return w;
        }
        on_item(ItemRecord{code, item_kind_for_code(code), u32_le(v)});
        i += kRecordSize;
    }
    w.outcome = Outcome::Items;
    return w;
}

// Walks the records of one reply, collecting the item records in `items`.
inline Walk walk(const uint8_t *data, size_t n, const std::array<bool, 256> &is_item) {
    std::vector<ItemRecord> items;
    items.reserve(n / kRecordSize + 1);
    Walk w = walk_items(data, n, is_item, [&](const ItemRecord &r) { items.push_back(r); });
    w.items = std::move(items);
    return w;
}

// ------------------------------------------------------------- parameters

struct ParamRecord {
    uint8_t code;
    uint32_t raw;
};

// Records after the message code of a parameter reply: whole records only,
// up to the first zero code.
inline std::vector<ParamRecord> parameter_records(const uint8_t *data, size_t n) {
    std::vector<ParamRecord> out;
    size_t count = n / kRecordSize;
    out.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const uint8_t *r = data + k * kRecordSize;
        if (r[0] == 0) break;
        out.push_back(ParamRecord{r[0], u32_le(r + 1)});
    }
    return out;
}

// The version word, the serial number, the model id and the control version
// are integers; every other parameter is a float.
inline bool parameter_is_u32(uint8_t code) {
    using vocab::Parameter;
    switch (static_cast<Parameter>(code)) {
        case Parameter::FIRMWARE_VERSION: case Parameter::SERIAL_NUMBER: case Parameter::DEVICE_MODEL:
        case Parameter::CONTROL_VERSION:
            return true;
        default:
            return false;
    }
}

// --------------------------------------------------------------- error word

// Errors of bits up to this one are only logged by default; a higher bit
// stops the actuator.
constexpr int kHighestLogOnlyErrorBit = 15;

inline const char *error_text(int bit) {
    switch (bit) {
        case 0: return "Overtemperature";
        case 2: return "Position reference maximum";
        case 3: return "Position reference minimum";
        case 4: return "Speed feedback maximum";
        case 5: return "VBUS out of range";
        case 6: return "Torque reference maximum";
        case 7: return "Torque feedback maximum";
        case 8: return "Position feedback maximum";
        case 9: return "Position feedback minimum";
        case 12: return "Control overrun";
        case 13: return "Communication overrun";
        case 16: return "Current maximum";
        case 17: return "Invalid limits";
        case 29: return "VBUS critical range";
        case 30: return "Internal encoder error";
        case 31: return "External encoder error";
        default: return nullptr;
    }
}

// Set bits that have a text, in ascending bit order; other bits are ignored.
inline std::vector<std::pair<int, const char *>> decode_errors(uint32_t word) {
    std::vector<std::pair<int, const char *>> out;
    for (int bit = 0; bit < 32; ++bit) {
        if (!(word & (uint32_t(1) << bit))) continue;
        if (const char *t = error_text(bit)) out.emplace_back(bit, t);
    }
    return out;
}

// ------------------------------------------------------- firmware version

// major (bits 15..11), minor (10..6), patch (5..0): 0x0883 is "1.2.3".
inline std::string firmware_version_text(uint32_t word) {
    return std::to_string((word >> 11) & 0x1F) + "." + std::to_string((word >> 6) & 0x1F) + "." +
           std::to_string(word & 0x3F);
}

}  // namespace twx::replies
