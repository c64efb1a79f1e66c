// Old class names of the physical actuator and the bus scanner, kept so that
// programs written against them still run; each construction warns.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>
#include <utility>

#include "pyglue/pyglue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The warning goes through this module's own `warnings` name, so it can be
// patched here; stacklevel 2 from the body behind the constructor's def
// names the line that constructs.
void warn_future(const py::module_ &m, const char *message) {
    m.attr("warnings").attr("warn")(message, py::handle(PyExc_FutureWarning), "stacklevel"_a = 2);
}

py::object super_init(const py::object &cls, const py::object &self) {
    return py::module_::import("builtins").attr("super")(cls, self).attr("__init__");
}

py::object make_class(const py::module_ &m, const char *name, const py::object &base, const char *doc) {
    py::object meta = py::reinterpret_borrow<py::object>((PyObject *)Py_TYPE(base.ptr()));
    return pyglue::ClassBuilder(m, name, py::make_tuple(base), doc, nullptr, meta).cls();
}

// A constructor: a Python def binds the arguments (with the interpreter's
// messages for a wrong call) in front of the C++ body. The body is not named
// __init__, which pybind11 would take for a constructor of its own classes.
template <typename Func>
void set_init(const py::module_ &m, const py::object &cls, const char *params, const char *call, Func &&f) {
    py::cpp_function body(std::forward<Func>(f), py::name("_init"));
    std::string qualname = pyglue::str(cls.attr("__qualname__")) + ".__init__";
    py::setattr(cls, "__init__", pyglue::python_def(m, qualname, "__init__", params, call, nullptr, body, py::none()));
}

}  // namespace

PYBIND11_MODULE(tavric_actuator, m, py::multiple_interpreters::not_supported()) {
    py::options options;
    pyglue::plain_docstrings(options);
    m.attr("__doc__") = py::none();

    m.attr("warnings") = py::module_::import("warnings");
    // Both classes from the bare sibling, else both from the package.
    std::vector<py::object> classes = pyglue::from_siblings(
        {{"tavric_actuator_real", "TavricActuatorReal"}, {"tavric_actuator_real", "TavricActuatorScannerReal"}});
    py::object real = classes[0], scanner_real = classes[1];
    m.attr("TavricActuatorReal") = real;
    m.attr("TavricActuatorScannerReal") = scanner_real;

    py::object actuator =
        make_class(m, "TavricActuator", real, "Deprecated compatibility name for :class:`TavricActuatorReal`.");
    set_init(m, actuator, "self, adapter_handler, address: int, logger=None", "self, adapter_handler, address, logger",
             [m, actuator](py::object self, py::object adapter_handler, py::object address, py::object logger) {
                 py::int_ addr = pyglue::as_int(address, "address");
                 warn_future(m, "TavricActuator is deprecated; use TavricActuatorReal instead.");
                 super_init(actuator, self)("adapter_handler"_a = adapter_handler, "address"_a = addr,
                                            "logger"_a = logger);
             });
    m.attr("TavricActuator") = actuator;

    py::object scanner = make_class(m, "TavricActuatorScanner", scanner_real,
                                    "Deprecated compatibility name for :class:`TavricActuatorScannerReal`.");
    set_init(m, scanner, "self, adapter_handler, logger=None", "self, adapter_handler, logger",
             [m, scanner](py::object self, py::object adapter_handler, py::object logger) {
                 warn_future(m, "TavricActuatorScanner is deprecated; use TavricActuatorScannerReal instead.");
                 super_init(scanner, self)("adapter_handler"_a = adapter_handler, "logger"_a = logger);
             });
    m.attr("TavricActuatorScanner") = scanner;

    py::list all;
    all.append("TavricActuator");
    all.append("TavricActuatorScanner");
    m.attr("__all__") = all;
}
