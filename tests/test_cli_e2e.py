"""The command-line tool end to end: the tool runs in a subprocess (the
installed console script when the package is installed) and opens the
emulated adapter's pseudo-terminal through pyserial; the adapter and the
actuators behind it run in this process. Port discovery lists what a test
names (``support/cli_site``), and every run reports the serial ports it left
open at exit."""

import gc
import signal
import struct
import subprocess

import pytest

from support import cli
from support.adapter import EmulatedAdapter
from support.devices import GET_PARAMETERS, INT_PARAMETERS, EmulatedActuator
from support.helpers import wait_until
from twx_api.tavric_actuator_real import TavricActuatorReal

pytestmark = pytest.mark.timeout(60)

PING, BLINK, HOME = 0x40, 0x41, 0x0A
ADAPTER_LINE = "CAN_ADAPTER version 1.2.3 connected at port '{}'"
NOWHERE = "/nonexistent/ttyTWX0"


def frame_to(address, *payload):
    """A frame as the host writes it (priority bit 0, no high-speed bit)."""
    return bytes([0xFE, address & 0xFF, address >> 8 & 0x3F, len(payload), *payload, 0xFD])


class Silent:
    """A device that takes every message and answers none."""

    def __init__(self, address):
        self.address = address

    def on_message(self, adapter, payload, priority_bit, high_speed_bit):
        pass


class ReversedParameters(EmulatedActuator):
    """Answers each parameter request with its records in reverse order."""

    def on_message(self, adapter, payload, priority_bit, high_speed_bit):
        if payload[:1] == [GET_PARAMETERS]:
            payload = [GET_PARAMETERS, *reversed(payload[1:])]
        super().on_message(adapter, payload, priority_bit, high_speed_bit)


@pytest.fixture
def bus():
    """Emulated adapters made on demand, each with devices attached; all stopped afterwards.

    They answer from this process within the tool's waits (50 ms for a scan's probe, 1 s for a request) only
    while nothing here holds the interpreter for longer: no automatic collection starts meanwhile. In a long run
    a collection of this process's heap takes hundreds of milliseconds, and one started by the thread that reads
    the tool's output as the probing begins makes the first probe miss its device."""
    collecting = gc.isenabled()
    gc.disable()
    made, devices = [], []

    def make(*attached, **adapter_options):
        adapter = EmulatedAdapter(**adapter_options).start()
        made.append(adapter)
        for d in attached:
            adapter.attach(d)
            devices.append(d)
        return adapter

    yield make
    if collecting:
        gc.enable()
    for d in devices:
        if hasattr(d, "close"):
            d.close()
    for a in made:
        a.stop()


def lines(*items):
    return "".join(f"{line}\n" for line in items)


def assert_closed(result, opened):
    assert result.opened == opened
    assert result.open_at_exit == []


def interrupt_after_each_find(tool, adapters=1):
    """Ctrl+C once the scan of each adapter has found the device at 0x10 and
    waiting for that adapter's result; the finished tool's result."""
    try:
        for _ in range(adapters):
            tool.wait_for_line("Device found: address 0x10 (16)")
            tool.interrupt()
            tool.wait_for_line("Found ")
    finally:
        result = tool.finish()
    return result


def expected_value(code, device):
    if code == 0x30:
        return "None" if device.mode not in range(2, 9) else f"Mode.{TavricActuatorReal.Mode(device.mode).name}"
    value = device.parameter_value(code)
    if code in INT_PARAMETERS:
        return str(int(value))
    return str(struct.unpack("<f", struct.pack("<f", value))[0])


# --------------------------------------------------------------------- scan


