"""The bus scanner: against the emulated adapter with actuators behind it, and
on an in-process transport where a probe's bookkeeping shows more directly."""

import logging

import pytest

from support.adapter import EmulatedAdapter, beacon_payload
from support.devices import EmulatedActuator
from support.fake_transport import FakeTransport
from twx_api.tavric_actuator_real import TavricActuatorReal as Real
from twx_api.tavric_actuator_real import TavricActuatorScannerReal as Scanner

pytestmark = pytest.mark.timeout(20)


@pytest.fixture
def bus_devices(adapter):
    devices = [EmulatedActuator(16, model_id=6, firmware=0x0883), EmulatedActuator(32, model_id=1, firmware=0x1045)]
    for d in devices:
        adapter.attach(d)
    yield devices
    for d in devices:
        d.close()


# --------------------------------------------------------------- end to end


def test_scan_finds_exactly_the_devices(usb, adapter, bus_devices, capsys):
    scanner = Scanner(usb)
    assert scanner.is_connected is True
    assert capsys.readouterr().out == f"CAN_ADAPTER version 1.2.3 connected at port '{adapter.port}'\n"
    assert scanner.scan(begin=14, end=34) == [16, 32]
    assert capsys.readouterr().out == (
        "Device found: address 0x10 (16)\tmodel ZQ30\tfirmware version 1.2.3\n"
        "Device found: address 0x20 (32)\tmodel YL40\tfirmware version 2.1.5\n"
    )
    pinged = [f[1] | (f[2] & 0x3F) << 8 for f in adapter.frames if f[4:5] == b"\x40"]
    assert pinged == [0, *range(14, 35)]
    # Only the scanner's own registration is left, and it still works.
    assert list(usb._callbacks) == [0] and scanner.address == 0
    assert scanner.send_ping(1.0) is True and scanner.model == "CAN_ADAPTER"


def test_scan_of_the_highest_address(usb, adapter, capsys):
    top = EmulatedActuator(16382, model_id=8, firmware=0x0041)
    adapter.attach(top)
    scanner = Scanner(usb)
    capsys.readouterr()
    assert scanner.scan(16382, 16382) == [16382]
    assert capsys.readouterr().out == "Device found: address 0x3FFE (16382)\tmodel ZQ20\tfirmware version 0.1.1\n"


@pytest.mark.parametrize("connected_before", [True, False], ids=["connected", "only created"])
def test_an_actuator_connected_after_a_scan_over_it_hears_again(usb, bus_devices, caplog, capsys, connected_before):
    """The scan replaces the actuator's registration with its own and then removes it: the actuator hears
    nothing until connect registers its handler anew. An actuator registers when it is created, so one
    never connected is taken over alike."""
    speed = Real.TWX_Items.SPEED_FB
    act = Real(usb, 0x10)
    if connected_before:
        assert act.connect() is True
    caplog.clear()
    assert Scanner(usb).scan(0x10, 0x11) == [0x10]
    logged = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert (logging.WARNING, "address 16 already has a callback") in logged
    assert 0x10 not in usb._callbacks
    assert act.get_items_blocking([speed], timeout=0.1) == {}
    caplog.clear()
    assert act.connect() is True and act.connected is True
    assert usb._callbacks[0x10] == act._can_callback
    assert act.get_items_blocking([speed], timeout=1.0) == {speed: bus_devices[0].item_value(0x45)}
    assert caplog.records == []


@pytest.mark.parametrize("model_id, model", [(6, "ZQ30"), (99, "")])
def test_direct_device_at_address_zero_closes_the_transport(model_id, model, capsys):
    from twx_api.twx_over_usb import TwxOverUsb

    with EmulatedAdapter(model_id=model_id) as adapter:
        usb = TwxOverUsb(adapter.port)
        try:
            scanner = Scanner(usb)
            assert capsys.readouterr().out == f"{model} connected via USB at port '{adapter.port}'\n"
            assert scanner.is_connected is False and usb.is_connected is False
        finally:
            usb.close()


# ------------------------------------------------------ in-process transport


def answering(addresses, interrupt_at=None, stray=None):
    """Responder: pings to `addresses` get a beacon from that address; a ping
    to `interrupt_at` raises KeyboardInterrupt; a ping to `stray` gets a
    beacon from address 0 instead."""

    def respond(t, address, payload):
        if payload != [0x40]:
            return
        if address == interrupt_at:
            raise KeyboardInterrupt
        if address == stray:
            t.deliver(0, beacon_payload(5, 0x0883))
        elif address in addresses:
            t.deliver(address, beacon_payload(*addresses[address]))

    return respond


