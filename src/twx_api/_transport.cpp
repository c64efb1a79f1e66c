// The transport base: lifecycle and the address-keyed callback table.
#include "pyglue/pybind11_calls.hpp"

#include "pyglue/pyglue.hpp"
#include "twx_api/transport/transport_base.hpp"

namespace py = pybind11;

PYGLUE_MODULE(_transport, m) {
    py::options options;
    pyglue::plain_docstrings(options);

    // The class built by build_transport_base is bound as the module attribute TwxTransport; the
    // braced values give its name, docstring, reported module and a flag.
    m.attr("TwxTransport") = twx::transport::build_transport_base(
        m, {"TwxTransport", "Internal base for connection lifecycle and address-based callbacks.",
            "twx_api._transport", false});
}
