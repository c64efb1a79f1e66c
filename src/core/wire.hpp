// The TWX wire format, with no Python dependency: constants, the header word
// and the serial frame around a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace twx {

constexpr int kDirectAddress = 0;
constexpr int kAddressMin = 0;
constexpr int kAddressMax = 0x3FFE;  // 0x3FFF fits the field but is no address
constexpr int kAddressMask = 0x3FFF;
constexpr int kActuatorAddressMin = 0x10;
constexpr int kActuatorAddressMax = kAddressMax;
constexpr int kPriorityBitShift = 15;
constexpr int kCanHighSpeedBitShift = 14;
constexpr int kFrameSize = 64;
constexpr uint8_t kStartByte = 0xFE;
constexpr int kHeaderLength = 4;  // start byte, header word, length byte
constexpr uint8_t kEndByte = 0xFD;
constexpr int kMaxPayloadSize = kFrameSize - kHeaderLength - 1;
constexpr int kMaxParametersPerRequest = 9;
constexpr int kMaxFeedbackItemsPerRequest = 10;
constexpr int kCanSourceShift = 14;

// Header word: bit 15 priority (0 = priority message), bit 14 CAN high speed,
// bits 13..0 address.
constexpr uint16_t header_word(uint32_t address_bits, bool priority, bool can_high_speed) {
    return static_cast<uint16_t>(((priority ? 0u : 1u) << kPriorityBitShift) |
                                 ((can_high_speed ? 1u : 0u) << kCanHighSpeedBitShift) |
                                 (address_bits & kAddressMask));
}

// 29-bit CAN identifier: bit 28 clear, source address in bits 27..14,
// destination address in bits 13..0; both masked, never refused.
constexpr uint32_t can_identifier(uint32_t source, uint32_t destination) {
    return ((source & kAddressMask) << kCanSourceShift) | (destination & kAddressMask);
}

struct HeaderFields {
    int address;
    int priority_bit;
    int can_high_speed_bit;
};

constexpr HeaderFields parse_header_word(uint32_t word) {
    return HeaderFields{static_cast<int>(word & kAddressMask), static_cast<int>((word >> kPriorityBitShift) & 1u),
                        static_cast<int>((word >> kCanHighSpeedBitShift) & 1u)};
}

// One serial frame: start byte, header word little-endian, length, payload, end byte.
inline std::string encode_frame(uint16_t header, const uint8_t *payload, size_t n) {
    std::string frame;
    frame.reserve(n + kHeaderLength + 1);
    frame.push_back(static_cast<char>(kStartByte));
    frame.push_back(static_cast<char>(header & 0xFF));
    frame.push_back(static_cast<char>(header >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame.append(reinterpret_cast<const char *>(payload), n);
    frame.push_back(static_cast<char>(kEndByte));
    return frame;
}

}  // namespace twx
