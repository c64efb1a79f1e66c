import enum
import pickle

import pytest

from twx_api._tavric_actuator_base import TavricActuatorBase as B

DOCS = {
    "Mode": "Control modes available for Tavric actuator implementations.",
    "Rates": "Feedback update rates for high/low frequency data streams.",
    "TorquePerformance": "Performance presets for torque control mode.",
    "SpeedPerformance": "Performance presets for speed control mode.",
    "_TWX_Actions": "Internal TWX action identifiers used in actuator command payloads.",
    "TWX_Parameters": "Parameters that can be read or written through the actuator API.",
    "TWX_Items": "Feedback items available for monitoring actuator state.",
    "_TWX_Other": "Internal TWX non-action message identifiers.",
}
COUNTS = {
    "Mode": 7,
    "Rates": 12,
    "TorquePerformance": 3,
    "SpeedPerformance": 4,
    "_TWX_Actions": 27,
    "TWX_Parameters": 31,
    "TWX_Items": 49,
    "_TWX_Other": 3,
}


def test_enumerations_stand_in_class_body_order():
    names = [n for n, v in vars(B).items() if isinstance(v, enum.EnumMeta)]
    assert names == list(DOCS)
    body = list(vars(B))
    assert body.index("_MODELS_NAMES") < body.index("Mode")


@pytest.mark.parametrize("name", list(DOCS))
def test_enumeration_shape(name):
    cls = getattr(B, name)
    assert cls.__bases__ == (enum.Enum,)
    assert not issubclass(cls, int)
    assert cls.__doc__ == DOCS[name]
    assert cls.__qualname__ == f"TavricActuatorBase.{name}"
    assert cls.__module__ == "twx_api._tavric_actuator_base"
    assert len(cls) == COUNTS[name]
    # no aliases: every value names one member
    assert len({m.value for m in cls}) == len(cls) == len(cls.__members__)
    for member in cls:
        assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize(
    "enum_name, value, member",
    [
        ("Mode", 7, "POSITION"),
        ("Mode", 2, "FVI"),
        ("Mode", 8, "IMPEDANCE"),
        ("Rates", 0, "DISABLED"),
        ("Rates", 20, "RATE_1KHZ"),
        ("Rates", 20000, "RATE_1HZ"),
        ("TorquePerformance", 3, "SOFT"),
        ("SpeedPerformance", 4, "CUSTOM"),
        ("_TWX_Actions", 0x40, "PING"),
        ("_TWX_Actions", 0x06, "SET_FEEDBACK_HIGH_RATE"),
        ("_TWX_Actions", 0x39, "SAVE"),
        ("_TWX_Actions", 0xC1, "ENTER_BOOTLOADER"),
        ("_TWX_Actions", 0xC2, "DEBUG_CLEAR_CONFIG"),
        ("TWX_Parameters", 0x30, "MODE"),
        ("TWX_Parameters", 0x40, "TORQUE_PERFORMANCE"),
        ("TWX_Parameters", 0x81, "TWX_ADDRESS"),
        ("TWX_Parameters", 0x85, "CAN_HIGH_SPEED"),
        ("TWX_Items", 0x45, "SPEED_FB"),
        ("TWX_Items", 0x73, "POSITION_FB_INTERNAL"),
        ("TWX_Items", 0x63, "ERROR_BITS"),
        ("TWX_Items", 0x9A, "DEBUG_SIGNAL10"),
        ("_TWX_Other", 0x80, "BEACON"),
        ("_TWX_Other", 0x82, "ERRORS"),
        ("_TWX_Other", 0x83, "PARAMETERS"),
    ],
)
def test_lookup_by_value(enum_name, value, member):
    cls = getattr(B, enum_name)
    assert cls(value) is cls[member]
    assert cls[member].name == member and cls[member].value == value


@pytest.mark.parametrize(
    "enum_name, value",
    [
        ("Mode", 0),
        ("Mode", 1),
        ("Rates", 1),
        ("TorquePerformance", 4),
        ("_TWX_Actions", 5),
        ("_TWX_Actions", 8),
        ("_TWX_Actions", 9),
        ("TWX_Items", 0x4E),
        ("_TWX_Other", 0x81),
        ("TWX_Parameters", 0x10),
    ],
)
def test_lookup_of_unknown_code_raises(enum_name, value):
    with pytest.raises(ValueError):
        getattr(B, enum_name)(value)


