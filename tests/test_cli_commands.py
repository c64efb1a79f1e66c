"""The command functions in process, on the real transport and the emulated
adapter: an error or interrupt that leaves a command leaves no port open."""

import argparse
import types

import pytest
import serial.tools.list_ports

from support.devices import EmulatedActuator
from support.helpers import wait_until
from twx_api import tavric_cli

pytestmark = pytest.mark.timeout(20)


@pytest.fixture
def transports(monkeypatch):
    """Every transport the commands create, in order."""
    made = []
    base = tavric_cli.TwxOverUsb

    class Recorded(base):
        def __init__(self, *args, **kwargs):
            made.append(self)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(tavric_cli, "TwxOverUsb", Recorded)
    return made


def broken(cls, method, exc):
    """A subclass of cls whose `method` raises exc."""

    def fail(self, *args, **kwargs):
        raise exc

    return type(cls.__name__, (cls,), {method: fail})


@pytest.mark.parametrize(
    "command, fields, cls, method, exc",
    [
        ("params", {}, "TavricActuatorReal", "get_parameters_all", RuntimeError("parameters")),
        ("params", {}, "TavricActuatorReal", "connect", KeyboardInterrupt()),
        ("home", {}, "TavricActuatorReal", "set_home_position", OSError("write failed")),
        ("blink", {}, "TavricActuatorReal", "blink", KeyboardInterrupt()),
        ("scan", {"begin": 16, "end": 17}, "TavricActuatorScannerReal", "__init__", KeyboardInterrupt()),
        ("scan", {"begin": 16, "end": 17}, "TavricActuatorScannerReal", "scan", RuntimeError("scan")),
    ],
)
def test_errors_leave_the_command_after_the_close(adapter, transports, monkeypatch, command, fields, cls, method, exc):
    device = EmulatedActuator(16)
    adapter.attach(device)
    monkeypatch.setattr(tavric_cli, cls, broken(getattr(tavric_cli, cls), method, exc))
    args = argparse.Namespace(port=adapter.port, address=16, **fields)
    try:
        with pytest.raises(type(exc)):
            getattr(tavric_cli, f"command_{command}")(args)
        (transport,) = transports
        assert transport.is_connected is False
        assert wait_until(lambda: not transport._ser.is_open)
    finally:
        device.close()


def test_a_failing_close_keeps_the_error_it_interrupted(adapter, transports, monkeypatch):
    def close(self):
        raise OSError("close failed")

    monkeypatch.setattr(tavric_cli, "TavricActuatorReal",
                        broken(tavric_cli.TavricActuatorReal, "connect", RuntimeError("connect")))
    monkeypatch.setattr(tavric_cli.TwxOverUsb, "close", close)
    with pytest.raises(OSError, match="close failed") as raised:
        tavric_cli.command_home(argparse.Namespace(port=adapter.port, address=16))
    assert str(raised.value.__context__) == "connect"
    # Only the patched close failed; close the port for real.
    type(transports[0]).__mro__[1].close(transports[0])
    assert transports[0].is_connected is False


def test_params_closes_before_it_prints(adapter, transports, monkeypatch):
    device = EmulatedActuator(16)
    adapter.attach(device)
    printed = []
    monkeypatch.setattr("builtins.print", lambda line: printed.append((line, transports[0].is_connected)))
    try:
        tavric_cli.command_params(argparse.Namespace(port=adapter.port, address=16))
    finally:
        device.close()
    assert len(printed) == 32 and printed[0][0].startswith("Parameters for actuator")
    assert {connected for _, connected in printed} == {False}


# ------------------------------------------------- what is printed, and when


@pytest.fixture
def events(monkeypatch):
    """The lines printed and the closes of the commands' transports, in order.
    Pings that go unanswered give up after 0.5 s instead of 1 s."""
    log = []

    class Recorded(tavric_cli.TwxOverUsb):
        def close(self):
            log.append("close")
            super().close()

    class Quick(tavric_cli.TavricActuatorReal):
        def connect(self, timeout=1.0):
            return super().connect(0.5)

    monkeypatch.setattr(tavric_cli, "TwxOverUsb", Recorded)
    monkeypatch.setattr(tavric_cli, "TavricActuatorReal", Quick)
    monkeypatch.setattr("builtins.print", lambda line: log.append(line))
    return log


