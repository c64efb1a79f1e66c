// The USB transport: the adapter's serial port, its reader thread and the
// send path of framed TWX messages.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "core/frame_check.hpp"
#include "core/wire.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/transport_base.hpp"

namespace py = pybind11;
using pyglue::get_attr_or_none;
using pyglue::truth;

namespace {

// The adapter's USB identifiers.
constexpr long kAdapterVendorId = 0x0483;
constexpr long kAdapterProductIdMin = 0xA540;
constexpr long kAdapterProductIdMax = 0xA54A;

// Serial settings of the port object (seconds).
constexpr long kBaudRate = 115200;
constexpr double kReadTimeout = 0.8;
constexpr double kInterCharTimeout = 0.1;
// How long disconnect waits for the reader (seconds).
constexpr double kJoinTimeout = 1.0;
// Pause after the bootloader command before the link is closed (seconds).
constexpr double kBootloaderPause = 0.1;
constexpr int kEnterBootloader = 0xC1;

void check_port(py::handle port) { pyglue::exact(port, &PyUnicode_Type, "port", /*allow_none=*/true); }

bool is_current_thread(py::handle thread) {
    return !thread.is_none() && thread.is(pyglue::module_attr("threading", "current_thread")());
}

// The reader of the current connection is the one stored on the transport; a
// reader left over from an earlier connection must not touch the port.
bool is_current_reader(py::handle self) { return is_current_thread(get_attr_or_none(self, "_polling_thread")); }

// Bytes of a read result; whatever read returns that is not bytes goes through bytes().
py::bytes as_bytes(py::object data) {
    if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_steal<py::bytes>(data.release());
    PyObject *b = PyBytes_FromObject(data.ptr());
    if (!b) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

// The transport's own members that the reader calls for every frame. When a
// subclass, an instance or a test replaces one of them, the replacement is
// called; otherwise the reader takes the direct C++ path to the same code.
struct Own {
    py::object is_connected;  // the property object in the class
    py::object process_pkt;   // the function behind the _process_pkt method
    py::object parse;         // parse_usb_address_flags as imported
};

// Names made once per reader run, so that lookups in the loop hash nothing new.
struct Names {
    py::str is_connected{"is_connected"}, process_pkt{"_process_pkt"}, ser{"_ser"}, read{"read"},
        parse{"parse_usb_address_flags"}, event{"_polling_thread_event"}, is_set{"is_set"}, is_open{"is_open"},
        lock{"_lock"}, callbacks{"_callbacks"}, enter{"__enter__"}, exit{"__exit__"};
};

bool is_connected_impl(py::handle self, const Names &names);
void process_pkt_impl(py::handle self, py::handle address, py::handle pkt, py::handle priority_bit,
                      const Names &names);

py::object getattr(py::handle obj, const py::str &name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::bytes read_port(py::handle self, const Names &names, size_t n) {
    py::object ser = getattr(self, names.ser);
    py::object size = py::int_(n);
    PyObject *args[] = {ser.ptr(), size.ptr()};
    PyObject *r = PyObject_VectorcallMethod(names.read.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return as_bytes(py::reinterpret_steal<py::object>(r));
}

bool feed(twx::FrameReader &fr, const py::bytes &b) {
    return fr.feed(reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(b.ptr())),
                   static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

bool reader_connected(py::handle self, const Names &names, const Own &own) {
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), names.is_connected.ptr());
    if (found == own.is_connected.ptr()) return is_connected_impl(self, names);
    return truth(getattr(self, names.is_connected));
}

// One iteration of the reader: a frame read in step, or one hunted byte
// (followed by the rest of the header once a start byte turns up).
void reader_iteration(py::handle self, twx::FrameReader &fr, py::handle globals, const Names &names,
                      const Own &own) {
    if (fr.next() == twx::FrameReader::Step::HuntByte) {
        feed(fr, read_port(self, names, fr.want()));
        if (fr.next() != twx::FrameReader::Step::HeaderRest) return;
    }
    feed(fr, read_port(self, names, fr.want()));
    // The word is unpacked before the length byte is judged, so a replaced
    // unpacker sees every whole header, also one whose length is refused.
    if (!fr.header_complete()) return;

    py::object address, priority_bit;
    PyObject *parse = PyDict_GetItemWithError(globals.ptr(), names.parse.ptr());
    if (!parse && PyErr_Occurred()) throw py::error_already_set();
    if (parse && parse == own.parse.ptr()) {
        twx::HeaderFields f = twx::parse_header_word(fr.header_word());
        address = py::int_(f.address);
        priority_bit = py::int_(f.priority_bit);
    } else {
        if (!parse) throw py::key_error("parse_usb_address_flags");
        py::object fields = py::reinterpret_borrow<py::object>(parse)(py::int_(fr.header_word()));
        address = fields[py::int_(0)];
        priority_bit = fields[py::int_(1)];
    }
    if (fr.next() != twx::FrameReader::Step::Body) return;

    py::bytes body = read_port(self, names, fr.want());
    if (!feed(fr, body)) return;
    py::bytes payload(PyBytes_AS_STRING(body.ptr()), static_cast<size_t>(fr.length()));

    py::object method = getattr(self, names.process_pkt);
    if (PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == self.ptr() &&
        PyMethod_GET_FUNCTION(method.ptr()) == own.process_pkt.ptr()) {
        process_pkt_impl(self, address, payload, priority_bit, names);
    } else {
        method(address, payload, priority_bit);
    }
}

void close_port_if_ours(py::handle self) {
    if (!is_current_reader(self)) return;
    py::object ser = get_attr_or_none(self, "_ser");
    if (!ser.is_none()) ser.attr("close")();
}

void reader_loop(py::handle self, py::handle globals, const Own &own) {
    py::object serial_error = pyglue::module_attr("serial", "SerialException");
    Names names;
    twx::FrameReader fr;
    try {
        while (reader_connected(self, names, own)) {
            try {
                reader_iteration(self, fr, globals, names, own);
            } catch (py::error_already_set &e) {
                if (e.matches(serial_error) || e.matches(PyExc_KeyboardInterrupt)) {
                    self.attr("_polling_thread_event").attr("clear")();
                } else if (e.matches(PyExc_Exception)) {
                    self.attr("logger").attr("warning")("Error in polling thread: " + pyglue::str(e.value()));
                    fr.resync();
                } else {
                    throw;
                }
            }
        }
    } catch (py::error_already_set &) {
        // Whatever ends the reader leaves the transport stopped and the port
        // closed, unless a newer connection has taken over.
        if (is_current_reader(self)) self.attr("_polling_thread_event").attr("clear")();
        close_port_if_ours(self);
        throw;
    }
    close_port_if_ours(self);
}

// pkt as a new list of ints; bytes take the fast path.
py::list payload_list(py::handle pkt) {
    if (PyBytes_Check(pkt.ptr())) {
        const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(pkt.ptr()));
        Py_ssize_t n = PyBytes_GET_SIZE(pkt.ptr());
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLong(p[i]));
        return out;
    }
    PyObject *l = PySequence_List(pkt.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// Looks address up in the table; absent means nullptr. Only a missing key is
// absence: any other lookup error propagates.
py::object lookup_callback(py::handle table, py::handle address) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *cb = PyDict_GetItemWithError(table.ptr(), address.ptr());
        if (!cb && PyErr_Occurred()) throw py::error_already_set();
        return cb ? py::reinterpret_borrow<py::object>(cb) : py::object();
    }
    PyObject *cb = PyObject_GetItem(table.ptr(), address.ptr());
    if (cb) return py::reinterpret_steal<py::object>(cb);
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

// getattr(obj, name, None) where only AttributeError means absent.
py::object getattr_or_none(py::handle obj, const py::str &name) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

py::object call_method(py::handle obj, const py::str &name) {
    PyObject *args[] = {obj.ptr()};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool is_connected_impl(py::handle self, const Names &names) {
    // A transport whose constructor failed early has neither attribute: it is
    // simply not connected (its finaliser must not raise).
    py::object event = getattr_or_none(self, names.event);
    py::object ser = getattr_or_none(self, names.ser);
    if (event.is_none() || ser.is_none()) return false;
    return truth(call_method(event, names.is_set)) && truth(getattr(ser, names.is_open));
}

// `with self._lock:` around the lookup and the call of the callback.
void process_pkt_impl(py::handle self, py::handle address, py::handle pkt, py::handle priority_bit,
                      const Names &names) {
    py::object lock = getattr(self, names.lock);
    call_method(lock, names.enter);
    py::object callback;
    try {
        callback = lookup_callback(getattr(self, names.callbacks), address);
        if (callback) {
            py::list payload = payload_list(pkt);
            PyObject *args[] = {address.ptr(), payload.ptr(), priority_bit.ptr()};
            PyObject *r = PyObject_Vectorcall(callback.ptr(), args, 3, nullptr);
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
        }
    } catch (py::error_already_set &) {
        PyObject *args[] = {lock.ptr(), Py_None, Py_None, Py_None};
        PyObject *r = PyObject_VectorcallMethod(names.exit.ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) PyErr_Clear();  // the callback's error is the one that counts
        Py_XDECREF(r);
        throw;
    }
    PyObject *args[] = {lock.ptr(), Py_None, Py_None, Py_None};
    PyObject *r = PyObject_VectorcallMethod(names.exit.ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace

PYBIND11_MODULE(twx_over_usb, m, py::multiple_interpreters::not_supported()) {
    py::options options;
    pyglue::plain_docstrings(options);

    // The base class and the header-word functions, under the bare module
    // names first (package directory on the path), else from the package.
    // As with `from x import y`, a bare module that lacks a name counts as a
    // failed import.
    auto take = [](const char *module_name, const char *name) -> py::object {
        py::module_ module = py::module_::import(module_name);
        PyObject *v = PyObject_GetAttrString(module.ptr(), name);
        if (v) return py::reinterpret_steal<py::object>(v);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
        throw py::error_already_set();
    };
    py::object twx_base, parse, build;
    try {
        twx_base = take("_twx", "TWX");
        parse = take("_protocol", "parse_usb_address_flags");
        build = take("_protocol", "build_usb_address_flags");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        twx_base = take("twx_api._twx", "TWX");
        parse = take("twx_api._protocol", "parse_usb_address_flags");
        build = take("twx_api._protocol", "build_usb_address_flags");
    }
    m.attr("TWX") = twx_base;
    m.attr("parse_usb_address_flags") = parse;
    m.attr("build_usb_address_flags") = build;
    m.attr("logger") = pyglue::get_logger("twx_api.twx_over_usb");

    // Module globals are looked up at each use, so they can be patched.
    py::object globals = m.attr("__dict__");

    pyglue::ClassBuilder b(m, "TwxOverUsb", py::make_tuple(twx_base));
    py::object cls = b.cls();

    b.method(
        "__init__",
        [cls](py::object self, py::object port, py::object connect_on_init, py::object logger) -> py::object {
            check_port(port);
            py::module_::import("builtins").attr("super")(cls, self).attr("__init__")(py::arg("logger") = logger);
            self.attr("_port") = port;
            self.attr("_ser") = pyglue::module_attr("serial", "Serial")(
                py::arg("baudrate") = kBaudRate, py::arg("timeout") = kReadTimeout,
                py::arg("interCharTimeout") = kInterCharTimeout);
            self.attr("_polling_thread_event") = pyglue::module_attr("threading", "Event")();
            self.attr("_polling_thread") = py::none();
            // Frames from several threads (a callback on the reader, the
            // caller) must not interleave on the line; the callback lock is
            // held while callbacks run, so the send path has a lock of its own.
            self.attr("_send_lock") = pyglue::module_attr("threading", "Lock")();
            if (truth(connect_on_init)) self.attr("connect")(py::arg("port") = port);
            return py::none();
        },
        py::arg("port") = py::none(), py::arg("connect_on_init") = true, py::arg("logger") = py::none());

    b.method(
        "connect",
        [cls](py::object self, py::object port) -> bool {
            check_port(port);
            self.attr("disconnect")();
            // A reader that is still leaving (stopped by an error, or past the
            // wait of disconnect) closes the port on its way out: let it finish
            // before the port is opened again.
            py::object previous = get_attr_or_none(self, "_polling_thread");
            if (!previous.is_none() && !is_current_thread(previous) && truth(previous.attr("is_alive")())) {
                previous.attr("join")();
            }
            if (!port.is_none() && truth(port)) self.attr("_port") = port;
            py::object current = self.attr("_port");
            if (current.is_none() || !truth(current)) self.attr("_port") = cls.attr("get_port")();
            if (!truth(self.attr("_port"))) return false;

            py::object ser = self.attr("_ser");
            try {
                ser.attr("port") = self.attr("_port");
                ser.attr("open")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                self.attr("logger").attr("error")("Couldn't connect to port " + pyglue::str(self.attr("_port")) +
                                                  ": " + pyglue::str(e.value()));
                return false;
            }
            try {
                ser.attr("flushInput")();
                ser.attr("flushOutput")();
                ser.attr("read")(ser.attr("in_waiting"));
                self.attr("_polling_thread_event").attr("set")();
                py::object thread = pyglue::module_attr("threading", "Thread")(
                    py::arg("target") = self.attr("_polling_thread_worker"), py::arg("daemon") = true);
                self.attr("_polling_thread") = thread;
                thread.attr("start")();
            } catch (py::error_already_set &) {
                // Do not leave a half-made connection behind: the port is closed again.
                self.attr("_polling_thread_event").attr("clear")();
                try {
                    ser.attr("close")();
                } catch (py::error_already_set &) {
                }
                throw;
            }
            return true;
        },
        py::arg("port") = py::none());

    b.method("disconnect", [](py::object self) -> py::object {
        if (!truth(self.attr("is_connected"))) return py::none();
        self.attr("_polling_thread_event").attr("clear")();
        py::object thread = self.attr("_polling_thread");
        // On the reader thread itself (a callback, or the finaliser running
        // there) there is nothing to wait for: the reader stops after this
        // iteration.
        if (!thread.is_none() && truth(thread.attr("is_alive")()) && !is_current_thread(thread)) {
            // Wake a reader that waits in a read on an idle line, so that it
            // stops now instead of at the end of its read timeout.
            py::object cancel = get_attr_or_none(self.attr("_ser"), "cancel_read");
            if (!cancel.is_none()) cancel();
            thread.attr("join")(kJoinTimeout);
        }
        return py::none();
    });

    // Filled once the class is complete; shared by the reader runs of this module.
    auto own = std::make_shared<Own>();
    b.method("_polling_thread_worker", [globals, own](py::object self) -> py::object {
        reader_loop(self, globals, *own);
        return py::none();
    });

    b.method(
        "_process_pkt",
        [](py::object self, py::object address, py::object pkt, py::object priority_bit) -> py::object {
            process_pkt_impl(self, address, pkt, priority_bit, Names());
            return py::none();
        },
        py::arg("address"), py::arg("pkt"), py::arg("priority_bit"));

    b.method(
        "_send_TWX",
        [globals](py::object self, py::object address, py::object data, py::object priority,
                  py::object can_high_speed) -> bool {
            py::int_ addr = pyglue::as_int(address, "address");
            py::list payload = pyglue::exact_list(data, "data");
            bool prio = truth(priority);
            bool high_speed = truth(can_high_speed);
            py::object logger = self.attr("logger");
            if (!truth(self.attr("_check_twx_id_range")(addr))) {
                logger.attr("error")("Invalid TWX ID: " + pyglue::str(addr));
                return false;
            }
            if (!truth(self.attr("_check_twx_payload_size")(payload))) {
                logger.attr("warning")("Invalid payload length for address " + pyglue::str(addr) + " - len " +
                                       std::to_string(py::len(payload)));
                return false;
            }
            py::object word = globals["build_usb_address_flags"](addr, py::arg("priority") = prio,
                                                                  py::arg("can_high_speed") = high_speed);
            // Two bytes, little-endian, as struct '<H' packs them.
            py::bytes header = pyglue::module_attr("struct", "pack")("<H", word);
            // bytes() gives the interpreter's errors for elements that are no
            // byte values, so they are raised even when the port is closed.
            PyObject *raw = PyBytes_FromObject(payload.ptr());
            if (!raw) throw py::error_already_set();
            py::bytes body = py::reinterpret_steal<py::bytes>(raw);
            const auto *h = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(header.ptr()));
            uint16_t hw = static_cast<uint16_t>(h[0] | (h[1] << 8));
            std::string frame = twx::encode_frame(hw, reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(body.ptr())),
                                                  static_cast<size_t>(PyBytes_GET_SIZE(body.ptr())));
            py::object ser = self.attr("_ser");
            if (!truth(ser.attr("is_open"))) {
                logger.attr("warning")("Serial port not connected");
                return false;
            }
            py::object lock = get_attr_or_none(self, "_send_lock");
            if (lock.is_none()) {
                ser.attr("write")(py::bytes(frame));
            } else {
                pyglue::HeldLock held(lock);
                ser.attr("write")(py::bytes(frame));
            }
            return true;
        },
        py::arg("address"), py::arg("data"), py::arg("priority") = true, py::arg("can_high_speed") = false);

    b.method(
        "enter_bootloader",
        [](py::object self) -> py::object {
            py::list payload;
            payload.append(kEnterBootloader);
            self.attr("_send_TWX")(twx::kDirectAddress, payload);
            pyglue::module_attr("time", "sleep")(kBootloaderPause);
            self.attr("close")();
            return py::none();
        },
        pyglue::doc("To put the CAN adapter itself into bootloader mode"));

    b.staticmethod("get_ports", []() -> py::list {
        py::list out;
        py::object ports = pyglue::module_attr("serial.tools.list_ports", "comports")();
        py::int_ vendor(kAdapterVendorId), pid_min(kAdapterProductIdMin), pid_max(kAdapterProductIdMax);
        for (py::handle p : ports) {
            py::object vid = p.attr("vid");
            if (vid.is_none() || !vid.equal(vendor)) continue;
            py::object pid = p.attr("pid");
            if (pid.is_none() || !(pid >= pid_min && pid <= pid_max)) continue;
            out.append(p.attr("device"));
        }
        return out;
    });

    b.staticmethod(
        "get_port",
        [cls, globals]() -> py::object {
            py::object ports = cls.attr("get_ports")();
            size_t n = py::len(ports);
            if (n == 1) return ports[py::int_(0)];
            py::object logger = globals["logger"];
            if (n == 0) {
                logger.attr("warning")("No serial ports found");
            } else {
                logger.attr("warning")("Found multiple serial ports. Manually select one. Available ports: " +
                                       pyglue::str(ports));
            }
            return py::str("");
        },
        pyglue::doc("Autodiscover the serial port for TWX over USB"));

    b.property("is_connected", [](py::object self) -> bool { return is_connected_impl(self, Names()); });

    own->is_connected = cls.attr("__dict__")["is_connected"];
    own->process_pkt = py::reinterpret_borrow<py::object>(
        PyInstanceMethod_GET_FUNCTION(cls.attr("__dict__")["_process_pkt"].ptr()));
    own->parse = parse;
    m.attr("TwxOverUsb") = cls;

    pyglue::ClassBuilder d(m, "TWX_over_USB", py::make_tuple(cls), "Deprecated compatibility name of TwxOverUsb.");
    py::object dep = d.cls();
    d.method(
        "__init__",
        [dep](py::object self, py::object port, py::object connect_on_init, py::object logger) -> py::object {
            check_port(port);
            pyglue::warn("TWX_over_USB is deprecated; use TwxOverUsb instead.", PyExc_FutureWarning);
            py::module_::import("builtins").attr("super")(dep, self).attr("__init__")(
                py::arg("port") = port, py::arg("connect_on_init") = connect_on_init, py::arg("logger") = logger);
            return py::none();
        },
        py::arg("port") = py::none(), py::arg("connect_on_init") = true, py::arg("logger") = py::none());
    m.attr("TWX_over_USB") = dep;
}
