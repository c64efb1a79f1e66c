"""Signatures, annotations, qualified names and wrong-call messages of the
physical actuator and the bus scanner: what inspect shows and what the
interpreter says for a wrong call, as for methods written in Python."""

import inspect
import math
import warnings

import pytest

from support.fake_transport import FakeTransport
from support.plain import bare_instance, plain_class_source, plain_python, type_error_text
from twx_api import tavric_actuator_real as real_module
from twx_api.tavric_actuator_real import TavricActuatorReal as Real
from twx_api.tavric_actuator_real import TavricActuatorScannerReal as Scanner

Items = Real.TWX_Items


def _callable(cls, name):
    member = vars(cls)[name]
    if isinstance(member, property):
        return member.fget
    return getattr(cls, name)


def _gains(*names):
    return "".join(f", {n}: float = nan" for n in names)


REAL_SIGNATURES = [
    ("__init__", "(self, adapter_handler, address: int, logger=None)"),
    ("version", "(self)"),
    ("firmware_version", "(self)"),
    ("connect", "(self, timeout: float = 1.0)"),
    ("disconnect", "(self)"),
    ("send_ping", "(self, timeout: float = 1.0)"),
    ("change_address", "(self, new_address: int)"),
    ("start", "(self)"),
    ("stop", "(self)"),
    ("change_mode", "(self, mode)"),
    ("get_mode", "(self)"),
    ("change_setpoint", "(self, setpoint: float)"),
    ("change_torque_setpoint", "(self, setpoint: float" + _gains("id_Kp", "id_Ki", "iq_Kp", "iq_Ki") + ")"),
    ("change_speed_setpoint", "(self, setpoint: float" + _gains("FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque") + ")"),
    ("change_position_setpoint",
     "(self, setpoint: float" + _gains("FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque") + ")"),
    ("change_impedance_setpoint",
     "(self, setpoint: float" + _gains("FF_gain", "K_stiff", "K_damp", "J_imp", "ref_ff_torque", "ref_impedance_spd",
                                       "ref_impedance_acel") + ")"),
    ("internal_change_speed_setpoint", "(self, setpoint: float" + _gains("spd_b0", "spd_wc", "spd_wo") + ")"),
    ("internal_change_position_setpoint",
     "(self, setpoint: float" + _gains("pos_Ki", "pos_Kd", "pos_b0", "pos_wc", "pos_wo", "spd_b0", "spd_wc",
                                       "spd_wo") + ")"),
    ("set_home_position", "(self)"),
    ("set_feedback_items", "(self, items: list)"),
    ("set_feedback_rate", "(self, rate)"),
    ("get_items_blocking", "(self, items: list, timeout: float = 1.0)"),
    ("set_parameters", "(self, parameters: dict)"),
    ("get_parameters", "(self, parameters: list, timeout: float = 1.0)"),
    ("get_parameters_all", "(self)"),
    ("set_can_high_speed", "(self, high_speed: bool)"),
    ("set_torque_performance", "(self, performance)"),
    ("set_speed_performance", "(self, performance)"),
    ("save_config", "(self)"),
    ("restore_factory_parameters", "(self, settle_time: float = 1.0)"),
    ("blink", "(self)"),
    ("enter_bootloader", "(self)"),
    ("changeAddress", "(self, new_address: int)"),
    *[(name, "(self, items)") for name in ["setFeedbackItems", "set_high_freq_feedback_items",
                                          "setHighFreqFeedbackItems", "set_low_freq_feedback_items",
                                          "setLowFreqFeedbackItems"]],
    *[(name, "(self, rate)") for name in ["setFeedbackRate", "set_high_freq_feedback_rate", "setHighFreqFeedbackRate",
                                         "set_low_freq_feedback_rate", "setLowFreqFeedbackRate"]],
    ("getItemsBlocking", "(self, items, timeout: float = 1.0)"),
    ("reset_encoder_position", "(self)"),
    ("_parse_firmware_version", "(firmware_version_uint16: int)"),
    ("_send_TWX_common", "(self, msg: list, high_speed_candidate=False)"),
    ("_can_callback", "(self, address: int, data: list, priority: int)"),
]


