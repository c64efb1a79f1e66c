"""Item and parameter requests of the physical actuator: what they send, how
they wait, and what a failure in the middle leaves behind."""

import logging
import struct

import pytest

from support.helpers import f32
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

Mode, Items, Params = Real.Mode, Real.TWX_Items, Real.TWX_Parameters


@pytest.fixture
def act(bus):
    return Real(bus, 0x20)


class FakeClock:
    """time.time advances only by what time.sleep is asked for; `on_sleep`
    hooks run inside each sleep, after the clock moved."""

    def __init__(self):
        self.now = 0.0
        self.sleeps = []
        self.on_sleep = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        for hook in self.on_sleep:
            hook(self.now)


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr("time.time", c.time)
    monkeypatch.setattr("time.sleep", c.sleep)
    return c


class Failing:
    def __float__(self):
        raise RuntimeError("no value")


# --------------------------------------------------------- parameter writes


@pytest.mark.parametrize("value", [10**400, "1.0", None, Failing()], ids=["huge-int", "text", "none", "raising"])
def test_unpackable_parameter_value_is_the_packing_error(bus, act, value):
    params = {p: 1.0 for p in list(Params)[:9]}
    params[Params.SETPOINT] = value
    with pytest.raises(struct.error, match="required argument is not a float"):
        act.set_parameters(params)
    assert [len(p) for p in bus.payloads()] == [46]  # the full first message stays sent


def test_parameter_key_without_value(bus, act):
    params = {p: 1.0 for p in list(Params)[:9]}
    params[7] = 1.0
    with pytest.raises(AttributeError):
        act.set_parameters(params)
    assert [len(p) for p in bus.payloads()] == [46]


# ------------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.get_items_blocking([Items.IA], timeout="1"), "must be real number, not str"),
        (lambda a: a.getItemsBlocking([Items.IA], [1.0]), "must be real number, not list"),
        (lambda a: a.get_parameters([Params.MODE], None), "must be real number, not NoneType"),
        (lambda a: a.restore_factory_parameters(settle_time="0"), "must be real number, not str"),
    ],
)
def test_time_arguments_fail_as_float_conversion(bus, act, recwarn, call, message):
    with pytest.raises(TypeError) as info:
        call(act)
    assert str(info.value) == message
    assert bus.sent == [] and len(recwarn) == 0


# ---------------------------------------------------------- blocking reads


@pytest.mark.timeout(5)
@pytest.mark.parametrize(
    "call, payload",
    [
        (lambda a: a.get_items_blocking([], timeout=0.03), [0x0F]),
        (lambda a: a.get_parameters([], timeout=0.03), [0x0C]),
    ],
)
def test_empty_request_is_sent_and_waited_for(bus, act, clock, caplog, call, payload):
    assert call(act) == {}
    assert bus.payloads() == [payload]
    assert clock.sleeps and clock.now >= 0.03
    assert [r.getMessage() for r in caplog.records] == ["Timeout while waiting for response"]


@pytest.mark.timeout(5)
def test_parameter_reply_during_the_last_sleep_still_counts(bus, act, clock, caplog):
    # Unlike a ping, a parameter read looks at its flag once more after the wait.
    def late_reply(now):
        if now >= 0.05 and not act._got_parameters:
            bus.deliver(0x20, [0x83, 0x04, *f32(2.5)], priority=1)

    clock.on_sleep.append(late_reply)
    got = act.get_parameters([Params.LIM_TORQUE], timeout=0.05)
    assert got is act._parameters and got == {Params.LIM_TORQUE: 2.5}
    assert caplog.records == []


@pytest.mark.timeout(5)
def test_parameters_poll_every_10ms_and_items_every_5ms(bus, act, clock, caplog):
    act.get_parameters([Params.MODE], timeout=0.035)
    assert clock.sleeps == [0.01] * 4
    clock.sleeps.clear()
    act.get_items_blocking([Items.IA], timeout=0.0175)
    assert clock.sleeps == [0.005] * 4


def test_reads_return_the_one_growing_table(bus, act):
    def respond(t, address, payload):
        if payload[0] == 0x0C:
            t.deliver(address, [0x83, *[b for code in payload[1:] for b in [code, *f32(code / 2)]]], priority=1)

    bus.responder = respond
    first = act.get_parameters([Params.LIM_TORQUE])
    second = act.get_parameters([Params.K_DAMPING], timeout=0.5)
    assert first is second is act._parameters
    assert second == {Params.LIM_TORQUE: 2.0, Params.K_DAMPING: 0.5}


def test_get_mode_reads_the_device_once_and_caches(bus, act):
    bus.responder = lambda t, address, payload: t.deliver(address, [0x83, 0x30, *f32(7.0)], priority=1)
    assert act.get_mode() is Mode.POSITION and act.get_mode() is Mode.POSITION
    assert bus.payloads() == [[0x0C, 0x30]]


# ------------------------------------------------------ failures mid-way


class Broken(Exception):
    pass


def failing_send(*args, **kwargs):
    raise Broken


def test_failed_send_leaves_the_feedback_store(bus, act):
    store = act._feedback
    bus._send_TWX = failing_send
    with pytest.raises(Broken):
        act.set_feedback_items([Items.IA])
    assert act._feedback is store


def test_failed_send_has_already_cleared_the_item_store(bus, act):
    act._low_feedback = stale = {Items.IA: 1.0}
    bus._send_TWX = failing_send
    with pytest.raises(Broken):
        act.get_items_blocking([Items.IA])
    assert act._low_feedback == {} and act._low_feedback is not stale


def test_item_without_value_changes_no_store(bus, act, caplog):
    feedback, low = act._feedback, act._low_feedback
    with pytest.warns(UserWarning, match="limited to 10"):
        with pytest.raises(AttributeError):
            act.get_items_blocking([*list(Items)[:9], 3, Items.IA, Items.IB])
    assert bus.sent == [] and act._feedback is feedback and act._low_feedback is low


def test_negative_settle_time_fails_after_the_restore(bus, act, caplog):
    caplog.set_level(logging.ERROR)
    act._can_high_speed, act._current_mode = True, Mode.TORQUE
    with pytest.raises(ValueError):
        act.restore_factory_parameters(settle_time=-1)
    assert bus.payloads() == [[0x02], [0x06, 0, 0, 0, 0], [0xC2]]
    assert (act._can_high_speed, act._current_mode, act._parameters) == (False, None, {})
