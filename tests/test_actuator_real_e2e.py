"""The physical actuator end to end: the real USB transport over a
pseudo-terminal, the emulated adapter and emulated actuators behind it."""

import logging
import struct
import threading
import time

import pytest

from support.helpers import wait_until
from support.devices import EmulatedActuator
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

Mode, Rates, Items, Params = Real.Mode, Real.Rates, Real.TWX_Items, Real.TWX_Parameters

pytestmark = pytest.mark.timeout(20)


@pytest.fixture
def device(adapter):
    d = EmulatedActuator(0x10, model_id=6, firmware=0x0883, serial_number=987654)
    adapter.attach(d)
    yield d
    d.close()


@pytest.fixture
def act(usb, device):
    return Real(usb, 0x10)


def test_connect_reports_model_and_version(act, device, adapter):
    assert act.connect(timeout=1.0) is True
    assert (act.connected, act.model, act.version) == (True, "ZQ30", "1.2.3")
    assert adapter.frames[-1] == bytes([0xFE, 0x10, 0x00, 0x01, 0x40, 0xFD])


def test_unanswered_ping_costs_its_timeout(act, device):
    device.drop_next()
    start = time.monotonic()
    assert act.connect(timeout=0.1) is False
    assert 0.1 <= time.monotonic() - start < 0.5
    assert act.connected is False


def test_delayed_reply_arrives_after_the_wait(act, device, caplog):
    device.delay_next(0.3)
    assert act.get_items_blocking([Items.SPEED_FB], timeout=0.05) == {}
    assert caplog.records[-1].getMessage() == "Timeout while waiting for response"
    # The late reply lands afterwards and is cleared by the next request.
    assert wait_until(lambda: act._low_feedback != {})
    assert act.get_items_blocking([Items.IA], timeout=1.0) == {Items.IA: device.item_value(0x46)}


def test_commands_reach_the_device(act, device):
    act.start()
    act.change_position_setpoint(0.5, pos_Kp=10.0)
    act.set_speed_performance(Real.SpeedPerformance.SOFT)
    act.blink()
    act.set_home_position()
    act.save_config()
    assert wait_until(lambda: device.saves == 1)
    assert device.enabled and device.mode == Mode.POSITION.value
    (code, floats, hs), = device.setpoint_log()
    assert code == 0x13 and floats[0] == 0.5 and floats[4] == 10.0 and hs == 0
    assert all(v != v for v in floats[1:4] + floats[5:])  # the omitted gains travel as NaN
    assert (device.speed_performance, device.blinks, device.homes) == (3, 1, 1)


def test_high_speed_bit_only_on_candidates(act, device):
    act.set_can_high_speed(True)
    act.change_speed_setpoint(1.0)
    act.get_items_blocking([Items.SPEED_FB], timeout=1.0)
    assert wait_until(lambda: len(device.received) == 4)
    assert [(p[0], hs) for p, _, hs in device.received] == [(0x0B, 0), (0x03, 0), (0x12, 1), (0x0F, 1)]
    assert device.parameters[0x85] == 1.0


def test_parameters_round_trip(act, device):
    act.set_parameters({Params.LIM_TORQUE: 1.25, Params.KP_SPEED: 0.5})
    got = act.get_parameters_all()
    assert got is act._parameters and list(got) == list(Params)
    assert got[Params.LIM_TORQUE] == 1.25 and got[Params.KP_SPEED] == 0.5
    assert got[Params.SERIAL_NUMBER] == 987654 and got[Params.FIRMWARE_VERSION] == 0x0883
    assert got[Params.MODE] is Mode.SPEED and act.get_mode() is Mode.SPEED
    assert [len(p) for p in device.messages() if p[0] == 0x0C] == [10, 10, 10, 5]


def test_parameter_read_with_a_dropped_later_group(act, device, caplog):
    device.drop_parameter_request(1)
    start = time.monotonic()
    got = act.get_parameters(list(Params)[:12], timeout=0.1)
    assert 0.1 <= time.monotonic() - start < 1.0
    assert list(got) == list(Params)[:9]
    assert [r.getMessage() for r in caplog.records] == ["Timeout while waiting for response"]


def test_item_request(act, device):
    device.items[0x45] = -2.5
    got = act.get_items_blocking([Items.SPEED_FB, Items.TORQUE_SENS_RAW, Items.ERROR_BITS], timeout=1.0)
    assert got == {Items.SPEED_FB: -2.5, Items.TORQUE_SENS_RAW: -0x4A, Items.ERROR_BITS: 0x63 * 1000}
    assert act.get_feedback() == {}


