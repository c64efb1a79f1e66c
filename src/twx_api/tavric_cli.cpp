// The command-line tool: scan the bus behind each USB-to-CAN adapter, print an
// actuator's parameters, make one blink its LED, or set its home position.
//
// Everything the tool tells the operator is a plain line on standard output;
// the transport and the actuator log through the process's own logging set-up.
// Each command owns the transport it opens and closes it on every way out,
// errors and Ctrl+C included, so no port is left open behind a command.
#include "pyglue/pybind11_calls.hpp"

#include <string>

#include "pyglue/pyglue.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

constexpr const char *kDistribution = "twx_api";
constexpr const char *kDescription = "Tavric Actuator CLI";
constexpr long kScanBeginDefault = 0x10;
constexpr long kScanEndDefault = 0xFF;

constexpr const char *kPortHelp = "CAN interface port (e.g., COM3, /dev/ttyACM0)";
constexpr const char *kAddressHelp = "Target device address (e.g., 0x10)";
constexpr const char *kOptionalAddressHelp = "Target device address (e.g., 0x10) (only for CAN)";

// The command words in the order of the help listing and of the dispatch.
struct Command {
    const char *word, *function, *help;
};
constexpr Command kCommands[] = {
    {"scan", "command_scan", "Scan the network for actuators"},
    {"params", "command_params", "Get all parameters from the actuator"},
    {"blink", "command_blink", "Blink the actuator LED (identify device)"},
    {"home", "command_home", "Sets the current position as the home position (zero reference)"},
};

// Module globals are looked up when used, so that a patched one is used.
using pyglue::global;

void say(py::handle line) { pyglue::print(line); }

// Runs `body` and closes `transport` afterwards, however the body ends: a
// `finally:` around it. An error raised by the close while another is on its
// way out carries that one as its context, as the interpreter chains them.
template <typename Body>
void closing(py::handle transport, Body &&body) {
    try {
        body();
    } catch (py::error_already_set &pending) {
        try {
            transport.attr("close")();
        } catch (py::error_already_set &raised) {
            if (!raised.value().is(pending.value()))
                PyException_SetContext(raised.value().ptr(), pending.value().inc_ref().ptr());
            throw;
        }
        throw;
    } catch (...) {
        transport.attr("close")();
        throw;
    }
    transport.attr("close")();
}

// ----------------------------------------------------------------- commands

// With no port given, the single adapter that discovery finds; an empty name
// when there is none or several (discovery has logged which).
void settle_port(py::handle globals, py::handle args) {
    if (args.attr("port").is_none()) args.attr("port") = global(globals, "TwxOverUsb").attr("get_port")();
}

// How the actuator is reached: the device at the USB end of the link, or an
// address on the CAN bus behind the adapter.
py::str connection_msg(py::handle args) {
    py::object address = args.attr("address");
    if (address.equal(py::int_(0))) return pyglue::text("USB at port '%S'", args.attr("port").ptr());
    return pyglue::text("CAN at address 0x%s (%S)", pyglue::format(address, "X").c_str(), address.ptr());
}

// Port, then address 0 when none was given, then the connection text.
py::str settle_target(py::handle globals, py::handle args) {
    settle_port(globals, args);
    if (args.attr("address").is_none()) args.attr("address") = py::int_(0);
    return connection_msg(args);
}

// Opens the transport and calls `act` with an actuator that answered its
// ping; prints the failure line when it did not. The transport is closed
// before this returns or raises.
template <typename Act>
void with_actuator(py::handle globals, py::handle args, const py::str &connection, Act &&act) {
    py::object transport = global(globals, "TwxOverUsb")(args.attr("port"));
    closing(transport, [&] {
        py::object actuator = global(globals, "TavricActuatorReal")(transport, args.attr("address"));
        if (!pyglue::truth(actuator.attr("connect")())) {
            say(pyglue::text("Could not connect by %U", connection.ptr()));
            return;
        }
        act(actuator);
    });
}