def test_scan_finds_exactly_the_devices(bus):
    adapter = bus(EmulatedActuator(16, model_id=6, firmware=0x0883), EmulatedActuator(32, model_id=1, firmware=0x1045))
    result = cli.run("scan", "-p", adapter.port, "--begin", "0x0e", "--end", "0x22")
    assert result.returncode == 0, result
    assert result.stdout == lines(
        f"Connecting to device on port {adapter.port} ...",
        ADAPTER_LINE.format(adapter.port),
        "Scanning addresses from 0xE to 0x22 ... (CTRL+C to cancel)",
        "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3",
        "Device found: address 0x20 (32)\tmodel YL40\tfirmware version 2.1.5",
        "Found 2 addresses: [16, 32]",
    )
    # One ping to the adapter, one per address of the range, nothing else
    # (the adapter's thread may still be taking in the last one).
    pings = [frame_to(a, PING) for a in (0, *range(14, 35))]
    assert adapter.wait_for_frames(len(pings)) == pings
    assert_closed(result, [adapter.port])


def test_scan_of_every_discovered_adapter(bus):
    first = bus(EmulatedActuator(16))
    second = bus(EmulatedActuator(17, model_id=1, firmware=0x1045))
    # A serial port that is not an adapter is not scanned.
    listed = [*cli.adapter_ports(first.port), ["/dev/ttyS0", 0x1234, 0xA540], *cli.adapter_ports(second.port)]
    result = cli.run("scan", "--begin", "16", "--end", "17", ports=listed)
    assert result.returncode == 0, result
    assert result.stdout == lines(
        f"Connecting to device on port {first.port} ...",
        ADAPTER_LINE.format(first.port),
        "Scanning addresses from 0x10 to 0x11 ... (CTRL+C to cancel)",
        "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3",
        "Found 1 addresses: [16]",
        f"Connecting to device on port {second.port} ...",
        ADAPTER_LINE.format(second.port),
        "Scanning addresses from 0x10 to 0x11 ... (CTRL+C to cancel)",
        "Device found: address 0x11 (17)\tmodel YL40\tfirmware version 2.1.5",
        "Found 1 addresses: [17]",
    )
    assert_closed(result, [first.port, second.port])


def test_scan_goes_on_past_ports_without_a_can_adapter(bus):
    silent, usb_actuator, good = bus(Silent(0)), bus(model_id=6), bus(EmulatedActuator(16))
    listed = cli.adapter_ports(NOWHERE, silent.port, usb_actuator.port, good.port)
    result = cli.run("scan", "--begin", "16", "--end", "16", ports=listed)
    assert result.returncode == 0, result
    assert result.stdout == lines(
        f"Connecting to device on port {NOWHERE} ...",
        f"Connecting to device on port {silent.port} ...",
        f"Device at port '{silent.port}' not responding",
        f"Connecting to device on port {usb_actuator.port} ...",
        f"ZQ30 connected via USB at port '{usb_actuator.port}'",
        f"Connecting to device on port {good.port} ...",
        ADAPTER_LINE.format(good.port),
        "Scanning addresses from 0x10 to 0x10 ... (CTRL+C to cancel)",
        "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3",
        "Found 1 addresses: [16]",
    )
    assert_closed(result, [silent.port, usb_actuator.port, good.port])


@pytest.mark.parametrize(
    "case",
    ["port does not open", "actuator attached by USB", "nothing answers at the USB end", "empty range"],
)
def test_scan_of_a_port_without_a_can_adapter(bus, case):
    if case == "port does not open":
        port, args = NOWHERE, []
        expected = []
    elif case == "actuator attached by USB":
        port, args = bus(model_id=6).port, []
        expected = [f"ZQ30 connected via USB at port '{port}'"]
    elif case == "nothing answers at the USB end":
        port, args = bus(Silent(0)).port, []
        expected = [f"Device at port '{port}' not responding"]
    else:
        port, args = bus().port, ["--begin", "0x20", "--end", "0x10"]
        expected = [ADAPTER_LINE.format(port), "Scanning addresses from 0x20 to 0x10 ... (CTRL+C to cancel)",
                    "Found 0 addresses: []"]
    result = cli.run("scan", "-p", port, *args)
    assert result.returncode == 0, result
    assert result.stdout == lines(f"Connecting to device on port {port} ...", *expected)
    assert_closed(result, [] if port == NOWHERE else [port])
    if port == NOWHERE:
        assert f"Couldn't connect to port {NOWHERE}" in result.stderr


