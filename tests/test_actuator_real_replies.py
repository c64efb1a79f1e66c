"""The reply handler: record walk, ping replies, parameter replies, error
reports and feedback, fed directly with payloads."""

import logging
import math
import struct

import pytest

from support.helpers import f32, hash_patches
from support.fake_transport import FakeTransport
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

Mode, Items, Params = Real.Mode, Real.TWX_Items, Real.TWX_Parameters


@pytest.fixture
def act():
    return Real(FakeTransport(), 0x20)


@pytest.fixture
def calls(act):
    seen = []
    act.set_feedback_callback(lambda address, values: seen.append(("feedback", address, values)))
    act.set_error_callback(lambda address, errors: seen.append(("errors", address, errors)))
    return seen


@pytest.mark.parametrize("priority", [0, 1])
def test_ping_reply(act, calls, priority):
    low = act._low_feedback
    act._can_callback(0x20, [0x80, 0x05, 0x00, 0x83, 0x08], priority)
    assert (act.model, act.version, act._got_pong) == ("CAN_ADAPTER", "1.2.3", True)
    assert calls == [] and act._low_feedback is low


N_MODELS = len(Real._MODELS_NAMES)


@pytest.mark.parametrize(
    "payload, model, version",
    [
        ([0x80, 0xFF, 0xFF, 0x00, 0x00], "", "0.0.0"),
        ([0x80, 0x0A, 0x00, 0xFF, 0xFF], "YL30", "31.31.63"),
        # 0x0A names the last model; the id one past it, the number of names, is past the end too.
        ([0x80, N_MODELS & 0xFF, N_MODELS >> 8, 0x83, 0x08], "", "1.2.3"),
    ],
)
def test_ping_reply_edges(act, payload, model, version):
    act._can_callback(0x20, payload, 0)
    assert (act.model, act.version) == (model, version)


@pytest.mark.parametrize(
    "word, text",
    [(0x0883, "1.2.3"), (0xFFFF, "31.31.63"), (0x10883, "1.2.3"), (0, "0.0.0"), (-1, "31.31.63"),
     (2**70 + 0x0883, "1.2.3"), (-(2**70) + 0x0883, "1.2.3")],
)
def test_parse_firmware_version(word, text):
    assert Real._parse_firmware_version(word) == text
    assert Real._parse_firmware_version.__doc__ == "Convert the packed firmware version field to ``major.minor.patch``."


def test_feedback_values_by_kind_and_order(act, calls):
    act._can_callback(0x99, [0x41, *f32(1.0), 0x4A, 0xFF, 0xFF, 0xFF, 0xFF], 0)
    act._can_callback(0x20, [0x42, 0xFF, 0xFF, 0xFF, 0xFF], 0)
    (_, addr1, first), (_, addr2, second) = calls
    assert addr1 == addr2 == 0x20  # the actuator's own address, whatever the frame said
    assert list(first.items()) == [(Items.ENCODER_INT, 1.0), (Items.TORQUE_SENS_RAW, -1)]
    assert second == {Items.ENCODER_INT_RAW: 4294967295}
    assert act.get_feedback() == {**first, **second}
    assert first is not act.get_feedback()


@pytest.mark.parametrize(
    "code, value",
    [
        *[(code, 4294967295) for code in (0x42, 0x44, 0x60, 0x61, 0x62, 0x63, 0x90)],
        (0x4A, -1),
        *[(code, -2.0) for code in (0x41, 0x43, 0x49, 0x5F, 0x73, 0x91, 0x9A)],
    ],
)
def test_item_value_encodings(act, calls, code, value):
    raw = [0xFF] * 4 if isinstance(value, int) else f32(value)
    act._can_callback(0x20, [code, *raw], 0)
    ((_, _, got),) = calls
    assert got == {Items(code): value} and type(got[Items(code)]) is type(value)


