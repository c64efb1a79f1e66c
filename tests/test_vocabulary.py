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


def table(text):
    """(name, code) pairs from "NAME=code" words, in the order written."""
    return [(name, int(code, 0)) for name, code in (word.split("=") for word in text.split())]


# Every enumeration once, whole: member names (the calling interface: callers
# write Params.LIM_TORQUE), codes (what goes on the wire) and definition order
# (a full parameter read walks it). The tests below all take their members
# from here.
TABLES = {
    "Mode": table("FVI=2 OPEN_LOOP=3 DVI=4 TORQUE=5 SPEED=6 POSITION=7 IMPEDANCE=8"),
    "Rates": table("""
        DISABLED=0 RATE_2KHZ=10 RATE_1KHZ=20 RATE_500HZ=40 RATE_200HZ=100 RATE_100HZ=200 RATE_50HZ=400
        RATE_20HZ=1000 RATE_10HZ=2000 RATE_5HZ=4000 RATE_2HZ=10000 RATE_1HZ=20000
    """),
    "TorquePerformance": table("AGGRESSIVE=1 BALANCED=2 SOFT=3"),
    "SpeedPerformance": table("AGGRESSIVE=1 BALANCED=2 SOFT=3 CUSTOM=4"),
    # Not in numeric order: the setpoint family follows CHANGE_SETPOINT.
    "_TWX_Actions": table("""
        START=0x01 STOP=0x02 CHANGE_MODE=0x03 CHANGE_SETPOINT=0x04 CHANGE_SETPOINT_FF=0x10
        CHANGE_SETPOINT_TORQUE=0x11 CHANGE_SETPOINT_SPEED=0x12 CHANGE_SETPOINT_POSITION=0x13
        CHANGE_SETPOINT_IMPEDANCE=0x14 CHANGE_SETPOINT_SPEED_INTERNAL=0x15 CHANGE_SETPOINT_POSITION_INTERNAL=0x16
        SET_FEEDBACK_HIGH_RATE=0x06 SET_FEEDBACK_HIGH_ITEMS=0x07 RESET_ENCODER_POSITION=0x0A SET_PARAMETERS=0x0B
        GET_PARAMETERS=0x0C SET_TORQUE_PERFORMANCE=0x0D SET_SPEED_PERFORMANCE=0x0E GET_ITEMS=0x0F
        START_SINE_REF=0x38 SAVE=0x39 PING=0x40 BLINK=0x41 ENTER_BOOTLOADER=0xC1 DEBUG_CLEAR_CONFIG=0xC2
        DEBUG_RESET_INT_ENC=0xC3 DEBUG_RESET_EXT_ENC=0xC4
    """),
    # Four groups, each in numeric order.
    "TWX_Parameters": table("""
        K_DAMPING=0x01 K_STIFFNESS=0x02 TORQUE_FF=0x03 LIM_TORQUE=0x04 LIM_POSITION_MAX=0x05 LIM_POSITION_MIN=0x06
        LIM_SPEED_MAX=0x07 LIM_SPEED_MIN=0x08 PROFILE_POSITION_MAX=0x09 PROFILE_POSITION_MIN=0x0A
        PROFILE_SPEED_MAX=0x0B PROFILE_SPEED_MIN=0x0C KP_SPEED=0x0D KI_SPEED=0x0E KP_POSITION=0x0F
        MODE=0x30 SETPOINT=0x31
        TORQUE_PERFORMANCE=0x40 SPEED_PERFORMANCE=0x41 PROFILE_SPEED_MAX_RAD_S=0x42 PROFILE_TORQUE_MAX_NM=0x43
        INVERT_FLAG=0x44 FF_GAIN=0x45 TWX_PARAM_SPEED_CUTOFF=0x46 TWX_PARAM_CURRENT_CUTOFF=0x47
        FIRMWARE_VERSION=0x80 TWX_ADDRESS=0x81 SERIAL_NUMBER=0x82 DEVICE_MODEL=0x83 CONTROL_VERSION=0x84
        CAN_HIGH_SPEED=0x85
    """),
    # POSITION_FB_INTERNAL sits next to POSITION_FB although its code is 0x73.
    "TWX_Items": table("""
        ENCODER_INT=0x41 ENCODER_INT_RAW=0x42 ENCODER_EXT=0x43 ENCODER_EXT_RAW=0x44 SPEED_FB=0x45 IA=0x46 IB=0x47
        IC=0x48 TORQUE_SENS=0x49 TORQUE_SENS_RAW=0x4A POSITION_REF=0x4B POSITION_FB=0x4C POSITION_FB_INTERNAL=0x73
        SPEED_REF=0x4D ID_REF=0x4F ID_FB=0x50 IQ_REF=0x51 IQ_FB=0x52 VD_REF=0x53 VQ_REF=0x54 TORQUE_REF=0x55
        TORQUE_FB=0x56 REFERENCE_A_VOLTAGE=0x57 REFERENCE_B_VOLTAGE=0x58 REFERENCE_C_VOLTAGE=0x59 BUS_POWER=0x5A
        BUS_CURRENT=0x5B THREE_PHASE_POWER=0x5C MECHANICAL_POWER=0x5D INVERTER_EFFICIENCY=0x5E
        MOTOR_EFFICIENCY=0x5F ERRORS_ENCODER_INT=0x60 ERRORS_ENCODER_EXT=0x61 ERRORS_OVERRUN=0x62 ERROR_BITS=0x63
        VBUS=0x70 TEMP_PCB=0x71 TEMP_MOTOR=0x72 DEBUG_SIGNAL_BOOL=0x90 DEBUG_SIGNAL01=0x91 DEBUG_SIGNAL02=0x92
        DEBUG_SIGNAL03=0x93 DEBUG_SIGNAL04=0x94 DEBUG_SIGNAL05=0x95 DEBUG_SIGNAL06=0x96 DEBUG_SIGNAL07=0x97
        DEBUG_SIGNAL08=0x98 DEBUG_SIGNAL09=0x99 DEBUG_SIGNAL10=0x9A
    """),
    "_TWX_Other": table("BEACON=0x80 ERRORS=0x82 PARAMETERS=0x83"),
}
assert list(TABLES) == list(DOCS)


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
    assert len(cls) == len(TABLES[name])
    # no aliases: every value names one member
    assert len({m.value for m in cls}) == len(cls) == len(cls.__members__)
    for member in cls:
        assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize(
    "enum_name, value, member", [(e, value, name) for e, pairs in TABLES.items() for name, value in pairs]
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


@pytest.mark.parametrize("enum_name", list(TABLES))
def test_members_in_definition_order(enum_name):
    assert [(m.name, m.value) for m in getattr(B, enum_name)] == TABLES[enum_name]


def test_item_and_other_record_codes_never_overlap():
    # both open reply records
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