@pytest.mark.parametrize("begin, end", [("0x7FFFFFFFFFFFFFFE", "0x8000000000000001"),
                                        ("99999999999999999998", "99999999999999999999"),
                                        ("-0x8000000000000002", "-0x8000000000000001")])
def test_scan_of_addresses_no_device_can_have_finds_none(bus, begin, end):
    adapter = bus(EmulatedActuator(16))
    result = cli.run("scan", "-p", adapter.port, f"--begin={begin}", f"--end={end}")
    first, last = int(begin, 0), int(end, 0)
    assert result.returncode == 0, result
    assert result.stdout == lines(
        f"Connecting to device on port {adapter.port} ...",
        ADAPTER_LINE.format(adapter.port),
        f"Scanning addresses from 0x{first:X} to 0x{last:X} ... (CTRL+C to cancel)",
        "Found 0 addresses: []",
    )
    assert "Traceback" not in result.stderr
    assert adapter.wait_for_frames(1) == [frame_to(0, PING)]  # no ping to a bad address goes out
    assert_closed(result, [adapter.port])


def test_scan_to_an_address_no_device_can_have_runs_until_ctrl_c(bus):
    adapter = bus(EmulatedActuator(16))
    result = interrupt_after_each_find(cli.CliProcess(["scan", "-p", adapter.port, "--end", "99999999999999999999"]))
    assert result.returncode == 0, result
    assert result.stdout.endswith(lines(
        "Scanning addresses from 0x10 to 0x56BC75E2D630FFFFF ... (CTRL+C to cancel)",
        "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3",
        "Found 1 addresses: [16]",
    ))
    assert "Traceback" not in result.stderr
    assert_closed(result, [adapter.port])


def test_scan_without_adapters():
    result = cli.run("scan", ports=[])
    assert (result.returncode, result.stdout) == (0, "No devices found.\n")
    assert_closed(result, [])


def test_ctrl_c_ends_each_adapters_probing_with_its_result(bus):
    first, second = bus(EmulatedActuator(16)), bus(EmulatedActuator(16))
    tool = cli.CliProcess(["scan", "--end", "0x3FFE"], ports=cli.adapter_ports(first.port, second.port))
    result = interrupt_after_each_find(tool, adapters=2)
    assert result.returncode == 0, result
    per_port = [
        ADAPTER_LINE.format("{}"),
        "Scanning addresses from 0x10 to 0x3FFE ... (CTRL+C to cancel)",
        "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3",
        "Found 1 addresses: [16]",
    ]
    assert result.stdout == "".join(
        lines(f"Connecting to device on port {p} ...", *(line.format(p) for line in per_port))
        for p in (first.port, second.port)
    )
    assert "Traceback" not in result.stderr
    assert_closed(result, [first.port, second.port])


# ------------------------------------------------------------------- params


def test_params_prints_the_values_in_reply_order(bus):
    device = ReversedParameters(0x10, model_id=6, serial_number=987654)
    device.parameters[0x01] = 0.1
    device.mode = 99  # no mode the driver knows
    adapter = bus(device)
    result = cli.run("params", "-p", adapter.port, "-a", "0x10")
    assert result.returncode == 0, result
    out = result.stdout.splitlines()
    assert out[0] == "Parameters for actuator connected by CAN at address 0x10 (16)"
    members = list(TavricActuatorReal.TWX_Parameters)
    in_reply_order = [m for k in range(0, len(members), 9) for m in reversed(members[k : k + 9])]
    assert out[1:] == [f"{m.name}: {expected_value(m.value, device)}" for m in in_reply_order]
    for line in ("K_DAMPING: 0.10000000149011612", "MODE: None", "TWX_ADDRESS: 16.0", "DEVICE_MODEL: 6",
                 "SERIAL_NUMBER: 987654"):
        assert line in out
    assert_closed(result, [adapter.port])


