// Protocol constants and the small checks and packers every other module uses.
#include "pyglue/pybind11_calls.hpp"

#include "core/wire.hpp"
#include "pyglue/pyglue.hpp"
#include "twx_api/transport/frame_checks.hpp"

namespace py = pybind11;
using pyglue::as_int;

namespace {

// An integer argument masked as the interpreter's & masks it.
long masked(py::handle v, const char *name, long mask) {
    // as_int converts the argument, naming it in any error, and int_and applies the mask the way
    // Python's & does, so with mask 0xFFFF an argument of -1 comes back as 65535.
    return static_cast<long>(pyglue::int_and(as_int(v, name), static_cast<unsigned long long>(mask)));
}

}  // namespace

PYGLUE_MODULE(_protocol, m) {
    py::options options;
    pyglue::plain_docstrings(options);
    m.doc() = "Internal TWX protocol constants and validation helpers.";

    // The wire constants become plain module attributes, read once at import.
    m.attr("TWX_DIRECT_ADDRESS") = twx::kDirectAddress;
    m.attr("TWX_ADDRESS_MIN") = twx::kAddressMin;
    m.attr("TWX_ADDRESS_MAX") = twx::kAddressMax;
    m.attr("TWX_ADDRESS_MASK") = twx::kAddressMask;
    m.attr("TWX_ACTUATOR_ADDRESS_MIN") = twx::kActuatorAddressMin;
    // The actuator maximum is the same object as TWX_ADDRESS_MAX, taken back from the module,
    // while the range check below uses twx::kActuatorAddressMax.
    m.attr("TWX_ACTUATOR_ADDRESS_MAX") = m.attr("TWX_ADDRESS_MAX");
    m.attr("TWX_PRIORITY_BIT_SHIFT") = twx::kPriorityBitShift;
    m.attr("TWX_CAN_HIGH_SPEED_BIT_SHIFT") = twx::kCanHighSpeedBitShift;
    m.attr("TWX_USB_FRAME_SIZE") = twx::kFrameSize;
    // Cast to int so that Python sees a number: pybind11 would turn a char value into a
    // one-character str.
    m.attr("TWX_USB_MSG_START_BYTE") = int(twx::kStartByte);
    m.attr("TWX_USB_MSG_HEADER_LENGTH") = twx::kHeaderLength;
    // The end byte is published under the CRC magic number name, again cast to int for the same
    // reason.
    m.attr("TWX_USB_CRC_MAGIC_NUMBER") = int(twx::kEndByte);
    m.attr("TWX_USB_MAX_PAYLOAD_SIZE") = twx::kMaxPayloadSize;
    m.attr("TWX_MAX_PARAMETERS_PER_REQUEST") = twx::kMaxParametersPerRequest;
    m.attr("TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST") = twx::kMaxFeedbackItemsPerRequest;

    // The six functions as Python defs: the interpreter binds their arguments,
    // and they carry their annotations and plain names.
    pyglue::Functions fns(m);
    fns.def("is_valid_twx_address", "address: int", "-> bool", nullptr,
            [](py::object address) { return twx::transport::valid_twx_address(address); });
    fns.def("is_valid_actuator_address", "address: int", "-> bool", nullptr, [](py::object address) {
        // The actuator check passes the argument's name so that a bad type's error says "address".
        return twx::transport::twx_address_in_range(address, "address", twx::kActuatorAddressMin,
                                                    twx::kActuatorAddressMax);
    });
    fns.def("is_valid_twx_payload", "payload", "-> bool", nullptr,
            [](py::object payload) { return twx::transport::valid_twx_payload(payload); });
    // Both addresses are masked to kAddressMask first, so an out-of-range address wraps into range
    // instead of raising.
    fns.def("build_qzx_identifier", "source: int, destination: int", "-> int", nullptr,
            [](py::object source, py::object destination) {
                long src = masked(source, "source", twx::kAddressMask);
                long dst = masked(destination, "destination", twx::kAddressMask);
                return long(twx::can_identifier(static_cast<uint32_t>(src), static_cast<uint32_t>(dst)));
            });
    fns.def("build_usb_address_flags", "address: int, priority: bool = True, can_high_speed: bool = False", "-> int",
            nullptr, [](py::object address, py::object priority, py::object can_high_speed) {
                long addr = masked(address, "address", twx::kAddressMask);
                // Each flag goes through truth(), as Python's bool() would treat it, so any object
                // is accepted, not only a bool.
                bool prio = pyglue::truth(priority);
                bool hs = pyglue::truth(can_high_speed);
                return int(twx::header_word(static_cast<uint32_t>(addr), prio, hs));
            });
    fns.def("parse_usb_address_flags", "address_and_flags: int", "-> tuple", nullptr,
            [](py::object address_and_flags) {
                // The word is cut to its low 16 bits before parsing, so larger ints lose their
                // upper bits without an error.
                long word = masked(address_and_flags, "address_and_flags", 0xFFFF);
                twx::HeaderFields f = twx::parse_header_word(static_cast<uint32_t>(word));
                // The tuple holds (address, priority bit, CAN high-speed bit) in that order.
                return py::make_tuple(f.address, f.priority_bit, f.can_high_speed_bit);
            });
}
