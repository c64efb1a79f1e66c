"""Commands of the physical actuator, checked byte for byte on an in-process
transport that records what the actuator hands it."""

import logging
import math
import struct
import warnings

import pytest

from support.helpers import LyingInt, f32
from support.fake_transport import FakeTransport
from support.plain import bare_instance, plain_python, type_error_text
from twx_api import tavric_actuator_real as real_module
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

Mode, Rates, Items, Params = Real.Mode, Real.Rates, Real.TWX_Items, Real.TWX_Parameters
NAN = [0x00, 0x00, 0xC0, 0x7F]
ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


@pytest.fixture
def act(bus):
    return Real(bus, 0x20)


class ListSubclass(list):
    pass


class DictSubclass(dict):
    pass


# ------------------------------------------------------------------ module


def test_module_surface():
    assert real_module.__all__ == ["TavricActuatorReal", "TavricActuatorScannerReal"]
    assert real_module.MAX_FEEDBACK_RATE_ALLOWED_HZ == 20000
    assert real_module.__doc__ is None
    assert Real.__doc__ == "Control a physical Tavric actuator through a TWX transport."
    assert Real.__annotations__ == {"_firmware_version": str}
    assert issubclass(real_module.TavricActuatorScannerReal, Real)
    assert Real.send_ping.__doc__ == "Send a ping message and wait for a pong response."


def test_module_loads_under_bare_name(bare_path):
    import importlib
    import sys

    before = set(sys.modules)
    try:
        bare = importlib.import_module("tavric_actuator_real")
        assert bare.TavricActuatorReal is not Real
        assert bare.TavricActuatorBase is sys.modules["_tavric_actuator_base"].TavricActuatorBase
        assert bare.TavricActuatorReal.Mode.SPEED.value == 6
        # each copy's commands work with its own vocabulary
        t = FakeTransport()
        a = bare.TavricActuatorReal(t, 16)
        a.change_speed_setpoint(1.0)
        assert a._current_mode is bare.TavricActuatorReal.Mode.SPEED and a._current_mode is not Mode.SPEED
        assert [p[0] for p in t.payloads()] == [0x03, 0x12]
    finally:
        for name in set(sys.modules) - before:
            del sys.modules[name]


def test_bare_sibling_without_the_names_falls_back_to_package_names(bare_path, monkeypatch):
    import importlib.util
    import sys
    import types

    import twx_api._protocol as protocol
    import twx_api._tavric_actuator_base as base_module

    before = set(sys.modules)
    monkeypatch.setitem(sys.modules, "_protocol", types.ModuleType("_protocol"))
    try:
        spec = importlib.util.spec_from_file_location(
            f"fallback_{len(sys.modules)}.tavric_actuator_real", real_module.__file__
        )
        copy = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(copy)
        # all four names come from the package, the base class included
        assert copy.TavricActuatorBase is base_module.TavricActuatorBase
        assert copy.TWX_ACTUATOR_ADDRESS_MAX == protocol.TWX_ACTUATOR_ADDRESS_MAX == 16382
        assert copy.TWX_MAX_PARAMETERS_PER_REQUEST == protocol.TWX_MAX_PARAMETERS_PER_REQUEST
        assert copy.TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST == protocol.TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST
    finally:
        for name in set(sys.modules) - before - {"_protocol"}:
            del sys.modules[name]


def test_subclass_from_python_overrides_commands(bus):
    stops = []

    class Mine(Real):
        def stop(self):
            stops.append(self.address)

    m = Mine(bus, 17)
    m.disconnect()
    assert stops == [17] and bus.sent == []


# ------------------------------------------------------------ construction


def test_construction_registers_once_and_sends_nothing(bus):
    a = Real(bus, 16.7)
    assert list(bus.callbacks) == [16]
    assert bus.callbacks[16] == a._can_callback
    assert bus.sent == []
    assert a.version == "x.x.x" and a.address == 16 and a.connected is False
    keys = list(vars(a))
    assert keys[-3:-1] == ["_adapter", "_firmware_version"]


def test_constructor_address_type(bus):
    with pytest.raises(TypeError) as info:
        Real(bus, "16")
    assert str(info.value) == ARG_TYPE.format("address", "int", "str")
    assert bus.callbacks == {}


@pytest.mark.parametrize("value", [3, b"1.2"])
def test_version_must_be_text(act, value):
    act._firmware_version = value
    with pytest.raises(TypeError, match=f"Expected str, got {type(value).__name__}"):
        act.version


