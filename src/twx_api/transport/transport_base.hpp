// The transport base class: connection lifecycle on top of connect /
// disconnect / is_connected, and the address-keyed callback table guarded by
// the transport's lock. Two modules publish a class built from this one piece
// of code (the public transport base and the base of the USB transport), so
// both behave the same without either importing the other.
#pragma once

#include <pybind11/pybind11.h>

#include <iterator>
#include <string>

#include "pyglue/held_lock.hpp"
#include "pyglue/pyglue.hpp"
#include "twx_api/transport/frame_checks.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;
using namespace pyglue;

// Names that the transports' annotations use: Optional[str],
// Optional[logging.Logger].
inline py::dict annotation_names() {
    py::dict names;
    names["Optional"] = module_attr("typing", "Optional");
    names["logging"] = py::module_::import("logging");
    return names;
}

// Every member of the base as a Python def in front of its C++ body.
inline constexpr DefSpec kTransportBaseDefs[] = {
    {"__init__", "self, *args, **kwargs", "self, *args, **kwargs", nullptr},
    {"__enter__", "self", "self", nullptr},
    {"__exit__", "self, exc_type, exc_val, exc_tb", "self, exc_type, exc_val, exc_tb", nullptr},
    {"__del__", "self", "self", nullptr},
    {"close", "self", "self", "None"},
    {"set_callback", "self, address: int, callback", "self, address, callback", "None"},
    {"setCallback", "self, address: int, callback", "self, address, callback", "None"},
    {"remove_callback", "self, address: int", "self, address", "None"},
    {"removeCallback", "self, address: int", "self, address", "None"},
    {"connect", "self, port=None", "self, port", "bool"},
    {"disconnect", "self", "self", "None"},
    {"is_connected", "self", "self", nullptr},
};
inline constexpr DefSpec kUsbCheckDefs[] = {
    {"_check_twx_id_range", "self, address", "self, address", nullptr},
    {"_check_twx_payload_size", "self, data", "self, data", nullptr},
};

struct TransportBaseSpec {
    const char *name;            // class name
    const char *doc;             // class docstring
    std::string default_logger;  // logger used when none (or a false value) is given
    bool usb_members;            // frame constants and the two send checks
};

inline py::object build_transport_base(py::module_ m, const TransportBaseSpec &spec) {
    ClassBuilder b(m, spec.name, py::tuple(), spec.doc);
    py::object cls = b.cls();
    b.annotations(py::dict(py::arg("logger") = module_attr("logging", "Logger")));

    if (spec.usb_members) {
        b.attr("_MSG_START_BYTE", py::int_(int(twx::kStartByte)))
            .attr("_MSG_HEADER_LENGTH", py::int_(twx::kHeaderLength))
            .attr("_CRC_MAGIC_NUMBER", py::int_(int(twx::kEndByte)))
            .attr("_MAX_PAYLOAD_SIZE", py::int_(twx::kMaxPayloadSize));
    }

    std::string default_logger = spec.default_logger;
    b.method("__init__", [default_logger](py::object self, py::args, py::kwargs kwargs) {
        py::object given = kwargs.contains("logger") ? py::object(kwargs["logger"]) : py::object(py::none());
        self.attr("logger") = truth(given) ? given : get_logger(default_logger);
        self.attr("_callbacks") = py::dict();
        self.attr("_lock") = module_attr("threading", "Lock")();
    });
    b.method(
        "__enter__",
        [](py::object self) -> py::object {
            if (!truth(self.attr("is_connected"))) self.attr("connect")();
            return self;
        },
        doc("Context manager entry"));
    b.method(
        "__exit__",
        [](py::object self, py::object, py::object, py::object) -> py::object {
            self.attr("disconnect")();
            return py::none();
        },
        py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"), doc("Context manager exit"));
    b.method(
        "__del__",
        [](py::object self) -> py::object {
            self.attr("disconnect")();
            return py::none();
        },
        doc("Destructor to ensure cleanup"));
    b.method("close", [](py::object self) -> py::object {
        self.attr("disconnect")();
        return py::none();
    });
    b.method(
        "set_callback",
        [](py::object self, py::object address, py::object callback) -> py::object {
            py::int_ key = as_int(address, "address");
            py::object table = self.attr("_callbacks");
            if (table.contains(key)) {
                self.attr("logger").attr("warning")("address " + str(key) + " already has a callback");
            }
            HeldLock held(self.attr("_lock"));
            table[key] = callback;
            held.exit();
            return py::none();
        },
        py::arg("address"), py::arg("callback"), doc("Register a callback for a transport address."));
    b.method(
        "setCallback",
        [](py::object self, py::object address, py::object callback) -> py::object {
            as_int(address, "address");
            // stacklevel 2: past the def in front of this body, to the caller's line
            deprecated("setCallback", "set_callback", 2);
            self.attr("set_callback")(address, callback);
            return py::none();
        },
        py::arg("address"), py::arg("callback"));
    b.method(
        "remove_callback",
        [](py::object self, py::object address) -> py::object {
            py::int_ key = as_int(address, "address");
            py::object table = self.attr("_callbacks");
            HeldLock held(self.attr("_lock"));
            if (table.contains(key)) {
                table.attr("__delitem__")(key);
            } else {
                self.attr("logger").attr("warning")("No callback found for address " + str(key));
            }
            held.exit();
            return py::none();
        },
        py::arg("address"), doc("Remove a callback for a specific address"));
    b.method(
        "removeCallback",
        [](py::object self, py::object address) -> py::object {
            as_int(address, "address");
            deprecated("removeCallback", "remove_callback", 2);
            self.attr("remove_callback")(address);
            return py::none();
        },
        py::arg("address"));
    // The lifecycle a concrete transport supplies.
    b.method(
        "connect",
        [](py::object, py::object) -> py::object {
            PyErr_SetString(PyExc_NotImplementedError, "connect() method must be implemented in subclasses");
            throw py::error_already_set();
        },
        py::arg("port") = py::none());
    b.method("disconnect", [](py::object) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "disconnect() method must be implemented in subclasses");
        throw py::error_already_set();
    });
    b.property("is_connected", [](py::object) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, "is_connected() property must be implemented in subclasses");
        throw py::error_already_set();
    });

    if (spec.usb_members) {
        b.method(
            "_check_twx_id_range",
            [](py::object, py::object address) { return valid_twx_address(address); }, py::arg("address"));
        b.method(
            "_check_twx_payload_size", [](py::object, py::object data) { return valid_twx_payload(data); },
            py::arg("data"));
    }
    members_as_defs(m, cls, kTransportBaseDefs, std::size(kTransportBaseDefs));
    if (spec.usb_members) members_as_defs(m, cls, kUsbCheckDefs, std::size(kUsbCheckDefs));
    return cls;
}

}  // namespace transport
}  // namespace twx
