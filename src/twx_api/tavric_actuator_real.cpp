// Driver of physical actuators behind a TWX transport, and the bus scanner.
//
// Commands are built as lists of byte values and leave through one send path;
// replies arrive on the transport's reader thread and are decoded by the reply
// handler. Blocking requests clear what they wait for, send, and poll it with
// the interpreter's sleep (which releases the GIL and lets Ctrl+C through).
#include "pyglue/pybind11_calls.hpp"

#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/commands.hpp"
#include "core/replies.hpp"
#include "core/wire.hpp"
#include "pyglue/caller_stacklevel.hpp"
#include "pyglue/cpython/dicts.hpp"
#include "pyglue/cpython/small_ints.hpp"
#include "pyglue/dropping.hpp"
#include "pyglue/enum_hashes.hpp"
#include "pyglue/iteration.hpp"
#include "pyglue/private_names.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"
#include "twx_api/transport/boards_after_fork.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/transport/exit_begun.hpp"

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
    py::object cls;          // TavricActuatorReal
    py::object send_common;  // its own _send_TWX_common, as stored in the class
    twx::transport::Board *board = nullptr;  // where log calls are marked (dispatch_registrations.hpp)
    std::array<bool, 256> is_item{};
    std::array<py::object, 256> item_member;
    // The members' hashes, taken once, with the name text each stands for;
    // `item_hashes` says when they still stand for calls of __hash__.
    std::array<Py_hash_t, 256> item_hash{};
    std::array<py::object, 256> item_name;
    pyglue::EnumHashes item_hashes;
    // A payload element that is one of the interpreter's small ints gives its
    // byte value by its address, without the int conversion.
    pyglue::cpython::SmallIntBytes small_ints;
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

// ------------------------------------------------------------------ helpers

// TavricActuatorReal.<enumeration>.<name>, as the member and its value.
const State::Member &vocab(const State &st, py::handle enumeration, const char *name) {
    py::object owner = pyglue::get_attr(st.cls, enumeration.ptr());
    State::MemberKey key{enumeration.ptr(), name};
    auto it = st.members.find(key);
    if (it != st.members.end() && it->second.owner.is(owner)) return it->second;
    py::object member = pyglue::get_attr(owner, py::str(name).ptr());
    py::object value = pyglue::get_attr(member, PYGLUE_NAME("value"));
    State::Member &slot = st.members[key];
    slot = State::Member{owner, member, value};
    return slot;
}

py::object action(const State &st, const char *name) { return vocab(st, PYGLUE_STR("_TWX_Actions"), name).value; }

void sleep_s(double seconds) { pyglue::module_attr("time", "sleep")(seconds); }

// How a blocking request goes. Once the program's end has begun (the USB
// transport's exit hook) no request is sent: the readers stand still, and no
// answer could come any more. A request made inside a callback (the one
// that holds a reader, on which the hook waits) then ends at once, as its
// timeout would end it, so that the callback returns within the hook's wait.
// Any other waits out its timeout as ever, so that a thread polling in a
// loop does not spin, and logs no timeout for a request it never sent.
enum class Request {
    Sent,    // sent, waits for its answer or its timeout
    Unsent,  // not sent (the end has begun): waits its timeout, then ends silently
    EndNow,  // not sent, inside a callback at the end: ends as its timeout would
};

// Whether this thread runs a callback that a transport's dispatch called.
bool in_callback() {
    return twx::transport::runs_callback(twx::transport::dispatch_board(), PyThreadState_Get());
}

Request request_start() {
    if (!twx::transport::exit_begun()) return Request::Sent;
    return in_callback() ? Request::EndNow : Request::Unsent;
}