@pytest.mark.parametrize("count", [11, 12, 20])
def test_payloads_longer_than_the_link_carries(act, calls, count):
    # A caller may hand the handler more records than one link payload holds.
    members = [m for m in Items if m.value not in (0x42, 0x44, 0x4A, 0x60, 0x61, 0x62, 0x63, 0x90)][:count]
    payload = [b for i, m in enumerate(members) for b in (m.value, *f32(i + 0.5))]
    act._can_callback(0x20, payload, 0)
    assert list(calls[0][2].items()) == [(m, i + 0.5) for i, m in enumerate(members)]


def test_feedback_repeated_item_keeps_the_later_value(act, calls):
    act._can_callback(0x20, [0x45, *f32(1.0), 0x45, *f32(2.0)], 0)
    assert calls[0][2] == {Items.SPEED_FB: 2.0}


@pytest.mark.parametrize("payload", [[], [0x00, 0x45, 1, 2, 3, 4]])
def test_empty_feedback_still_calls_back(act, calls, payload):
    act._feedback[Items.IA] = 3.0
    act._can_callback(0x20, payload, 0)
    assert calls == [("feedback", 0x20, {})] and act._feedback == {Items.IA: 3.0}


def test_item_reply_replaces_low_feedback(act, calls):
    act._can_callback(0x20, [0x45, *f32(1.0), 0x00, 0x12], 1)
    assert act._low_feedback == {Items.SPEED_FB: 1.0}
    first = act._low_feedback
    act._can_callback(0x20, [0x80, 6, 0, 0x83, 8], 1)  # not an item reply
    act._can_callback(0x20, [], 1)
    assert act._low_feedback == {} and first == {Items.SPEED_FB: 1.0}
    assert calls == [] and act._feedback == {}


@pytest.mark.parametrize("priority", [0, 1])
def test_unknown_code_drops_the_payload(act, calls, caplog, priority):
    low = act._low_feedback
    act._can_callback(0x20, [0x45, *f32(1.0), 0x05, 0, 0, 0, 0], priority)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", "Unknown command 0x05")]
    assert calls == [] and act._feedback == {} and act._low_feedback is low


def test_item_then_ping_reply_drops_the_item(act, calls):
    act._can_callback(0x20, [0x45, *f32(1.0), 0x80, 6, 0, 0x83, 8], 0)
    assert calls == [] and act._got_pong and act.model == "ZQ30"


@pytest.mark.parametrize("payload", [[0x41, 0x00, 0x00], [0x45, *f32(1.0), 0x80, 1], [0x82, 1, 0]])
def test_record_cut_short_raises_and_changes_nothing(act, calls, payload):
    with pytest.raises(struct.error):
        act._can_callback(0x20, payload, 0)
    assert calls == [] and act._feedback == {} and act._got_pong is False


HASH_PATCHES = hash_patches(Items)


@pytest.mark.parametrize("priority", [0, 1])
@pytest.mark.parametrize("patch", HASH_PATCHES.values(), ids=HASH_PATCHES.keys())
def test_feedback_keys_hash_as_the_members_do_now(act, calls, monkeypatch, priority, patch):
    # Whatever a member hashes to at the time of the frame, the payload's
    # dictionary (and the feedback store) find it under that hash.
    patch(monkeypatch)
    act._can_callback(0x20, [0x41, *f32(1.0), 0x4A, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, *f32(2.0)], priority)
    expected = [(Items.ENCODER_INT, 1.0), (Items.TORQUE_SENS_RAW, -1), (Items.SPEED_FB, 2.0)]
    got = calls[0][2] if priority == 0 else act._low_feedback
    assert list(got.items()) == expected
    assert [(member, got[member]) for member, _ in expected] == expected
    if priority == 0:
        assert [(member, act.get_feedback()[member]) for member, _ in expected] == expected


class IntLike:
    """A payload element that is no int but converts like one."""

    def __init__(self, value, on_index=None):
        self.value, self.on_index = value, on_index

    def __index__(self):
        if self.on_index:
            self.on_index()
        return self.value


