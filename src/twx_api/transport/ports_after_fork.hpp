// The ports in a child made by fork.
//
// A child gets a copy of every descriptor of its parent, the serial ports
// of the transports among them. Whatever the child wrote through such a copy
// would reach the parent's bus, and whatever it read would be taken from the
// parent's reader. So no transport keeps its parent's port in the child,
// whichever thread forked and whether or not a reader had started (a fork
// while another thread is inside connect() finds the port open and no
// reader yet): every descriptor of every transport's port is dropped there,
// and the child reads as disconnected until its own connect() opens the
// port anew.
//
// A pyserial POSIX port is not closed by its own close(), which stops at the
// first number that is closed already (a fork while another thread closes
// the port: the descriptor closed, its number not yet cleared) and then
// leaves the port open on a number that the child's next open reuses. Each
// of its numbers is closed here instead, one that is closed already
// tolerated, and the port is left closed with no number, so that nothing is
// ever written through a number again. Any other port object is asked to
// close itself.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#include "pyglue/attribute_access.hpp"
#include "pyglue/cpython/weakrefs.hpp"
#include "pyglue/lookups.hpp"
#include "twx_api/transport/made_locks.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// pyserial's POSIX port class, if pyserial's POSIX module is loaded (no port
// of that class exists otherwise); None else. Imports nothing.
inline py::object posix_port_class() {
    PyObject *module = PyImport_GetModule(PYGLUE_STR("serial.serialposix").ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object m = py::reinterpret_steal<py::object>(module);
    return pyglue::get_attr_or_none(m, PYGLUE_STR("Serial"));
}

// Closes the number `name` of a pyserial port and clears it.
inline void drop_number(py::handle ser, PyObject *name) {
    py::object n = pyglue::get_attr_or_none(ser, name);
    if (PyLong_CheckExact(n.ptr())) {
        long fd = PyLong_AsLong(n.ptr());
        if (fd == -1 && PyErr_Occurred()) PyErr_Clear();
        if (fd >= 0 && fd <= INT_MAX) ::close(static_cast<int>(fd));  // EBADF: closed already
    }
    if (!n.is_none()) pyglue::set_attr(ser, name, py::none());
}

// The child's copy of the port `ser`, dropped (see the top of this file).
inline void drop_port(py::handle ser, py::handle posix_port) {
    if (!posix_port.is_none() && pyglue::is_instance(ser, posix_port)) {
        for (PyObject *name : {PYGLUE_NAME("fd"), PYGLUE_NAME("pipe_abort_read_r"), PYGLUE_NAME("pipe_abort_read_w"),
                               PYGLUE_NAME("pipe_abort_write_r"), PYGLUE_NAME("pipe_abort_write_w")}) {
            drop_number(ser, name);
        }
        pyglue::set_attr(ser, PYGLUE_NAME("is_open"), py::bool_(false));
        return;
    }
    if (pyglue::truth(pyglue::get_attr(ser, PYGLUE_NAME("is_open")))) pyglue::call_method(ser, PYGLUE_NAME("close"));
}

// Every transport's port, in the child. A transport without a port (a
// transport base of the user's) has nothing to drop. A failure goes to the
// unraisable hook, and the next transport's port is dropped all the same.
inline void drop_ports(MadeTable *made) {
    py::object posix_port;
    try {
        posix_port = posix_port_class();
    } catch (py::error_already_set &failure) {
        failure.discard_as_unraisable("looking up the serial port class after fork");
        posix_port = py::none();
    }
    // Held before anything runs: a port's close may run code that changes the table.
    std::vector<py::object> owners;
    for (size_t i = 0; i < made->n; ++i) {
        PyObject *owner = pyglue::cpython::weakref_target(made->items[i].owner);
        if (owner) owners.push_back(py::reinterpret_borrow<py::object>(owner));
    }
    for (const py::object &owner : owners) {
        try {
            py::object ser = pyglue::get_attr_or_none(owner, PYGLUE_STR("_ser"));
            if (!ser.is_none()) drop_port(ser, posix_port);
        } catch (py::error_already_set &failure) {
            failure.discard_as_unraisable(owner);
        }
    }
}

}  // namespace transport
}  // namespace twx