def test_every_member_of_the_class_is_in_the_table():
    members = [n for n, v in vars(Real).items() if callable(v) or isinstance(v, (property, staticmethod))]
    private = ["_TavricActuatorReal__parse_parameters", "_TavricActuatorReal__parse_errors"]
    assert sorted(members) == sorted([name for name, _ in REAL_SIGNATURES] + private)


PRIVATE_SIGNATURES = [
    ("_TavricActuatorReal__parse_parameters", "(self, data: list)"),
    ("_TavricActuatorReal__parse_errors", "(self, error_value: int)"),
]


@pytest.mark.parametrize("name, signature", REAL_SIGNATURES + PRIVATE_SIGNATURES)
def test_real_signatures_and_qualified_names(name, signature):
    fn = _callable(Real, name)
    assert str(inspect.signature(fn)) == signature
    # Class-private methods keep the name written in the class.
    assert fn.__qualname__ == "TavricActuatorReal." + name.replace("_TavricActuatorReal__", "__")
    assert fn.__module__ == real_module.__name__


SCANNER_SIGNATURES = [
    ("__init__", "(self, adapter_handler, logger=None)"),
    ("scan", "(self, begin: int = 1, end: int = 16382)"),
    ("is_connected", "(self)"),
    ("_can_callback", "(self, address: int, data: list, priority: int)"),
]


@pytest.mark.parametrize("name, signature", SCANNER_SIGNATURES)
def test_scanner_signatures_and_qualified_names(name, signature):
    fn = _callable(Scanner, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == f"TavricActuatorScannerReal.{name}"


def test_annotations_and_defaults_are_objects():
    assert Real.__init__.__annotations__ == {"address": int}
    assert Real.change_speed_setpoint.__annotations__ == dict.fromkeys(
        ["setpoint", "FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"], float)
    default = inspect.signature(Real.change_torque_setpoint).parameters["iq_Ki"].default
    assert isinstance(default, float) and math.isnan(default)
    assert Scanner.scan.__annotations__ == {"begin": int, "end": int}


def test_bound_fast_methods_drop_self():
    act = Real(FakeTransport(), 0x20)
    assert str(inspect.signature(act.change_setpoint)) == "(setpoint: float)"
    assert str(inspect.signature(act._can_callback)) == "(address: int, data: list, priority: int)"
    assert act._send_TWX_common.__self__ is act
    assert act._send_TWX_common.__func__ is vars(Real)["_send_TWX_common"]


def test_docstrings_stay_exact():
    assert Real.change_setpoint.__doc__ == (
        "Change the setpoint for the current control mode.\n\nArgs:\n    setpoint: Setpoint value for the active mode.\n"
    )
    assert Real.internal_change_speed_setpoint.__doc__ == "Send an internal speed-controller setpoint packet."
    assert Real.connect.__doc__ == "Connect to the actuator by sending a ping request."
    assert Real._TavricActuatorReal__parse_errors.__doc__ == (
        "Decode an actuator error bitfield and dispatch the error callback."
    )
    assert Real._send_TWX_common.__doc__ is None and Real.changeAddress.__doc__ is None
    assert vars(Scanner)["is_connected"].__doc__ == "Return whether the scanner is connected to a valid CAN adapter."


# Both classes written as plain Python from the tables above: a wrong call
# fails with what the running interpreter says for these defs.
PLAIN = plain_python(
    "nan = float('nan')\n"
    + plain_class_source("TavricActuatorReal", REAL_SIGNATURES + PRIVATE_SIGNATURES,
                         static=("_parse_firmware_version",), properties=("version", "firmware_version"))
    + plain_class_source("TavricActuatorScannerReal", SCANNER_SIGNATURES, base="TavricActuatorReal",
                         properties=("is_connected",))
)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, a: m.TavricActuatorReal(a._adapter),
        lambda m, a: m.TavricActuatorReal(),
        lambda m, a: m.TavricActuatorReal(a._adapter, 0x20, adress=0x21),
        lambda m, a: a.connect(1, 2),
        lambda m, a: a.start(now=True),
        lambda m, a: a.change_mode(),
        lambda m, a: a.change_setpoint(),
        lambda m, a: m.TavricActuatorReal.change_setpoint(),
        lambda m, a: m.TavricActuatorReal.change_speed_setpoint(setpoint=1.0),
        lambda m, a: a.change_setpoint(1.0, setpoint=2.0),
        lambda m, a: a.change_speed_setpoint(1, 2, 3, 4, 5, 6),
        lambda m, a: a.change_torque_setpoint(1.0, spd_Kp=1.0),
        lambda m, a: a.change_torque_setpoint(1.0, id_kp=1.0),
        lambda m, a: a._send_TWX_common(),
        lambda m, a: a._send_TWX_common([1], True, 3),
        lambda m, a: a._can_callback(0x20, [0]),
        lambda m, a: a._can_callback(0x20, [0], 0, prio=1),
        lambda m, a: a.get_items_blocking(timeout=0),
        lambda m, a: a.setFeedbackItems(),
        lambda m, a: a.getItemsBlocking([], 0, 1),
        lambda m, a: a._parse_firmware_version(),
        lambda m, a: a._TavricActuatorReal__parse_errors(1, 2),
        lambda m, a: vars(m.TavricActuatorReal)["version"].fget(),
        lambda m, a: m.TavricActuatorScannerReal.scan(a, 1, 2, 3),
        lambda m, a: m.TavricActuatorScannerReal(),
    ],
)
def test_wrong_calls_raise_the_interpreters_messages(call):
    act = Real(FakeTransport(), 0x20)
    before = dict(vars(act))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        message = type_error_text(call, real_module, act)
    plain = bare_instance(PLAIN.TavricActuatorReal, _adapter=act._adapter)
    assert message == type_error_text(call, PLAIN, plain)
    assert act._adapter.sent == [] and vars(act) == before