def test_params_of_an_actuator_attached_by_usb(bus):
    adapter = bus(EmulatedActuator(0, model_id=6))
    result = cli.run("params", "-p", adapter.port)
    assert result.returncode == 0, result
    out = result.stdout.splitlines()
    assert out[0] == f"Parameters for actuator connected by USB at port '{adapter.port}'"
    assert len(out) == 1 + len(TavricActuatorReal.TWX_Parameters)
    assert out[1] == "K_DAMPING: 0.5" and "MODE: Mode.SPEED" in out and "TWX_ADDRESS: 0.0" in out
    # Nothing but the ping and the parameter requests went to the device.
    assert {f[4] for f in adapter.frames} == {PING, GET_PARAMETERS}


@pytest.mark.parametrize("answered_requests", [0, 1])
def test_params_when_parameter_requests_go_unanswered(bus, answered_requests):
    device = EmulatedActuator(0x10)
    device.drop_parameter_request(answered_requests)
    adapter = bus(device)
    result = cli.run("params", "-p", adapter.port, "-a", "16")
    assert result.returncode == 0, result
    assert "Timeout while waiting for response" in result.stderr
    out = result.stdout.splitlines()
    if answered_requests == 0:
        assert out == []  # not even the header
    else:
        assert out[0] == "Parameters for actuator connected by CAN at address 0x10 (16)"
        assert [line.split(":")[0] for line in out[1:]] == [m.name for m in TavricActuatorReal.TWX_Parameters][:9]
    assert_closed(result, [adapter.port])


# ------------------------------------------------------------ blink and home


@pytest.mark.parametrize(
    "words, command, out",
    [
        (["blink", "-a", "0x10"], BLINK, ""),
        (["home", "--address", "16"], HOME, "Home position set for actuator connected by CAN at address 0x10 (16)\n"),
    ],
)
def test_blink_and_home_send_their_command(bus, words, command, out):
    device = EmulatedActuator(0x10)
    adapter = bus(device)
    result = cli.run(*words, "-p", adapter.port)
    assert (result.returncode, result.stdout) == (0, out), result
    # The ping, then the command; no stop or anything else after it.
    assert adapter.wait_for_frames(2) == [frame_to(0x10, PING), frame_to(0x10, command)]
    assert wait_until(lambda: (device.blinks, device.homes) == ((1, 0) if command == BLINK else (0, 1)))
    assert_closed(result, [adapter.port])


def test_home_on_the_discovered_adapter_reaches_the_usb_end(bus):
    adapter = bus(EmulatedActuator(0))
    result = cli.run("home", ports=cli.adapter_ports(adapter.port))
    assert (result.returncode, result.stdout) == (0, f"Home position set for actuator connected by USB at port '{adapter.port}'\n")
    assert adapter.wait_for_frames(2) == [frame_to(0, PING), frame_to(0, HOME)]
    assert result.stderr == ""
    assert_closed(result, [adapter.port])


# ------------------------------------------------------------------ failures


