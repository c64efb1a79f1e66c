// The actuator vocabulary, with no Python dependency: control modes, feedback
// rates, performance presets, action codes, parameter codes, feedback item
// codes, the other reply record codes and the device model names.
//
// Each enumeration is written once, as an X-macro list of (NAME, value) in the
// order the device documentation lists it (that order is part of the
// interface: a full parameter read walks TWX_Parameters in it). From each list
// come a C++ enum class for code that builds or parses payloads and a table of
// (name, value) pairs from which the Python enumerations are made.
#pragma once

#include <cstddef>

namespace twx::vocab {

#define TWX_VOCAB_MODE(X) \
    X(FVI, 2)             \
    X(OPEN_LOOP, 3)       \
    X(DVI, 4)             \
    X(TORQUE, 5)          \
    X(SPEED, 6)           \
    X(POSITION, 7)        \
    X(IMPEDANCE, 8)

// Period of the periodic feedback in ticks of 50 us: 20000 / rate in Hz.
#define TWX_VOCAB_RATES(X) \
    X(DISABLED, 0)         \
    X(RATE_2KHZ, 10)       \
    X(RATE_1KHZ, 20)       \
    X(RATE_500HZ, 40)      \
    X(RATE_200HZ, 100)     \
    X(RATE_100HZ, 200)     \
    X(RATE_50HZ, 400)      \
    X(RATE_20HZ, 1000)     \
    X(RATE_10HZ, 2000)     \
    X(RATE_5HZ, 4000)      \
    X(RATE_2HZ, 10000)     \
    X(RATE_1HZ, 20000)

#define TWX_VOCAB_TORQUE_PERFORMANCE(X) \
    X(AGGRESSIVE, 1)                    \
    X(BALANCED, 2)                      \
    X(SOFT, 3)

#define TWX_VOCAB_SPEED_PERFORMANCE(X) \
    X(AGGRESSIVE, 1)                   \
    X(BALANCED, 2)                     \
    X(SOFT, 3)                         \
    X(CUSTOM, 4)

// First byte of a host-to-device command payload. Not in numeric order: the
// setpoint family follows CHANGE_SETPOINT.
#define TWX_VOCAB_ACTIONS(X)                 \
    X(START, 0x01)                           \
    X(STOP, 0x02)                            \
    X(CHANGE_MODE, 0x03)                     \
    X(CHANGE_SETPOINT, 0x04)                 \
    X(CHANGE_SETPOINT_FF, 0x10)              \
    X(CHANGE_SETPOINT_TORQUE, 0x11)          \
    X(CHANGE_SETPOINT_SPEED, 0x12)           \
    X(CHANGE_SETPOINT_POSITION, 0x13)        \
    X(CHANGE_SETPOINT_IMPEDANCE, 0x14)       \
    X(CHANGE_SETPOINT_SPEED_INTERNAL, 0x15)  \
    X(CHANGE_SETPOINT_POSITION_INTERNAL, 0x16) \
    X(SET_FEEDBACK_HIGH_RATE, 0x06)          \
    X(SET_FEEDBACK_HIGH_ITEMS, 0x07)         \
    X(RESET_ENCODER_POSITION, 0x0A)          \
    X(SET_PARAMETERS, 0x0B)                  \
    X(GET_PARAMETERS, 0x0C)                  \
    X(SET_TORQUE_PERFORMANCE, 0x0D)          \
    X(SET_SPEED_PERFORMANCE, 0x0E)           \
    X(GET_ITEMS, 0x0F)                       \
    X(START_SINE_REF, 0x38)                  \
    X(SAVE, 0x39)                            \
    X(PING, 0x40)                            \
    X(BLINK, 0x41)                           \
    X(ENTER_BOOTLOADER, 0xC1)                \
    X(DEBUG_CLEAR_CONFIG, 0xC2)              \
    X(DEBUG_RESET_INT_ENC, 0xC3)             \
    X(DEBUG_RESET_EXT_ENC, 0xC4)

// Parameter codes inside parameter requests and replies.
#define TWX_VOCAB_PARAMETERS(X)         \
    X(K_DAMPING, 0x01)                  \
    X(K_STIFFNESS, 0x02)                \
    X(TORQUE_FF, 0x03)                  \
    X(LIM_TORQUE, 0x04)                 \
    X(LIM_POSITION_MAX, 0x05)           \
    X(LIM_POSITION_MIN, 0x06)           \
    X(LIM_SPEED_MAX, 0x07)              \
    X(LIM_SPEED_MIN, 0x08)              \
    X(PROFILE_POSITION_MAX, 0x09)       \
    X(PROFILE_POSITION_MIN, 0x0A)       \
    X(PROFILE_SPEED_MAX, 0x0B)          \
    X(PROFILE_SPEED_MIN, 0x0C)          \
    X(KP_SPEED, 0x0D)                   \
    X(KI_SPEED, 0x0E)                   \
    X(KP_POSITION, 0x0F)                \
    X(MODE, 0x30)                       \
    X(SETPOINT, 0x31)                   \
    X(TORQUE_PERFORMANCE, 0x40)         \
    X(SPEED_PERFORMANCE, 0x41)          \
    X(PROFILE_SPEED_MAX_RAD_S, 0x42)    \
    X(PROFILE_TORQUE_MAX_NM, 0x43)      \
    X(INVERT_FLAG, 0x44)                \
    X(FF_GAIN, 0x45)                    \
    X(TWX_PARAM_SPEED_CUTOFF, 0x46)     \
    X(TWX_PARAM_CURRENT_CUTOFF, 0x47)   \
    X(FIRMWARE_VERSION, 0x80)           \
    X(TWX_ADDRESS, 0x81)                \
    X(SERIAL_NUMBER, 0x82)              \
    X(DEVICE_MODEL, 0x83)               \
    X(CONTROL_VERSION, 0x84)            \
    X(CAN_HIGH_SPEED, 0x85)

// Feedback item codes: item requests and the first byte of feedback records.
// POSITION_FB_INTERNAL sits next to POSITION_FB although its code is 0x73.
#define TWX_VOCAB_ITEMS(X)            \
    X(ENCODER_INT, 0x41)              \
    X(ENCODER_INT_RAW, 0x42)          \
    X(ENCODER_EXT, 0x43)              \
    X(ENCODER_EXT_RAW, 0x44)          \
    X(SPEED_FB, 0x45)                 \
    X(IA, 0x46)                       \
    X(IB, 0x47)                       \
    X(IC, 0x48)                       \
    X(TORQUE_SENS, 0x49)              \
    X(TORQUE_SENS_RAW, 0x4A)          \
    X(POSITION_REF, 0x4B)             \
    X(POSITION_FB, 0x4C)              \
    X(POSITION_FB_INTERNAL, 0x73)     \
    X(SPEED_REF, 0x4D)                \
    X(ID_REF, 0x4F)                   \
    X(ID_FB, 0x50)                    \
    X(IQ_REF, 0x51)                   \
    X(IQ_FB, 0x52)                    \
    X(VD_REF, 0x53)                   \
    X(VQ_REF, 0x54)                   \
    X(TORQUE_REF, 0x55)               \
    X(TORQUE_FB, 0x56)                \
    X(REFERENCE_A_VOLTAGE, 0x57)      \
    X(REFERENCE_B_VOLTAGE, 0x58)      \
    X(REFERENCE_C_VOLTAGE, 0x59)      \
    X(BUS_POWER, 0x5A)                \
    X(BUS_CURRENT, 0x5B)              \
    X(THREE_PHASE_POWER, 0x5C)        \
    X(MECHANICAL_POWER, 0x5D)         \
    X(INVERTER_EFFICIENCY, 0x5E)      \
    X(MOTOR_EFFICIENCY, 0x5F)         \
    X(ERRORS_ENCODER_INT, 0x60)       \
    X(ERRORS_ENCODER_EXT, 0x61)       \
    X(ERRORS_OVERRUN, 0x62)           \
    X(ERROR_BITS, 0x63)               \
    X(VBUS, 0x70)                     \
    X(TEMP_PCB, 0x71)                 \
    X(TEMP_MOTOR, 0x72)               \
    X(DEBUG_SIGNAL_BOOL, 0x90)        \
    X(DEBUG_SIGNAL01, 0x91)           \
    X(DEBUG_SIGNAL02, 0x92)           \
    X(DEBUG_SIGNAL03, 0x93)           \
    X(DEBUG_SIGNAL04, 0x94)           \
    X(DEBUG_SIGNAL05, 0x95)           \
    X(DEBUG_SIGNAL06, 0x96)           \
    X(DEBUG_SIGNAL07, 0x97)           \
    X(DEBUG_SIGNAL08, 0x98)           \
    X(DEBUG_SIGNAL09, 0x99)           \
    X(DEBUG_SIGNAL10, 0x9A)

// First byte of reply records that carry no feedback item.
#define TWX_VOCAB_OTHER(X) \
    X(BEACON, 0x80)        \
    X(ERRORS, 0x82)        \
    X(PARAMETERS, 0x83)

#define TWX_VOCAB_ENUMERATOR(name, value) name = value,
#define TWX_VOCAB_PAIR(name, value) {#name, value},

enum class Mode : int { TWX_VOCAB_MODE(TWX_VOCAB_ENUMERATOR) };
enum class Rate : int { TWX_VOCAB_RATES(TWX_VOCAB_ENUMERATOR) };
enum class TorquePerformance : int { TWX_VOCAB_TORQUE_PERFORMANCE(TWX_VOCAB_ENUMERATOR) };
enum class SpeedPerformance : int { TWX_VOCAB_SPEED_PERFORMANCE(TWX_VOCAB_ENUMERATOR) };
enum class Action : int { TWX_VOCAB_ACTIONS(TWX_VOCAB_ENUMERATOR) };
enum class Parameter : int { TWX_VOCAB_PARAMETERS(TWX_VOCAB_ENUMERATOR) };
enum class Item : int { TWX_VOCAB_ITEMS(TWX_VOCAB_ENUMERATOR) };
enum class Other : int { TWX_VOCAB_OTHER(TWX_VOCAB_ENUMERATOR) };

struct Member {
    const char *name;
    int value;
};

struct Enumeration {
    const char *name;  // attribute name inside the actuator base class
    const char *doc;
    const Member *members;
    std::size_t count;
};

inline constexpr Member kModeMembers[] = {TWX_VOCAB_MODE(TWX_VOCAB_PAIR)};
inline constexpr Member kRateMembers[] = {TWX_VOCAB_RATES(TWX_VOCAB_PAIR)};
inline constexpr Member kTorquePerformanceMembers[] = {TWX_VOCAB_TORQUE_PERFORMANCE(TWX_VOCAB_PAIR)};
inline constexpr Member kSpeedPerformanceMembers[] = {TWX_VOCAB_SPEED_PERFORMANCE(TWX_VOCAB_PAIR)};
inline constexpr Member kActionMembers[] = {TWX_VOCAB_ACTIONS(TWX_VOCAB_PAIR)};
inline constexpr Member kParameterMembers[] = {TWX_VOCAB_PARAMETERS(TWX_VOCAB_PAIR)};
inline constexpr Member kItemMembers[] = {TWX_VOCAB_ITEMS(TWX_VOCAB_PAIR)};
inline constexpr Member kOtherMembers[] = {TWX_VOCAB_OTHER(TWX_VOCAB_PAIR)};

#undef TWX_VOCAB_ENUMERATOR
#undef TWX_VOCAB_PAIR

// Member name of a value, or nullptr when no member has it.
template <std::size_t N>
constexpr const char *name_in(const Member (&members)[N], int value) {
    for (std::size_t i = 0; i < N; ++i)
        if (members[i].value == value) return members[i].name;
    return nullptr;
}
constexpr const char *name_of(Mode m) { return name_in(kModeMembers, static_cast<int>(m)); }
constexpr const char *name_of(Action a) { return name_in(kActionMembers, static_cast<int>(a)); }

template <std::size_t N>
constexpr Enumeration enumeration(const char *name, const char *doc, const Member (&members)[N]) {
    return Enumeration{name, doc, members, N};
}

// The enumerations in the order the actuator base class defines them.
inline constexpr Enumeration kEnumerations[] = {
    enumeration("Mode", "Control modes available for Tavric actuator implementations.", kModeMembers),
    enumeration("Rates", "Feedback update rates for high/low frequency data streams.", kRateMembers),
    enumeration("TorquePerformance", "Performance presets for torque control mode.", kTorquePerformanceMembers),
    enumeration("SpeedPerformance", "Performance presets for speed control mode.", kSpeedPerformanceMembers),
    enumeration("_TWX_Actions", "Internal TWX action identifiers used in actuator command payloads.",
                kActionMembers),
    enumeration("TWX_Parameters", "Parameters that can be read or written through the actuator API.",
                kParameterMembers),
    enumeration("TWX_Items", "Feedback items available for monitoring actuator state.", kItemMembers),
    enumeration("_TWX_Other", "Internal TWX non-action message identifiers.", kOtherMembers),
};

// Index: device model id reported in a ping reply; 0 means none reported.
inline constexpr const char *kModelNames[] = {
    "", "YL40", "YL50", "ZQ70", "ZQ80", "CAN_ADAPTER", "ZQ30", "ZQ50", "ZQ20", "YL10", "YL30",
};
inline constexpr std::size_t kModelCount = sizeof(kModelNames) / sizeof(kModelNames[0]);

// Model name of a device model id, or nullptr when the id has no entry.
constexpr const char *model_name(long long id) {
    return (id >= 0 && static_cast<std::size_t>(id) < kModelCount) ? kModelNames[id] : nullptr;
}

}  // namespace twx::vocab