class IntSub(int):
    pass


@pytest.mark.parametrize("convert", [int, IntSub, IntLike, lambda b: True if b == 1 else b])
def test_payload_elements_convert_as_ints(act, calls, convert):
    payload = [0x41, *f32(1.0), 0x42, 1, 0, 0, 0, 0x00]
    act._can_callback(0x20, [convert(b) for b in payload], 0)
    assert calls[0][2] == {Items.ENCODER_INT: 1.0, Items.ENCODER_INT_RAW: 1}


@pytest.mark.parametrize(
    "element, error", [(256, ValueError), (-1, ValueError), (2**70, OverflowError), (1.0, TypeError), ("1", TypeError)]
)
def test_payload_elements_that_are_no_bytes(act, calls, element, error):
    with pytest.raises(error):
        act._can_callback(0x20, [0x45, *f32(1.0), 0x00, element], 0)
    assert calls == [] and act._feedback == {}


def test_payload_shrinking_while_converted_reads_what_is_left(act, calls):
    payload = [0x45, *f32(1.0)]
    payload[0] = IntLike(0x45, on_index=lambda: payload.__delitem__(slice(1, None)))
    with pytest.raises(struct.error):
        act._can_callback(0x20, payload, 0)
    assert calls == [] and act._feedback == {}


@pytest.mark.parametrize("priority, streamed", [(0.9, True), (-0.5, True), (True, False), (2**64, False)])
def test_priority_is_any_number_truncated(act, calls, priority, streamed):
    act._can_callback(0x20, [0x45, *f32(1.0)], priority)
    assert bool(calls) is streamed and (act._low_feedback == {Items.SPEED_FB: 1.0}) is not streamed


