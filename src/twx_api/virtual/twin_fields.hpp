// The twin fields the virtual actuator reads on every tick: the 64 sources of
// a telemetry sample, in the sample's order, and the feedback items that are
// plain reads of one of them. Plain C++: names and indices only.
#pragma once

#include <cstddef>

namespace twx::virt {

// The five twin structures a sample is read from; kStructCount bounds every per-structure array,
// and the enum's order must match kStructNames and the ranges in kStructBegin.
enum StructId { kInfo = 0, kMotor, kMeas, kInp, kDebug, kStructCount };

// Indexed by StructId, so the names must stay in the enum's order.
inline constexpr const char *kStructNames[kStructCount] = {"info", "motor", "meas", "inp", "debug"};

// Where one sample field comes from: the structure, and the field's name as that structure's class
// spells it (not the log's name for it).
struct FieldSource {
    StructId s;
    const char *field;
    bool optional;  // absent in some twin models: the sample holds NaN then
};

// Telemetry lists in declaration order; the first 64 are read from the twin,
// then the stamp and the two scalars.
inline constexpr std::size_t kSampleFields = 64;
// The 64 sample lists plus the stamp, "time" at index 64; kLogFields adds TIME_STEP and time_start
// at 65 and 66, the two floats prepare() reads through log_slot.
inline constexpr std::size_t kLogLists = 65;
inline constexpr std::size_t kLogFields = 67;

// Entry i names the list that takes kSources[i] for every i below 64, so both tables must keep the
// same order.
inline constexpr const char *kLogNames[kLogFields] = {
    "enable", "temp_winding", "T_fb", "T_ref", "id_fb", "id_ref", "iq_fb", "iq_ref", "pos_fb", "pos_ref", "spd_fb",
    "spd_ref", "vd_ref", "vq_ref",
    "m_Te", "m_Tl", "m_acc", "m_eff_elec", "m_eff_mec", "m_i_dc", "m_ia", "m_ib", "m_ic", "m_id", "m_iq", "m_pos1",
    "m_pos2", "m_pwr_dc", "m_pwr_elec", "m_pwr_mec", "m_spd1", "m_spd2", "m_va", "m_vb", "m_vc", "m_vd", "m_vq",
    "meas_turn", "meas_turn2", "meas_T", "meas_e_pos", "meas_pos", "meas_pos2", "meas_spd", "meas_spd2",
    "inp_ref", "inp_load", "inp_t_adc", "inp_ref_ff_torque", "inp_ref_impedance_spd", "inp_ref_impedance_acel",
    "inp_control_type", "inp_enable", "inp_reset_pos",
    "debug_T_fb_max", "debug_T_ref_max", "debug_i_max", "debug_pos_fb_max", "debug_pos_fb_min",
    "debug_pos_ref_max", "debug_pos_ref_min", "debug_spd_fb_max", "debug_spd_ref_max", "debug_spd_ref_min",
    "time", "TIME_STEP", "time_start"};

// Element kinds of the lists, for the record's annotations.
enum ElementKind { kFloat, kInt, kBool };
// Worked cases: 37 and 38 (meas turn, turn2) and 51 (inp ControlType) give kInt; 52 to 63 (inp
// Enable, ResetPos and the ten debug fields) give kBool; every other index, 64 to 66 included,
// gives kFloat.
inline constexpr ElementKind element_kind(std::size_t i) {
    return (i == 37 || i == 38 || i == 51) ? kInt : (i >= 52 && i < 64) ? kBool : kFloat;
}

// Its order must match kLogNames and the kStructBegin boundaries; resolve_direct_step reads index
// 45 and 46 as the setpoint and load in-ports and 48 to 50 as the three optional ones, and indices
// 47 to 50 are the optional fields.
inline constexpr FieldSource kSources[kSampleFields] = {
    {kInfo, "enable", false}, {kInfo, "temp_winding", false}, {kInfo, "T_fb", false}, {kInfo, "T_ref", false},
    {kInfo, "id_fb", false}, {kInfo, "id_ref", false}, {kInfo, "iq_fb", false}, {kInfo, "iq_ref", false},
    {kInfo, "pos_fb", false}, {kInfo, "pos_ref", false}, {kInfo, "spd_fb", false}, {kInfo, "spd_ref", false},
    {kInfo, "vd_ref", false}, {kInfo, "vq_ref", false},
    {kMotor, "m_Te", false}, {kMotor, "m_Tl", false}, {kMotor, "m_acc", false}, {kMotor, "m_eff_elec", false},
    {kMotor, "m_eff_mec", false}, {kMotor, "m_i_dc", false}, {kMotor, "m_ia", false}, {kMotor, "m_ib", false},
    {kMotor, "m_ic", false}, {kMotor, "m_id", false}, {kMotor, "m_iq", false}, {kMotor, "m_pos1", false},
    {kMotor, "m_pos2", false}, {kMotor, "m_pwr_dc", false}, {kMotor, "m_pwr_elec", false},
    {kMotor, "m_pwr_mec", false}, {kMotor, "m_spd1", false}, {kMotor, "m_spd2", false}, {kMotor, "m_va", false},
    {kMotor, "m_vb", false}, {kMotor, "m_vc", false}, {kMotor, "m_vd", false}, {kMotor, "m_vq", false},
    {kMeas, "turn", false}, {kMeas, "turn2", false}, {kMeas, "T", false}, {kMeas, "e_pos", false},
    {kMeas, "pos", false}, {kMeas, "pos2", false}, {kMeas, "spd", false}, {kMeas, "spd2", false},
    {kInp, "Reference", false}, {kInp, "Load", false}, {kInp, "T_ADC", true}, {kInp, "ref_ff_torque", true},
    {kInp, "ref_impedance_spd", true}, {kInp, "ref_impedance_acel", true}, {kInp, "ControlType", false},
    {kInp, "Enable", false}, {kInp, "ResetPos", false},
    {kDebug, "T_fb_max", false}, {kDebug, "T_ref_max", false}, {kDebug, "i_max", false},
    {kDebug, "pos_fb_max", false}, {kDebug, "pos_fb_min", false}, {kDebug, "pos_ref_max", false},
    {kDebug, "pos_ref_min", false}, {kDebug, "spd_fb_max", false}, {kDebug, "spd_ref_max", false},
    {kDebug, "spd_ref_min", false}};

// Range of kSources that belongs to one structure.
inline constexpr std::size_t kStructBegin[kStructCount + 1] = {0, 14, 37, 45, 54, 64};

// Field indices the item map uses.
inline constexpr int kFieldInfoTempWinding = 1, kFieldDebugFirst = 54;
// Searches only structure s's range in kStructBegin with a byte-wise string compare, so it can run
// at compile time; -1 when the structure has no such field.
inline constexpr int field_index(StructId s, const char *name) {
    for (std::size_t i = kStructBegin[s]; i < kStructBegin[s + 1]; ++i) {
        const char *a = kSources[i].field;
        const char *b = name;
        while (*a && *a == *b) ++a, ++b;
        // Equal only when both strings end together, so a prefix never matches: for (kMeas,
        // "pos2"), index 41 "pos" stops with a at its end and b at '2' and is skipped, and 42
        // "pos2" returns 42.
        if (*a == *b) return static_cast<int>(i);
    }
    return -1;
}

// How the item map computes one feedback item.
enum class ItemRule { Path, Flag, Zero, Vbus, Const25, DebugBool, NaN };
// One feedback item: its name, how it is computed, and for Path and Flag the structure and field
// it reads.
struct ItemSpec {
    const char *name;
    ItemRule rule;
    StructId s;
    const char *field;  // for Path and Flag
};

// Every Path and Flag entry names a field that field_index finds in its structure; TORQUE_SENS and
// TORQUE_SENS_RAW both read meas T, and the three Flag items read debug fields (index 54 onward).
// Rules other than Path and Flag leave field null.
inline constexpr ItemSpec kItems[] = {
    {"ENCODER_INT", ItemRule::Path, kMeas, "pos"},
    {"ENCODER_INT_RAW", ItemRule::Path, kMeas, "turn"},
    {"ENCODER_EXT", ItemRule::Path, kMeas, "pos2"},
    {"ENCODER_EXT_RAW", ItemRule::Path, kMeas, "turn2"},
    {"SPEED_FB", ItemRule::Path, kInfo, "spd_fb"},
    {"IA", ItemRule::Path, kMotor, "m_ia"},
    {"IB", ItemRule::Path, kMotor, "m_ib"},
    {"IC", ItemRule::Path, kMotor, "m_ic"},
    {"TORQUE_SENS", ItemRule::Path, kMeas, "T"},
    {"TORQUE_SENS_RAW", ItemRule::Path, kMeas, "T"},
    {"POSITION_REF", ItemRule::Path, kInfo, "pos_ref"},
    {"POSITION_FB", ItemRule::Path, kInfo, "pos_fb"},
    {"POSITION_FB_INTERNAL", ItemRule::Path, kMeas, "pos"},
    {"SPEED_REF", ItemRule::Path, kInfo, "spd_ref"},
    {"ID_REF", ItemRule::Path, kInfo, "id_ref"},
    {"ID_FB", ItemRule::Path, kInfo, "id_fb"},
    {"IQ_REF", ItemRule::Path, kInfo, "iq_ref"},
    {"IQ_FB", ItemRule::Path, kInfo, "iq_fb"},
    {"VD_REF", ItemRule::Path, kInfo, "vd_ref"},
    {"VQ_REF", ItemRule::Path, kInfo, "vq_ref"},
    {"TORQUE_REF", ItemRule::Path, kInfo, "T_ref"},
    {"TORQUE_FB", ItemRule::Path, kInfo, "T_fb"},
    {"REFERENCE_A_VOLTAGE", ItemRule::Path, kMotor, "m_va"},
    {"REFERENCE_B_VOLTAGE", ItemRule::Path, kMotor, "m_vb"},
    {"REFERENCE_C_VOLTAGE", ItemRule::Path, kMotor, "m_vc"},
    {"BUS_POWER", ItemRule::Path, kMotor, "m_pwr_dc"},
    {"BUS_CURRENT", ItemRule::Path, kMotor, "m_i_dc"},
    {"THREE_PHASE_POWER", ItemRule::Path, kMotor, "m_pwr_elec"},
    {"MECHANICAL_POWER", ItemRule::Path, kMotor, "m_pwr_mec"},
    {"INVERTER_EFFICIENCY", ItemRule::Path, kMotor, "m_eff_elec"},
    {"MOTOR_EFFICIENCY", ItemRule::Path, kMotor, "m_eff_mec"},
    {"ERRORS_ENCODER_INT", ItemRule::Flag, kDebug, "pos_fb_max"},
    {"ERRORS_ENCODER_EXT", ItemRule::Flag, kDebug, "pos_fb_min"},
    {"ERRORS_OVERRUN", ItemRule::Flag, kDebug, "i_max"},
    {"ERROR_BITS", ItemRule::Zero, kInfo, nullptr},
    {"VBUS", ItemRule::Vbus, kMotor, nullptr},
    {"TEMP_PCB", ItemRule::Const25, kInfo, nullptr},
    {"TEMP_MOTOR", ItemRule::Path, kInfo, "temp_winding"},
    {"DEBUG_SIGNAL_BOOL", ItemRule::DebugBool, kDebug, nullptr},
};

}  // namespace twx::virt