def test_replaced_send_path_is_used_by_the_fast_commands():
    calls = []

    class Logged(Real):
        def _send_TWX_common(self, msg, high_speed_candidate=False):
            calls.append((msg, high_speed_candidate))
            return super()._send_TWX_common(msg, high_speed_candidate)

    act = Logged(FakeTransport(), 0x20)
    act.change_setpoint(1.5)
    act._send_TWX_common = lambda msg, high_speed_candidate=False: calls.append(("instance", msg))
    act.start()
    assert calls == [([0x04, 0x00, 0x00, 0xC0, 0x3F], True), ("instance", [0x01])]
    assert act._adapter.payloads() == [[0x04, 0x00, 0x00, 0xC0, 0x3F]]


@pytest.mark.timeout(5)
@pytest.mark.parametrize(
    "call, categories",
    [
        (lambda a: a.reset_encoder_position(), [DeprecationWarning]),
        (lambda a: a.getItemsBlocking([Items.IA], timeout=0), [DeprecationWarning]),
        (lambda a: a.get_items_blocking(list(Items)[:11], timeout=0), [UserWarning]),
        # The cap warning of a forwarded call names the user's line too.
        (lambda a: a.setFeedbackItems(list(Items)[:11]), [DeprecationWarning, UserWarning]),
        (lambda a: a.getItemsBlocking(list(Items)[:11], timeout=0), [DeprecationWarning, UserWarning]),
    ],
)
def test_warnings_name_the_callers_line(call, categories):
    act = Real(FakeTransport(), 0x20)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        call(act)
    assert [w.category for w in record] == categories
    assert [w.filename for w in record] == [__file__] * len(categories)