# ------------------------------------------------------------ simple commands


@pytest.mark.parametrize(
    "call, payload, result",
    [
        (lambda a: a.start(), [0x01], None),
        (lambda a: a.stop(), [0x02], None),
        (lambda a: a.change_mode(Mode.SPEED), [0x03, 0x06], None),
        (lambda a: a.set_home_position(), [0x0A], None),
        (lambda a: a.set_torque_performance(Real.TorquePerformance.SOFT), [0x0D, 0x03], None),
        (lambda a: a.set_speed_performance(Real.SpeedPerformance.CUSTOM), [0x0E, 0x04], None),
        (lambda a: a.save_config(), [0x39], None),
        (lambda a: a.blink(), [0x41], None),
        (lambda a: a.send_ping(0), [0x40], False),
    ],
)
def test_simple_commands(bus, act, call, payload, result):
    act._can_high_speed = True  # none of these is a high-speed candidate
    assert call(act) is result
    assert bus.sent == [(0x20, payload, False)]


class CallRecorder(FakeTransport):
    """Keeps the exact positional and keyword arguments of every send."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def _send_TWX(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return True


def test_send_path_passes_address_and_payload_by_position_and_no_priority():
    t = CallRecorder()
    a = Real(t, 0x20)
    a.start()
    a._can_high_speed = True
    a.change_setpoint(0.0)
    a._send_TWX_common(high_speed_candidate=1, msg=[0x05])
    assert t.calls == [
        ((0x20, [0x01]), {"can_high_speed": False}),
        ((0x20, [0x04, 0, 0, 0, 0]), {"can_high_speed": True}),
        ((0x20, [0x05]), {"can_high_speed": 1}),  # the candidate flag is passed on as given
    ]


def test_enter_bootloader_pauses(bus, act, monkeypatch):
    sleeps = []
    monkeypatch.setattr("time.sleep", sleeps.append)
    act.enter_bootloader()
    assert bus.sent == [(0x20, [0xC1], False)] and sleeps == [0.1]
    assert bus.callbacks and not bus.closed


@pytest.mark.parametrize(
    "call, cached",
    [
        (lambda a: a.change_mode(6), 6),  # the mode is cached before the payload is built
        (lambda a: a.set_torque_performance(3), None),
        (lambda a: a.set_speed_performance(None), None),
    ],
)
def test_enumeration_argument_without_value(bus, act, call, cached):
    with pytest.raises(AttributeError):
        call(act)
    assert act._current_mode == cached and bus.sent == []


@pytest.mark.parametrize(
    "can_high_speed, candidate, expected", [(False, True, False), (True, True, True), (True, False, False)]
)
def test_send_path_high_speed_flag(bus, act, can_high_speed, candidate, expected):
    act._can_high_speed = can_high_speed
    assert act._send_TWX_common([0x01], candidate) is True
    assert bus.sent == [(0x20, [0x01], expected)]


@pytest.mark.parametrize("msg", [(1,), None, ListSubclass([1])])
def test_send_path_refuses_non_lists(bus, act, msg):
    with pytest.raises(TypeError, match="Argument 'msg' has incorrect type"):
        act._send_TWX_common(msg)
    assert bus.sent == []


def test_refused_frame_is_ignored(bus, act):
    bus.result = False
    assert act._send_TWX_common([0x01]) is False  # the send path passes the result on
    assert act.start() is None and act.change_speed_setpoint(1.0) is None


# ---------------------------------------------------------------- setpoints


@pytest.mark.parametrize(
    "call, mode, payload",
    [
        (lambda a: a.change_speed_setpoint(2.0), Mode.SPEED, [0x12, *f32(2.0), *NAN * 4]),
        (lambda a: a.change_speed_setpoint(3), Mode.SPEED, [0x12, *f32(3.0), *NAN * 4]),
        (lambda a: a.change_torque_setpoint(1.0, iq_Ki=2), Mode.TORQUE, [0x11, *f32(1.0), *NAN * 3, *f32(2.0)]),
        (
            lambda a: a.change_position_setpoint(0.5, pos_Kp=10.0),
            Mode.POSITION,
            [0x13, *f32(0.5), *NAN * 3, *f32(10.0), *NAN],
        ),
        (
            lambda a: a.change_impedance_setpoint(1, 2, 3, 4, 5, 6, 7, 8),
            Mode.IMPEDANCE,
            [0x14, *f32(1, 2, 3, 4, 5, 6, 7, 8)],
        ),
        (lambda a: a.internal_change_speed_setpoint(1.0), Mode.SPEED, [0x15, *f32(1.0), *NAN * 3]),
        (lambda a: a.internal_change_position_setpoint(0.0), Mode.POSITION, [0x16, *f32(0.0), *NAN * 8]),
        (lambda a: a.change_speed_setpoint(math.inf), Mode.SPEED, [0x12, 0, 0, 0x80, 0x7F, *NAN * 4]),
    ],
)
def test_typed_setpoints_switch_mode_once(bus, act, call, mode, payload):
    act._can_high_speed = True
    call(act)
    call(act)
    assert bus.sent == [(0x20, [0x03, mode.value], False), (0x20, payload, True), (0x20, payload, True)]
    assert act._current_mode is mode


def test_change_setpoint_leaves_mode_alone(bus, act):
    act.change_setpoint(1.5)
    assert bus.payloads() == [[0x04, 0x00, 0x00, 0xC0, 0x3F]]
    assert act._current_mode is None


def test_internal_and_typed_speed_share_the_mode(bus, act):
    act.change_speed_setpoint(2.0)
    act.internal_change_speed_setpoint(1.0)
    assert [p[0] for p in bus.payloads()] == [0x03, 0x12, 0x15]


@pytest.mark.parametrize(
    "call, message",
    [
        # a value that is no number fails the interpreter's float conversion;
        # the first such argument in parameter order is the one reported
        (lambda a: a.change_torque_setpoint(1.0, id_Kp=None), "must be real number, not NoneType"),
        (lambda a: a.change_torque_setpoint("1"), "must be real number, not str"),
        (lambda a: a.change_torque_setpoint(iq_Ki=None, setpoint="1"), "must be real number, not str"),
        (lambda a: a.change_impedance_setpoint(0.0, ref_impedance_acel=[1.0]), "must be real number, not list"),
        (lambda a: a.internal_change_position_setpoint(0.0, spd_wo=b"1"), "must be real number, not bytes"),
    ],
)
def test_setpoint_argument_errors_send_nothing(bus, act, call, message):
    with pytest.raises(TypeError) as info:
        call(act)
    assert str(info.value) == message
    assert bus.sent == [] and act._current_mode is None


# The setpoint commands as plain defs: a wrong call fails with what the running
# interpreter says for these.
PLAIN = plain_python(
    """
    nan = float("nan")
    class TavricActuatorReal:
        def change_setpoint(self, setpoint: float) -> None: pass
        def change_speed_setpoint(self, setpoint: float, FF_gain: float = nan, spd_Ki: float = nan,
                                  spd_Kp: float = nan, ref_ff_torque: float = nan) -> None: pass
        def internal_change_speed_setpoint(self, setpoint: float, spd_b0: float = nan, spd_wc: float = nan,
                                           spd_wo: float = nan) -> None: pass
    """
)


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.change_setpoint(),
        lambda a: a.change_speed_setpoint(1, 2, 3, 4, 5, 6),
        lambda a: a.change_speed_setpoint(1, bogus=2),
        lambda a: a.change_speed_setpoint(1, spd_kp=2),
        lambda a: a.internal_change_speed_setpoint(1, setpoint=2),
    ],
)
def test_wrong_setpoint_calls_fail_as_python_methods_and_send_nothing(bus, act, call):
    assert type_error_text(call, act) == type_error_text(call, bare_instance(PLAIN.TavricActuatorReal))
    assert bus.sent == [] and act._current_mode is None


def test_setpoint_conversion_error_of_the_value_itself_propagates(bus, act):
    class Faulty:
        def __float__(self):
            raise ValueError("sensor offline")

    with pytest.raises(ValueError, match="^sensor offline$"):
        act.change_speed_setpoint(1.0, spd_Kp=Faulty())
    assert bus.sent == [] and act._current_mode is None


def test_setpoints_by_keyword_and_through_the_class(bus, act):
    Real.change_position_setpoint(act, pos_Kp=10.0, setpoint=0.5)
    act.change_impedance_setpoint(ref_impedance_acel=8, setpoint=1, J_imp=5)
    assert bus.payloads() == [
        [0x03, 0x07], [0x13, *f32(0.5), *NAN * 3, *f32(10.0), *NAN],
        [0x03, 0x08], [0x14, *f32(1.0), *NAN * 3, *f32(5.0), *NAN * 2, *f32(8.0)],
    ]


def test_commands_go_through_the_object_own_overrides(bus):
    seen = []

    class Traced(Real):
        def change_mode(self, mode):
            seen.append(("mode", mode))
            super().change_mode(mode)

        def _send_TWX_common(self, msg, high_speed_candidate=False):
            seen.append((msg[0], high_speed_candidate))
            return super()._send_TWX_common(msg, high_speed_candidate)

    a = Traced(bus, 0x20)
    a.change_speed_setpoint(1.0)
    a.start()
    assert seen == [("mode", Mode.SPEED), (0x03, False), (0x12, True), (0x01, False)]
    assert [p[0] for p in bus.payloads()] == [0x03, 0x12, 0x01]

    plain = Real(bus, 0x21)
    plain._send_TWX_common = lambda msg, high_speed_candidate=False: seen.append(("instance", msg[0]))
    plain.stop()
    assert seen[-1] == ("instance", 0x02) and len(bus.sent) == 3


def test_action_codes_are_taken_from_the_class_at_call_time(bus, act, monkeypatch):
    import enum

    act.start()
    patched = enum.Enum("_TWX_Actions", [(m.name, m.value) for m in Real._TWX_Actions if m.name != "START"] + [("START", 0x7E)])
    monkeypatch.setattr(Real, "_TWX_Actions", patched)
    act.start()
    act.change_setpoint(0.0)
    monkeypatch.undo()
    act.start()
    assert [p[0] for p in bus.payloads()] == [0x01, 0x7E, 0x04, 0x01]


class Index:
    def __index__(self):
        return 3


@pytest.mark.parametrize("value, sent", [(True, 1.0), (False, 0.0), (Index(), 3.0), (-2, -2.0), (1e-46, 0.0)])
def test_setpoint_accepts_any_real_number(bus, act, value, sent):
    act.change_setpoint(value)
    assert bus.payloads() == [[0x04, *f32(sent)]]


def nan_with_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


NANS = [nan_with_bits(b) for b in (0x7FFC000000000000, 0xFFF8000020000000, 0x7FF4000000000000,
                                   0xFFF7FFFFFFFFFFFF, 0x7FF0000000000001, 0x7FF8000000000000)]


@pytest.mark.parametrize("value", NANS, ids=lambda v: struct.pack("<d", v).hex())
def test_nan_payload_bits_go_out_as_the_interpreter_packs_them(bus, act, value):
    act.change_setpoint(value)
    act.change_torque_setpoint(1.0, iq_Ki=value)
    act.set_parameters({Params.SETPOINT: value})
    packed = list(struct.pack("<f", value))
    assert bus.payloads() == [[0x04, *packed], [0x03, Mode.TORQUE.value], [0x11, *f32(1.0), *NAN * 3, *packed],
                              [0x0B, Params.SETPOINT.value, *packed]]


def test_setpoint_too_large_for_single_precision(bus, act):
    act._current_mode = Mode.SPEED
    with pytest.raises(OverflowError):
        act.change_torque_setpoint(1e39)
    assert bus.payloads() == [[0x03, 0x05]] and act._current_mode is Mode.TORQUE


def test_setpoint_just_below_float_range_packs_to_max(bus, act):
    act.change_setpoint(3.4028235e38)
    assert bus.payloads()[-1] == [0x04, 0xFF, 0xFF, 0x7F, 0x7F]


# ------------------------------------------------------ feedback selection


@pytest.mark.parametrize(
    "rate, payload",
    [
        (Rates.RATE_1KHZ, [0x06, 0x14, 0, 0, 0]),
        (1000, [0x06, 0x14, 0, 0, 0]),
        (20, [0x06, 0xE8, 0x03, 0, 0]),
        (0, [0x06, 0, 0, 0, 0]),
        (Rates.DISABLED, [0x06, 0, 0, 0, 0]),
        (20000, [0x06, 1, 0, 0, 0]),
        (True, [0x06, 0x20, 0x4E, 0, 0]),
        (False, [0x06, 0, 0, 0, 0]),
        (3, [0x06, 0x0B, 0x1A, 0, 0]),
        (8000, [0x06, 2, 0, 0, 0]),
        (13333, [0x06, 2, 0, 0, 0]),
        (13334, [0x06, 1, 0, 0, 0]),
        (64, [0x06, 0x38, 0x01, 0, 0]),
        (LyingInt(1000), [0x06, 0x14, 0, 0, 0]),
        (LyingInt(0), [0x06, 0, 0, 0, 0]),
    ],
)
def test_feedback_rate_divider(bus, act, rate, payload):
    act.set_feedback_rate(rate)
    assert bus.sent == [(0x20, payload, False)]


@pytest.mark.parametrize(
    "rate, error, message",
    [
        (20001, ValueError, "Rate cannot exceed maximum feedback rate of 20000 Hz"),
        (-1, ValueError, "Rate must be non-negative, got -1"),
        (100.0, TypeError, "rate must be a Rates enum or int, got float"),
        ("100", TypeError, "rate must be a Rates enum or int, got str"),
        (None, TypeError, "rate must be a Rates enum or int, got NoneType"),
        # the ranges are those of the integer value, whatever its comparisons say
        (LyingInt(-5), ValueError, "Rate must be non-negative, got -5"),
        (LyingInt(-10**30), ValueError, f"Rate must be non-negative, got {-10**30}"),
        (LyingInt(20001), ValueError, "Rate cannot exceed maximum feedback rate of 20000 Hz"),
        (LyingInt(10**30), ValueError, "Rate cannot exceed maximum feedback rate of 20000 Hz"),
    ],
)
def test_feedback_rate_refusals(bus, act, rate, error, message):
    with pytest.raises(error) as info:
        act.set_feedback_rate(rate)
    assert str(info.value) == message and bus.sent == []


def test_feedback_items_cap_and_store_replacement(bus, act):
    items = list(Items)[:11]
    old = act.get_feedback()
    with pytest.warns(UserWarning) as record:
        act.set_feedback_items(items)
    assert len(record) == 1 and record[0].filename == __file__
    assert str(record[0].message) == (
        "Feedback item requests are limited to 10; the extra items will be ignored."
    )
    assert bus.payloads() == [[0x07, *[i.value for i in items[:10]]]]
    assert len(items) == 11 and act.get_feedback() is not old


def test_feedback_items_ten_and_empty(bus, act):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        act.set_feedback_items(list(Items)[:10])
        act.set_feedback_items([])
    assert [len(p) for p in bus.payloads()] == [11, 1]


@pytest.mark.parametrize("items", [(Items.IA,), None, ListSubclass([Items.IA])])
def test_feedback_items_must_be_a_list(bus, act, items):
    old = act.get_feedback()
    with pytest.raises(TypeError, match="Argument 'items' has incorrect type"):
        act.set_feedback_items(items)
    assert bus.sent == [] and act.get_feedback() is old


def test_feedback_item_without_value(bus, act):
    old = act.get_feedback()
    with pytest.raises(AttributeError):
        act.set_feedback_items([Items.IA, 5])
    assert bus.sent == [] and act.get_feedback() is old


# ------------------------------------------------------------ item requests


def test_get_items_returns_the_stored_reply(bus, act):
    def respond(t, address, payload):
        t.deliver(address, [0x45, *f32(1.5), 0x46, *f32(2.0)], priority=1)

    bus.responder = respond
    act._can_high_speed = True
    before = act._low_feedback
    got = act.get_items_blocking([Items.SPEED_FB], timeout=0.5)
    assert got is act._low_feedback and got is not before
    assert got == {Items.SPEED_FB: 1.5, Items.IA: 2.0}
    assert bus.sent == [(0x20, [0x0F, 0x45], True)]


@pytest.mark.timeout(5)
@pytest.mark.parametrize("timeout", [0.05, 0, -1, math.nan])
def test_get_items_timeout(bus, act, caplog, timeout):
    caplog.set_level(logging.ERROR)
    act._low_feedback = {Items.IA: 1.0}  # a stale reply is cleared before sending
    got = act.get_items_blocking([Items.IA], timeout)
    assert got == {} and act._low_feedback == {}
    assert [r.getMessage() for r in caplog.records] == ["Timeout while waiting for response"]
    assert bus.payloads() == [[0x0F, 0x46]]


def test_get_items_argument_errors_before_anything(bus, act):
    with pytest.raises(TypeError):
        act.get_items_blocking([Items.IA], timeout="1")
    with pytest.raises(TypeError, match="Argument 'items'"):
        act.get_items_blocking((Items.IA,))
    assert bus.sent == []


# ---------------------------------------------------------------- parameters


@pytest.mark.parametrize("count, sizes", [(0, []), (1, [6]), (9, [46]), (10, [46, 6]), (18, [46, 46])])
def test_set_parameters_groups_of_nine(bus, act, count, sizes):
    params = {p: float(i) for i, p in enumerate(list(Params)[:count])}
    act.set_parameters(params)
    assert [len(p) for p in bus.payloads()] == sizes
    flat = [b for p in bus.payloads() for b in p[1:]]
    assert flat == [b for i, p in enumerate(params) for b in [p.value, *f32(float(i))]]
    assert all(payload[0] == 0x0B and not hs for _, payload, hs in bus.sent)


@pytest.mark.parametrize("params", [DictSubclass({Params.MODE: 1.0}), [(Params.MODE, 1.0)]])
def test_set_parameters_must_be_a_dict(bus, act, params):
    with pytest.raises(TypeError, match="Argument 'parameters' has incorrect type"):
        act.set_parameters(params)
    assert bus.sent == []


def test_set_parameters_unpackable_value_drops_the_message_being_built(bus, act):
    params = {p: 1.0 for p in list(Params)[:9]}
    params[Params.SETPOINT] = 1e39
    with pytest.raises(OverflowError):
        act.set_parameters(params)
    assert [len(p) for p in bus.payloads()] == [46]


@pytest.mark.parametrize("flag, payload", [(True, [0x0B, 0x85, 0, 0, 0x80, 0x3F]), (0, [0x0B, 0x85, 0, 0, 0, 0])])
def test_set_can_high_speed(bus, act, flag, payload):
    act.set_can_high_speed(flag)
    assert bus.sent == [(0x20, payload, False)] and act._can_high_speed is bool(flag)


def parameter_responder(values, skip=()):
    """Answers parameter requests from a table; requests numbered in `skip` go unanswered."""
    count = [0]

    def respond(t, address, payload):
        if payload[0] != 0x0C:
            return
        n = count[0]
        count[0] += 1
        if n in skip:
            return
        reply = [0x83]
        for code in payload[1:]:
            reply += [code, *f32(values.get(code, 0.0))]
        t.deliver(address, reply, priority=1)

    return respond


def test_get_parameters_in_groups(bus, act):
    bus.responder = parameter_responder({1: 0.5, 0x30: 7.0})
    got = act.get_parameters_all()
    assert got is act._parameters
    assert [len(p) for p in bus.payloads()] == [10, 10, 10, 5]
    assert list(got) == list(Params) and got[Params.MODE] is Mode.POSITION
    assert act.get_mode() is Mode.POSITION and len(bus.sent) == 4


@pytest.mark.timeout(5)
def test_get_parameters_later_group_timeout_returns_table(bus, act, caplog):
    bus.responder = parameter_responder({}, skip={1})
    got = act.get_parameters(list(Params)[:10], timeout=0.05)
    assert got is act._parameters and list(got) == list(Params)[:9]
    assert [r.getMessage() for r in caplog.records] == ["Timeout while waiting for response"]


@pytest.mark.timeout(5)
def test_get_parameters_first_group_timeout(bus, act, caplog):
    got = act.get_parameters(list(Params)[:10], timeout=0.05)
    assert got == {} and got is not act._parameters
    assert bus.payloads() == [[0x0C, *range(1, 10)]]
    assert [r.getMessage() for r in caplog.records] == ["Timeout while waiting for response"]


def test_get_parameters_must_be_a_list(bus, act):
    with pytest.raises(TypeError, match="Argument 'parameters' has incorrect type"):
        act.get_parameters((Params.MODE,))
    assert bus.sent == []


@pytest.mark.timeout(5)
def test_get_mode_without_answer_falls_back_to_speed(bus, act, caplog, monkeypatch):
    clock = iter(range(1000))
    monkeypatch.setattr("time.time", lambda: next(clock) * 0.1)
    monkeypatch.setattr("time.sleep", lambda s: None)
    assert act.get_mode() is Mode.SPEED
    assert act._current_mode is None
    assert bus.payloads() == [[0x0C, 0x30]]
    assert caplog.records[-1].getMessage() == "Timeout while waiting for response"


def test_get_mode_cached_sends_nothing(bus, act):
    act.change_mode(Mode.TORQUE)
    bus.sent.clear()
    assert act.get_mode() is Mode.TORQUE and bus.sent == []


def test_restore_factory_parameters(bus, act, monkeypatch):
    sleeps = []
    monkeypatch.setattr("time.sleep", sleeps.append)
    act._can_high_speed = True
    act._current_mode = Mode.SPEED
    act._parameters[Params.MODE] = Mode.SPEED
    act.restore_factory_parameters(0)
    assert bus.payloads() == [[0x02], [0x06, 0, 0, 0, 0], [0xC2]]
    assert sleeps == [0.0]
    assert (act._can_high_speed, act._current_mode) == (False, None)
    assert act._parameters == {} and act._feedback == {} and act._low_feedback == {}
    act.change_speed_setpoint(1.0)
    assert bus.payloads()[3] == [0x03, 0x06]


# ------------------------------------------------------------------ address


def test_change_address_writes_and_moves_the_handler(bus):
    a = Real(bus, 0x10)
    a.change_address(32.7)
    assert bus.sent == [(0x10, [0x0B, 0x81, 0, 0, 0, 0x42], False)]
    assert a.address == 0x20 and list(bus.callbacks) == [0x20]
    assert bus.deliver(0x20, [0x80, 6, 0, 0x83, 8])
    assert a._got_pong is True
    a.disconnect()
    assert bus.callbacks == {} and bus.sent[-1] == (0x20, [0x02], False)


@pytest.mark.parametrize(
    "new, level, message",
    [
        (16, "WARNING", "New address is the same as the current address 16"),
        (15, "ERROR", "Invalid new address 15. Address must be between 0x10 and 0x3FFE (16 to 16382)"),
        (16383, "ERROR", "Invalid new address 16383. Address must be between 0x10 and 0x3FFE (16 to 16382)"),
    ],
)
def test_change_address_rejections_only_log(bus, caplog, new, level, message):
    a = Real(bus, 16)
    a.change_address(new)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [(level, message)]
    assert bus.sent == [] and a.address == 16


def test_change_address_type_error(bus, act):
    with pytest.raises(TypeError, match="Argument 'new_address'"):
        act.change_address("32")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="Argument 'new_address'"):
            act.changeAddress("32")


# ------------------------------------------------------ connect/disconnect


@pytest.mark.timeout(5)
def test_disconnect_and_reconnect_registers_again(bus, caplog):
    answering = []

    def respond(t, address, payload):
        if payload == [0x40] and address in answering:
            t.deliver(address, [0x80, 6, 0, 0x83, 8])

    bus.responder = respond
    a = Real(bus, 16)
    answering.append(16)
    assert a.connect(0.5) is True and a.connected is True
    a.disconnect()
    assert bus.callbacks == {} and a.connected is False
    assert bus.payloads()[-1] == [0x02]
    assert a.connect(0.5) is True
    assert list(bus.callbacks) == [16]
    answering.clear()
    assert a.connect(0.05) is False and a.connected is False
    assert not [r for r in caplog.records if "already has a callback" in r.getMessage()]


@pytest.mark.timeout(5)
def test_ping_reply_during_last_sleep_is_too_late(bus, act, monkeypatch):
    now = [0.0]
    monkeypatch.setattr("time.time", lambda: now[0])

    def sleep(s):
        now[0] += 0.6
        if now[0] >= 1.0:
            bus.deliver(0x20, [0x80, 6, 0, 0x83, 8])

    monkeypatch.setattr("time.sleep", sleep)
    assert act.send_ping(1.0) is False and act._got_pong is True


BEACON = [0x80, 6, 0, 0x83, 8]


@pytest.mark.timeout(5)
@pytest.mark.parametrize("timeout, expected", [(0.5, True), (0, False), (-1.0, False), (math.nan, False)])
def test_ping_answered_during_the_send(bus, act, monkeypatch, timeout, expected):
    # the reply is in before the first poll: only a positive timeout looks at it
    sleeps = []
    monkeypatch.setattr("time.sleep", sleeps.append)
    bus.responder = lambda t, address, payload: t.deliver(address, BEACON)
    assert act.send_ping(timeout) is expected
    assert sleeps == [] and bus.payloads() == [[0x40]]
    assert act._got_pong is True and act.connected is False


@pytest.mark.timeout(5)
def test_ping_without_reply_polls_every_10ms_until_the_timeout(bus, act, monkeypatch):
    sleeps = []
    monkeypatch.setattr("time.time", lambda: float(len(sleeps)))  # each poll period "lasts" one second
    monkeypatch.setattr("time.sleep", sleeps.append)
    act._got_pong = True  # left over from an earlier ping: must not count
    assert act.send_ping(3) is False
    assert sleeps == [0.01] * 3 and act._got_pong is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a.send_ping("1"), "must be real number, not str"),
        (lambda a: a.send_ping(timeout=None), "must be real number, not NoneType"),
        (lambda a: a.connect([1.0]), "must be real number, not list"),
    ],
)
def test_ping_timeout_must_be_a_number(bus, act, call, message):
    act._connected = True
    with pytest.raises(TypeError) as info:
        call(act)
    assert str(info.value) == message
    assert bus.sent == [] and act._connected is True


def test_disconnect_stops_every_time_and_keeps_state_when_stop_fails(bus):
    a = Real(bus, 16)
    assert a.disconnect() is None and a.disconnect() is None
    assert bus.payloads() == [[0x02], [0x02]] and bus.removed == [16, 16] and a.connected is False

    class Unplugged(Real):
        def stop(self):
            raise OSError("write failed")

    b = Unplugged(bus, 17)
    b._connected = True
    with pytest.raises(OSError):
        b.disconnect()
    assert bus.callbacks[17] == b._can_callback and b._connected is True and 17 not in bus.removed


# ---------------------------------------------------------- deprecated names


@pytest.mark.parametrize(
    "name, replacement, arg, payload",
    [
        ("setFeedbackItems", "set_feedback_items", [Items.IA], [0x07, 0x46]),
        ("set_high_freq_feedback_items", "set_feedback_items", [Items.IA], [0x07, 0x46]),
        ("setHighFreqFeedbackItems", "set_feedback_items", [Items.IA], [0x07, 0x46]),
        ("setFeedbackRate", "set_feedback_rate", 1000, [0x06, 0x14, 0, 0, 0]),
        ("set_high_freq_feedback_rate", "set_feedback_rate", 1000, [0x06, 0x14, 0, 0, 0]),
        ("setHighFreqFeedbackRate", "set_feedback_rate", Rates.RATE_1KHZ, [0x06, 0x14, 0, 0, 0]),
        ("set_low_freq_feedback_items", "get_items_blocking", [Items.IA], None),
        ("setLowFreqFeedbackItems", "get_items_blocking", [Items.IA], None),
        ("set_low_freq_feedback_rate", "get_items_blocking", "anything", None),
        ("setLowFreqFeedbackRate", "get_items_blocking", 5, None),
        ("changeAddress", "change_address", 0x30, [0x0B, 0x81, *f32(48.0)]),
    ],
)
def test_deprecated_methods(bus, act, name, replacement, arg, payload):
    with pytest.warns(DeprecationWarning) as record:
        assert getattr(act, name)(arg) is None
    assert len(record) == 1 and record[0].filename == __file__
    assert str(record[0].message) == f"{name} is deprecated, use {replacement} instead"
    assert bus.payloads() == ([payload] if payload else [])


@pytest.mark.parametrize("name", ["setLowFreqFeedbackItems", "setFeedbackItems", "set_low_freq_feedback_items"])
def test_deprecated_items_names_check_the_list_before_warning(bus, act, name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="Argument 'items'"):
            getattr(act, name)((Items.IA,))


@pytest.mark.timeout(5)
def test_get_items_blocking_deprecated_warns_before_the_cap(bus, act):
    with pytest.warns(Warning) as record:
        assert act.getItemsBlocking(list(Items)[:12], 0) == {}
    assert [w.category for w in record] == [DeprecationWarning, UserWarning]
    assert len(bus.payloads()[0]) == 11


def test_firmware_version_and_reset_encoder_position(bus, act):
    with pytest.warns(DeprecationWarning, match="firmware_version is deprecated, use version instead") as record:
        assert act.firmware_version == "x.x.x"
    assert record[0].filename == __file__
    with pytest.warns(DeprecationWarning, match="reset_encoder_position is deprecated, use set_home_position"):
        act.reset_encoder_position()
    assert bus.payloads() == [[0x0A]]


@pytest.mark.timeout(10)
@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.send_ping(5.0),
        lambda a: a.get_parameters([Params.MODE], timeout=5.0),
        lambda a: a.get_items_blocking([Items.IA], timeout=5.0),
    ],
)
def test_ctrl_c_ends_a_blocking_wait(act, started, ctrl_c, call):
    import _thread
    import threading
    import time

    timer = threading.Timer(0.05, _thread.interrupt_main)
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            call(act)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 1.0
