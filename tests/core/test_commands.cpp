// Command payloads byte for byte, built the way the actuator builds them.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "core/commands.hpp"

namespace {

namespace cmd = twx::commands;
using twx::vocab::Action;
using twx::vocab::Mode;
using twx::vocab::Parameter;
using Bytes = std::vector<uint8_t>;

// kNaN marks a setpoint field the caller left out, and kNaNField is how such a field goes on the
// wire: the quiet single 0x7FC00000 in little-endian order, four bytes for each omitted field.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const Bytes kNaNField = {0x00, 0x00, 0xC0, 0x7F};

// Shorthand for the one-byte wire code of any vocabulary enum value (action, mode, parameter,
// performance), as cmd::code gives it.
template <typename E>
uint8_t c(E e) {
    return cmd::code(e);
}

// Appends the pieces in order, so an expected payload can be written as the code followed by its
// fields.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Gives n copies of b back to back; an n of zero or less gives an empty vector.
Bytes repeat(const Bytes &b, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Searches cmd::kSetpoints in order for the action's layout; an action missing from the table gets
// a default-constructed layout rather than an error.
const cmd::SetpointLayout &layout_of(Action a) {
    for (const cmd::SetpointLayout &l : cmd::kSetpoints)
        if (l.action == a) return l;
    static const cmd::SetpointLayout none{};
    return none;
}

// The payload of a setpoint command with the given leading values, the
// others left out.
Bytes setpoint(Action a, std::vector<double> given, bool *fits = nullptr) {
    const cmd::SetpointLayout &l = layout_of(a);
    // Every field starts as NaN and only the leading given values overwrite it; given values past
    // the layout's count are ignored. For example, SPEED with {2.0} gives 2.0 followed by four NaN
    // fields.
    std::vector<double> values(l.count, kNaN);
    for (size_t i = 0; i < given.size() && i < values.size(); ++i) values[i] = given[i];
    Bytes out;
    // cmd::setpoint appends the action code and then each field. As the torque case below shows, a
    // value that does not fit a single makes it return false, with nothing of that value appended.
    bool ok = cmd::setpoint(out, c(a), values.data(), values.size());
    // fits is optional; a null pointer skips the report.
    if (fits) *fits = ok;
    return out;
}

// Messages of a parameter write, split as the actuator splits them.
std::vector<Bytes> parameter_write(const std::vector<std::pair<uint8_t, double>> &entries) {
    std::vector<Bytes> sent;
    // A message starts with the SET_PARAMETERS code. When parameter_message_ends says the current
    // index closes a message, that message is kept and a fresh one begins.
    Bytes msg{c(Action::SET_PARAMETERS)};
    for (size_t i = 0; i < entries.size(); ++i) {
        cmd::parameter_record(msg, entries[i].first, entries[i].second);
        if (cmd::parameter_message_ends(i, entries.size())) {
            sent.push_back(msg);
            msg = Bytes{c(Action::SET_PARAMETERS)};
        }
    }
    return sent;
}

}  // namespace

// Each expected payload is the action code followed by four little-endian bytes per field: 2.0 is
// 00 00 00 40 and 1.0 is 00 00 80 3F.
TEST_CASE("commands", setpoint_payloads) {
    CHECK_EQ(setpoint(Action::CHANGE_SETPOINT_SPEED, {2.0}), cat({{0x12, 0x00, 0x00, 0x00, 0x40}, repeat(kNaNField, 4)}));
    CHECK_EQ(setpoint(Action::CHANGE_SETPOINT_SPEED_INTERNAL, {1.0}),
             cat({{0x15, 0x00, 0x00, 0x80, 0x3F}, repeat(kNaNField, 3)}));
    // pos_Kp is field 4: setpoint, FF_gain, spd_Ki, spd_Kp, pos_Kp.
    CHECK_EQ(setpoint(Action::CHANGE_SETPOINT_POSITION, {0.5, kNaN, kNaN, kNaN, 10.0}),
             cat({{0x13, 0x00, 0x00, 0x00, 0x3F}, repeat(kNaNField, 3), {0x00, 0x00, 0x20, 0x41}, kNaNField}));
    // CHANGE_SETPOINT has a single field, so the payload is the code plus 1.5 (00 00 C0 3F): five
    // bytes.
    CHECK_EQ(setpoint(Action::CHANGE_SETPOINT, {1.5}), (Bytes{0x04, 0x00, 0x00, 0xC0, 0x3F}));
    // Zero packs to four zero bytes. POSITION_INTERNAL has nine fields, so eight NaN fields
    // follow.
    CHECK_EQ(setpoint(Action::CHANGE_SETPOINT_POSITION_INTERNAL, {0.0}),
             cat({{0x16, 0x00, 0x00, 0x00, 0x00}, repeat(kNaNField, 8)}));
    // Negative values and infinity are packed, not refused: -1.0 is 00 00 80 BF and infinity is 00
    // 00 80 7F.
    CHECK_EQ(setpoint(Action::CHANGE_SETPOINT_SPEED, {3.0, -1.0, std::numeric_limits<double>::infinity()}),
             cat({{0x12, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x80, 0x7F}, repeat(kNaNField, 2)}));
    // 1e39 is beyond single range. fits starts true so that a false can only come from the call.
    bool fits = true;
    Bytes partial = setpoint(Action::CHANGE_SETPOINT_TORQUE, {1e39}, &fits);
    CHECK(!fits);
    CHECK_EQ(partial, (Bytes{0x11}));  // nothing of the refused value was appended
    // A value refused in a later field also reports false, not only one in the first field.
    setpoint(Action::CHANGE_SETPOINT_TORQUE, {1.0, -1e39}, &fits);
    CHECK(!fits);
}

// Rows are compared with kSetpoints by index, so their order must match the table's. The byte
// count is 1 + 4 × the field count; for IMPEDANCE that is 1 + 4 × 8 = 33.
TEST_CASE("commands", setpoint_layouts) {
    struct Row {
        Action action;
        const char *mode;  // null: no mode change
        size_t bytes;
        const char *fields;
    };
    const Row rows[] = {
        {Action::CHANGE_SETPOINT, nullptr, 5, "setpoint"},
        {Action::CHANGE_SETPOINT_TORQUE, "TORQUE", 21, "setpoint,id_Kp,id_Ki,iq_Kp,iq_Ki"},
        {Action::CHANGE_SETPOINT_SPEED, "SPEED", 21, "setpoint,FF_gain,spd_Ki,spd_Kp,ref_ff_torque"},
        {Action::CHANGE_SETPOINT_POSITION, "POSITION", 25, "setpoint,FF_gain,spd_Ki,spd_Kp,pos_Kp,ref_ff_torque"},
        {Action::CHANGE_SETPOINT_IMPEDANCE, "IMPEDANCE", 33,
         "setpoint,FF_gain,K_stiff,K_damp,J_imp,ref_ff_torque,ref_impedance_spd,ref_impedance_acel"},
        {Action::CHANGE_SETPOINT_SPEED_INTERNAL, "SPEED", 17, "setpoint,spd_b0,spd_wc,spd_wo"},
        {Action::CHANGE_SETPOINT_POSITION_INTERNAL, "POSITION", 37,
         "setpoint,pos_Ki,pos_Kd,pos_b0,pos_wc,pos_wo,spd_b0,spd_wc,spd_wo"},
    };
    // The loop is bounded by both sizes, so a size mismatch fails here once and never reads past
    // either array.
    CHECK_EQ(std::size(cmd::kSetpoints), std::size(rows));
    for (size_t i = 0; i < std::size(rows) && i < std::size(cmd::kSetpoints); ++i) {
        const cmd::SetpointLayout &l = cmd::kSetpoints[i];
        CHECK_EQ(l.action, rows[i].action);
        // A layout with no mode change compares as "-", the same as a row whose mode is null.
        CHECK_EQ(std::string(l.mode ? twx::vocab::name_of(*l.mode) : "-"),
                 std::string(rows[i].mode ? rows[i].mode : "-"));
        // With nothing given, every field is NaN, so the size depends only on the layout's count.
        CHECK_EQ(setpoint(l.action, {}).size(), rows[i].bytes);
        // Every setpoint payload must fit one frame's payload limit.
        CHECK(rows[i].bytes <= size_t(twx::kMaxPayloadSize));
        CHECK(l.count <= cmd::kMaxSetpointFields);
        std::string fields;
        // Field names are joined with commas so the whole list compares in one check.
        for (size_t k = 0; k < l.count; ++k) fields += (k ? "," : "") + std::string(l.fields[k]);
        CHECK_EQ(fields, std::string(rows[i].fields));
    }
}

// The divider is 20000 / hz rounded to nearest, with ties to even: 3 Hz gives 6666.7 → 6667, and
// 1600 Hz gives 12.5 → 12. Zero and negative rates give 0.
TEST_CASE("commands", feedback_rate) {
    struct Row {
        long hz;
        uint32_t divider;
    };
    const Row rows[] = {
        {0, 0},     {1, 20000}, {3, 6667},   {20, 1000},  {1000, 20},  {20000, 1},
        {1600, 12},  // 12.5: ties to even, down
        {8000, 2},   // 2.5: down
        {16000, 1},  // 1.25
        {13333, 2},  // 1.50004
        {6000, 3},   // 3.333
        {-1, 0},     {-20000, 0},  // refused by the callers; never cast to the unsigned type
    };
    for (const Row &r : rows) CHECK_EQ(cmd::feedback_divider(r.hz), r.divider);
    Bytes out;
    // The divider is written as a four-byte little-endian integer after the code, so 1000 becomes
    // E8 03 00 00.
    cmd::feedback_rate(out, c(Action::SET_FEEDBACK_HIGH_RATE), cmd::feedback_divider(20));
    CHECK_EQ(out, (Bytes{0x06, 0xE8, 0x03, 0x00, 0x00}));
    out.clear();
    // The enum value is written unchanged; RATE_1KHZ goes out as 14 00 00 00, the same as a
    // divider of 20.
    cmd::feedback_rate(out, c(Action::SET_FEEDBACK_HIGH_RATE), uint32_t(twx::vocab::Rate::RATE_1KHZ));
    CHECK_EQ(out, (Bytes{0x06, 0x14, 0x00, 0x00, 0x00}));
    out.clear();
    // The full 32-bit range passes through without clamping.
    cmd::feedback_rate(out, c(Action::SET_FEEDBACK_HIGH_RATE), 0xFFFFFFFFu);
    CHECK_EQ(out, (Bytes{0x06, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// A record is the parameter code followed by its value as a little-endian single. After the 0B
// action code, CAN_HIGH_SPEED 1.0 becomes 85 00 00 80 3F.
TEST_CASE("commands", parameter_writes_split_after_every_ninth_record) {
    std::vector<Bytes> sent = parameter_write({{c(Parameter::CAN_HIGH_SPEED), 1.0}});
    CHECK_EQ(sent.size(), size_t(1));
    if (!sent.empty()) CHECK_EQ(sent[0], (Bytes{0x0B, 0x85, 0x00, 0x00, 0x80, 0x3F}));
    sent = parameter_write({{c(Parameter::TWX_ADDRESS), 32.0}});
    if (!sent.empty()) CHECK_EQ(sent[0], (Bytes{0x0B, 0x81, 0x00, 0x00, 0x00, 0x42}));

    CHECK(parameter_write({}).empty());
    struct Row {
        size_t entries;
        std::vector<size_t> message_sizes;
    };
    // A message is one code byte plus five bytes per record and closes after nine records. Nine
    // records make 1 + 45 = 46 bytes, and 31 records split into 9, 9, 9 and 4, the last being 1 +
    // 20 = 21 bytes.
    const Row rows[] = {
        {1, {6}}, {9, {46}}, {10, {46, 6}}, {18, {46, 46}}, {19, {46, 46, 6}}, {31, {46, 46, 46, 21}},
    };
    for (const Row &r : rows) {
        std::vector<std::pair<uint8_t, double>> entries;
        // The codes are distinct and start at 1; only the number of entries affects the split.
        for (size_t i = 0; i < r.entries; ++i) entries.emplace_back(uint8_t(i + 1), double(i));
        std::vector<Bytes> got = parameter_write(entries);
        std::vector<size_t> sizes;
        for (const Bytes &m : got) sizes.push_back(m.size());
        CHECK(sizes == r.message_sizes);
        // Every message, full or not, must fit one frame payload.
        for (const Bytes &m : got) CHECK(m.size() <= size_t(twx::kMaxPayloadSize));
    }
    Bytes msg;
    // A refused value leaves only the record's code byte in msg, without its four value bytes, and
    // the call returns false.
    CHECK(!cmd::parameter_record(msg, uint8_t(0x01), 1e39));
    CHECK_EQ(msg, (Bytes{0x01}));
}

TEST_CASE("commands", code_lists) {
    // A parameter read names at most nine codes; the rest follow.
    CHECK_EQ(cmd::parameters_in_first_read(0), size_t(0));
    // The first read carries at most nine codes, so 31 requested gives 9.
    CHECK_EQ(cmd::parameters_in_first_read(9), size_t(9));
    CHECK_EQ(cmd::parameters_in_first_read(31), size_t(9));
    // items_sent caps an item list at ten, so 11 requested gives 10.
    CHECK_EQ(cmd::items_sent(10), size_t(10));
    CHECK_EQ(cmd::items_sent(11), size_t(10));
    CHECK_EQ(cmd::items_sent(0), size_t(0));

    const uint8_t mode_read[] = {c(Parameter::MODE)};
    Bytes out;
    // code_list appends the action code, then count codes taken from the callback by index.
    cmd::code_list(out, c(Action::GET_PARAMETERS), 1, [&](size_t i) { return mode_read[i]; });
    CHECK_EQ(out, (Bytes{0x0C, 0x30}));
    out.clear();
    // With a count of zero nothing follows the action code.
    cmd::code_list(out, c(Action::GET_ITEMS), 0, [](size_t) { return uint8_t(0); });
    CHECK_EQ(out, (Bytes{0x0F}));
    // Items keep their number and order, repeats included.
    const uint8_t items[] = {0x4C, 0x45, 0x4C};
    out.clear();
    cmd::code_list(out, c(Action::SET_FEEDBACK_HIGH_ITEMS), 3, [&](size_t i) { return items[i]; });
    CHECK_EQ(out, (Bytes{0x07, 0x4C, 0x45, 0x4C}));

    out.clear();
    // code_and_value writes two bytes: the action code, then the enum's code.
    cmd::code_and_value(out, c(Action::CHANGE_MODE), c(Mode::SPEED));
    CHECK_EQ(out, (Bytes{0x03, 0x06}));
    out.clear();
    cmd::code_and_value(out, c(Action::SET_TORQUE_PERFORMANCE), c(twx::vocab::TorquePerformance::SOFT));
    CHECK_EQ(out, (Bytes{0x0D, 0x03}));
    out.clear();
    cmd::code_and_value(out, c(Action::SET_SPEED_PERFORMANCE), c(twx::vocab::SpeedPerformance::CUSTOM));
    CHECK_EQ(out, (Bytes{0x0E, 0x04}));
}

TEST_CASE("commands", member_names) {
    CHECK_EQ(std::string(twx::vocab::name_of(Action::CHANGE_SETPOINT_POSITION_INTERNAL)),
             std::string("CHANGE_SETPOINT_POSITION_INTERNAL"));
    CHECK_EQ(std::string(twx::vocab::name_of(Mode::IMPEDANCE)), std::string("IMPEDANCE"));
    // A value with no member in Mode has no name, and name_of returns null instead of text.
    CHECK(twx::vocab::name_of(static_cast<Mode>(1)) == nullptr);  // calibration is the twin's only
}