void command_params(py::handle globals, py::handle args) {
    py::str connection = settle_target(globals, args);
    py::object parameters = py::none();
    with_actuator(globals, args, connection,
                  [&](py::handle actuator) { parameters = actuator.attr("get_parameters_all")(); });
    if (!pyglue::truth(parameters)) return;
    // Keyed by member name, in the order the device's replies filled it.
    py::dict listing;
    for (py::handle item : parameters.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::object>(item);
        listing[pair[0].attr("name")] = pair[1];
    }
    say(pyglue::text("Parameters for actuator connected by %U", connection.ptr()));
    for (auto item : listing) say(pyglue::text("%S: %S", item.first.ptr(), item.second.ptr()));
}

void command_home(py::handle globals, py::handle args) {
    py::str connection = settle_target(globals, args);
    with_actuator(globals, args, connection, [&](py::handle actuator) {
        actuator.attr("set_home_position")();
        say(pyglue::text("Home position set for actuator connected by %U", connection.ptr()));
    });
}

void command_blink(py::handle globals, py::handle args) {
    // Discovery runs before the address test, as the other commands do.
    settle_port(globals, args);
    py::object address = args.attr("address");
    if (address.is_none() || address.equal(py::int_(0))) {
        say(py::str("Address is required for blink command."));
        return;
    }
    py::str connection = connection_msg(args);
    with_actuator(globals, args, connection, [](py::handle actuator) { actuator.attr("blink")(); });
}

void command_scan(py::handle globals, py::handle args) {
    py::object given = args.attr("port");
    py::object ports;
    if (given.is_none()) {
        ports = global(globals, "TwxOverUsb").attr("get_ports")();
    } else {
        py::list one;
        one.append(given);
        ports = one;
    }
    if (!pyglue::truth(ports)) {
        say(py::str("No devices found."));
        return;
    }
    for (py::handle port : ports) {
        say(pyglue::text("Connecting to device on port %S ...", port.ptr()));
        py::object transport = global(globals, "TwxOverUsb")(port);
        closing(transport, [&] {
            // A port that did not open has been logged by the transport.
            if (!pyglue::truth(transport.attr("is_connected"))) return;
            // The scanner prints its own line about the device at the USB end.
            py::object scanner = global(globals, "TavricActuatorScannerReal")(transport);
            if (!pyglue::truth(scanner.attr("is_connected"))) return;
            std::string begin = pyglue::format(args.attr("begin"), "X"), end = pyglue::format(args.attr("end"), "X");
            say(pyglue::text("Scanning addresses from 0x%s to 0x%s ... (CTRL+C to cancel)", begin.c_str(), end.c_str()));
            // Ctrl+C while it probes ends the probing; the scanner returns what
            // it found so far, and the result line is printed all the same.
            py::object found = scanner.attr("scan")("begin"_a = args.attr("begin"), "end"_a = args.attr("end"));
            Py_ssize_t count = PyObject_Size(found.ptr());
            if (count < 0) throw py::error_already_set();
            say(pyglue::text("Found %zd addresses: %S", count, found.ptr()));
        });
    }
}

// ------------------------------------------------------------------- parser

