"""Limits derived from ratings, platform keys and artifact target orders."""

from decimal import Decimal

import pytest

from support.locator_trees import AMD, INTEL, fake_platform
from twx_api import _twin_locator as loc


def points(rated=None, peak=None):
    op = {}
    if rated is not None:
        op["rated"] = rated
    if peak is not None:
        op["peak"] = peak
    return {"technical_specifications": {"performance": {"operating_points": op}}}


# ---------------------------------------------------------------- limits


@pytest.mark.parametrize(
    "spec, expected",
    [
        ({}, None),
        (points(peak={"stall_torque_Nm": 0, "peak_torque_Nm": 10}), 0.0),
        (points(peak={"peak_torque_Nm": 10}), 14.0),
        (points(peak={"peak_torque_Nm": 3}), 4.199999999999999),
        (points(rated={"rated_torque_Nm": 2}), 10.0),
        (points(rated={"rated_torque_Nm": 2}, peak={"stall_torque_Nm": None, "peak_torque_Nm": None}), 10.0),
        (points(rated={"rated_torque_Nm": 2}, peak=[]), 10.0),
        (points(rated={"rated_torque_Nm": 2}, peak=0), 10.0),
        (points(peak={"stall_torque_Nm": "7.5"}), 7.5),
        (points(rated="text", peak={"stall_torque_Nm": -1}), -1.0),
        (points(peak={"stall_torque_Nm": float("inf")}), float("inf")),
        ({"technical_specifications": None}, None),
        ({"technical_specifications": {"performance": None}}, None),
        ({"technical_specifications": {"performance": {"operating_points": None}}}, None),
    ],
)
def test_torque_limit(spec, expected):
    result = loc.resolve_torque_limit(spec)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(
    "spec, expected",
    [
        ({}, None),
        (points(peak={"maximum_speed_rpm": 3000}, rated={"rated_speed_rpm": 1}), 314.1592653589793),
        (points(rated={"rated_speed_rpm": 1000}), 125.66370614359172),
        (points(rated={"rated_speed_rpm": 1000}, peak=None), 125.66370614359172),
        (points(peak={"maximum_speed_rpm": 0}), 0.0),
    ],
)
def test_speed_limit(spec, expected):
    result = loc.resolve_speed_limit(spec)
    assert result == expected and type(result) is type(expected)


class DictSub(dict):
    pass


@pytest.mark.parametrize("func", [loc.resolve_torque_limit, loc.resolve_speed_limit])
@pytest.mark.parametrize(
    "spec, error, message",
    [
        (None, TypeError, r"'raw_spec' has incorrect type \(expected dict, got NoneType\)$"),
        ([], TypeError, r"got list\)$"),
        (DictSub(), TypeError, r"got DictSub\)\. Subclasses"),
        (points(peak=[1]), AttributeError, None),
        ({"technical_specifications": {"performance": "text"}}, AttributeError, None),
        (points(peak={"stall_torque_Nm": "fast", "maximum_speed_rpm": "fast"}), ValueError, "could not convert"),
    ],
)
def test_limit_errors(func, spec, error, message):
    with pytest.raises(error, match=message):
        func(spec)


def test_factors_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(loc, "SAFETY_FACTOR_PEAK_TO_STALL", 2)
    assert loc.resolve_torque_limit(points(peak={"peak_torque_Nm": 3})) == 6.0
    monkeypatch.setattr(loc, "_RPM_TO_RAD_S", Decimal(1))
    with pytest.raises(TypeError):  # float * Decimal is refused by the interpreter
        loc.resolve_speed_limit(points(peak={"maximum_speed_rpm": 3}))

    class Weird:
        def __rmul__(self, other):
            return "text"

    monkeypatch.setattr(loc, "SAFETY_FACTOR_RATED_TO_STALL", Weird())
    with pytest.raises(TypeError, match="^Expected float, got str$"):
        loc.resolve_torque_limit(points(rated={"rated_torque_Nm": 1}))

    class Product:
        def __rmul__(self, other):
            return True  # a number that is not a float

    monkeypatch.setattr(loc, "SAFETY_FACTOR_RATED_TO_STALL", Product())
    result = loc.resolve_torque_limit(points(rated={"rated_torque_Nm": 1}))
    assert result == 1.0 and type(result) is float


def test_constants():
    assert (loc.SAFETY_FACTOR_PEAK_TO_STALL, loc.SAFETY_FACTOR_RATED_TO_STALL) == (1.4, 5.0)
    assert (loc.SAFETY_FACTOR_RATED_TO_MAX_SPEED, loc._RPM_TO_RAD_S) == (1.2, 0.10471975511965977)


# -------------------------------------------------------------- platform


@pytest.fixture
def cpuinfo(monkeypatch, tmp_path):
    """Points the processor description at a temporary file; None removes it."""
    real_path = loc.Path

    def set_text(text):
        target = tmp_path / "cpuinfo"
        if text is None:
            target.unlink(missing_ok=True)
        else:
            target.write_bytes(text)
        monkeypatch.setattr(loc, "Path", lambda p: real_path(target) if p == "/proc/cpuinfo" else real_path(p))

    return set_text


