// Base class of the USB transport: the transport base plus the serial frame
// constants and the two checks its send path applies.
#include "pyglue/pybind11_calls.hpp"

#include "pyglue/pyglue.hpp"
#include "twx_api/transport/transport_base.hpp"

namespace py = pybind11;

PYGLUE_MODULE(_twx, m) {
    py::options options;
    pyglue::plain_docstrings(options);
    m.doc() = "Base class of the USB transport.";

    m.attr("TWX") = twx::transport::build_transport_base(
        m, {"TWX", "Base of the USB transport: connection lifecycle, address-based callbacks and frame checks.",
            "twx_api._twx", true});
}