py::object build_parser(py::handle globals) {
    py::object argparse = global(globals, "argparse");
    py::object parse_int_literal = global(globals, "parse_int_literal");
    py::object parser = argparse.attr("ArgumentParser")("description"_a = kDescription);
    parser.attr("add_argument")("-v", "--version", "action"_a = "version",
                                "version"_a = pyglue::text("twx_api %S", global(globals, "__version__").ptr()));
    py::object commands = parser.attr("add_subparsers")("dest"_a = "command", "required"_a = true);

    auto add_port = [](py::handle command) {
        command.attr("add_argument")("--port", "-p", "default"_a = py::none(), "help"_a = kPortHelp);
    };
    auto add_address = [&](py::handle command, bool required) {
        if (required)
            command.attr("add_argument")("--address", "-a", "type"_a = parse_int_literal, "required"_a = true,
                                         "help"_a = kAddressHelp);
        else
            command.attr("add_argument")("--address", "-a", "type"_a = parse_int_literal, "default"_a = py::none(),
                                         "help"_a = kOptionalAddressHelp);
    };

    py::object scan = commands.attr("add_parser")(kCommands[0].word, "help"_a = kCommands[0].help);
    scan.attr("add_argument")("--begin", "type"_a = parse_int_literal, "default"_a = kScanBeginDefault,
                              "help"_a = "Start address (default: 0x10)");
    scan.attr("add_argument")("--end", "type"_a = parse_int_literal, "default"_a = kScanEndDefault,
                              "help"_a = "End address (default: 0xFF, can be up to 0x3FFE)");
    add_port(scan);

    py::object params = commands.attr("add_parser")(kCommands[1].word, "help"_a = kCommands[1].help);
    add_port(params);
    add_address(params, false);

    py::object blink = commands.attr("add_parser")(kCommands[2].word, "help"_a = kCommands[2].help);
    add_port(blink);
    add_address(blink, true);

    py::object home = commands.attr("add_parser")(kCommands[3].word, "help"_a = kCommands[3].help);
    add_port(home);
    add_address(home, false);
    return parser;
}

// Help, version and every bad command line end the process inside
// parse_args (status 0 or 2), before any port is opened.
void run_main(py::handle globals) {
    py::object args = build_parser(globals).attr("parse_args")();
    py::object word = args.attr("command");
    for (const Command &c : kCommands) {
        if (word.equal(py::str(c.word))) {
            global(globals, c.function)(args);
            return;
        }
    }
}

}  // namespace

PYGLUE_MODULE(tavric_cli, m) {
    py::options options;
    pyglue::plain_docstrings(options);
    m.attr("__doc__") = py::none();

    m.attr("argparse") = py::module_::import("argparse");
    m.attr("version") = pyglue::from_import("importlib.metadata", "version");
    m.attr("PackageNotFoundError") = pyglue::from_import("importlib.metadata", "PackageNotFoundError");

    m.attr("TavricActuatorReal") = pyglue::from_import("twx_api.tavric_actuator_real", "TavricActuatorReal");
    m.attr("TavricActuatorScannerReal") =
        pyglue::from_import("twx_api.tavric_actuator_real", "TavricActuatorScannerReal");
    m.attr("TwxOverUsb") = pyglue::from_import("twx_api.twx_over_usb", "TwxOverUsb");

    // Only a missing distribution means "unknown"; any other failure of the
    // lookup makes the import fail.
    try {
        m.attr("__version__") = m.attr("version")(kDistribution);
    } catch (py::error_already_set &e) {
        if (!e.matches(m.attr("PackageNotFoundError"))) throw;
        m.attr("__version__") = "unknown";
    }

    py::object globals = m.attr("__dict__");
    pyglue::Functions fns(m);
    fns.def("parse_int_literal", "value: str", "-> int", nullptr, [](py::object value) {
        // The interpreter's own integer literals: optional sign, 0x/0o/0b
        // prefixes, single underscores between digits, no leading zeros.
        return pyglue::module_attr("builtins", "int")(value, 0);
    });
    fns.def("command_params", "args", nullptr, nullptr, [globals](py::object args) { command_params(globals, args); });
    fns.def("command_blink", "args", nullptr, nullptr, [globals](py::object args) { command_blink(globals, args); });
    fns.def("command_home", "args", nullptr, nullptr, [globals](py::object args) { command_home(globals, args); });
    fns.def("command_scan", "args", nullptr, nullptr, [globals](py::object args) { command_scan(globals, args); });
    fns.def("main", "", nullptr, nullptr, [globals]() { run_main(globals); });

    // Run as the program's main module, the module is the program.
    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) global(globals, "main")();
}