ADAPTER_LINE = "CAN_ADAPTER version 1.2.3 connected at port '{port}'"


@pytest.mark.parametrize(
    "command, fields, expected",
    [
        ("params", {"address": 0x20}, ["Could not connect by CAN at address 0x20 (32)", "close"]),
        ("home", {"address": 0x10}, ["Home position set for actuator connected by CAN at address 0x10 (16)", "close"]),
        ("home", {"address": 10}, ["Could not connect by CAN at address 0xA (10)", "close"]),
        ("blink", {"address": 0x10}, ["close"]),
        ("blink", {"address": 16382}, ["Could not connect by CAN at address 0x3FFE (16382)", "close"]),
        ("blink", {"address": 0}, ["Address is required for blink command."]),
        ("scan", {"begin": 16, "end": 17},
         ["Connecting to device on port {port} ...", ADAPTER_LINE,
          "Scanning addresses from 0x10 to 0x11 ... (CTRL+C to cancel)",
          "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3",
          "Found 1 addresses: [16]", "close"]),
        ("scan", {"begin": 0xFF, "end": 0xF0},
         ["Connecting to device on port {port} ...", ADAPTER_LINE,
          "Scanning addresses from 0xFF to 0xF0 ... (CTRL+C to cancel)", "Found 0 addresses: []", "close"]),
    ],
)
def test_each_line_comes_on_its_side_of_the_close(adapter, events, command, fields, expected):
    device = EmulatedActuator(16)
    adapter.attach(device)
    try:
        assert getattr(tavric_cli, f"command_{command}")(argparse.Namespace(port=adapter.port, **fields)) is None
    finally:
        device.close()
    assert events == [line.format(port=adapter.port) for line in expected]


# ------------------------------------------------ the record after a command


@pytest.fixture
def listed(monkeypatch):
    """The serial ports that discovery lists, as adapter ports."""
    ports = []
    monkeypatch.setattr(
        serial.tools.list_ports, "comports",
        lambda *a, **k: [types.SimpleNamespace(device=d, vid=0x0483, pid=0xA540) for d in ports],
    )
    return ports


@pytest.mark.parametrize(
    "command, given, adapters, settled, line",
    [
        ("params", {"port": None, "address": None}, 1, {"port": "{port}", "address": 0},
         "Could not connect by USB at port '{port}'"),
        ("home", {"port": None, "address": 0}, 1, {"port": "{port}", "address": 0},
         "Could not connect by USB at port '{port}'"),
        ("params", {"port": None, "address": None}, 0, {"port": "", "address": 0}, "Could not connect by USB at port ''"),
        ("home", {"port": "", "address": None}, 1, {"port": "", "address": 0}, "Could not connect by USB at port ''"),
        ("blink", {"port": None, "address": None}, 1, {"port": "{port}", "address": None},
         "Address is required for blink command."),
        ("blink", {"port": None, "address": 0x20}, 2, {"port": "", "address": 0x20},
         "Could not connect by CAN at address 0x20 (32)"),
        ("scan", {"port": None, "begin": 0x20, "end": 0x10}, 0, {"port": None, "begin": 0x20, "end": 0x10},
         "No devices found."),
    ],
)
def test_the_record_keeps_the_port_and_address_the_command_settled_on(
    events, listed, monkeypatch, command, given, adapters, settled, line
):
    # Nothing answers: every connection fails at once.
    monkeypatch.setattr(tavric_cli.TavricActuatorReal, "connect", lambda self, timeout=1.0: False)
    listed += ["/dev/ttyTWXA", "/dev/ttyTWXB"][:adapters]
    args = argparse.Namespace(**given)
    getattr(tavric_cli, f"command_{command}")(args)
    port = listed[0] if listed else None
    assert vars(args) == {k: v.format(port=port) if isinstance(v, str) else v for k, v in settled.items()}
    assert events[0] == line.format(port=port)