def test_no_answer_at_address_zero(capsys, monkeypatch):
    now = [0.0]
    monkeypatch.setattr("time.time", lambda: now[0])
    monkeypatch.setattr("time.sleep", lambda s: now.__setitem__(0, now[0] + s))
    bus = FakeTransport(port=None)
    scanner = Scanner(bus)
    assert capsys.readouterr().out == "Device at port 'None' not responding\n"
    assert scanner.is_connected is False and bus.closed is False


def test_scan_when_not_connected(caplog):
    bus = FakeTransport(responder=answering({0: (6, 0x0883)}))
    scanner = Scanner(bus)
    assert bus.closed and not scanner.is_connected
    bus.sent.clear()
    assert scanner.scan(16, 20) == []
    assert bus.sent == []
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", "CAN adapter is not connected")]


@pytest.fixture
def fake_bus():
    return FakeTransport(responder=answering({0: (5, 0x0883), 16: (6, 0x0883), 32: (7, 0x0883)}))


def test_empty_and_single_ranges(fake_bus):
    scanner = Scanner(fake_bus)
    fake_bus.sent.clear()
    assert scanner.scan(20, 19) == [] and fake_bus.sent == []
    assert scanner.scan(begin=16, end=16.9) == [16]
    assert fake_bus.sent == [(16, [0x40], False)]


@pytest.mark.parametrize("begin", [2**63 - 2, 2**64 - 1, 99999999999999999998, -2**63 - 1])
def test_addresses_past_any_c_range_are_probed_like_other_bad_addresses(fake_bus, begin):
    scanner = Scanner(fake_bus)
    fake_bus.sent.clear()
    assert scanner.scan(begin=begin, end=begin + 2) == []
    assert fake_bus.sent == [(a, [0x40], False) for a in range(begin, begin + 3)]
    assert fake_bus.removed[-3:] == list(range(begin, begin + 3))
    assert list(fake_bus.callbacks) == [0] and scanner.address == 0


def test_interrupted_scan_returns_what_was_found(fake_bus, capsys):
    fake_bus.responder = answering({0: (5, 0x0883), 16: (6, 0x0883), 32: (7, 0x0883)}, interrupt_at=40)
    scanner = Scanner(fake_bus)
    capsys.readouterr()
    assert scanner.scan(16, 60) == [16, 32]
    assert capsys.readouterr().out.count("Device found") == 2
    assert [a for a, p, _ in fake_bus.sent if p == [0x40]][-1] == 40  # nothing probed after the interrupt
    assert 40 in fake_bus.removed and list(fake_bus.callbacks) == [0]
    assert scanner.address == 0


def test_other_errors_leave_the_scan_cleaned_up(fake_bus):
    scanner = Scanner(fake_bus)

    def broken(t, address, payload):
        if address == 18:
            raise OSError("write failed")

    fake_bus.responder = broken
    with pytest.raises(OSError):
        scanner.scan(16, 20)
    assert list(fake_bus.callbacks) == [0] and scanner.address == 0


def test_a_beacon_from_another_address_is_no_answer(capsys):
    bus = FakeTransport(responder=answering({0: (5, 0x0883)}, stray=20))
    scanner = Scanner(bus)
    capsys.readouterr()
    assert scanner.scan(19, 21) == []
    assert capsys.readouterr().out == ""


def test_scanning_its_own_address_keeps_its_registration(fake_bus, caplog, capsys):
    caplog.set_level(logging.WARNING)
    scanner = Scanner(fake_bus)
    handler = fake_bus.callbacks[0]
    capsys.readouterr()
    assert scanner.scan(0, 1) == [0]
    assert capsys.readouterr().out == "Device found: address 0x0 (0)\tmodel CAN_ADAPTER\tfirmware version 1.2.3\n"
    assert fake_bus.callbacks == {0: handler} and 0 not in fake_bus.removed
    assert caplog.records == []


@pytest.mark.parametrize("begin, end, name", [("1", 5, "begin"), (1, None, "end")])
def test_scan_argument_types(fake_bus, begin, end, name):
    scanner = Scanner(fake_bus)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        scanner.scan(begin, end)


def test_scanner_surface():
    assert Scanner.__doc__ == "Discover real actuators through a connected CAN adapter."
    assert Scanner.scan.__doc__ == "Scan an address range for responding actuator devices."
    assert Scanner.is_connected.__doc__ == "Return whether the scanner is connected to a valid CAN adapter."
