// Driver of physical actuators behind a TWX transport, and the bus scanner.
//
// Commands are built as lists of byte values and leave through one send path;
// replies arrive on the transport's reader thread and are decoded by the reply
// handler. Blocking requests clear what they wait for, send, and poll it with
// the interpreter's sleep (which releases the GIL and lets Ctrl+C through).
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/commands.hpp"
#include "core/replies.hpp"
#include "core/wire.hpp"
#include "pyglue/fast_function.hpp"
#include "pyglue/pyglue.hpp"

namespace py = pybind11;
namespace cmd = twx::commands;
namespace rp = twx::replies;
using namespace pybind11::literals;

namespace {

// Poll periods of the blocking requests, in seconds.
constexpr double kPingPollS = 0.01;
constexpr double kParameterPollS = 0.01;
constexpr double kItemPollS = 0.005;
// Wait after the bootloader command, so the device can restart into it.
constexpr double kBootloaderPauseS = 0.1;
// Probe timeout of the bus scan and of the mode query, in seconds.
constexpr double kScanPingTimeoutS = 0.05;
constexpr double kModeQueryTimeoutS = 0.5;

// What the module's functions share: the class the vocabulary is reached
// through and a code-indexed table of the feedback item members, so the reply
// handler does not call the enumeration per record. Owned by the functions'
// closures, so each loaded copy of the module has its own.
struct State {
    py::object cls;  // TavricActuatorReal
    std::array<bool, 256> is_item{};
    std::array<py::object, 256> item_member;
    // The members' hashes, taken once. Enum's own __hash__ hashes the member's
    // `_name_`, so a hash taken once stands for a call of it while the items'
    // class still answers __hash__ with that function (`item_hash_fn`; null
    // when the members did not hash that way at start-up) and the member
    // still holds the same name text (`item_name`). Otherwise the insertion
    // calls the hash, as it would in Python.
    std::array<Py_hash_t, 256> item_hash{};
    std::array<py::object, 256> item_name;
    PyTypeObject *item_type = nullptr;
    py::object item_hash_fn;
    // The interpreter keeps one object for each small int, in one array: a
    // payload element that is one of them gives its byte value by its address
    // (checked by identity), without the int conversion. Zero span: unused.
    std::array<py::object, 256> small_int;
    uintptr_t small_base = 0, small_span = 0;
    unsigned small_shift = 0;
    // Vocabulary members the commands reach through the class, with their
    // values, keyed by the interned enumeration name and the member name's
    // literal (both constants, so the setpoint path builds no key text). An
    // entry is reused only while the class still answers with the same
    // enumeration; members of an Enum are fixed, so that is exactly what a
    // fresh lookup would give.
    struct Member {
        py::object owner, member, value;
    };
    using MemberKey = std::pair<PyObject *, const char *>;
    struct MemberKeyHash {
        size_t operator()(const MemberKey &k) const {
            return std::hash<const void *>()(k.first) * 31 + std::hash<const void *>()(k.second);
        }
    };
    mutable std::unordered_map<MemberKey, Member, MemberKeyHash> members;
};
using StatePtr = std::shared_ptr<State>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using pyglue::steal;
py::object get(py::handle obj, PyObject *name) {
    if (!name) throw py::error_already_set();
    return steal(PyObject_GetAttr(obj.ptr(), name));
}

// ------------------------------------------------------------------ helpers

// TavricActuatorReal.<enumeration>.<name>, as the member and its value.
const State::Member &vocab(const State &st, PyObject *enumeration, const char *name) {
    py::object owner = get(st.cls, enumeration);
    State::MemberKey key{enumeration, name};
    auto it = st.members.find(key);
    if (it != st.members.end() && it->second.owner.is(owner)) return it->second;
    py::object member = owner.attr(name);
    py::object value = member.attr("value");
    State::Member &slot = st.members[key];
    slot = State::Member{owner, member, value};
    return slot;
}

py::object action(const State &st, const char *name) { return vocab(st, PYGLUE_NAME("_TWX_Actions"), name).value; }

void sleep_s(double seconds) { pyglue::module_attr("time", "sleep")(seconds); }

// Polls `ready` until it answers true or `timeout` has run out. The time is
// tested before the flag, so nothing is looked at once the time is up (and a
// zero, negative or NaN timeout never looks).
template <typename Ready>
bool poll(double timeout, double period, Ready ready) {
    py::object clock = pyglue::module_attr("time", "time");
    py::object sleep = pyglue::module_attr("time", "sleep");
    double start = py::cast<double>(clock());
    while (true) {
        double now = py::cast<double>(clock());
        if (!(now - start < timeout)) return false;
        if (ready()) return true;
        sleep(period);
        // No bytecode runs in this loop, so pending signals (Ctrl+C) are
        // handled here rather than only when the wait is over.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

[[noreturn]] void raise_struct_error(const char *message) {
    PyErr_SetString(pyglue::module_attr("struct", "error").ptr(), message);
    throw py::error_already_set();
}

// A payload list for the core's command builders: codes go in as the
// objects the vocabulary gave, value bytes as ints.
struct Payload {
    py::list list;
    void push_back(py::handle code) {
        if (PyList_Append(list.ptr(), code.ptr()) < 0) throw py::error_already_set();
    }
    void push_back(uint8_t byte) { push_back(steal(PyLong_FromLong(byte))); }
};

[[noreturn]] void raise_float_too_large() {
    PyErr_SetString(PyExc_OverflowError, "float too large to pack with f format");
    throw py::error_already_set();
}

// A value packed as a float parameter: anything with a float or index
// conversion. Whatever makes that conversion fail (no number, an int beyond
// the double range, a raising __float__) is the packer's one error.
double packable_float(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise_struct_error("required argument is not a float");
    }
    return d;
}

// Byte value of a payload element that is one of the interpreter's small
// ints, found by its address; -1 for any other object.
inline int small_int_byte(const State &st, PyObject *item) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(item) - st.small_base;
    if (offset > st.small_span || (offset & ((uintptr_t(1) << st.small_shift) - 1)) != 0) return -1;
    size_t i = offset >> st.small_shift;
    return st.small_int[i].ptr() == item ? static_cast<int>(i) : -1;
}

// Byte value of any other payload element, through the int conversion;
// anything that is no byte value fails as that conversion does.
uint8_t converted_byte(PyObject *item) {
    // The conversion may run code of the element's own (__index__): hold it.
    py::object held = py::reinterpret_borrow<py::object>(item);
    long v = PyLong_AsLong(item);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v < 0 || v > 255) throw py::value_error("bytes must be in range(0, 256)");
    return static_cast<uint8_t>(v);
}

// Reply payload as bytes, every element checked before any is used. Payloads
// from the link fit in the inline buffer. Should converting an element shrink
// the list, the bytes end where the list now ends.
struct PayloadBytes {
    uint8_t inline_buffer[64];
    std::vector<uint8_t> spill;
    const uint8_t *data = inline_buffer;
    size_t size = 0;

    PayloadBytes(const State &st, const py::list &list) {
        PyObject *l = list.ptr();
        size_t n = static_cast<size_t>(PyList_GET_SIZE(l));
        uint8_t *out = inline_buffer;
        if (n > sizeof inline_buffer) {
            spill.resize(n);
            out = spill.data();
        }
        data = out;
        for (size_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(l, static_cast<Py_ssize_t>(i));
            int b = small_int_byte(st, item);
            if (b >= 0) {
                out[i] = static_cast<uint8_t>(b);
                continue;
            }
            out[i] = converted_byte(item);
            size_t now = static_cast<size_t>(PyList_GET_SIZE(l));
            if (now <= i) {
                n = i + 1;
                break;
            }
            if (now < n) n = now;
        }
        size = n;
    }
    PayloadBytes(const PayloadBytes &) = delete;
    PayloadBytes &operator=(const PayloadBytes &) = delete;
};

