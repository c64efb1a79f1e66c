import importlib
import sys

import pytest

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


@pytest.mark.parametrize(
    "call",
    [
        lambda: p.is_valid_twx_address("16"),
        lambda: p.is_valid_actuator_address(None),
        lambda: p.build_usb_address_flags([16]),
        lambda: p.parse_usb_address_flags("x"),
        lambda: p.build_qzx_identifier(1, "2"),
        lambda: p.is_valid_twx_payload(5),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_type_error_text():
    with pytest.raises(TypeError, match=r"^Argument 'address' has incorrect type \(expected int, got str\)$"):
        p.is_valid_twx_address("16")


def test_nan_address_raises_conversion_error():
    with pytest.raises(ValueError):
        p.is_valid_twx_address(float("nan"))


def test_constants():
    assert p.TWX_ACTUATOR_ADDRESS_MAX == p.TWX_ADDRESS_MAX == 16382
    assert p.TWX_USB_MAX_PAYLOAD_SIZE == 59
    names = [n for n in vars(p) if n.startswith("TWX_")]
    assert names[0] == "TWX_DIRECT_ADDRESS" and names[-1] == "TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST"
    assert p.__doc__ == "Internal TWX protocol constants and validation helpers."


def test_bare_and_package_names_load_in_one_process(bare_path):
    sys.modules.pop("_protocol", None)
    bare = importlib.import_module("_protocol")
    assert bare is not p
    assert bare.build_usb_address_flags(16) == p.build_usb_address_flags(16)
