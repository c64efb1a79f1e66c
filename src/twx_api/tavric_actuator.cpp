// Old class names of the physical actuator and the bus scanner, kept so that
// programs written against them still run; each construction warns.
#include "pyglue/pybind11_calls.hpp"

#include <vector>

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

}  // namespace

PYGLUE_MODULE(tavric_actuator, m) {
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

    pyglue::ClassBuilder actuator = pyglue::ClassBuilder::subclass(
        m, "TavricActuator", real, "Deprecated compatibility name for :class:`TavricActuatorReal`.");
    actuator.def("__init__", "adapter_handler, address: int, logger=None", nullptr, nullptr,
                 [m, cls = actuator.cls()](py::object self, py::object adapter_handler, py::object address,
                                           py::object logger) {
                     py::int_ addr = pyglue::as_int(address, "address");
                     warn_future(m, "TavricActuator is deprecated; use TavricActuatorReal instead.");
                     pyglue::super_attr(cls, self, "__init__")("adapter_handler"_a = adapter_handler,
                                                               "address"_a = addr, "logger"_a = logger);
                 });
    m.attr("TavricActuator") = actuator.cls();

    pyglue::ClassBuilder scanner = pyglue::ClassBuilder::subclass(
        m, "TavricActuatorScanner", scanner_real, "Deprecated compatibility name for :class:`TavricActuatorScannerReal`.");
    scanner.def("__init__", "adapter_handler, logger=None", nullptr, nullptr,
                [m, cls = scanner.cls()](py::object self, py::object adapter_handler, py::object logger) {
                    warn_future(m, "TavricActuatorScanner is deprecated; use TavricActuatorScannerReal instead.");
                    pyglue::super_attr(cls, self, "__init__")("adapter_handler"_a = adapter_handler,
                                                              "logger"_a = logger);
                });
    m.attr("TavricActuatorScanner") = scanner.cls();

    py::list all;
    all.append("TavricActuator");
    all.append("TavricActuatorScanner");
    m.attr("__all__") = all;
}
