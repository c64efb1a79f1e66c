import enum
import importlib
import inspect
import sys

import pytest

from support.plain import plain_python, type_error_text
from twx_api import _protocol as p


@pytest.mark.parametrize(
    "func, value, expected",
    [
        (p.is_valid_twx_address, 0, True),
        (p.is_valid_twx_address, 16382, True),
        (p.is_valid_twx_address, 16383, False),
        (p.is_valid_twx_address, -1, False),
        (p.is_valid_twx_address, 16382.9, True),
        (p.is_valid_twx_address, 10**40, False),
        (p.is_valid_twx_address, True, True),
        (p.is_valid_actuator_address, 15, False),
        (p.is_valid_actuator_address, 16, True),
        (p.is_valid_actuator_address, 16382, True),
        (p.is_valid_actuator_address, 16383, False),
        (p.is_valid_twx_payload, [], False),
        (p.is_valid_twx_payload, [0] * 59, True),
        (p.is_valid_twx_payload, [0] * 60, False),
        (p.is_valid_twx_payload, b"x", True),
        (p.is_valid_twx_payload, (1, 2), True),
    ],
)
def test_checks(func, value, expected):
    assert func(value) is expected


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(address=0x10), 0x0010),
        (dict(address=0x10, priority=False), 0x8010),
        (dict(address=0x10, can_high_speed=True), 0x4010),
        (dict(address=0x10, priority=False, can_high_speed=True), 0xC010),
        (dict(address=0x4010), 0x0010),
        (dict(address=-1), 0x3FFF),
        (dict(address=0x10, priority=None), 0x8010),
        (dict(address=16.7, priority=[], can_high_speed="yes"), 0xC010),
    ],
)
def test_build_usb_address_flags(kwargs, expected):
    assert p.build_usb_address_flags(**kwargs) == expected


@pytest.mark.parametrize(
    "word, expected",
    [(0x8010, (16, 1, 0)), (0xC123, (291, 1, 1)), (0x4000, (0, 0, 1)), (0x1FFFF, (16383, 1, 1))],
)
def test_parse_usb_address_flags(word, expected):
    assert p.parse_usb_address_flags(word) == expected


@pytest.mark.parametrize("address", [0, 16, 16382, 16383, -1, 0x4010])
@pytest.mark.parametrize("priority", [True, False])
@pytest.mark.parametrize("high_speed", [True, False])
def test_header_round_trip(address, priority, high_speed):
    word = p.build_usb_address_flags(address, priority, high_speed)
    assert 0 <= word <= 0xFFFF
    assert p.parse_usb_address_flags(word) == (address & 0x3FFF, 0 if priority else 1, int(high_speed))


@pytest.mark.parametrize(
    "source, destination, expected",
    [(0x10, 0x20, 0x40020), (0x3FFF, 0x3FFF, 268435455), (0x4001, 1, 0x4001)],
)
def test_build_qzx_identifier(source, destination, expected):
    assert p.build_qzx_identifier(source=source, destination=destination) == expected


def incorrect(name, got):
    return rf"^Argument '{name}' has incorrect type \(expected int, got {got}\)$"


class Color(enum.Enum):
    RED = 1


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: p.is_valid_twx_address("16"), incorrect("address", "str")),
        (lambda: p.is_valid_actuator_address(None), incorrect("address", "NoneType")),
        (lambda: p.build_usb_address_flags([16]), incorrect("address", "list")),
        (lambda: p.parse_usb_address_flags("x"), incorrect("address_and_flags", "str")),
        (lambda: p.build_qzx_identifier("1", 2), incorrect("source", "str")),
        (lambda: p.build_qzx_identifier(1, Color.RED), incorrect("destination", "Color")),
        (lambda: p.is_valid_twx_payload(5), r"has no len\(\)"),
    ],
)
def test_type_errors(call, text):
    with pytest.raises(TypeError, match=text):
        call()