def test_action_codes_in_definition_order():
    assert [(m.name, m.value) for m in B._TWX_Actions] == [
        ("START", 0x01), ("STOP", 0x02), ("CHANGE_MODE", 0x03), ("CHANGE_SETPOINT", 0x04),
        ("CHANGE_SETPOINT_FF", 0x10), ("CHANGE_SETPOINT_TORQUE", 0x11), ("CHANGE_SETPOINT_SPEED", 0x12),
        ("CHANGE_SETPOINT_POSITION", 0x13), ("CHANGE_SETPOINT_IMPEDANCE", 0x14),
        ("CHANGE_SETPOINT_SPEED_INTERNAL", 0x15), ("CHANGE_SETPOINT_POSITION_INTERNAL", 0x16),
        ("SET_FEEDBACK_HIGH_RATE", 0x06), ("SET_FEEDBACK_HIGH_ITEMS", 0x07), ("RESET_ENCODER_POSITION", 0x0A),
        ("SET_PARAMETERS", 0x0B), ("GET_PARAMETERS", 0x0C), ("SET_TORQUE_PERFORMANCE", 0x0D),
        ("SET_SPEED_PERFORMANCE", 0x0E), ("GET_ITEMS", 0x0F), ("START_SINE_REF", 0x38), ("SAVE", 0x39),
        ("PING", 0x40), ("BLINK", 0x41), ("ENTER_BOOTLOADER", 0xC1), ("DEBUG_CLEAR_CONFIG", 0xC2),
        ("DEBUG_RESET_INT_ENC", 0xC3), ("DEBUG_RESET_EXT_ENC", 0xC4),
    ]


def test_parameter_codes_are_the_four_groups_in_numeric_order():
    values = [m.value for m in B.TWX_Parameters]
    expected = [*range(0x01, 0x10), 0x30, 0x31, *range(0x40, 0x48), *range(0x80, 0x86)]
    assert values == expected
    names = [m.name for m in B.TWX_Parameters]
    assert names[:3] == ["K_DAMPING", "K_STIFFNESS", "TORQUE_FF"]
    assert names[14:17] == ["KP_POSITION", "MODE", "SETPOINT"]
    assert names[-6:] == [
        "FIRMWARE_VERSION", "TWX_ADDRESS", "SERIAL_NUMBER", "DEVICE_MODEL", "CONTROL_VERSION", "CAN_HIGH_SPEED",
    ]


# Names are the calling interface (callers write Params.LIM_TORQUE), so every
# one is pinned, with the codes where no other test pins them.
PARAMETER_NAMES = """
    K_DAMPING K_STIFFNESS TORQUE_FF LIM_TORQUE LIM_POSITION_MAX LIM_POSITION_MIN LIM_SPEED_MAX LIM_SPEED_MIN
    PROFILE_POSITION_MAX PROFILE_POSITION_MIN PROFILE_SPEED_MAX PROFILE_SPEED_MIN KP_SPEED KI_SPEED KP_POSITION
    MODE SETPOINT TORQUE_PERFORMANCE SPEED_PERFORMANCE PROFILE_SPEED_MAX_RAD_S PROFILE_TORQUE_MAX_NM INVERT_FLAG
    FF_GAIN TWX_PARAM_SPEED_CUTOFF TWX_PARAM_CURRENT_CUTOFF FIRMWARE_VERSION TWX_ADDRESS SERIAL_NUMBER
    DEVICE_MODEL CONTROL_VERSION CAN_HIGH_SPEED
""".split()
ITEM_NAMES = """
    ENCODER_INT ENCODER_INT_RAW ENCODER_EXT ENCODER_EXT_RAW SPEED_FB IA IB IC TORQUE_SENS TORQUE_SENS_RAW
    POSITION_REF POSITION_FB POSITION_FB_INTERNAL SPEED_REF ID_REF ID_FB IQ_REF IQ_FB VD_REF VQ_REF TORQUE_REF
    TORQUE_FB REFERENCE_A_VOLTAGE REFERENCE_B_VOLTAGE REFERENCE_C_VOLTAGE BUS_POWER BUS_CURRENT THREE_PHASE_POWER
    MECHANICAL_POWER INVERTER_EFFICIENCY MOTOR_EFFICIENCY ERRORS_ENCODER_INT ERRORS_ENCODER_EXT ERRORS_OVERRUN
    ERROR_BITS VBUS TEMP_PCB TEMP_MOTOR DEBUG_SIGNAL_BOOL DEBUG_SIGNAL01 DEBUG_SIGNAL02 DEBUG_SIGNAL03
    DEBUG_SIGNAL04 DEBUG_SIGNAL05 DEBUG_SIGNAL06 DEBUG_SIGNAL07 DEBUG_SIGNAL08 DEBUG_SIGNAL09 DEBUG_SIGNAL10
""".split()