@pytest.mark.parametrize(
    "words, ports, out, logged",
    [
        (["params", "-p", NOWHERE, "-a", "0x10"], None, "Could not connect by CAN at address 0x10 (16)",
         [f"Couldn't connect to port {NOWHERE}: "]),
        (["blink", "-p", "{port}", "-a", "0x20"], None, "Could not connect by CAN at address 0x20 (32)", []),
        (["home", "-p", "{port}", "-a", "-1"], None, "Could not connect by CAN at address 0x-1 (-1)",
         ["Invalid TWX ID: -1"]),
        (["home"], [], "Could not connect by USB at port ''", ["No serial ports found"] * 2),
        (["blink", "-a", "0x10"], [], "Could not connect by CAN at address 0x10 (16)", ["No serial ports found"] * 2),
        (["params"], ["{port}", "{port2}"], "Could not connect by USB at port ''",
         ["Found multiple serial ports. Manually select one. Available ports: ['{port}', '{port2}']"] * 2),
        (["blink", "-a", "0"], [], "Address is required for blink command.", ["No serial ports found"]),
        (["blink", "-p", "{port}", "-a", "0x0"], None, "Address is required for blink command.", []),
    ],
)
def test_what_goes_wrong_is_one_line_and_status_0(bus, words, ports, out, logged):
    adapter, other = bus(), bus()
    names = {"port": adapter.port, "port2": other.port}
    words = [w.format(**names) for w in words]
    listed = None if ports is None else cli.adapter_ports(*(p.format(**names) for p in ports))
    result = cli.run(*words, ports=listed)
    assert (result.returncode, result.stdout) == (0, out + "\n"), result
    logged = [m.format(**names) for m in logged]
    for message in logged:
        assert result.stderr.count(message) == logged.count(message), result.stderr
    opens = adapter.port in words and "Address is required" not in out
    assert_closed(result, [adapter.port] if opens else [])


# -------------------------------------------------------------- interrupts


@pytest.mark.parametrize(
    "words, silent_at",
    [(["params", "-a", "0x20"], 0x20), (["home"], 0), (["blink", "-a", "0x20"], 0x20), (["scan"], 0)],
)
def test_ctrl_c_while_waiting_for_a_device_closes_the_port(bus, started, words, silent_at):
    adapter = bus(Silent(silent_at))
    tool = cli.CliProcess([*words, "-p", adapter.port])
    try:
        adapter.wait_for_frames(1, timeout=10)  # the ping that nothing answers
        tool.interrupt()
    finally:
        result = tool.finish()
    assert result.returncode == -signal.SIGINT, result
    assert result.stderr.rstrip().endswith("KeyboardInterrupt")
    assert_closed(result, [adapter.port])


# ---------------------------------------------------------- the command line


@pytest.mark.parametrize(
    "words, error",
    [([], "tavric-cli: error: the following arguments are required: command"),
     (["blink", "-p", NOWHERE], "tavric-cli blink: error: the following arguments are required: --address/-a")],
)
def test_bad_command_line_exits_2_before_any_port(words, error):
    result = cli.run(*words, ports=[])
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("usage: tavric-cli ") and result.stderr.endswith(error + "\n")
    assert_closed(result, [])


def test_version():
    dist = cli.distribution()
    result = cli.run("--version")
    assert (result.returncode, result.stdout) == (0, f"twx_api {dist.version if dist else 'unknown'}\n")


def test_runs_as_a_module_of_the_package(bus):
    device = EmulatedActuator(0x10)
    adapter = bus(device)
    result = cli.run("blink", "-p", adapter.port, "-a", "16", starter=cli.AS_MODULE)
    assert (result.returncode, result.stdout) == (0, ""), result
    assert adapter.wait_for_frames(2) == [frame_to(0x10, PING), frame_to(0x10, BLINK)]
    assert_closed(result, [adapter.port])
    bad = cli.run("home", "-a", "x", starter=cli.AS_MODULE)
    assert bad.returncode == 2
    assert bad.stderr.startswith("usage: python -m twx_api.tavric_cli home "), bad


def test_console_script_is_installed_with_the_package():
    dist = cli.distribution()
    if dist is None:
        pytest.skip("twx_api is not installed (developer tree on PYTHONPATH): no console script to check")
    scripts = [(e.name, e.value) for e in dist.entry_points if e.group == "console_scripts"]
    assert (cli.SCRIPT, cli.ENTRY_POINT) in scripts
    script = cli.installed_script()
    assert script is not None, f"{cli.SCRIPT} is not installed"
    done = subprocess.run([script, "-v"], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (0, f"twx_api {dist.version}\n")