@pytest.mark.parametrize(
    "content, vendor",
    [
        (b"vendor_id\t: AuthenticAMD\n", "AMD"),
        (b"vendor_id\t: GenuineIntel\n", "Intel"),
        (b"GenuineIntel AuthenticAMD", "AMD"),
        (b"\xff\xfeGenuine\xffIntel GenuineIntel", "Intel"),
        (b"processor : 0\n", None),
        (None, None),
    ],
)
def test_cpu_vendor(cpuinfo, content, vendor):
    cpuinfo(content)
    assert loc._cpu_vendor() == vendor


@pytest.mark.parametrize(
    "system, machine, processor, vendor, key, targets",
    [
        ("Linux", "x86_64", "AMD Ryzen", "AMD", "linux64_amd", [AMD, INTEL]),
        ("Linux", "x86_64", "x86_64", "Intel", "linux64_intel", [INTEL, AMD]),
        ("Linux", "x86_64", "", None, "linux64_intel", [INTEL, AMD]),
        ("Linux", "x86_64", OSError("no query"), "AMD", "linux64_intel", [AMD, INTEL]),
        ("Linux", "aarch64", "", "AMD", "linux64_intel", ["ARMCompatible_ARM64bitLP64"]),
        ("Linux", "armv7l", "amd", None, "linux64_amd", ["ARMCompatible_ARM64bitLP64"]),
        ("Linux", "AARCH64", "", None, "linux64_intel", ["ARMCompatible_ARM64bitLP64"]),
        ("Darwin", "arm64", "arm", None, "macos_arm", ["Apple_ARM64"]),
        ("Darwin", "ARM64", "arm", None, "macos_arm", ["Apple_ARM64"]),
        ("Darwin", "x86_64", "i386", "Intel", "macos_intel", ["Intel_x8664macOS"]),
        ("Darwin", RuntimeError("no machine"), "", None, "macos_intel", None),
        ("Windows", "ARM64", "", None, "win64", ["ARMCompatible_ARM64bitLP64"]),
        ("Windows", "AMD64", "", None, "win64", ["Intel_x8664Windows64", "AMD_x8664Windows64"]),
        ("Windows", "AMD64", "", "AMD", "win64", ["AMD_x8664Windows64", "Intel_x8664Windows64"]),
        ("Windows", "aarch64", "", None, "win64", ["Intel_x8664Windows64", "AMD_x8664Windows64"]),
    ],
)
def test_platform_tables(monkeypatch, system, machine, processor, vendor, key, targets):
    monkeypatch.setattr(loc, "platform", fake_platform(system, machine, processor))
    monkeypatch.setattr(loc, "_cpu_vendor", lambda: vendor)
    assert loc._get_platform_key() == key
    if targets is None:
        with pytest.raises(RuntimeError):
            loc.platform_artifact_targets()
    else:
        first = loc.platform_artifact_targets()
        assert first == targets
        first.append("changed")
        assert loc.platform_artifact_targets() == targets


@pytest.mark.parametrize(
    "system, machine, key, message",
    [
        ("FreeBSD", "amd64", "linux64_intel", "Unsupported platform: FreeBSD / amd64"),
        ("linux", "X86_64", "linux64_amd", "Unsupported platform: linux / x86_64"),
        ("", "", "linux64_intel", "Unsupported platform:  / "),
    ],
)
def test_unsupported_platforms(monkeypatch, system, machine, key, message):
    monkeypatch.setattr(loc, "platform", fake_platform(system, machine, "AuthenticAMD"))
    calls = []
    monkeypatch.setattr(loc, "_cpu_vendor", lambda: calls.append(1))
    assert loc._get_platform_key() == key
    with pytest.raises(RuntimeError) as info:
        loc.platform_artifact_targets()
    assert str(info.value) == message
    assert calls == [1]  # the vendor is asked on every system


def test_platform_errors_that_propagate(monkeypatch, cpuinfo):
    monkeypatch.setattr(loc, "platform", fake_platform(OSError("uname")))
    with pytest.raises(OSError):
        loc._get_platform_key()
    monkeypatch.setattr(loc, "platform", fake_platform("Linux", "x86_64", KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):  # only ordinary errors fall back
        loc._get_platform_key()

    monkeypatch.setattr(loc, "platform", fake_platform("Linux"))

    def denied():
        raise PermissionError("cpuinfo")

    monkeypatch.setattr(loc, "_cpu_vendor", denied)
    with pytest.raises(PermissionError):
        loc.platform_artifact_targets()


def test_running_platform_answers():
    assert loc._get_platform_key() in {"linux64_amd", "linux64_intel", "macos_arm", "macos_intel", "win64"}
    targets = loc.platform_artifact_targets()
    assert targets and all(t.split("_")[0] in {"Intel", "AMD", "ARMCompatible", "Apple"} for t in targets)
    assert loc.platform_artifact_targets() is not targets
    with pytest.raises(TypeError):
        loc._get_platform_key(1)
    assert loc.platform_artifact_targets.__doc__.startswith(
        "Return DTwin artifact suffixes ordered for the current platform.")