@pytest.mark.parametrize(
    "args, name",
    [((0x20, (0x45,), 0), "data"), (("0x20", [], 0), "address"), ((0x20, [], None), "priority")],
)
def test_handler_argument_types(act, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        act._can_callback(*args)


def test_error_report(act, calls):
    act._can_callback(0x20, [0x82, 0x01, 0x00, 0x00, 0x80], 1)
    assert calls == [("errors", 0x20, {0: "Overtemperature", 31: "External encoder error"})]
    assert list(calls[0][2]) == [0, 31]


@pytest.mark.parametrize("word", [0, 1 << 1, (1 << 10) | (1 << 18) | (1 << 28)])
def test_error_words_without_known_bits_call_nothing(act, calls, word):
    act._can_callback(0x20, [0x82, *struct.pack("<I", word)], 1)
    assert calls == []


ERROR_TEXTS = {
    0: "Overtemperature",
    2: "Position reference maximum",
    3: "Position reference minimum",
    4: "Speed feedback maximum",
    5: "VBUS out of range",
    6: "Torque reference maximum",
    7: "Torque feedback maximum",
    8: "Position feedback maximum",
    9: "Position feedback minimum",
    12: "Control overrun",
    13: "Communication overrun",
    16: "Current maximum",
    17: "Invalid limits",
    29: "VBUS critical range",
    30: "Internal encoder error",
    31: "External encoder error",
}


@pytest.mark.parametrize("bit", range(32))
def test_each_error_bit_alone(act, calls, bit):
    act._TavricActuatorReal__parse_errors(1 << bit)
    assert calls == ([("errors", 0x20, {bit: ERROR_TEXTS[bit]})] if bit in ERROR_TEXTS else [])


def test_every_error_bit_text(act, calls):
    act._TavricActuatorReal__parse_errors(0xFFFFFFFF)
    errors = calls[0][2]
    assert list(errors.items()) == list(ERROR_TEXTS.items())
    assert Real._TavricActuatorReal__parse_errors.__doc__ == (
        "Decode an actuator error bitfield and dispatch the error callback."
    )


def test_default_error_callback_stops_once_per_severe_bit():
    bus = FakeTransport()
    a = Real(bus, 0x20)
    a._can_callback(0x20, [0x82, 0x01, 0x00, 0x00, 0x80], 1)
    assert bus.payloads() == [[0x02]]


def test_parameter_reply(act):
    act._can_callback(0x20, [0x83, 0x30, 0x00, 0x00, 0xC0, 0x40, 0x80, 0x83, 0x08, 0x00, 0x00], 1)
    assert act._parameters == {Params.MODE: Mode.SPEED, Params.FIRMWARE_VERSION: 2179}
    assert act._current_mode is Mode.SPEED and act._got_parameters is True


@pytest.mark.parametrize(
    "value, shown", [(9.0, "9.0"), (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (1.5, "1.5")]
)
def test_invalid_mode_values(act, caplog, value, shown):
    act._current_mode = Mode.TORQUE
    act._can_callback(0x20, [0x83, 0x30, *f32(value), 0x04, *f32(2.5)], 1)
    assert [r.getMessage() for r in caplog.records] == [f"Invalid mode value {shown} for parameter 48"]
    assert act._parameters == {Params.MODE: None, Params.LIM_TORQUE: 2.5}
    assert act._current_mode is Mode.TORQUE and act._got_parameters is True


def test_mode_value_truncates_toward_zero(act):
    act._can_callback(0x20, [0x83, 0x30, *f32(7.9)], 1)
    assert act._current_mode is Mode.POSITION


@pytest.mark.parametrize(
    "payload",
    [[0x83], [0x83, 0x00, 0x01, 0x02, 0x03, 0x04, 0x04, *f32(1.0)], [0x83, 0x04, 0x00, 0x00, 0x80]],
)
def test_parameter_reply_without_records(act, payload):
    act._can_callback(0x20, payload, 1)
    assert act._parameters == {} and act._got_parameters is False


@pytest.mark.parametrize("code", [0x80, 0x82, 0x83, 0x84])
def test_integer_parameters_are_unsigned(act, code):
    act._can_callback(0x20, [0x83, code, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, *f32(-1.5)], 1)
    assert act._parameters == {Params(code): 4294967295, Params.K_DAMPING: -1.5}
    assert type(act._parameters[Params.K_DAMPING]) is float


def test_parameter_reply_trailing_bytes_ignored(act):
    act._can_callback(0x20, [0x83, 0x04, *f32(1.0), 0x82, 0x39, 0x30, 0, 0, 0xAA, 0xBB], 1)
    assert act._parameters == {Params.LIM_TORQUE: 1.0, Params.SERIAL_NUMBER: 12345}


def test_parameter_reply_unknown_code(act):
    with pytest.raises(ValueError):
        act._can_callback(0x20, [0x83, 0x04, *f32(1.0), 0x20, *f32(2.0)], 1)
    assert act._parameters == {Params.LIM_TORQUE: 1.0} and act._got_parameters is False


def test_parameter_table_is_cumulative(act):
    table = act._parameters
    act._can_callback(0x20, [0x83, 0x04, *f32(1.0)], 1)
    act._can_callback(0x20, [0x83, 0x01, *f32(2.0), 0x04, *f32(3.0)], 1)
    assert act._parameters is table and table == {Params.LIM_TORQUE: 3.0, Params.K_DAMPING: 2.0}


def test_feedback_callback_error_after_merge(act):
    def boom(address, values):
        raise RuntimeError("callback failed")

    act.set_feedback_callback(boom)
    with pytest.raises(RuntimeError):
        act._can_callback(0x20, [0x45, *f32(1.0)], 0)
    assert act._feedback == {Items.SPEED_FB: 1.0}


def test_handler_logs_on_given_logger():
    logger = logging.getLogger("test.actuator.replies")
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    logger.addHandler(Collect())
    a = Real(FakeTransport(), 0x20, logger=logger)
    a._can_callback(0x20, [0xEE], 0)
    assert records == ["Unknown command 0xEE"]
