"""The command functions in process, on the real transport and the emulated
adapter: an error or interrupt that leaves a command leaves no port open."""

import argparse

import pytest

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