// Polls `ready` until it answers true or `timeout` has run out. The time is
// tested before the flag, so nothing is looked at once the time is up (and a
// zero, negative or NaN timeout never looks). Inside a callback, once the
// program's end has begun the time counts as up: no answer can come any
// more, and the callback returns while the exit hook waits for it.
template <typename Ready>
bool poll(double timeout, double period, Ready ready) {
    py::object clock = pyglue::module_attr("time", "time");
    py::object sleep = pyglue::module_attr("time", "sleep");
    double start = py::cast<double>(clock());
    bool callback = in_callback();
    while (true) {
        double now = py::cast<double>(clock());
        if (!(now - start < timeout) || (callback && twx::transport::exit_begun())) return false;
        if (ready()) return true;
        sleep(period);
        // No bytecode runs in this loop, so pending signals (Ctrl+C) are
        // handled here rather than only when the wait is over.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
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

// The packer's errors, as the struct module raises them.
py::object struct_error() { return pyglue::module_attr("struct", "error"); }
constexpr const char *kFloatTooLarge = "float too large to pack with f format";

// A value packed as a float parameter: anything with a float or index
// conversion. Whatever makes that conversion fail (no number, an int beyond
// the double range, a raising __float__) is the packer's one error.
double packable_float(py::handle v) {
    double d = pyglue::call_or_stay([&] { return PyFloat_AsDouble(v.ptr()); });  // __float__, __index__
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        pyglue::raise(struct_error().ptr(), "required argument is not a float");
    }
    return d;
}

// Byte value of any other payload element, through the int conversion;
// anything that is no byte value fails as that conversion does.
uint8_t converted_byte(PyObject *item) {
    // The conversion may run code of the element's own (__index__): hold it.
    py::object held = py::reinterpret_borrow<py::object>(item);
    long v = pyglue::call_or_stay([item] { return PyLong_AsLong(item); });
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
            int b = st.small_ints.byte_of(item);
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
    py::object flag = pyglue::get_attr(self, PYGLUE_NAME("_can_high_speed"));
    if (pyglue::truth(flag)) flag = py::reinterpret_borrow<py::object>(high_speed_candidate);
    py::object transport_send =
        pyglue::get_attr(pyglue::get_attr(self, PYGLUE_NAME("_adapter")), PYGLUE_NAME("_send_TWX"));
    py::object address = pyglue::get_attr(self, PYGLUE_NAME("address"));
    static PyObject *kwnames = nullptr;  // ("can_high_speed",): an immutable constant, like the names
    if (!kwnames) kwnames = PyTuple_Pack(1, PYGLUE_NAME("can_high_speed"));
    if (!kwnames) throw py::error_already_set();
    PyObject *argv[4] = {nullptr, address.ptr(), msg.ptr(), flag.ptr()};
    return steal(pyglue::vectorcall(transport_send.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Every command leaves through self._send_TWX_common, so that a subclass
// can override it; while it is the class's own, its body runs directly.
py::object send(const State &st, py::handle self, py::list msg, bool high_speed_candidate = false) {
    py::object bound = pyglue::get_attr(self, PYGLUE_NAME("_send_TWX_common"));
    PyObject *flag = high_speed_candidate ? Py_True : Py_False;
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_SELF(bound.ptr()) == self.ptr() &&
        PyMethod_GET_FUNCTION(bound.ptr()) == st.send_common.ptr())
        return send_common(self, msg, flag);
    return bound(msg, py::reinterpret_borrow<py::object>(flag));
}

void send_action(const State &st, py::handle self, const char *name) {
    py::list msg;
    msg.append(action(st, name));
    send(st, self, msg);
}

void log_timeout(const State &st, py::handle self) {
    twx::transport::log_marked(st.board, self, PYGLUE_NAME("error"), "Timeout while waiting for response");
}

// More than the per-request limit: warn and go on with the first ones. The
// caller's list is left alone.
py::list cap_items(const State &st, py::list items) {
    size_t n = static_cast<size_t>(PyList_GET_SIZE(items.ptr()));
    size_t sent = cmd::items_sent(n);
    if (sent == n) return items;
    pyglue::warn("Feedback item requests are limited to " + std::to_string(sent) +
                     "; the extra items will be ignored.",
                 PyExc_UserWarning,
                 // past this module's own defs: the user's line also when a
                 // deprecated name of this class forwarded the call
                 pyglue::stacklevel_past_defs(st.cls.attr("__module__")));
    return steal<py::list>(PyList_GetSlice(items.ptr(), 0, static_cast<Py_ssize_t>(sent)));
}

// The action code, then the code of each element (its `value`), in order.
py::list code_list_payload(const State &st, const char *action_name, const py::list &elements) {
    Payload msg;
    cmd::code_list(msg, action(st, action_name), static_cast<size_t>(PyList_GET_SIZE(elements.ptr())),
                   [&](size_t i) {
                       py::object element = elements[i];
                       return pyglue::get_attr(element, PYGLUE_NAME("value"));
                   });
    return msg.list;
}

// The action code and the value of one vocabulary member (mode, preset).
void send_code_and_value(const State &st, py::handle self, const char *action_name, py::handle member) {
    py::object code = action(st, action_name);
    py::object value = pyglue::get_attr(member, PYGLUE_NAME("value"));
    Payload msg;
    cmd::code_and_value(msg, code, value);
    send(st, self, msg.list);
}

// A setpoint command: the values converted before anything else, the mode
// switched first when the cached one differs (`mode` null: never), then one
// packet of single-precision floats. A value that is no number fails as the
// interpreter's float conversion does; one left out is its default, NaN.
void setpoint_command(const State &st, py::handle self, const char *mode, const char *action_name,
                      PyObject *const *args, Py_ssize_t count) {
    double values[cmd::kMaxSetpointFields];
    for (Py_ssize_t i = 0; i < count; ++i) values[i] = pyglue::as_double(args[i]);
    if (mode) {
        py::object target = vocab(st, PYGLUE_STR("Mode"), mode).member;
        if (!pyglue::equal(pyglue::get_attr(self, PYGLUE_NAME("_current_mode")), target))
            pyglue::call_method(self, PYGLUE_NAME("change_mode"), target);
    }
    Payload msg;
    if (!cmd::setpoint(msg, action(st, action_name), values, static_cast<size_t>(count)))
        pyglue::raise(PyExc_OverflowError, kFloatTooLarge);
    send(st, self, msg.list, true);
}

// The body behind a setpoint method: self, then the N fields of its core
// layout, bound as `def name(self, setpoint: float, gain: float = nan, ...)`
// binds them. Control loops call these every cycle, so they are fast
// functions, each with its own number of parameters.
template <size_t N, typename = std::make_index_sequence<N>>
struct SetpointBody;
template <size_t N, size_t... I>
struct SetpointBody<N, std::index_sequence<I...>> {
    template <size_t>
    using Field = PyObject *;
    StatePtr st;
    const char *mode, *action;  // mode null: the command keeps the device's mode
    void operator()(PyObject *self, Field<I>... fields) const {
        PyObject *const values[N] = {fields...};
        setpoint_command(*st, self, mode, action, values, static_cast<Py_ssize_t>(N));
    }
};

// Set while the actuator's own registration stands (construction, connect,
// address change); disconnect clears it, and a later connect registers again.
constexpr const char *kRegistered = "_callback_registered";

void register_handler(py::handle self, py::handle address) {
    py::object adapter = pyglue::get_attr(self, PYGLUE_NAME("_adapter"));
    pyglue::get_attr(adapter, PYGLUE_NAME("set_callback"))(address,
                                                          pyglue::get_attr(self, PYGLUE_NAME("_can_callback")));
    pyglue::set_attr(self, PYGLUE_NAME(kRegistered), py::bool_(true));
}
bool is_registered(py::handle self) {
    return pyglue::truth(pyglue::get_attr_or_none(self, kRegistered));
}

// Whether the transport's table, where the transport shows one, holds no
// handler under the actuator's address although the flag says registered: a
// scan over that address replaces the actuator's handler with its own and
// then removes it, and the actuator hears of neither. A change still queued
// on a hold of the transport's lock counts as made. A handler of another
// object there is left alone: the later registration is the one that hears.
bool lost_registration(const State &st, py::handle self) {
    py::object adapter = pyglue::get_attr(self, PYGLUE_NAME("_adapter"));
    py::object table = pyglue::get_attr_or_none(adapter, PYGLUE_NAME("_callbacks"));
    if (table.is_none()) return false;  // no table to look at: the flag is all there is
    py::int_ key = pyglue::as_int(pyglue::get_attr(self, PYGLUE_NAME("address")), "address");
    py::object lock = pyglue::get_attr_or_none(adapter, PYGLUE_NAME("_lock"));
    if (!lock.is_none())
        if (twx::transport::Hold *h = twx::transport::holder(st.board, lock.ptr()))
            return !twx::transport::registered_after(h, adapter, table, key);
    return !pyglue::contains(table, key);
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

// values[member] = value; with `known_hash`, the member's hash taken once.
void store_item(const State &st, PyObject *values, uint8_t code, PyObject *value, bool known_hash) {
    PyObject *member = st.item_member[code].ptr();
    if (known_hash && pyglue::EnumHashes::same_name(member, st.item_name[code].ptr())) {
        if (pyglue::cpython::insert_known_hash(values, member, value, st.item_hash[code]) < 0) throw py::error_already_set();
        return;
    }
    // The member's own __hash__ is Python code (the enumeration's, or one patched in).
    if (pyglue::call_or_stay([&] { return PyDict_SetItem(values, member, value); }) < 0)
        throw py::error_already_set();
}

// A new dictionary with room for `records` entries (capped at what one
// link payload holds), so that filling it does not grow it step by step.
py::dict payload_dict(size_t records) {
    constexpr size_t kMaxRecords = static_cast<size_t>(twx::kMaxPayloadSize) / rp::kRecordSize;
    Py_ssize_t room = static_cast<Py_ssize_t>(records < kMaxRecords ? records : kMaxRecords);
    return steal<py::dict>(pyglue::cpython::new_presized_dict(room));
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
            if (beacon_from_own_address_only &&
                !frame_address.equal(pyglue::get_attr(self, PYGLUE_NAME("address"))))
                return;
            pyglue::set_attr(self, PYGLUE_NAME("_firmware_version"), py::str(rp::firmware_version_text(w.firmware)));
            py::object names = pyglue::get_attr(self, PYGLUE_NAME("_MODELS_NAMES"));
            Py_ssize_t count = pyglue::call_or_stay([&] { return PyObject_Length(names.ptr()); });
            if (count < 0) throw py::error_already_set();
            pyglue::set_attr(self, PYGLUE_NAME("_model"),
                             pyglue::get_item(names, py::int_(w.model < count ? w.model : 0)));
            pyglue::set_attr(self, PYGLUE_NAME("_got_pong"), py::bool_(true));
            return;
        }
        case rp::Outcome::Parameters: {
            py::list rest;
            for (size_t i = w.index + 1; i < bytes.size; ++i) rest.append(int(bytes.data[i]));
            pyglue::get_attr(self, PYGLUE_NAME("_TavricActuatorReal__parse_parameters"))(rest);
            return;
        }
        case rp::Outcome::Errors:
            pyglue::get_attr(self, PYGLUE_NAME("_TavricActuatorReal__parse_errors"))(py::int_(w.error_word));
            return;
        case rp::Outcome::Unknown: {
            char text[32];
            std::snprintf(text, sizeof text, "Unknown command 0x%02X", unsigned(w.code));
            twx::transport::log_marked(st.board, self, PYGLUE_NAME("error"), text);
            return;
        }
        case rp::Outcome::Truncated:
            pyglue::raise(struct_error().ptr(), "unpack requires a buffer of 4 bytes");
        case rp::Outcome::Items:
            break;
    }
    py::dict values = payload_dict(items.size());
    bool known_hash = st.item_hashes.hold();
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
    py::object store = pyglue::get_attr(self, PYGLUE_NAME("_feedback"));
    if (PyDict_CheckExact(store.ptr())) {
        if (PyDict_Update(store.ptr(), values.ptr()) < 0) throw py::error_already_set();
    } else {
        pyglue::call_method(store, PYGLUE_NAME("update"), values);
    }
    py::object callback = pyglue::get_attr(self, PYGLUE_NAME("_feedback_callback"));
    if (callback.is_none()) return;
    py::object address = pyglue::get_attr(self, PYGLUE_NAME("address"));
    PyObject *argv[3] = {nullptr, address.ptr(), values.ptr()};
    // Whatever the callback returns is let go of here, on the reader: its
    // finaliser may be where the program's end finds this thread.
    pyglue::drop_result(pyglue::vectorcall(callback.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
                pyglue::set_attr(self, PYGLUE_NAME("_current_mode"), value);
            } else {
                twx::transport::log_marked(st.board, self, PYGLUE_NAME("warning"),
                                           "Invalid mode value " + pyglue::str(py::float_(double(f))) +
                                               " for parameter " + std::to_string(r.code));
                value = py::none();
            }
        } else if (rp::parameter_is_u32(r.code)) {
            value = steal(PyLong_FromUnsignedLong(r.raw));
        } else {
            value = py::float_(double(f));
        }
        py::object member = params_enum(py::int_(r.code));
        py::object table = pyglue::get_attr(self, PYGLUE_NAME("_parameters"));
        pyglue::set_item(table, member, value);
        stored = true;
    }
    if (stored) pyglue::set_attr(self, PYGLUE_NAME("_got_parameters"), py::bool_(true));
}

void parse_errors(py::handle self, py::object error_value) {
    py::int_ word_obj = pyglue::as_int(error_value, "error_value");
    uint32_t word = static_cast<uint32_t>(pyglue::int_and(word_obj, 0xFFFFFFFFu));
    py::dict errors;
    for (auto &[bit, text] : rp::decode_errors(word)) errors[py::int_(bit)] = py::str(text);
    if (py::len(errors))
        pyglue::get_attr(self, PYGLUE_NAME("_error_callback"))(pyglue::get_attr(self, PYGLUE_NAME("address")), errors);
}

// The members' hashes stand for calls of their __hash__ only when that is
// Enum's own and every member's hash is that of its name text.
void cache_item_hashes(State &st, PyTypeObject *item_type) {
    st.item_hashes.reset(item_type);
    for (size_t code = 0; code < st.item_member.size(); ++code)
        if (st.is_item[code] && !st.item_hashes.take(st.item_member[code], st.item_hash[code], st.item_name[code]))
            return;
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

// The setpoint methods, in the core's setpoint table order.
struct SetpointMethod {
    const char *name, *doc;
};
const SetpointMethod kSetpointMethods[] = {
    {"change_setpoint",
     "Change the setpoint for the current control mode.\n\n"
     "Args:\n"
     "    setpoint: Setpoint value for the active mode.\n"},
    {"change_torque_setpoint", kDocTorque},
    {"change_speed_setpoint", kDocSpeed},
    {"change_position_setpoint", kDocPosition},
    {"change_impedance_setpoint", kDocImpedance},
    {"internal_change_speed_setpoint", "Send an internal speed-controller setpoint packet."},
    {"internal_change_position_setpoint", "Send an internal position-controller setpoint packet."},
};
static_assert(std::size(kSetpointMethods) == std::size(cmd::kSetpoints));

// The setpoint methods' parameters come from the core's layouts: the
// setpoint, then the gains, each NaN (not sent) when left out.
template <size_t L>
void add_setpoint_method(pyglue::ClassBuilder &b, const StatePtr &st) {
    const cmd::SetpointLayout &layout = cmd::kSetpoints[L];
    std::string params;
    for (size_t f = 0; f < layout.count; ++f)
        params += std::string(f ? ", " : "") + layout.fields[f] + (f == 0 ? ": float" : ": float = nan");
    SetpointBody<cmd::kSetpoints[L].count> body{st, layout.mode ? twx::vocab::name_of(*layout.mode) : nullptr,
                                                twx::vocab::name_of(layout.action)};
    b.fast_def(kSetpointMethods[L].name, params.c_str(), nullptr, kSetpointMethods[L].doc, std::move(body));
}
template <size_t... L>
void add_setpoint_methods(pyglue::ClassBuilder &b, const StatePtr &st, std::index_sequence<L...>) {
    py::dict scope;
    scope["nan"] = py::float_(kNaN);
    b.scope(scope);
    (add_setpoint_method<L>(b, st), ...);
}

void build_real(pyglue::ClassBuilder &b, const StatePtr &st) {
    b.def("__init__", "adapter_handler, address: int, logger=None", nullptr,
          "Initialize a real actuator bound to a TWX adapter and address.",
          [st](py::object self, py::object adapter_handler, py::object address, py::object logger) {
              py::int_ addr = pyglue::as_int(address, "address");
              pyglue::super_attr(st->cls, self, "__init__")("address"_a = addr, "logger"_a = logger);
              pyglue::set_attr(self, PYGLUE_NAME("_adapter"), adapter_handler);
              pyglue::set_attr(self, PYGLUE_NAME("_firmware_version"), py::str("x.x.x"));
              register_handler(self, pyglue::get_attr(self, PYGLUE_NAME("address")));
          });
    b.property_def("version", nullptr, "Return the physical actuator firmware version.",
                   [](py::object self) -> py::object {
                       py::object v = pyglue::get_attr(self, PYGLUE_NAME("_firmware_version"));
                       if (!v.is_none() && !PyUnicode_Check(v.ptr())) pyglue::raise_expected("str", v);
                       return v;
                   });
    b.property_def("firmware_version", nullptr, "Return the deprecated firmware-version compatibility alias.",
                   [](py::object self) -> py::object {
                       pyglue::deprecated("firmware_version", "version", 2);
                       return pyglue::get_attr(self, PYGLUE_NAME("version"));
                   });
    b.def("connect", "timeout: float = 1.0", nullptr, "Connect to the actuator by sending a ping request.",
          [st](py::object self, py::object timeout) -> py::object {
              double t = pyglue::as_double(timeout);
              if (!is_registered(self) || lost_registration(*st, self))
                  register_handler(self, pyglue::get_attr(self, PYGLUE_NAME("address")));
              py::object ok = pyglue::get_attr(self, PYGLUE_NAME("send_ping"))("timeout"_a = t);
              pyglue::set_attr(self, PYGLUE_NAME("_connected"), ok);
              return pyglue::get_attr(self, PYGLUE_NAME("_connected"));
          });
    b.def("disconnect", "", nullptr, "Stop the actuator, unregister its callback, and mark it disconnected.",
          [](py::object self) {
              pyglue::call_method(self, PYGLUE_NAME("stop"));
              py::object adapter = pyglue::get_attr(self, PYGLUE_NAME("_adapter"));
              pyglue::call_method(adapter, PYGLUE_NAME("remove_callback"),
                                  pyglue::get_attr(self, PYGLUE_NAME("address")));
              pyglue::set_attr(self, PYGLUE_NAME(kRegistered), py::bool_(false));
              pyglue::set_attr(self, PYGLUE_NAME("_connected"), py::bool_(false));
          });
    b.def("send_ping", "timeout: float = 1.0", nullptr, "Send a ping message and wait for a pong response.",
          [st](py::object self, py::object timeout) {
              double t = pyglue::as_double(timeout);
              pyglue::set_attr(self, PYGLUE_NAME("_got_pong"), py::bool_(false));
              Request how = request_start();
              if (how == Request::EndNow) return false;
              if (how == Request::Sent) send_action(*st, self, "PING");
              return poll(t, kPingPollS,
                          [&] { return pyglue::truth(pyglue::get_attr(self, PYGLUE_NAME("_got_pong"))); });
          });
    b.def("change_address", "new_address: int", nullptr, "Write a new TWX address to the actuator.",
          [st](py::object self, py::object new_address) {
              py::int_ addr = pyglue::as_int(new_address, "new_address");
              py::object old = pyglue::get_attr(self, PYGLUE_NAME("address"));
              if (pyglue::equal(addr, old)) {
                  twx::transport::log_marked(st->board, self, PYGLUE_NAME("warning"),
                                             "New address is the same as the current address " + pyglue::str(addr));
                  return;
              }
              if (!pyglue::truth(pyglue::get_attr(self, PYGLUE_NAME("is_valid_actuator_address"))(addr))) {
                  twx::transport::log_marked(st->board, self, PYGLUE_NAME("error"),
                                             "Invalid new address " + pyglue::str(addr) +
                                                 ". Address must be between 0x10 and 0x3FFE (16 to 16382)");
                  return;
              }
              py::dict params;
              // A member's __hash__ is Python code.
              pyglue::set_item(params, st->cls.attr("TWX_Parameters").attr("TWX_ADDRESS"),
                               py::float_(py::cast<double>(addr)));
              pyglue::get_attr(self, PYGLUE_NAME("set_parameters"))(params);
              pyglue::set_attr(self, PYGLUE_NAME("_address"), addr);
              // Replies now come from the new address: the handler moves with it.
              if (is_registered(self)) {
                  py::object adapter = pyglue::get_attr(self, PYGLUE_NAME("_adapter"));
                  pyglue::get_attr(adapter, PYGLUE_NAME("set_callback"))(
                      addr, pyglue::get_attr(self, PYGLUE_NAME("_can_callback")));
                  pyglue::get_attr(adapter, PYGLUE_NAME("remove_callback"))(old);
              }
          });
    b.def("start", "", nullptr, "Enable actuator control.",
          [st](py::object self) { send_action(*st, self, "START"); });
    b.def("stop", "", nullptr, "Disable actuator control.", [st](py::object self) { send_action(*st, self, "STOP"); });
    b.def("change_mode", "mode", nullptr, "Change the actuator control mode.", [st](py::object self, py::object mode) {
        pyglue::set_attr(self, PYGLUE_NAME("_current_mode"), mode);
        send_code_and_value(*st, self, "CHANGE_MODE", mode);
    });
    b.def("get_mode", "", nullptr, "Return the current actuator control mode.", [st](py::object self) -> py::object {
        py::object mode = pyglue::get_attr(self, PYGLUE_NAME("_current_mode"));
        if (!mode.is_none()) return mode;
        py::list which;
        which.append(st->cls.attr("TWX_Parameters").attr("MODE"));
        pyglue::get_attr(self, PYGLUE_NAME("get_parameters"))(which, "timeout"_a = kModeQueryTimeoutS);
        mode = pyglue::get_attr(self, PYGLUE_NAME("_current_mode"));
        if (!mode.is_none()) return mode;
        return st->cls.attr("Mode").attr("SPEED");
    });
    add_setpoint_methods(b, st, std::make_index_sequence<std::size(cmd::kSetpoints)>());
    b.def("set_home_position", "", nullptr, "Set the current actuator position as the zero reference.",
          [st](py::object self) { send_action(*st, self, "RESET_ENCODER_POSITION"); });
    b.def("set_feedback_items", "items: list", nullptr, "Configure the high-frequency feedback item stream.",
          [st](py::object self, py::object items) {
              py::list list = cap_items(*st, pyglue::exact_list(items, "items"));
              send(*st, self, code_list_payload(*st, "SET_FEEDBACK_HIGH_ITEMS", list));
              pyglue::set_attr(self, PYGLUE_NAME("_feedback"), py::dict());
          });
    b.def("set_feedback_rate", "rate", nullptr, "Configure the high-frequency feedback rate.",
          [st](py::object self, py::object rate) {
              uint32_t divider = 0;
              if (pyglue::is_instance(rate, st->cls.attr("Rates"))) {
                  py::object value = pyglue::get_attr(rate, PYGLUE_NAME("value"));
                  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
                  if ((v == (unsigned long long)-1 && PyErr_Occurred()) || v > 0xFFFFFFFFull) {
                      PyErr_Clear();
                      pyglue::raise(struct_error().ptr(), "'I' format requires 0 <= number <= 4294967295");
                  }
                  divider = static_cast<uint32_t>(v);
              } else if (PyLong_Check(rate.ptr())) {
                  // The ranges are checked on the exact integer value: an int
                  // subclass's comparisons need not tell the truth, and only a
                  // value in range reaches the C arithmetic.
                  py::int_ hz = py::reinterpret_steal<py::int_>(PyNumber_Index(rate.ptr()));
                  if (!hz) throw py::error_already_set();
                  int overflow = 0;
                  long long v = PyLong_AsLongLongAndOverflow(hz.ptr(), &overflow);
                  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                  if (overflow < 0 || (!overflow && v < 0))
                      throw py::value_error("Rate must be non-negative, got " + pyglue::str(hz));
                  if (overflow > 0 || v > cmd::kMaxFeedbackRateHz)
                      throw py::value_error("Rate cannot exceed maximum feedback rate of " +
                                            std::to_string(cmd::kMaxFeedbackRateHz) + " Hz");
                  divider = cmd::feedback_divider(static_cast<long>(v));
              } else {
                  throw py::type_error(std::string("rate must be a Rates enum or int, got ") +
                                       Py_TYPE(rate.ptr())->tp_name);
              }
              Payload msg;
              cmd::feedback_rate(msg, action(*st, "SET_FEEDBACK_HIGH_RATE"), divider);
              send(*st, self, msg.list);
          });
    b.def("get_items_blocking", "items: list, timeout: float = 1.0", nullptr,
          "Request specific feedback items and wait for their response.",
          [st](py::object self, py::object items, py::object timeout) -> py::object {
              py::list list = pyglue::exact_list(items, "items");
              double t = pyglue::as_double(timeout);
              list = cap_items(*st, list);
              py::list msg = code_list_payload(*st, "GET_ITEMS", list);
              pyglue::set_attr(self, PYGLUE_NAME("_low_feedback"), py::dict());
              Request how = request_start();
              if (how == Request::EndNow) {
                  log_timeout(*st, self);
                  return py::dict();
              }
              if (how == Request::Sent) send(*st, self, msg, true);
              py::object found;
              bool ok = poll(t, kItemPollS, [&] {
                  py::object reply = pyglue::get_attr(self, PYGLUE_NAME("_low_feedback"));
                  if (!pyglue::truth(reply)) return false;
                  found = reply;
                  return true;
              });
              if (ok) return found;
              if (how == Request::Sent) log_timeout(*st, self);
              return py::dict();
          });
    b.def("set_parameters", "parameters: dict", nullptr, "Write actuator parameters.",
          [st](py::object self, py::object parameters) {
              py::dict table = pyglue::exact_dict(parameters, "parameters");
              py::list entries = steal<py::list>(PyDict_Items(table.ptr()));
              Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
              Payload msg;
              msg.push_back(action(*st, "SET_PARAMETERS"));
              for (Py_ssize_t i = 0; i < n; ++i) {
                  py::handle entry = PyList_GET_ITEM(entries.ptr(), i);
                  py::object code = pyglue::get_attr(PyTuple_GET_ITEM(entry.ptr(), 0), PYGLUE_NAME("value"));
                  double value = packable_float(entry[py::int_(1)]);
                  if (!cmd::parameter_record(msg, code, value)) pyglue::raise(PyExc_OverflowError, kFloatTooLarge);
                  if (cmd::parameter_message_ends(static_cast<size_t>(i), static_cast<size_t>(n))) {
                      send(*st, self, msg.list);
                      msg = Payload();
                      msg.push_back(action(*st, "SET_PARAMETERS"));
                  }
              }
          });
    b.def("get_parameters", "parameters: list, timeout: float = 1.0", nullptr,
          "Read actuator parameters.\n\n"
          "Args:\n"
          "    parameters: Parameters to read.\n"
          "    timeout: Maximum time to wait for each response, in seconds.\n",
          [st](py::object self, py::object parameters, py::object timeout) -> py::object {
              py::list list = pyglue::exact_list(parameters, "parameters");
              double t = pyglue::as_double(timeout);
              Py_ssize_t n = PyList_GET_SIZE(list.ptr());
              auto first = static_cast<Py_ssize_t>(cmd::parameters_in_first_read(static_cast<size_t>(n)));
              py::list group = steal<py::list>(PyList_GetSlice(list.ptr(), 0, first));
              py::list rest = steal<py::list>(PyList_GetSlice(list.ptr(), first, n));
              py::list msg = code_list_payload(*st, "GET_PARAMETERS", group);
              pyglue::set_attr(self, PYGLUE_NAME("_got_parameters"), py::bool_(false));
              Request how = request_start();
              if (how == Request::EndNow) {
                  log_timeout(*st, self);
                  return py::dict();
              }
              if (how == Request::Sent) send(*st, self, msg);
              poll(t, kParameterPollS,
                   [&] { return pyglue::truth(pyglue::get_attr(self, PYGLUE_NAME("_got_parameters"))); });
              // A reply stored during the last sleep still counts.
              if (pyglue::truth(pyglue::get_attr(self, PYGLUE_NAME("_got_parameters")))) {
                  if (PyList_GET_SIZE(rest.ptr()) > 0)
                      pyglue::get_attr(self, PYGLUE_NAME("get_parameters"))(rest, "timeout"_a = t);
                  return pyglue::get_attr(self, PYGLUE_NAME("_parameters"));
              }
              if (how == Request::Sent) log_timeout(*st, self);
              return py::dict();
          });
    b.def("get_parameters_all", "", nullptr, "Read all known actuator parameters.", [st](py::object self) -> py::object {
        py::list all = pyglue::list_of(st->cls.attr("TWX_Parameters"));  // the enumeration's __iter__: Python code
        return pyglue::get_attr(self, PYGLUE_NAME("get_parameters"))(all);
    });
    b.def("set_can_high_speed", "high_speed: bool", nullptr,
          "Enable or disable CAN BRS/high-speed operation for this actuator.",
          [st](py::object self, py::object high_speed) {
              bool on = pyglue::truth(high_speed);
              pyglue::set_attr(self, PYGLUE_NAME("_can_high_speed"), py::bool_(on));
              py::dict params;
              pyglue::set_item(params, st->cls.attr("TWX_Parameters").attr("CAN_HIGH_SPEED"),
                               py::float_(on ? 1.0 : 0.0));
              pyglue::get_attr(self, PYGLUE_NAME("set_parameters"))(params);
          });
    b.def("set_torque_performance", "performance", nullptr, "Set the actuator torque-control performance preset.",
          [st](py::object self, py::object performance) {
              send_code_and_value(*st, self, "SET_TORQUE_PERFORMANCE", performance);
          });
    b.def("set_speed_performance", "performance", nullptr, "Set the actuator speed-control performance preset.",
          [st](py::object self, py::object performance) {
              send_code_and_value(*st, self, "SET_SPEED_PERFORMANCE", performance);
          });
    b.def("save_config", "", nullptr, "Persist the current actuator configuration to non-volatile memory.",
          [st](py::object self) { send_action(*st, self, "SAVE"); });
    b.def("restore_factory_parameters", "settle_time: float = 1.0", nullptr,
          "Restore user-writable actuator parameters to firmware factory defaults.",
          [st](py::object self, py::object settle_time) {
              double settle = pyglue::as_double(settle_time);
              pyglue::call_method(self, PYGLUE_NAME("stop"));
              pyglue::get_attr(self, PYGLUE_NAME("set_feedback_rate"))(st->cls.attr("Rates").attr("DISABLED"));
              send_action(*st, self, "DEBUG_CLEAR_CONFIG");
              pyglue::set_attr(self, PYGLUE_NAME("_can_high_speed"), py::bool_(false));
              pyglue::set_attr(self, PYGLUE_NAME("_current_mode"), py::none());
              pyglue::set_attr(self, PYGLUE_NAME("_feedback"), py::dict());
              pyglue::set_attr(self, PYGLUE_NAME("_low_feedback"), py::dict());
              pyglue::set_attr(self, PYGLUE_NAME("_parameters"), py::dict());
              sleep_s(settle);
          });
    b.def("blink", "", nullptr, "Blink the actuator LED for physical identification.",
          [st](py::object self) { send_action(*st, self, "BLINK"); });
    b.def("enter_bootloader", "", nullptr, "Request that the actuator enters bootloader mode.", [st](py::object self) {
        send_action(*st, self, "ENTER_BOOTLOADER");
        sleep_s(kBootloaderPauseS);
    });

    // Deprecated names: each warns first, then forwards (the low-frequency
    // stream no longer exists, so its names only warn).
    b.def("changeAddress", "new_address: int", nullptr, nullptr, [](py::object self, py::object new_address) {
        py::int_ addr = pyglue::as_int(new_address, "new_address");
        pyglue::deprecated("changeAddress", "change_address", 2);
        pyglue::get_attr(self, PYGLUE_NAME("change_address"))(addr);
    });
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
        py::object new_name = steal(PyUnicode_InternFromString(f.new_name));
        b.def(f.old_name, f.items ? "items" : "rate", nullptr, nullptr,
              [f, new_name](py::object self, py::object value) {
                  if (f.items) pyglue::exact_list(value, "items");
                  pyglue::deprecated(f.old_name, f.new_name, 2);
                  if (f.forwards) pyglue::call_method(self, new_name.ptr(), value);
              });
    }
    b.def("getItemsBlocking", "items, timeout: float = 1.0", nullptr, nullptr,
          [](py::object self, py::object items, py::object timeout) -> py::object {
              pyglue::exact_list(items, "items");
              double t = pyglue::as_double(timeout);
              pyglue::deprecated("getItemsBlocking", "get_items_blocking", 2);
              return pyglue::get_attr(self, PYGLUE_NAME("get_items_blocking"))(items, "timeout"_a = t);
          });
    b.def("reset_encoder_position", "", nullptr, nullptr, [](py::object self) {
        pyglue::deprecated("reset_encoder_position", "set_home_position", 2);
        pyglue::call_method(self, PYGLUE_NAME("set_home_position"));
    });

    b.static_def("_parse_firmware_version", "firmware_version_uint16: int", nullptr,
                 "Convert the packed firmware version field to ``major.minor.patch``.",
                 [](py::object firmware_version_uint16) {
                     py::int_ word = pyglue::as_int(firmware_version_uint16, "firmware_version_uint16");
                     uint32_t w = static_cast<uint32_t>(pyglue::int_and(word, 0xFFFF));
                     return rp::firmware_version_text(w);
                 });
    // The send path and the reply handler are what loops and the reader
    // thread call many times a second: fast functions.
    b.fast_def("_send_TWX_common", "msg: list, high_speed_candidate=False", nullptr, nullptr,
               [](PyObject *self, PyObject *msg, PyObject *high_speed_candidate) {
                   return send_common(self, msg, high_speed_candidate);
               });
    st->send_common = b.cls().attr("__dict__")["_send_TWX_common"];
    b.fast_def("_can_callback", "address: int, data: list, priority: int", nullptr, nullptr,
               [st](PyObject *self, PyObject *address, PyObject *data, PyObject *priority) {
                   handle_reply(*st, self, py::reinterpret_borrow<py::object>(address),
                                py::reinterpret_borrow<py::object>(data),
                                py::reinterpret_borrow<py::object>(priority), false);
               });
    pyglue::private_def(b, "__parse_parameters", "data: list", nullptr, nullptr,
                        [st](py::object self, py::object data) { parse_parameters(*st, self, data); });
    pyglue::private_def(b, "__parse_errors", "error_value: int", nullptr,
                        "Decode an actuator error bitfield and dispatch the error callback.",
                        [](py::object self, py::object error_value) { parse_errors(self, error_value); });
}

// The scanner pings address 0 once, then re-targets itself at each address of
// the range. Each probe's registration is removed however the probe ends, and
// the scanner ends back at address 0 with its own registration.
void build_scanner(pyglue::ClassBuilder &b, const StatePtr &st, py::object address_max) {
    py::dict scope;
    scope["end_default"] = address_max;
    b.scope(scope);
    b.def("__init__", "adapter_handler, logger=None", nullptr, "Initialize a scanner using an adapter-local address.",
          [cls = b.cls()](py::object self, py::object adapter_handler, py::object logger) {
              pyglue::super_attr(cls, self, "__init__")(adapter_handler, 0, "logger"_a = logger);
              bool answered = pyglue::truth(pyglue::call_method(self, PYGLUE_NAME("connect")));
              std::string port =
                  pyglue::str(pyglue::get_attr(pyglue::get_attr(self, PYGLUE_NAME("_adapter")), PYGLUE_NAME("_port")));
              if (!answered) {
                  pyglue::print("Device at port '" + port + "' not responding");
                  return;
              }
              std::string model = pyglue::str(pyglue::get_attr(self, PYGLUE_NAME("model")));
              std::string upper = pyglue::str(py::str(model).attr("upper")());
              if (upper.find("CAN_ADAPTER") != std::string::npos) {
                  pyglue::print(model + " version " + pyglue::str(pyglue::get_attr(self, PYGLUE_NAME("version"))) +
                                " connected at port '" + port + "'");
                  return;
              }
              pyglue::print(model + " connected via USB at port '" + port + "'");
              pyglue::call_method(pyglue::get_attr(self, PYGLUE_NAME("_adapter")), PYGLUE_NAME("close"));
              pyglue::set_attr(self, PYGLUE_NAME("_connected"), py::bool_(false));
          });
    b.def("scan", "begin: int = 1, end: int = end_default", nullptr,
          "Scan an address range for responding actuator devices.",
          [st](py::object self, py::object begin, py::object end) -> py::list {
              // Kept as Python integers: an address past the C range is only
              // one more that no device can have, whose ping the transport refuses.
              py::int_ first = pyglue::as_int(begin, "begin");
              py::int_ last = pyglue::as_int(end, "end");
              py::int_ one(1);
              py::list found;
              if (!pyglue::truth(pyglue::get_attr(self, PYGLUE_NAME("_connected")))) {
                  twx::transport::log_marked(st->board, self, PYGLUE_NAME("error"), "CAN adapter is not connected");
                  return found;
              }
              py::object adapter = pyglue::get_attr(self, PYGLUE_NAME("_adapter"));
              py::object home = pyglue::get_attr(self, PYGLUE_NAME("_address"));
              bool home_registered = is_registered(self);
              try {
                  for (py::int_ addr = first; addr <= last; addr = addr + one) {
                      pyglue::set_attr(self, PYGLUE_NAME("_address"), addr);
                      // The scanner's own registration already covers its home
                      // address; replacing and removing it would lose it.
                      bool own = home_registered && addr.equal(home);
                      bool registered = false;
                      try {
                          if (!own) {
                              pyglue::get_attr(adapter, PYGLUE_NAME("set_callback"))(
                                  addr, pyglue::get_attr(self, PYGLUE_NAME("_can_callback")));
                              registered = true;
                          }
                          py::object send_ping = pyglue::get_attr(self, PYGLUE_NAME("send_ping"));
                          if (pyglue::truth(send_ping("timeout"_a = kScanPingTimeoutS))) {
                              pyglue::print("Device found: address 0x" + pyglue::format(addr, "X") + " (" +
                                            pyglue::str(addr) + ")\tmodel " +
                                            pyglue::str(pyglue::get_attr(self, PYGLUE_NAME("model"))) +
                                            "\tfirmware version " +
                                            pyglue::str(pyglue::get_attr(self, PYGLUE_NAME("version"))));
                              found.append(addr);
                          }
                      } catch (py::error_already_set &) {
                          if (registered) pyglue::get_attr(adapter, PYGLUE_NAME("remove_callback"))(addr);
                          throw;
                      }
                      if (registered) pyglue::get_attr(adapter, PYGLUE_NAME("remove_callback"))(addr);
                  }
              } catch (py::error_already_set &e) {
                  pyglue::set_attr(self, PYGLUE_NAME("_address"), home);
                  if (!e.matches(PyExc_KeyboardInterrupt)) throw;
                  return found;
              }
              pyglue::set_attr(self, PYGLUE_NAME("_address"), home);
              return found;
          });
    b.property_def("is_connected", nullptr, "Return whether the scanner is connected to a valid CAN adapter.",
                   [](py::object self) -> py::object { return pyglue::get_attr(self, PYGLUE_NAME("_connected")); });
    // While scanning, a beacon counts only from the address being probed.
    b.fast_def("_can_callback", "address: int, data: list, priority: int", nullptr, nullptr,
               [st](PyObject *self, PyObject *address, PyObject *data, PyObject *priority) {
                   handle_reply(*st, self, py::reinterpret_borrow<py::object>(address),
                                py::reinterpret_borrow<py::object>(data),
                                py::reinterpret_borrow<py::object>(priority), true);
               });
}

}  // namespace