def test_every_parameter_by_keyword():
    assert p.is_valid_twx_address(address=16) is True
    assert p.is_valid_actuator_address(address=15) is False
    assert p.is_valid_twx_payload(payload=[1]) is True
    assert p.build_usb_address_flags(address=16, priority=False, can_high_speed=True) == 0xC010
    assert p.parse_usb_address_flags(address_and_flags=0x8010) == (16, 1, 0)
    with pytest.raises(TypeError):
        p.is_valid_twx_address(addr=16)


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_numbers_int_refuses_raise_its_error(value, error):
    with pytest.raises(error):
        p.is_valid_twx_address(value)


def test_constants():
    assert [(n, v) for n, v in vars(p).items() if n.startswith("TWX_")] == [
        ("TWX_DIRECT_ADDRESS", 0),
        ("TWX_ADDRESS_MIN", 0),
        ("TWX_ADDRESS_MAX", 16382),
        ("TWX_ADDRESS_MASK", 0x3FFF),
        ("TWX_ACTUATOR_ADDRESS_MIN", 16),
        ("TWX_ACTUATOR_ADDRESS_MAX", 16382),
        ("TWX_PRIORITY_BIT_SHIFT", 15),
        ("TWX_CAN_HIGH_SPEED_BIT_SHIFT", 14),
        ("TWX_USB_FRAME_SIZE", 64),
        ("TWX_USB_MSG_START_BYTE", 0xFE),
        ("TWX_USB_MSG_HEADER_LENGTH", 4),
        ("TWX_USB_CRC_MAGIC_NUMBER", 0xFD),
        ("TWX_USB_MAX_PAYLOAD_SIZE", 59),
        ("TWX_MAX_PARAMETERS_PER_REQUEST", 9),
        ("TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST", 10),
    ]
    assert all(type(v) is int for n, v in vars(p).items() if n.startswith("TWX_"))
    functions = [n for n in vars(p) if not n.startswith(("_", "TWX_"))]
    assert functions == [
        "is_valid_twx_address",
        "is_valid_actuator_address",
        "is_valid_twx_payload",
        "build_qzx_identifier",
        "build_usb_address_flags",
        "parse_usb_address_flags",
    ]
    assert p.__doc__ == "Internal TWX protocol constants and validation helpers."


def test_bare_and_package_names_load_in_one_process(bare_path):
    sys.modules.pop("_protocol", None)
    bare = importlib.import_module("_protocol")
    assert bare is not p
    assert bare.build_usb_address_flags(16) == p.build_usb_address_flags(16)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("is_valid_twx_address", "(address: int) -> bool"),
        ("is_valid_actuator_address", "(address: int) -> bool"),
        ("is_valid_twx_payload", "(payload) -> bool"),
        ("build_qzx_identifier", "(source: int, destination: int) -> int"),
        ("build_usb_address_flags", "(address: int, priority: bool = True, can_high_speed: bool = False) -> int"),
        ("parse_usb_address_flags", "(address_and_flags: int) -> tuple"),
    ],
)
def test_signatures_and_names(name, signature):
    f = getattr(p, name)
    assert str(inspect.signature(f)) == signature
    assert f.__qualname__ == f.__name__ == name and f.__module__ == "twx_api._protocol"
    assert all(not isinstance(a, str) for a in f.__annotations__.values())


# The same functions written as plain defs: what the running interpreter says
# for a wrong call of these is what the module must say.
PLAIN = plain_python(
    """
    def is_valid_twx_address(address: int) -> bool: pass
    def build_qzx_identifier(source: int, destination: int) -> int: pass
    def build_usb_address_flags(address: int, priority: bool = True, can_high_speed: bool = False) -> int: pass
    def parse_usb_address_flags(address_and_flags: int) -> tuple: pass
    """
)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.is_valid_twx_address(),
        lambda m: m.build_qzx_identifier(1),
        lambda m: m.build_qzx_identifier(1, 2, 3),
        lambda m: m.build_usb_address_flags(16, prio=True),
        lambda m: m.build_usb_address_flags(16, can_highspeed=True),
        lambda m: m.parse_usb_address_flags(1, address_and_flags=1),
    ],
)
def test_wrong_calls(call):
    assert type_error_text(call, p) == type_error_text(call, PLAIN)
