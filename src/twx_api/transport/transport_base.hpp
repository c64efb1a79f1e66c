// The transport base class: connection lifecycle on top of connect /
// disconnect / is_connected, and the address-keyed callback table guarded by
// the transport's lock. Two modules publish a class built from this one piece
// of code (the public transport base and the base of the USB transport), so
// both behave the same without either importing the other.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <string>

#include "pyglue/pyglue.hpp"
#include "twx_api/transport/boards_after_fork.hpp"
#include "twx_api/transport/dispatch_registrations.hpp"
#include "twx_api/transport/frame_checks.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Names that the transports' annotations use: Optional[str],
// Optional[logging.Logger].
inline py::dict annotation_names() {
    py::dict names;
    names["Optional"] = pyglue::module_attr("typing", "Optional");
    names["logging"] = py::module_::import("logging");
    return names;
}

struct TransportBaseSpec {
    const char *name;            // class name
    const char *doc;             // class docstring
    std::string default_logger;  // logger used when none (or a false value) is given
    bool usb_members;            // frame constants and the two send checks
};

inline py::object build_transport_base(py::module_ m, const TransportBaseSpec &spec) {
    pyglue::ClassBuilder b(m, spec.name, py::tuple(), spec.doc);
    b.annotations(py::dict(py::arg("logger") = pyglue::module_attr("logging", "Logger")));

    if (spec.usb_members) {
        b.attr("_MSG_START_BYTE", py::int_(int(twx::kStartByte)))
            .attr("_MSG_HEADER_LENGTH", py::int_(twx::kHeaderLength))
            .attr("_CRC_MAGIC_NUMBER", py::int_(int(twx::kEndByte)))
            .attr("_MAX_PAYLOAD_SIZE", py::int_(twx::kMaxPayloadSize));
    }

    std::string default_logger = spec.default_logger;
    // The lock is recorded as the library's, for a forked child to make anew.
    MadeTable *made = made_table();
    b.def("__init__", "*args, **kwargs", nullptr, nullptr,
          [default_logger, made](py::object self, py::object, py::object kwargs) {
              py::object given = kwargs.contains("logger") ? py::object(kwargs["logger"]) : py::object(py::none());
              pyglue::set_attr(self, PYGLUE_NAME("logger"),
                               pyglue::truth(given) ? given : pyglue::get_logger(default_logger));
              pyglue::set_attr(self, PYGLUE_NAME("_callbacks"), py::dict());
              py::object lock = pyglue::module_attr("threading", "Lock")();
              pyglue::set_attr(self, PYGLUE_NAME("_lock"), lock);
              note_made(made, self, &Made::lock, lock);
          });
    // Each of these may run on a thread of the caller's (a finaliser, a with
    // block) where what `self` answers is the caller's code.
    b.def("__enter__", "", nullptr, "Context manager entry", [](py::object self) -> py::object {
        if (!pyglue::truth(pyglue::get_attr(self, PYGLUE_NAME("is_connected"))))
            pyglue::call_method(self, PYGLUE_NAME("connect"));
        return self;
    });
    auto disconnect = [](py::handle self) { pyglue::call_method(self, PYGLUE_NAME("disconnect")); };
    b.def("__exit__", "exc_type, exc_val, exc_tb", nullptr, "Context manager exit",
          [disconnect](py::object self, py::object, py::object, py::object) { disconnect(self); });
    b.def("__del__", "", nullptr, "Destructor to ensure cleanup", [disconnect](py::object self) { disconnect(self); });
    b.def("close", "", "-> None", nullptr, [disconnect](py::object self) { disconnect(self); });
    // Changes made while a callback of any transport runs on this thread are
    // queued rather than waited for (see dispatch_registrations.hpp).
    Board *board = dispatch_board();
    SendBoard *sends = send_board();
    // A forked child makes the transports' locks new (boards_after_fork.hpp).
    boards_fork_hook();
    b.def("set_callback", "address: int, callback", "-> None", "Register a callback for a transport address.",
          [board, sends](py::object self, py::object address, py::object callback) {
              py::int_ key = pyglue::as_int(address, "address");
              py::object table = pyglue::get_attr(self, PYGLUE_NAME("_callbacks"));
              change_registration(board, self, table, key, callback.ptr(), sends);
          });
    b.def("setCallback", "address: int, callback", "-> None", nullptr,
          [](py::object self, py::object address, py::object callback) {
              pyglue::as_int(address, "address");
              // stacklevel 2: past the def in front of this body, to the caller's line
              pyglue::deprecated("setCallback", "set_callback", 2);
              pyglue::get_attr(self, PYGLUE_NAME("set_callback"))(address, callback);
          });
    b.def("remove_callback", "address: int", "-> None", "Remove a callback for a specific address",
          [board, sends](py::object self, py::object address) {
              py::int_ key = pyglue::as_int(address, "address");
              py::object table = pyglue::get_attr(self, PYGLUE_NAME("_callbacks"));
              change_registration(board, self, table, key, nullptr, sends);
          });
    b.def("removeCallback", "address: int", "-> None", nullptr, [](py::object self, py::object address) {
        pyglue::as_int(address, "address");
        pyglue::deprecated("removeCallback", "remove_callback", 2);
        pyglue::get_attr(self, PYGLUE_NAME("remove_callback"))(address);
    });
    // The lifecycle a concrete transport supplies.
    b.def("connect", "port=None", "-> bool", nullptr, [](py::object, py::object) {
        pyglue::raise_not_implemented("connect() method must be implemented in subclasses");
    });
    b.def("disconnect", "", "-> None", nullptr,
          [](py::object) { pyglue::raise_not_implemented("disconnect() method must be implemented in subclasses"); });
    b.property_def("is_connected", nullptr, nullptr, [](py::object) {
        pyglue::raise_not_implemented("is_connected() property must be implemented in subclasses");
    });

    if (spec.usb_members) {
        b.def("_check_twx_id_range", "address", nullptr, nullptr,
              [](py::object, py::object address) { return valid_twx_address(address); });
        b.def("_check_twx_payload_size", "data", nullptr, nullptr,
              [](py::object, py::object data) { return valid_twx_payload(data); });
    }
    return b.cls();
}

}  // namespace transport
}  // namespace twx