// The common send path. The high-speed bit goes only with candidates, and
// only while the actuator allows it.
py::object send_common(py::handle self, py::handle msg, py::handle high_speed_candidate) {
    pyglue::exact_list(msg, "msg");
    py::object flag = get(self, PYGLUE_NAME("_can_high_speed"));
    if (pyglue::truth(flag)) flag = py::reinterpret_borrow<py::object>(high_speed_candidate);
    py::object transport_send = get(get(self, PYGLUE_NAME("_adapter")), PYGLUE_NAME("_send_TWX"));
    py::object address = get(self, PYGLUE_NAME("address"));
    static PyObject *kwnames = nullptr;  // ("can_high_speed",): an immutable constant, like the names
    if (!kwnames) kwnames = PyTuple_Pack(1, PYGLUE_NAME("can_high_speed"));
    if (!kwnames) throw py::error_already_set();
    PyObject *argv[4] = {nullptr, address.ptr(), msg.ptr(), flag.ptr()};
    return steal(PyObject_Vectorcall(transport_send.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

PyObject *send_common_method(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return pyglue::raw_call([&]() -> PyObject * {
        static const char *const names[] = {"self", "msg", "high_speed_candidate"};
        PyObject *a[3];
        pyglue::bind_def_args("TavricActuatorReal._send_TWX_common", args, nargs, kwnames, names, 3, 2, a);
        return send_common(a[0], a[1], a[2] ? a[2] : Py_False).release().ptr();
    });
}

// Every command leaves through self._send_TWX_common, so that a subclass
// can override it; while it is the class's own, its body runs directly.
py::object send(py::handle self, py::list msg, bool high_speed_candidate = false) {
    py::object bound = get(self, PYGLUE_NAME("_send_TWX_common"));
    PyObject *flag = high_speed_candidate ? Py_True : Py_False;
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
        pyglue::fast_function_body(PyMethod_GET_FUNCTION(bound.ptr())) == &send_common_method)
        return send_common(self, msg, flag);
    return bound(msg, py::reinterpret_borrow<py::object>(flag));
}

void send_action(const State &st, py::handle self, const char *name) {
    py::list msg;
    msg.append(action(st, name));
    send(self, msg);
}

void log_timeout(py::handle self) { self.attr("logger").attr("error")("Timeout while waiting for response"); }

// Stack level that names the first line outside this module's own defs: the
// cap warning reaches the user's line also when a deprecated name of this
// class forwarded the call, instead of a line of a def that has no source.
int stacklevel_past_own_defs(const State &st) {
    py::str own("<" + pyglue::str(st.cls.attr("__module__")) + ">");
    int level = 1;
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    Py_XINCREF(frame);
    while (frame) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        int same = PyUnicode_Compare(code->co_filename, own.ptr()) == 0;
        Py_DECREF(code);
        if (!same) break;
        ++level;
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return level;
}

// More than the per-request limit: warn and go on with the first ones. The
// caller's list is left alone.
py::list cap_items(const State &st, py::list items) {
    size_t n = static_cast<size_t>(PyList_GET_SIZE(items.ptr()));
    size_t sent = cmd::items_sent(n);
    if (sent == n) return items;
    pyglue::warn("Feedback item requests are limited to " + std::to_string(sent) +
                     "; the extra items will be ignored.",
                 PyExc_UserWarning, stacklevel_past_own_defs(st));
    return steal<py::list>(PyList_GetSlice(items.ptr(), 0, static_cast<Py_ssize_t>(sent)));
}

// The action code, then the code of each element (its `value`), in order.
py::list code_list_payload(const State &st, const char *action_name, const py::list &elements) {
    Payload msg;
    cmd::code_list(msg, action(st, action_name), static_cast<size_t>(PyList_GET_SIZE(elements.ptr())),
                   [&](size_t i) { return elements[i].attr("value"); });
    return msg.list;
}

// The action code and the value of one vocabulary member (mode, preset).
void send_code_and_value(const State &st, py::handle self, const char *action_name, py::handle member) {
    py::object code = action(st, action_name);
    py::object value = member.attr("value");
    Payload msg;
    cmd::code_and_value(msg, code, value);
    send(self, msg.list);
}

// A setpoint command: the values converted before anything else, the mode
// switched first when the cached one differs (`mode` null: never), then one
// packet of single-precision floats. A value that is no number fails as the
// interpreter's float conversion does; one left out is sent as NaN.
void setpoint_command(const State &st, py::handle self, const char *mode, const char *action_name,
                      PyObject *const *args, Py_ssize_t count) {
    double values[cmd::kMaxSetpointFields];
    for (Py_ssize_t i = 0; i < count; ++i) values[i] = args[i] ? pyglue::as_real(args[i]) : kNaN;
    if (mode) {
        py::object target = vocab(st, PYGLUE_NAME("Mode"), mode).member;
        if (!get(self, PYGLUE_NAME("_current_mode")).equal(target)) self.attr("change_mode")(target);
    }
    Payload msg;
    if (!cmd::setpoint(msg, action(st, action_name), values, static_cast<size_t>(count))) raise_float_too_large();
    send(self, msg.list, true);
}

// The seven setpoint commands, in source order, as one table: the core's
// layouts with the methods' names. They are what control loops call every
// cycle, so they are plain CPython functions with the interpreter's argument
// binding rather than going through a binding layer's dispatch.
struct SetpointCommand {
    const char *qualname, *mode, *action;  // mode null: the command keeps the device's mode
    std::vector<const char *> params;      // self, then the layout's fields
    Py_ssize_t count;
};
const char *const kSetpointQualnames[] = {
    "TavricActuatorReal.change_setpoint",
    "TavricActuatorReal.change_torque_setpoint",
    "TavricActuatorReal.change_speed_setpoint",
    "TavricActuatorReal.change_position_setpoint",
    "TavricActuatorReal.change_impedance_setpoint",
    "TavricActuatorReal.internal_change_speed_setpoint",
    "TavricActuatorReal.internal_change_position_setpoint",
};
static_assert(std::size(kSetpointQualnames) == std::size(cmd::kSetpoints));

// Built once from constant tables; never changed afterwards.
const std::vector<SetpointCommand> &setpoint_commands() {
    static const std::vector<SetpointCommand> table = [] {
        std::vector<SetpointCommand> out;
        for (size_t i = 0; i < std::size(cmd::kSetpoints); ++i) {
            const cmd::SetpointLayout &l = cmd::kSetpoints[i];
            std::vector<const char *> params{"self"};
            params.insert(params.end(), l.fields, l.fields + l.count);
            out.push_back(SetpointCommand{kSetpointQualnames[i], l.mode ? twx::vocab::name_of(*l.mode) : nullptr,
                                          twx::vocab::name_of(l.action), std::move(params),
                                          static_cast<Py_ssize_t>(l.count + 1)});
        }
        return out;
    }();
    return table;
}

// What a setpoint method is bound to: the module copy's state and its row.
struct SetpointBinding {
    StatePtr st;
    const SetpointCommand *command;
};
constexpr const char *kSetpointCapsule = "tavric_actuator_real.setpoint";

// Called through an instance, so args[0] is the actuator; `self` is bound
// with the other parameters, as a def binds it.
PyObject *setpoint_method(PyObject *capsule, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return pyglue::raw_call([&]() -> PyObject * {
        auto *binding = static_cast<SetpointBinding *>(PyCapsule_GetPointer(capsule, kSetpointCapsule));
        if (!binding) throw py::error_already_set();
        const SetpointCommand &c = *binding->command;
        PyObject *bound[10];
        pyglue::bind_def_args(c.qualname, args, nargs, kwnames, c.params.data(), c.count, 2, bound);
        setpoint_command(*binding->st, bound[0], c.mode, c.action, bound + 1, c.count - 1);
        Py_RETURN_NONE;
    });
}

// The transport holds the reply handler under the actuator's address while
// this flag is set; disconnect clears it, and a later connect registers again.
constexpr const char *kRegistered = "_callback_registered";

void register_handler(py::handle self, py::handle address) {
    self.attr("_adapter").attr("set_callback")(address, self.attr("_can_callback"));
    py::setattr(self, kRegistered, py::bool_(true));
}
bool is_registered(py::handle self) {
    return pyglue::truth(pyglue::get_attr_or_none(self, kRegistered));
}

// ------------------------------------------------------------ reply handler

// The item records of one payload: those of a link payload fit inline,
// longer lists spill over.
class ItemRecords {
  public:
    void push(const rp::ItemRecord &r) {
        if (count_ < kInline) {
            inline_[count_] = r;
        } else {
            if (spill_.empty()) spill_.assign(inline_, inline_ + kInline);
            spill_.push_back(r);
        }
        ++count_;
    }
    size_t size() const { return count_; }
    const rp::ItemRecord *begin() const { return count_ <= kInline ? inline_ : spill_.data(); }
    const rp::ItemRecord *end() const { return begin() + count_; }

  private:
    static constexpr size_t kInline = static_cast<size_t>(twx::kMaxPayloadSize) / rp::kRecordSize + 1;
    rp::ItemRecord inline_[kInline];
    std::vector<rp::ItemRecord> spill_;
    size_t count_ = 0;
};

// Whether the members' hashes taken at start-up still stand for calls of
// their __hash__. Asked once per payload: filling the payload's dictionary
// on that route runs no Python code that could change the answer.
bool item_hashes_hold(const State &st) {
#if PY_VERSION_HEX < 0x030D0000
    // Also: nothing on the class stands between a member's `_name_` and its
    // own __dict__ (no attribute hook, no class attribute of that name).
    return st.item_hash_fn && _PyType_Lookup(st.item_type, PYGLUE_NAME("__hash__")) == st.item_hash_fn.ptr() &&
           st.item_type->tp_getattro == PyObject_GenericGetAttr &&
           !_PyType_Lookup(st.item_type, PYGLUE_NAME("_name_"));
#else
    (void)st;
    return false;
#endif
}

#if PY_VERSION_HEX < 0x030D0000
// Whether `member` still holds the name text it had at start-up, read where
// the member's attribute lookup finds it: its own __dict__, which
// item_hashes_hold made sure is what that lookup reads.
bool same_name(const State &st, PyObject *member, uint8_t code) {
    PyObject **dict = _PyObject_GetDictPtr(member);
    if (!dict || !*dict) return false;
    PyObject *name = PyDict_GetItemWithError(*dict, PYGLUE_NAME("_name_"));  // borrowed
    if (!name) PyErr_Clear();
    return name == st.item_name[code].ptr();
}
#endif

// values[member] = value; with `known_hash`, the member's hash taken once.
void store_item(const State &st, PyObject *values, uint8_t code, PyObject *value, bool known_hash) {
    PyObject *member = st.item_member[code].ptr();
#if PY_VERSION_HEX < 0x030D0000
    if (known_hash && same_name(st, member, code)) {
        if (_PyDict_SetItem_KnownHash(values, member, value, st.item_hash[code]) < 0) throw py::error_already_set();
        return;
    }
#else
    (void)known_hash;
#endif
    if (PyDict_SetItem(values, member, value) < 0) throw py::error_already_set();
}

// A new dictionary with room for `records` entries (capped at what one
// link payload holds), so that filling it does not grow it step by step.
py::dict payload_dict(size_t records) {
#if PY_VERSION_HEX < 0x030D0000
    constexpr size_t kMaxRecords = static_cast<size_t>(twx::kMaxPayloadSize) / rp::kRecordSize;
    Py_ssize_t room = static_cast<Py_ssize_t>(records < kMaxRecords ? records : kMaxRecords);
    return steal<py::dict>(_PyDict_NewPresized(room));
#else
    (void)records;
    return steal<py::dict>(PyDict_New());
#endif
}

void handle_reply(const State &st, py::handle self, py::object frame_address, py::object data, py::object priority,
                  bool beacon_from_own_address_only) {
    pyglue::as_int(frame_address, "address");
    py::list list = pyglue::exact_list(data, "data");
    // Only whether the bit is 0 matters, so any integer is taken as it is.
    bool priority_zero = !pyglue::truth(pyglue::as_int(priority, "priority"));
    PayloadBytes bytes(st, list);
    ItemRecords items;
    rp::Walk w = rp::walk_items(bytes.data, bytes.size, st.is_item, [&](const rp::ItemRecord &r) { items.push(r); });
    switch (w.outcome) {
        case rp::Outcome::Beacon: {
            // While scanning, a late or stray beacon of another registered
            // address must not count as the probed device's answer.
            if (beacon_from_own_address_only && !frame_address.equal(py::object(self.attr("address")))) return;
            self.attr("_firmware_version") = py::str(rp::firmware_version_text(w.firmware));
            py::object names = self.attr("_MODELS_NAMES");
            Py_ssize_t count = py::len(names);
            self.attr("_model") = names[py::int_(w.model < count ? w.model : 0)];
            self.attr("_got_pong") = py::bool_(true);
            return;
        }
        case rp::Outcome::Parameters: {
            py::list rest;
            for (size_t i = w.index + 1; i < bytes.size; ++i) rest.append(int(bytes.data[i]));
            self.attr("_TavricActuatorReal__parse_parameters")(rest);
            return;
        }
        case rp::Outcome::Errors:
            self.attr("_TavricActuatorReal__parse_errors")(py::int_(w.error_word));
            return;
        case rp::Outcome::Unknown: {
            char text[32];
            std::snprintf(text, sizeof text, "Unknown command 0x%02X", unsigned(w.code));
            self.attr("logger").attr("error")(text);
            return;
        }
        case rp::Outcome::Truncated:
            raise_struct_error("unpack requires a buffer of 4 bytes");
        case rp::Outcome::Items:
            break;
    }
    py::dict values = payload_dict(items.size());
    bool known_hash = item_hashes_hold(st);
    for (const rp::ItemRecord &r : items) {
        PyObject *v = nullptr;
        switch (r.kind) {
            case rp::ItemKind::U32: v = PyLong_FromUnsignedLong(r.raw); break;
            case rp::ItemKind::I32: v = PyLong_FromLong(rp::i32_from_bits(r.raw)); break;
            default: v = PyFloat_FromDouble(double(rp::f32_from_bits(r.raw))); break;
        }
        if (!v) throw py::error_already_set();
        py::object held = steal(v);
        store_item(st, values.ptr(), r.code, v, known_hash);
    }
    if (!priority_zero) {
        if (PyObject_SetAttr(self.ptr(), PYGLUE_NAME("_low_feedback"), values.ptr()) < 0)
            throw py::error_already_set();
        return;
    }
    py::object store = get(self, PYGLUE_NAME("_feedback"));
    if (PyDict_CheckExact(store.ptr())) {
        if (PyDict_Update(store.ptr(), values.ptr()) < 0) throw py::error_already_set();
    } else {
        store.attr("update")(values);
    }
    py::object callback = get(self, PYGLUE_NAME("_feedback_callback"));
    if (callback.is_none()) return;
    py::object address = get(self, PYGLUE_NAME("address"));
    PyObject *argv[3] = {nullptr, address.ptr(), values.ptr()};
    steal(PyObject_Vectorcall(callback.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void parse_parameters(const State &st, py::handle self, py::object data) {
    py::list list = pyglue::exact_list(data, "data");
    PayloadBytes bytes(st, list);
    std::vector<rp::ParamRecord> records = rp::parameter_records(bytes.data, bytes.size);
    py::object params_enum = st.cls.attr("TWX_Parameters");
    py::object mode_enum = st.cls.attr("Mode");
    bool stored = false;
    for (const rp::ParamRecord &r : records) {
        float f = rp::f32_from_bits(r.raw);
        py::object value;
        if (r.code == rp::kModeParameter) {
            // NaN, infinities and values whose integer part is no mode are
            // all "no mode": the entry is None and the cached mode stays.
            bool valid = false;
            if (std::isfinite(f)) {
                py::object whole = steal(PyLong_FromDouble(std::trunc(double(f))));
                try {
                    value = mode_enum(whole);
                    valid = true;
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                }
            }
            if (valid) {
                self.attr("_current_mode") = value;
            } else {
                self.attr("logger").attr("warning")("Invalid mode value " + pyglue::str(py::float_(double(f))) +
                                                    " for parameter " + std::to_string(r.code));
                value = py::none();
            }
        } else if (rp::parameter_is_u32(r.code)) {
            value = steal(PyLong_FromUnsignedLong(r.raw));
        } else {
            value = py::float_(double(f));
        }
        py::object member = params_enum(py::int_(r.code));
        py::object table = self.attr("_parameters");
        if (PyObject_SetItem(table.ptr(), member.ptr(), value.ptr()) < 0) throw py::error_already_set();
        stored = true;
    }
    if (stored) self.attr("_got_parameters") = py::bool_(true);
}

void parse_errors(py::handle self, py::object error_value) {
    py::int_ word_obj = pyglue::as_int(error_value, "error_value");
    uint32_t word = static_cast<uint32_t>(pyglue::int_and(word_obj, 0xFFFFFFFFu));
    py::dict errors;
    for (auto &[bit, text] : rp::decode_errors(word)) errors[py::int_(bit)] = py::str(text);
    if (py::len(errors)) self.attr("_error_callback")(self.attr("address"), errors);
}

// The members' hashes stand for calls of their __hash__ only when that is
// Enum's own and every member's hash is that of its name text.
void cache_item_hashes(State &st) {
#if PY_VERSION_HEX < 0x030D0000
    if (!st.item_type) return;
    py::object enum_hash = pyglue::module_attr("enum", "Enum").attr("__dict__").attr("get")("__hash__");
    PyObject *found = _PyType_Lookup(st.item_type, PYGLUE_NAME("__hash__"));
    if (enum_hash.is_none() || found != enum_hash.ptr()) return;
    for (size_t code = 0; code < st.item_member.size(); ++code) {
        if (!st.is_item[code]) continue;
        py::handle member = st.item_member[code];
        py::object name = member.attr("_name_");
        if (!PyUnicode_CheckExact(name.ptr())) return;
        Py_hash_t h = py::hash(member);
        if (h != py::hash(name)) return;
        st.item_hash[code] = h;
        st.item_name[code] = name;
    }
    st.item_hash_fn = enum_hash;
#else
    (void)st;  // no known-hash insertion to use them with
#endif
}

// Where the interpreter's small ints 0 to 255 lie, if they lie one after the
// other at a power-of-two stride; else payload elements are converted as ints.
void find_small_ints(State &st) {
    for (long i = 0; i < 256; ++i) st.small_int[static_cast<size_t>(i)] = steal(PyLong_FromLong(i));
    uintptr_t base = reinterpret_cast<uintptr_t>(st.small_int[0].ptr());
    uintptr_t stride = reinterpret_cast<uintptr_t>(st.small_int[1].ptr()) - base;
    if (stride == 0 || (stride & (stride - 1)) != 0) return;
    for (long i = 0; i < 256; ++i) {
        PyObject *again = PyLong_FromLong(i);
        bool shared = again == st.small_int[static_cast<size_t>(i)].ptr();
        Py_XDECREF(again);
        if (!shared || reinterpret_cast<uintptr_t>(again) != base + uintptr_t(i) * stride) return;
    }
    unsigned shift = 0;
    while ((uintptr_t(1) << shift) != stride) ++shift;
    st.small_base = base;
    st.small_span = 255 * stride;
    st.small_shift = shift;
}

// The reply handler runs on the reader thread for every frame: a fast
// function whose owner is a capsule holding the module copy's state.
constexpr const char *kStateCapsule = "tavric_actuator_real.state";

py::object state_capsule(const StatePtr &st) {
    auto *held = new StatePtr(st);
    PyObject *capsule = PyCapsule_New(held, kStateCapsule, [](PyObject *c) {
        delete static_cast<StatePtr *>(PyCapsule_GetPointer(c, kStateCapsule));
    });
    if (!capsule) {
        delete held;
        throw py::error_already_set();
    }
    return steal(capsule);
}

template <bool kScanner>
PyObject *can_callback_method(PyObject *owner, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return pyglue::raw_call([&]() -> PyObject * {
        static const char *const names[] = {"self", "address", "data", "priority"};
        PyObject *a[4];
        pyglue::bind_def_args(kScanner ? "TavricActuatorScannerReal._can_callback" : "TavricActuatorReal._can_callback",
                              args, nargs, kwnames, names, 4, 4, a);
        auto *st = static_cast<StatePtr *>(PyCapsule_GetPointer(owner, kStateCapsule));
        if (!st) throw py::error_already_set();
        handle_reply(**st, a[0], py::reinterpret_borrow<py::object>(a[1]), py::reinterpret_borrow<py::object>(a[2]),
                     py::reinterpret_borrow<py::object>(a[3]), kScanner);
        Py_RETURN_NONE;
    });
}

// --------------------------------------------------------------- building

const char *kDocTorque =
    "Switch to torque mode and send a torque setpoint.\n\n"
    "Args:\n"
    "    setpoint: Torque reference, in Nm.\n"
    "    id_Kp: Optional d-axis current proportional gain.\n"
    "    id_Ki: Optional d-axis current integral gain.\n"
    "    iq_Kp: Optional q-axis current proportional gain.\n"
    "    iq_Ki: Optional q-axis current integral gain.\n";
const char *kDocSpeed =
    "Switch to speed mode and send a speed setpoint.\n\n"
    "Args:\n"
    "    setpoint: Speed reference, in rad/s.\n"
    "    FF_gain: Optional feed-forward gain.\n"
    "    spd_Ki: Optional speed-loop integral gain.\n"
    "    spd_Kp: Optional speed-loop proportional gain.\n"
    "    ref_ff_torque: Optional feed-forward torque reference, in Nm.\n";
const char *kDocPosition =
    "Switch to position mode and send a position setpoint.\n\n"
    "Args:\n"
    "    setpoint: Position reference, in radians.\n"
    "    FF_gain: Optional feed-forward gain.\n"
    "    spd_Ki: Optional speed-loop integral gain.\n"
    "    spd_Kp: Optional speed-loop proportional gain.\n"
    "    pos_Kp: Optional position-loop proportional gain.\n"
    "    ref_ff_torque: Optional feed-forward torque reference, in Nm.\n";
const char *kDocImpedance =
    "Switch to impedance mode and send an impedance setpoint.\n\n"
    "Args:\n"
    "    setpoint: Position reference, in radians.\n"
    "    FF_gain: Optional feed-forward gain.\n"
    "    K_stiff: Optional impedance stiffness.\n"
    "    K_damp: Optional impedance damping.\n"
    "    J_imp: Optional impedance inertia.\n"
    "    ref_ff_torque: Optional feed-forward torque reference, in Nm.\n"
    "    ref_impedance_spd: Optional impedance speed reference, in rad/s.\n"
    "    ref_impedance_acel: Optional impedance acceleration reference.\n";

// Docstrings of the setpoint methods, in the setpoint table's order.
const char *const kSetpointDocs[] = {
    "Change the setpoint for the current control mode.\n\n"
    "Args:\n"
    "    setpoint: Setpoint value for the active mode.\n",
    kDocTorque,
    kDocSpeed,
    kDocPosition,
    kDocImpedance,
    "Send an internal speed-controller setpoint packet.",
    "Send an internal position-controller setpoint packet.",
};
static_assert(std::size(kSetpointDocs) == std::size(cmd::kSetpoints));

// A fast function bound to this module copy's state, with the face of
// `def name(self, setpoint: float, gain: float = nan, ...)`.
void add_setpoint_method(pyglue::ClassBuilder &b, const pyglue::FastFunctions &fast, const StatePtr &st,
                         const SetpointCommand &command, const char *doc) {
    auto *binding = new SetpointBinding{st, &command};
    PyObject *capsule = PyCapsule_New(binding, kSetpointCapsule, [](PyObject *c) {
        delete static_cast<SetpointBinding *>(PyCapsule_GetPointer(c, kSetpointCapsule));
    });
    if (!capsule) {
        delete binding;
        throw py::error_already_set();
    }
    py::object owner = steal(capsule);
    std::string qualname = command.qualname;
    std::string name = qualname.substr(qualname.find('.') + 1);
    std::string params = command.params[0];
    for (Py_ssize_t i = 1; i < command.count; ++i)
        params += std::string(", ") + command.params[i] + (i == 1 ? ": float" : ": float = nan");
    py::dict scope;
    scope["nan"] = py::float_(kNaN);
    b.attr(name.c_str(), fast.make(qualname, name.c_str(), params.c_str(), nullptr, &setpoint_method, owner,
                                   py::str(doc), scope));
}

void build_real(const py::module_ &module, pyglue::ClassBuilder &b, const pyglue::FastFunctions &fast,
                const StatePtr &st) {
    using py::arg;
    b.method(
        "__init__",
        [st](py::object self, py::object adapter_handler, py::object address, py::object logger) {
            py::int_ addr = pyglue::as_int(address, "address");
            st->cls.attr("__mro__")[py::int_(1)].attr("__init__")(self, "address"_a = addr, "logger"_a = logger);
            self.attr("_adapter") = adapter_handler;
            self.attr("_firmware_version") = py::str("x.x.x");
            register_handler(self, self.attr("address"));
        },
        arg("adapter_handler"), arg("address"), arg("logger") = py::none(),
        pyglue::doc("Initialize a real actuator bound to a TWX adapter and address."));
    b.property(
        "version",
        [](py::object self) -> py::object {
            py::object v = self.attr("_firmware_version");
            if (v.is_none() || PyUnicode_Check(v.ptr())) return v;
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(v.ptr())->tp_name);
            throw py::error_already_set();
        },
        "Return the physical actuator firmware version.");
    b.property(
        "firmware_version",
        [](py::object self) -> py::object {
            pyglue::deprecated("firmware_version", "version", 2);
            return self.attr("version");
        },
        "Return the deprecated firmware-version compatibility alias.");
    b.method(
        "connect",
        [](py::object self, py::object timeout) -> py::object {
            double t = pyglue::as_real(timeout);
            if (!is_registered(self)) register_handler(self, self.attr("address"));
            py::object ok = self.attr("send_ping")("timeout"_a = t);
            self.attr("_connected") = ok;
            return self.attr("_connected");
        },
        arg("timeout") = 1.0, pyglue::doc("Connect to the actuator by sending a ping request."));
    b.method(
        "disconnect",
        [](py::object self) {
            self.attr("stop")();
            self.attr("_adapter").attr("remove_callback")(self.attr("address"));
            py::setattr(self, kRegistered, py::bool_(false));
            self.attr("_connected") = py::bool_(false);
        },
        pyglue::doc("Stop the actuator, unregister its callback, and mark it disconnected."));
    b.method(
        "send_ping",
        [st](py::object self, py::object timeout) {
            double t = pyglue::as_real(timeout);
            self.attr("_got_pong") = py::bool_(false);
            send_action(*st, self, "PING");
            return poll(t, kPingPollS, [&] { return pyglue::truth(self.attr("_got_pong")); });
        },
        arg("timeout") = 1.0, pyglue::doc("Send a ping message and wait for a pong response."));
    b.method(
        "change_address",
        [st](py::object self, py::object new_address) {
            py::int_ addr = pyglue::as_int(new_address, "new_address");
            py::object old = self.attr("address");
            if (addr.equal(old)) {
                self.attr("logger").attr("warning")("New address is the same as the current address " +
                                                    pyglue::str(addr));
                return;
            }
            if (!pyglue::truth(self.attr("is_valid_actuator_address")(addr))) {
                self.attr("logger").attr("error")("Invalid new address " + pyglue::str(addr) +
                                                  ". Address must be between 0x10 and 0x3FFE (16 to 16382)");
                return;
            }
            py::dict params;
            params[st->cls.attr("TWX_Parameters").attr("TWX_ADDRESS")] = py::float_(py::cast<double>(addr));
            self.attr("set_parameters")(params);
            self.attr("_address") = addr;
            // Replies now come from the new address: the handler moves with it.
            if (is_registered(self)) {
                py::object adapter = self.attr("_adapter");
                adapter.attr("set_callback")(addr, self.attr("_can_callback"));
                adapter.attr("remove_callback")(old);
            }
        },
        arg("new_address"), pyglue::doc("Write a new TWX address to the actuator."));
    b.method("start", [st](py::object self) { send_action(*st, self, "START"); }, pyglue::doc("Enable actuator control."));
    b.method("stop", [st](py::object self) { send_action(*st, self, "STOP"); }, pyglue::doc("Disable actuator control."));
    b.method(
        "change_mode",
        [st](py::object self, py::object mode) {
            self.attr("_current_mode") = mode;
            send_code_and_value(*st, self, "CHANGE_MODE", mode);
        },
        arg("mode"), pyglue::doc("Change the actuator control mode."));
    b.method(
        "get_mode",
        [st](py::object self) -> py::object {
            py::object mode = self.attr("_current_mode");
            if (!mode.is_none()) return mode;
            py::list which;
            which.append(st->cls.attr("TWX_Parameters").attr("MODE"));
            self.attr("get_parameters")(which, "timeout"_a = kModeQueryTimeoutS);
            mode = self.attr("_current_mode");
            if (!mode.is_none()) return mode;
            return st->cls.attr("Mode").attr("SPEED");
        },
        pyglue::doc("Return the current actuator control mode."));
    for (size_t i = 0; i < setpoint_commands().size(); ++i)
        add_setpoint_method(b, fast, st, setpoint_commands()[i], kSetpointDocs[i]);
    b.method(
        "set_home_position", [st](py::object self) { send_action(*st, self, "RESET_ENCODER_POSITION"); },
        pyglue::doc("Set the current actuator position as the zero reference."));
    b.method(
        "set_feedback_items",
        [st](py::object self, py::object items) {
            py::list list = cap_items(*st, pyglue::exact_list(items, "items"));
            send(self, code_list_payload(*st, "SET_FEEDBACK_HIGH_ITEMS", list));
            self.attr("_feedback") = py::dict();
        },
        arg("items"), pyglue::doc("Configure the high-frequency feedback item stream."));
    b.method(
        "set_feedback_rate",
        [st](py::object self, py::object rate) {
            uint32_t divider = 0;
            if (py::isinstance(rate, st->cls.attr("Rates"))) {
                py::object value = rate.attr("value");
                unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
                if ((v == (unsigned long long)-1 && PyErr_Occurred()) || v > 0xFFFFFFFFull) {
                    PyErr_Clear();
                    raise_struct_error("'I' format requires 0 <= number <= 4294967295");
                }
                divider = static_cast<uint32_t>(v);
            } else if (PyLong_Check(rate.ptr())) {
                py::int_ hz = py::reinterpret_borrow<py::int_>(rate);
                if (hz < py::int_(0)) throw py::value_error("Rate must be non-negative, got " + pyglue::str(hz));
                if (hz > py::int_(cmd::kMaxFeedbackRateHz))
                    throw py::value_error("Rate cannot exceed maximum feedback rate of " +
                                          std::to_string(cmd::kMaxFeedbackRateHz) + " Hz");
                divider = cmd::feedback_divider(py::cast<long>(hz));
            } else {
                throw py::type_error(std::string("rate must be a Rates enum or int, got ") +
                                     Py_TYPE(rate.ptr())->tp_name);
            }
            Payload msg;
            cmd::feedback_rate(msg, action(*st, "SET_FEEDBACK_HIGH_RATE"), divider);
            send(self, msg.list);
        },
        arg("rate"), pyglue::doc("Configure the high-frequency feedback rate."));
    b.method(
        "get_items_blocking",
        [st](py::object self, py::object items, py::object timeout) -> py::object {
            py::list list = pyglue::exact_list(items, "items");
            double t = pyglue::as_real(timeout);
            list = cap_items(*st, list);
            py::list msg = code_list_payload(*st, "GET_ITEMS", list);
            self.attr("_low_feedback") = py::dict();
            send(self, msg, true);
            py::object found;
            bool ok = poll(t, kItemPollS, [&] {
                py::object reply = self.attr("_low_feedback");
                if (!pyglue::truth(reply)) return false;
                found = reply;
                return true;
            });
            if (ok) return found;
            log_timeout(self);
            return py::dict();
        },
        arg("items"), arg("timeout") = 1.0, pyglue::doc("Request specific feedback items and wait for their response."));
    b.method(
        "set_parameters",
        [st](py::object self, py::object parameters) {
            py::dict table = pyglue::exact_dict(parameters, "parameters");
            py::list entries = steal<py::list>(PyDict_Items(table.ptr()));
            Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
            Payload msg;
            msg.push_back(action(*st, "SET_PARAMETERS"));
            for (Py_ssize_t i = 0; i < n; ++i) {
                py::handle entry = PyList_GET_ITEM(entries.ptr(), i);
                py::object code = entry[py::int_(0)].attr("value");
                double value = packable_float(entry[py::int_(1)]);
                if (!cmd::parameter_record(msg, code, value)) raise_float_too_large();
                if (cmd::parameter_message_ends(static_cast<size_t>(i), static_cast<size_t>(n))) {
                    send(self, msg.list);
                    msg = Payload();
                    msg.push_back(action(*st, "SET_PARAMETERS"));
                }
            }
        },
        arg("parameters"), pyglue::doc("Write actuator parameters."));
    b.method(
        "get_parameters",
        [st](py::object self, py::object parameters, py::object timeout) -> py::object {
            py::list list = pyglue::exact_list(parameters, "parameters");
            double t = pyglue::as_real(timeout);
            Py_ssize_t n = PyList_GET_SIZE(list.ptr());
            auto first = static_cast<Py_ssize_t>(cmd::parameters_in_first_read(static_cast<size_t>(n)));
            py::list group = steal<py::list>(PyList_GetSlice(list.ptr(), 0, first));
            py::list rest = steal<py::list>(PyList_GetSlice(list.ptr(), first, n));
            py::list msg = code_list_payload(*st, "GET_PARAMETERS", group);
            self.attr("_got_parameters") = py::bool_(false);
            send(self, msg);
            poll(t, kParameterPollS, [&] { return pyglue::truth(self.attr("_got_parameters")); });
            // A reply stored during the last sleep still counts.
            if (pyglue::truth(self.attr("_got_parameters"))) {
                if (PyList_GET_SIZE(rest.ptr()) > 0) self.attr("get_parameters")(rest, "timeout"_a = t);
                return self.attr("_parameters");
            }
            log_timeout(self);
            return py::dict();
        },
        arg("parameters"), arg("timeout") = 1.0,
        pyglue::doc("Read actuator parameters.\n\n"
                    "Args:\n"
                    "    parameters: Parameters to read.\n"
                    "    timeout: Maximum time to wait for each response, in seconds.\n"));
    b.method(
        "get_parameters_all",
        [st](py::object self) -> py::object {
            py::list all(st->cls.attr("TWX_Parameters"));
            return self.attr("get_parameters")(all);
        },
        pyglue::doc("Read all known actuator parameters."));
    b.method(
        "set_can_high_speed",
        [st](py::object self, py::object high_speed) {
            bool on = pyglue::truth(high_speed);
            self.attr("_can_high_speed") = py::bool_(on);
            py::dict params;
            params[st->cls.attr("TWX_Parameters").attr("CAN_HIGH_SPEED")] = py::float_(on ? 1.0 : 0.0);
            self.attr("set_parameters")(params);
        },
        arg("high_speed"), pyglue::doc("Enable or disable CAN BRS/high-speed operation for this actuator."));
    b.method(
        "set_torque_performance",
        [st](py::object self, py::object performance) {
            send_code_and_value(*st, self, "SET_TORQUE_PERFORMANCE", performance);
        },
        arg("performance"), pyglue::doc("Set the actuator torque-control performance preset."));
    b.method(
        "set_speed_performance",
        [st](py::object self, py::object performance) {
            send_code_and_value(*st, self, "SET_SPEED_PERFORMANCE", performance);
        },
        arg("performance"), pyglue::doc("Set the actuator speed-control performance preset."));
    b.method(
        "save_config", [st](py::object self) { send_action(*st, self, "SAVE"); },
        pyglue::doc("Persist the current actuator configuration to non-volatile memory."));
    b.method(
        "restore_factory_parameters",
        [st](py::object self, py::object settle_time) {
            double settle = pyglue::as_real(settle_time);
            self.attr("stop")();
            self.attr("set_feedback_rate")(st->cls.attr("Rates").attr("DISABLED"));
            send_action(*st, self, "DEBUG_CLEAR_CONFIG");
            self.attr("_can_high_speed") = py::bool_(false);
            self.attr("_current_mode") = py::none();
            self.attr("_feedback") = py::dict();
            self.attr("_low_feedback") = py::dict();
            self.attr("_parameters") = py::dict();
            sleep_s(settle);
        },
        arg("settle_time") = 1.0, pyglue::doc("Restore user-writable actuator parameters to firmware factory defaults."));
    b.method("blink", [st](py::object self) { send_action(*st, self, "BLINK"); },
             pyglue::doc("Blink the actuator LED for physical identification."));
    b.method(
        "enter_bootloader",
        [st](py::object self) {
            send_action(*st, self, "ENTER_BOOTLOADER");
            sleep_s(kBootloaderPauseS);
        },
        pyglue::doc("Request that the actuator enters bootloader mode."));

    // Deprecated names: each warns first, then forwards (the low-frequency
    // stream no longer exists, so its names only warn).
    b.method(
        "changeAddress",
        [](py::object self, py::object new_address) {
            py::int_ addr = pyglue::as_int(new_address, "new_address");
            pyglue::deprecated("changeAddress", "change_address", 2);
            self.attr("change_address")(addr);
        },
        arg("new_address"));
    struct Forward {
        const char *old_name, *new_name;
        bool items, forwards;
    };
    for (Forward f : {Forward{"setFeedbackItems", "set_feedback_items", true, true},
                      Forward{"setFeedbackRate", "set_feedback_rate", false, true},
                      Forward{"set_high_freq_feedback_items", "set_feedback_items", true, true},
                      Forward{"setHighFreqFeedbackItems", "set_feedback_items", true, true},
                      Forward{"set_high_freq_feedback_rate", "set_feedback_rate", false, true},
                      Forward{"setHighFreqFeedbackRate", "set_feedback_rate", false, true},
                      Forward{"set_low_freq_feedback_items", "get_items_blocking", true, false},
                      Forward{"setLowFreqFeedbackItems", "get_items_blocking", true, false},
                      Forward{"set_low_freq_feedback_rate", "get_items_blocking", false, false},
                      Forward{"setLowFreqFeedbackRate", "get_items_blocking", false, false}}) {
        auto body = [f](py::object self, py::object value) {
            if (f.items) pyglue::exact_list(value, "items");
            pyglue::deprecated(f.old_name, f.new_name, 2);
            if (f.forwards) self.attr(f.new_name)(value);
        };
        b.method(f.old_name, body, arg(f.items ? "items" : "rate"));
    }
    b.method(
        "getItemsBlocking",
        [](py::object self, py::object items, py::object timeout) -> py::object {
            pyglue::exact_list(items, "items");
            double t = pyglue::as_real(timeout);
            pyglue::deprecated("getItemsBlocking", "get_items_blocking", 2);
            return self.attr("get_items_blocking")(items, "timeout"_a = t);
        },
        arg("items"), arg("timeout") = 1.0);
    b.method(
        "reset_encoder_position",
        [](py::object self) {
            pyglue::deprecated("reset_encoder_position", "set_home_position", 2);
            self.attr("set_home_position")();
        });

    b.staticmethod(
        "_parse_firmware_version",
        [](py::object firmware_version_uint16) {
            py::int_ word = pyglue::as_int(firmware_version_uint16, "firmware_version_uint16");
            uint32_t w = static_cast<uint32_t>(pyglue::int_and(word, 0xFFFF));
            return rp::firmware_version_text(w);
        },
        py::arg("firmware_version_uint16"),
        pyglue::doc("Convert the packed firmware version field to ``major.minor.patch``."));
    b.attr("_send_TWX_common", fast.make("TavricActuatorReal._send_TWX_common", "_send_TWX_common",
                                         "self, msg: list, high_speed_candidate=False", nullptr, &send_common_method,
                                         py::none(), py::none()));
    b.attr("_can_callback", fast.make("TavricActuatorReal._can_callback", "_can_callback",
                                      "self, address: int, data: list, priority: int", nullptr,
                                      &can_callback_method<false>, state_capsule(st), py::none()));
    b.method(
        "_TavricActuatorReal__parse_parameters",
        [st](py::object self, py::object data) { parse_parameters(*st, self, data); }, arg("data"));
    b.method(
        "_TavricActuatorReal__parse_errors", [](py::object self, py::object error_value) { parse_errors(self, error_value); },
        arg("error_value"), pyglue::doc("Decode an actuator error bitfield and dispatch the error callback."));

    // Python defs in front of the C++ bodies: the interpreter binds the
    // arguments, and each has its signature, annotations and qualified name.
    // The calls that loops and the reader thread make are fast functions
    // with the same face (above).
    static const pyglue::DefSpec kDefs[] = {
        {"__init__", "self, adapter_handler, address: int, logger=None", "self, adapter_handler, address, logger",
         nullptr},
        {"version", "self", "self", nullptr},
        {"firmware_version", "self", "self", nullptr},
        {"connect", "self, timeout: float = 1.0", "self, timeout", nullptr},
        {"disconnect", "self", "self", nullptr},
        {"send_ping", "self, timeout: float = 1.0", "self, timeout", nullptr},
        {"change_address", "self, new_address: int", "self, new_address", nullptr},
        {"start", "self", "self", nullptr},
        {"stop", "self", "self", nullptr},
        {"change_mode", "self, mode", "self, mode", nullptr},
        {"get_mode", "self", "self", nullptr},
        {"set_home_position", "self", "self", nullptr},
        {"set_feedback_items", "self, items: list", "self, items", nullptr},
        {"set_feedback_rate", "self, rate", "self, rate", nullptr},
        {"get_items_blocking", "self, items: list, timeout: float = 1.0", "self, items, timeout", nullptr},
        {"set_parameters", "self, parameters: dict", "self, parameters", nullptr},
        {"get_parameters", "self, parameters: list, timeout: float = 1.0", "self, parameters, timeout", nullptr},
        {"get_parameters_all", "self", "self", nullptr},
        {"set_can_high_speed", "self, high_speed: bool", "self, high_speed", nullptr},
        {"set_torque_performance", "self, performance", "self, performance", nullptr},
        {"set_speed_performance", "self, performance", "self, performance", nullptr},
        {"save_config", "self", "self", nullptr},
        {"restore_factory_parameters", "self, settle_time: float = 1.0", "self, settle_time", nullptr},
        {"blink", "self", "self", nullptr},
        {"enter_bootloader", "self", "self", nullptr},
        {"changeAddress", "self, new_address: int", "self, new_address", nullptr},
        {"setFeedbackItems", "self, items", "self, items", nullptr},
        {"setFeedbackRate", "self, rate", "self, rate", nullptr},
        {"set_high_freq_feedback_items", "self, items", "self, items", nullptr},
        {"setHighFreqFeedbackItems", "self, items", "self, items", nullptr},
        {"set_high_freq_feedback_rate", "self, rate", "self, rate", nullptr},
        {"setHighFreqFeedbackRate", "self, rate", "self, rate", nullptr},
        {"set_low_freq_feedback_items", "self, items", "self, items", nullptr},
        {"setLowFreqFeedbackItems", "self, items", "self, items", nullptr},
        {"set_low_freq_feedback_rate", "self, rate", "self, rate", nullptr},
        {"setLowFreqFeedbackRate", "self, rate", "self, rate", nullptr},
        {"getItemsBlocking", "self, items, timeout: float = 1.0", "self, items, timeout", nullptr},
        {"reset_encoder_position", "self", "self", nullptr},
        {"_parse_firmware_version", "firmware_version_uint16: int", "firmware_version_uint16", nullptr},
    };
    pyglue::members_as_defs(module, b.cls(), kDefs, std::size(kDefs));
    // Class-private names: the def is named as written in the class, and
    // stored under the mangled name.
    py::object ns = b.cls().attr("__dict__");
    for (auto [name, params, call] : {std::tuple{"__parse_parameters", "self, data: list", "self, data"},
                                      std::tuple{"__parse_errors", "self, error_value: int", "self, error_value"}}) {
        std::string stored = std::string("_TavricActuatorReal") + name;
        py::object body = pyglue::cxx_body(ns[stored.c_str()]);
        py::setattr(b.cls(), stored.c_str(),
                    pyglue::python_def(module, std::string("TavricActuatorReal.") + name, name, params, call, nullptr,
                                       body, pyglue::doc_of(body)));
    }
}

// The scanner pings address 0 once, then re-targets itself at each address of
// the range. Each probe's registration is removed however the probe ends, and
// the scanner ends back at address 0 with its own registration.
void build_scanner(const py::module_ &module, pyglue::ClassBuilder &b, const pyglue::FastFunctions &fast,
                   const StatePtr &st, py::object address_max) {
    using py::arg;
    b.method(
        "__init__",
        [st](py::object self, py::object adapter_handler, py::object logger) {
            st->cls.attr("__init__")(self, "adapter_handler"_a = adapter_handler, "address"_a = 0,
                                     "logger"_a = logger);
            bool answered = pyglue::truth(self.attr("connect")());
            std::string port = pyglue::str(self.attr("_adapter").attr("_port"));
            if (!answered) {
                pyglue::print("Device at port '" + port + "' not responding");
                return;
            }
            std::string model = pyglue::str(self.attr("model"));
            std::string upper = pyglue::str(py::str(model).attr("upper")());
            if (upper.find("CAN_ADAPTER") != std::string::npos) {
                pyglue::print(model + " version " + pyglue::str(self.attr("version")) + " connected at port '" + port +
                              "'");
                return;
            }
            pyglue::print(model + " connected via USB at port '" + port + "'");
            self.attr("_adapter").attr("close")();
            self.attr("_connected") = py::bool_(false);
        },
        arg("adapter_handler"), arg("logger") = py::none(),
        pyglue::doc("Initialize a scanner using an adapter-local address."));
    b.method(
        "scan",
        [](py::object self, py::object begin, py::object end) -> py::list {
            long long first = pyglue::as_ll(begin, "begin");
            long long last = pyglue::as_ll(end, "end");
            py::list found;
            if (!pyglue::truth(self.attr("_connected"))) {
                self.attr("logger").attr("error")("CAN adapter is not connected");
                return found;
            }
            py::object adapter = self.attr("_adapter");
            py::object home = self.attr("_address");
            bool home_registered = is_registered(self);
            try {
                for (long long a = first; a <= last; ++a) {
                    py::int_ addr(a);
                    self.attr("_address") = addr;
                    // The scanner's own registration already covers its home
                    // address; replacing and removing it would lose it.
                    bool own = home_registered && addr.equal(home);
                    bool registered = false;
                    try {
                        if (!own) {
                            adapter.attr("set_callback")(addr, self.attr("_can_callback"));
                            registered = true;
                        }
                        if (pyglue::truth(self.attr("send_ping")("timeout"_a = kScanPingTimeoutS))) {
                            pyglue::print("Device found: address 0x" + pyglue::format(addr, "X") + " (" +
                                          pyglue::str(addr) + ")\tmodel " + pyglue::str(self.attr("model")) +
                                          "\tfirmware version " + pyglue::str(self.attr("version")));
                            found.append(addr);
                        }
                    } catch (py::error_already_set &) {
                        if (registered) adapter.attr("remove_callback")(addr);
                        throw;
                    }
                    if (registered) adapter.attr("remove_callback")(addr);
                }
            } catch (py::error_already_set &e) {
                self.attr("_address") = home;
                if (!e.matches(PyExc_KeyboardInterrupt)) throw;
                return found;
            }
            self.attr("_address") = home;
            return found;
        },
        arg("begin") = 1, arg("end") = address_max, pyglue::doc("Scan an address range for responding actuator devices."));
    b.property(
        "is_connected", [](py::object self) -> py::object { return self.attr("_connected"); },
        "Return whether the scanner is connected to a valid CAN adapter.");
    b.attr("_can_callback", fast.make("TavricActuatorScannerReal._can_callback", "_can_callback",
                                      "self, address: int, data: list, priority: int", nullptr,
                                      &can_callback_method<true>, state_capsule(st), py::none()));

    py::dict scope;
    scope["end_default"] = address_max;
    static const pyglue::DefSpec kDefs[] = {
        {"__init__", "self, adapter_handler, logger=None", "self, adapter_handler, logger", nullptr},
        {"scan", "self, begin: int = 1, end: int = end_default", "self, begin, end", nullptr},
        {"is_connected", "self", "self", nullptr},
    };
    pyglue::members_as_defs(module, b.cls(), kDefs, std::size(kDefs), scope);
}

}  // namespace

PYBIND11_MODULE(tavric_actuator_real, m, py::multiple_interpreters::not_supported()) {
    py::options options;
    pyglue::plain_docstrings(options);
    m.attr("__doc__") = py::none();

    // All four names come from the same place: the bare modules first, the
    // package modules when any of them fails to import.
    const char *const kProtocolNames[] = {"TWX_MAX_PARAMETERS_PER_REQUEST", "TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST",
                                          "TWX_ACTUATOR_ADDRESS_MAX"};
    std::vector<py::object> imported = pyglue::from_siblings({{"_tavric_actuator_base", "TavricActuatorBase"},
                                                              {"_protocol", kProtocolNames[0]},
                                                              {"_protocol", kProtocolNames[1]},
                                                              {"_protocol", kProtocolNames[2]}});
    py::object base = imported[0];
    m.attr("TavricActuatorBase") = base;
    for (size_t i = 0; i < 3; ++i) m.attr(kProtocolNames[i]) = imported[i + 1];
    m.attr("MAX_FEEDBACK_RATE_ALLOWED_HZ") = cmd::kMaxFeedbackRateHz;

    py::object metaclass = py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(base.ptr()));
    auto st = std::make_shared<State>();
    pyglue::ClassBuilder real(m, "TavricActuatorReal", py::make_tuple(base),
                              "Control a physical Tavric actuator through a TWX transport.", nullptr, metaclass);
    st->cls = real.cls();
    py::dict ann;
    ann["_firmware_version"] = py::module_::import("builtins").attr("str");
    real.annotations(ann);
    for (py::handle member : st->cls.attr("TWX_Items")) {
        long code = py::cast<long>(member.attr("value"));
        if (code < 0 || code > 255) continue;
        st->is_item[static_cast<size_t>(code)] = true;
        st->item_member[static_cast<size_t>(code)] = py::reinterpret_borrow<py::object>(member);
        st->item_type = Py_TYPE(member.ptr());
    }
    cache_item_hashes(*st);
    find_small_ints(*st);
    pyglue::FastFunctions fast(m);
    build_real(m, real, fast, st);
    m.attr("TavricActuatorReal") = real.cls();

    pyglue::ClassBuilder scanner(m, "TavricActuatorScannerReal", py::make_tuple(real.cls()),
                                 "Discover real actuators through a connected CAN adapter.", nullptr, metaclass);
    build_scanner(m, scanner, fast, st, m.attr("TWX_ACTUATOR_ADDRESS_MAX"));
    m.attr("TavricActuatorScannerReal") = scanner.cls();

    py::list all;
    all.append("TavricActuatorReal");
    all.append("TavricActuatorScannerReal");
    m.attr("__all__") = all;
}