def test_periodic_feedback_reaches_store_and_callback(act, device):
    seen = []
    got_three = threading.Event()

    def on_feedback(address, values):
        seen.append((address, values))
        if len(seen) >= 3:
            got_three.set()

    act.set_feedback_callback(on_feedback)
    act.set_feedback_items([Items.SPEED_FB, Items.ENCODER_INT_RAW])
    act.set_feedback_rate(Rates.RATE_100HZ)
    assert got_three.wait(2.0)
    act.set_feedback_rate(0)
    assert device.divider == 0 or wait_until(lambda: device.divider == 0)
    assert seen[0] == (0x10, {Items.SPEED_FB: device.item_value(0x45), Items.ENCODER_INT_RAW: 0x42 * 1000})
    assert act.get_feedback() == seen[-1][1]


def test_device_error_report_stops_the_actuator_from_the_reader(act, device, caplog):
    caplog.set_level(logging.WARNING)
    act.start()
    assert wait_until(lambda: device.enabled)
    expected = [
        "Actuator 0x010 Error code: 2 - Position reference maximum",
        "Actuator 0x010 Error code: 16 - Current maximum",
        "Actuator 0x010 Stopping actuator (use set_error_callback to change this behavior)",
    ]
    device.report_errors((1 << 16) | (1 << 2))
    assert wait_until(lambda: not device.enabled)
    # The stop goes out before its warning is logged: wait for the warning too.
    wait_until(lambda: len(caplog.records) >= len(expected))
    messages = [r.getMessage() for r in caplog.records]
    assert messages == expected


def test_damaged_records_are_dropped_and_the_reader_goes_on(act, device, caplog, usb):
    device.damage_next([0x45, 0x00, 0x00])  # cut short
    assert act.get_items_blocking([Items.SPEED_FB], timeout=0.2) == {}
    device.damage_next([0x45, 0, 0, 0x80, 0x3F, 0x07, 1, 2, 3, 4])  # unknown code
    assert act.get_items_blocking([Items.SPEED_FB], timeout=0.2) == {}
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("Error in polling thread: ") for m in messages)
    assert "Unknown command 0x07" in messages
    assert usb.is_connected and act.send_ping(1.0) is True


def test_address_change_follows_the_device(act, device, usb):
    assert act.connect() is True
    act.change_address(0x30)
    assert act.address == 0x30
    assert wait_until(lambda: device.address == 0x30)
    assert act.send_ping(1.0) is True
    assert act.get_parameters([Params.TWX_ADDRESS], timeout=1.0)[Params.TWX_ADDRESS] == 48.0
    assert list(usb._callbacks) == [0x30]


def test_disconnect_then_connect_again(act, device, usb):
    assert act.connect() is True
    act.disconnect()
    assert 0x10 not in usb._callbacks and act.connected is False
    assert wait_until(lambda: device.messages()[-1:] == [[0x02]])
    assert act.connect() is True and act.connected is True


def test_connect_leaves_a_later_registration_of_another_object_alone(usb, device, caplog):
    first, second = Real(usb, 0x10), Real(usb, 0x10)
    caplog.clear()
    # The ping's reply goes to the later registration, and stays there.
    assert first.connect(timeout=0.2) is False
    assert wait_until(lambda: second._got_pong is True)
    assert usb._callbacks[0x10] == second._can_callback
    assert caplog.records == []


def test_restore_factory_parameters_on_the_device(act, device):
    act.set_parameters({Params.LIM_TORQUE: 9.0})
    act.set_feedback_items([Items.IA])
    act.set_feedback_rate(50)
    act.restore_factory_parameters(settle_time=0)
    assert wait_until(lambda: device.restores == 1)
    assert device.divider == 0 and device.parameters[0x04] == 2.5
    assert act.get_parameters([Params.LIM_TORQUE])[Params.LIM_TORQUE] == 2.5


@pytest.mark.timeout(30)
def test_frames_from_two_threads_never_interleave(usb, adapter):
    """Setpoints from the caller and stops from another thread share the line."""
    a = Real(usb, 0x11)
    b = Real(usb, 0x12)
    n = 200

    def stops():
        for _ in range(n):
            b.stop()

    t = threading.Thread(target=stops)
    t.start()
    for i in range(n):
        a.change_setpoint(float(i))
    t.join(10)
    frames = adapter.wait_for_frames(2 * n, timeout=10)
    assert len(frames) == 2 * n
    setpoints = [struct.unpack("<f", f[5:9])[0] for f in frames if f[1] == 0x11]
    assert setpoints == [float(i) for i in range(n)]
    assert sum(1 for f in frames if f == bytes([0xFE, 0x12, 0x00, 0x01, 0x02, 0xFD])) == n
