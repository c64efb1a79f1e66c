// Host-to-device command payloads, with no Python dependency: which code
// goes first, how the values after it are packed, the setpoint commands'
// fields in wire order, and how long requests are split into messages.
//
// The builders write into any output with push_back: a byte vector, or a
// caller's own list whose codes are objects of its own (the Python face
// sends the enumeration values it was given, whatever they are), with the
// value bytes appended as uint8_t either way. The code type is the caller's.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/packing.hpp"
#include "core/vocabulary.hpp"
#include "core/wire.hpp"

namespace twx::commands {

using vocab::Action;
using vocab::Mode;

template <typename Code>
constexpr uint8_t code(Code c) {
    return static_cast<uint8_t>(c);
}

// The adapter's own bootloader command, sent to the direct address: the
// actuators' bootloader action code alone.
constexpr uint8_t kAdapterEnterBootloader = code(Action::ENTER_BOOTLOADER);

// ------------------------------------------------------------------ values

template <typename Out>
void put_u32(Out &out, uint32_t v) {
    uint8_t b[4];
    packing::put_u32_le(v, b);
    for (uint8_t x : b) out.push_back(x);
}

// False, with nothing appended, for a finite value too large for a single.
template <typename Out>
bool put_f32(Out &out, double v) {
    uint32_t bits;
    if (!packing::f32_bits(v, bits)) return false;
    put_u32(out, bits);
    return true;
}

// ---------------------------------------------------------------- commands

// An action code followed by codes: a bare command ([START]), a mode change
// ([CHANGE_MODE, mode]), a performance preset ([SET_TORQUE_PERFORMANCE,
// preset]), an item selection or item request, a parameter read.
template <typename Out, typename Code, typename CodeAt>
void code_list(Out &out, const Code &action, size_t n, CodeAt code_at) {
    out.push_back(action);
    for (size_t i = 0; i < n; ++i) out.push_back(code_at(i));
}

template <typename Out, typename Code>
void code_and_value(Out &out, const Code &action, const Code &value) {
    out.push_back(action);
    out.push_back(value);
}

// Setpoints: the action code, then every field as a single-precision float
// (NaN for one the caller left out). False when a value does not fit a
// single; the fields up to it have been appended.
template <typename Out, typename Code>
bool setpoint(Out &out, const Code &action, const double *values, size_t n) {
    out.push_back(action);
    for (size_t i = 0; i < n; ++i)
        if (!put_f32(out, values[i])) return false;
    return true;
}

// The setpoint commands, in the order the actuator class defines them. The
// fields carry no tags, so their order is the protocol's: spd_Ki comes
// before spd_Kp, pos_Ki before pos_Kd, while the torque command has id_Kp
// before id_Ki. A command with a mode switches the device to it first.
struct SetpointLayout {
    Action action;
    std::optional<Mode> mode;
    const char *const *fields;
    size_t count;
};

inline constexpr const char *kSetpointFields[] = {"setpoint"};
inline constexpr const char *kTorqueFields[] = {"setpoint", "id_Kp", "id_Ki", "iq_Kp", "iq_Ki"};
inline constexpr const char *kSpeedFields[] = {"setpoint", "FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"};
inline constexpr const char *kPositionFields[] = {"setpoint", "FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque"};
inline constexpr const char *kImpedanceFields[] = {"setpoint", "FF_gain",       "K_stiff",           "K_damp",
                                                   "J_imp",    "ref_ff_torque", "ref_impedance_spd", "ref_impedance_acel"};
inline constexpr const char *kInternalSpeedFields[] = {"setpoint", "spd_b0", "spd_wc", "spd_wo"};
inline constexpr const char *kInternalPositionFields[] = {"setpoint", "pos_Ki", "pos_Kd", "pos_b0", "pos_wc",
                                                          "pos_wo",   "spd_b0", "spd_wc", "spd_wo"};

template <size_t N>
constexpr SetpointLayout layout(Action action, std::optional<Mode> mode, const char *const (&fields)[N]) {
    return SetpointLayout{action, mode, fields, N};
}

inline constexpr SetpointLayout kSetpoints[] = {
    layout(Action::CHANGE_SETPOINT, std::nullopt, kSetpointFields),
    layout(Action::CHANGE_SETPOINT_TORQUE, Mode::TORQUE, kTorqueFields),
    layout(Action::CHANGE_SETPOINT_SPEED, Mode::SPEED, kSpeedFields),
    layout(Action::CHANGE_SETPOINT_POSITION, Mode::POSITION, kPositionFields),
    layout(Action::CHANGE_SETPOINT_IMPEDANCE, Mode::IMPEDANCE, kImpedanceFields),
    layout(Action::CHANGE_SETPOINT_SPEED_INTERNAL, Mode::SPEED, kInternalSpeedFields),
    layout(Action::CHANGE_SETPOINT_POSITION_INTERNAL, Mode::POSITION, kInternalPositionFields),
};
inline constexpr size_t kMaxSetpointFields = 9;

// ---------------------------------------------------------- feedback rate

constexpr long kMaxFeedbackRateHz = 20000;

// Divider for a rate in Hz (0 to kMaxFeedbackRateHz): base-rate periods
// between two stream messages, rounded to nearest with ties to even; 0
// switches the stream off.  Callers refuse other rates; a negative one still
// gives 0 here rather than a conversion the unsigned type cannot hold.
inline uint32_t feedback_divider(long rate_hz) {
    if (rate_hz <= 0) return 0;
    return static_cast<uint32_t>(std::nearbyint(double(kMaxFeedbackRateHz) / double(rate_hz)));
}

// [SET_FEEDBACK_HIGH_RATE, divider as four little-endian bytes].
template <typename Out, typename Code>
void feedback_rate(Out &out, const Code &action, uint32_t divider) {
    out.push_back(action);
    put_u32(out, divider);
}

// ------------------------------------------------------------- parameters

// Items named by one selection or request: the caller warns about the rest.
constexpr size_t items_sent(size_t n) {
    return n < size_t(kMaxFeedbackItemsPerRequest) ? n : size_t(kMaxFeedbackItemsPerRequest);
}

// Parameters named by the first read request; the rest follow it once it is
// answered.
constexpr size_t parameters_in_first_read(size_t n) {
    return n < size_t(kMaxParametersPerRequest) ? n : size_t(kMaxParametersPerRequest);
}

// A parameter write is [SET_PARAMETERS, then (code, value as a single)
// records]; a message leaves after every kMaxParametersPerRequest-th record
// and after the last one, so no message holds the action code alone.
template <typename Out, typename Code>
bool parameter_record(Out &out, const Code &code, double value) {
    out.push_back(code);
    return put_f32(out, value);
}

constexpr bool parameter_message_ends(size_t index, size_t count) {
    return (index + 1) % size_t(kMaxParametersPerRequest) == 0 || index + 1 == count;
}

}  // namespace twx::commands