@pytest.mark.parametrize(
    "enum_name, names, values",
    [
        ("Mode", ["FVI", "OPEN_LOOP", "DVI", "TORQUE", "SPEED", "POSITION", "IMPEDANCE"], range(2, 9)),
        ("TorquePerformance", ["AGGRESSIVE", "BALANCED", "SOFT"], range(1, 4)),
        ("SpeedPerformance", ["AGGRESSIVE", "BALANCED", "SOFT", "CUSTOM"], range(1, 5)),
        ("_TWX_Other", ["BEACON", "ERRORS", "PARAMETERS"], [0x80, 0x82, 0x83]),
        ("TWX_Parameters", PARAMETER_NAMES, None),  # codes: the group tests
        ("TWX_Items", ITEM_NAMES, None),
    ],
)
def test_member_names_in_definition_order(enum_name, names, values):
    members = list(getattr(B, enum_name))
    assert [m.name for m in members] == names
    if values is not None:
        assert [m.value for m in members] == list(values)


def test_item_codes_groups_and_the_out_of_place_member():
    items = list(B.TWX_Items)
    assert [m.name for m in items[11:14]] == ["POSITION_FB", "POSITION_FB_INTERNAL", "SPEED_REF"]
    values = [m.value for m in items]
    assert values[:12] == list(range(0x41, 0x4D)) and values[12:14] == [0x73, 0x4D]
    assert values[14:] == [*range(0x4F, 0x64), *range(0x70, 0x73), *range(0x90, 0x9B)]
    assert [m.name for m in items[-11:]] == ["DEBUG_SIGNAL_BOOL"] + [f"DEBUG_SIGNAL{i:02d}" for i in range(1, 11)]
    # both open reply records, so the codes must never overlap
    assert not {m.value for m in B.TWX_Items} & {m.value for m in B._TWX_Other}


def test_rates_are_periods_in_50us_ticks():
    for member in B.Rates:
        if member is B.Rates.DISABLED:
            assert member.value == 0
            continue
        hz = int(member.name[5:].replace("KHZ", "000").replace("HZ", ""))
        assert 20000 / member.value == hz


def test_members_are_not_integers_and_key_dictionaries_by_identity():
    assert B.Mode.SPEED != 6 and B.Mode.SPEED.value == 6
    fb = {B.TWX_Items.SPEED_FB: 1.5}
    assert 0x45 not in fb and fb[B.TWX_Items(0x45)] == 1.5
    # codes of different enumerations may coincide without being equal
    assert B._TWX_Actions.PING.value == B.TWX_Parameters.TORQUE_PERFORMANCE.value
    assert B._TWX_Actions.PING != B.TWX_Parameters.TORQUE_PERFORMANCE


def test_model_names_table():
    assert B.__annotations__["_MODELS_NAMES"] == list[str]
    assert B._MODELS_NAMES == [
        "", "YL40", "YL50", "ZQ70", "ZQ80", "CAN_ADAPTER", "ZQ30", "ZQ50", "ZQ20", "YL10", "YL30",
    ]


def test_enumerations_are_shared_with_subclasses_and_objects():
    class Sub(B):
        pass

    assert Sub.TWX_Parameters is B.TWX_Parameters
    assert Sub().Mode.SPEED is B.Mode.SPEED
    from twx_api.tavric_actuator_real import TavricActuatorReal

    assert all(getattr(TavricActuatorReal, name) is getattr(B, name) for name in DOCS)