PYGLUE_MODULE(tavric_actuator_real, m) {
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
    // The actuators mark their log calls on the registration board, whatever
    // transport they are given: a forked child must find it clean too.
    twx::transport::boards_fork_hook();

    auto st = std::make_shared<State>();
    st->board = twx::transport::dispatch_board();
    pyglue::ClassBuilder real = pyglue::ClassBuilder::subclass(
        m, "TavricActuatorReal", base, "Control a physical Tavric actuator through a TWX transport.");
    st->cls = real.cls();
    py::dict ann;
    ann["_firmware_version"] = py::module_::import("builtins").attr("str");
    real.annotations(ann);
    for (py::handle member : st->cls.attr("TWX_Items")) {
        long code = py::cast<long>(member.attr("value"));
        if (code < 0 || code > 255) continue;
        st->is_item[static_cast<size_t>(code)] = true;
        st->item_member[static_cast<size_t>(code)] = py::reinterpret_borrow<py::object>(member);
    }
    cache_item_hashes(*st, (PyTypeObject *)st->cls.attr("TWX_Items").ptr());
    st->small_ints.find();
    build_real(real, st);
    m.attr("TavricActuatorReal") = real.cls();

    pyglue::ClassBuilder scanner = pyglue::ClassBuilder::subclass(
        m, "TavricActuatorScannerReal", real.cls(), "Discover real actuators through a connected CAN adapter.");
    build_scanner(scanner, st, m.attr("TWX_ACTUATOR_ADDRESS_MAX"));
    m.attr("TavricActuatorScannerReal") = scanner.cls();

    py::list all;
    all.append("TavricActuatorReal");
    all.append("TavricActuatorScannerReal");
    m.attr("__all__") = all;
}
