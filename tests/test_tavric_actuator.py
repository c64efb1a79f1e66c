"""The old class names: a future warning on every construction, then the
current classes' behaviour."""

import importlib
import inspect
import os
import subprocess
import sys
import warnings

import pytest

from support.fake_transport import FakeTransport
from support.plain import plain_python, type_error_text
from twx_api import tavric_actuator as old
from twx_api.tavric_actuator_real import TavricActuatorReal, TavricActuatorScannerReal

ACTUATOR_MSG = "TavricActuator is deprecated; use TavricActuatorReal instead."
SCANNER_MSG = "TavricActuatorScanner is deprecated; use TavricActuatorScannerReal instead."


def test_module_surface():
    assert old.__all__ == ["TavricActuator", "TavricActuatorScanner"]
    assert old.__doc__ is None
    namespace = {}
    exec("from twx_api.tavric_actuator import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == ["TavricActuator", "TavricActuatorScanner"]
    assert old.TavricActuator.__bases__ == (TavricActuatorReal,)
    assert old.TavricActuatorScanner.__bases__ == (TavricActuatorScannerReal,)
    assert old.TavricActuator.__module__ == "twx_api.tavric_actuator"
    assert old.TavricActuator.__doc__ == "Deprecated compatibility name for :class:`TavricActuatorReal`."
    assert set(vars(old.TavricActuator)) - {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"} == {
        "__init__"
    }


@pytest.mark.parametrize("address, stored", [(17, 17), (17.9, 17), (True, 1)])
def test_actuator_warns_on_every_construction(address, stored):
    bus = FakeTransport()
    for _ in range(2):
        with pytest.warns(FutureWarning) as record:
            a = old.TavricActuator(bus, address=address)
        assert [str(w.message) for w in record] == [ACTUATOR_MSG]
        assert record[0].filename == __file__
    assert isinstance(a, TavricActuatorReal) and a.address == stored
    assert bus.callbacks[stored] == a._can_callback and bus.sent == []


def test_actuator_address_type_error_comes_before_the_warning():
    bus = FakeTransport()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="Argument 'address' has incorrect type \\(expected int, got str\\)"):
            old.TavricActuator(bus, "17")
    assert bus.callbacks == {}


BUS = object()  # stands for the transport; never reached by these calls

# The two constructors as plain defs: what the running interpreter says for a
# wrong call of these is what the old names must say, before any warning.
PLAIN = plain_python(
    """
    class TavricActuator:
        def __init__(self, adapter_handler, address: int, logger=None): pass
    class TavricActuatorScanner:
        def __init__(self, adapter_handler, logger=None): pass
    """
)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("TavricActuator", (), {}),
        ("TavricActuator", (BUS, 17, None, 5), {}),
        ("TavricActuator", (BUS, 17), {"bogus": 1}),
        ("TavricActuator", (BUS, 17), {"adress": 1}),
        ("TavricActuator", (BUS, 17), {"adapter_handler": BUS}),
        ("TavricActuatorScanner", (), {}),
        ("TavricActuatorScanner", (BUS, None, 1), {}),
    ],
)
def test_wrong_calls_fail_as_a_python_constructor_would(recwarn, name, args, kwargs):
    def call(m):
        return getattr(m, name)(*args, **kwargs)

    assert type_error_text(call, old) == type_error_text(call, PLAIN)
    assert len(recwarn) == 0


@pytest.mark.parametrize(
    "name, signature",
    [
        ("TavricActuator", "(self, adapter_handler, address: int, logger=None)"),
        ("TavricActuatorScanner", "(self, adapter_handler, logger=None)"),
    ],
)
def test_constructor_signatures_and_qualified_names(name, signature):
    init = vars(getattr(old, name))["__init__"]
    assert str(inspect.signature(init)) == signature
    assert init.__qualname__ == f"{name}.__init__" and init.__name__ == "__init__"
    assert init.__module__ == "twx_api.tavric_actuator"
    assert str(inspect.signature(getattr(old, name))) == signature.replace("self, ", "")


def test_keywords_and_default_logger():
    bus = FakeTransport()
    with pytest.warns(FutureWarning):
        a = old.TavricActuator(logger=None, address=17, adapter_handler=bus)
    assert a.address == 17 and a.logger.name == "twx_api._tavric_actuator_base"


def test_warning_as_error_stops_before_the_parent_runs():
    bus = FakeTransport(responder=lambda *a: pytest.fail("nothing may be sent"))
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        with pytest.raises(FutureWarning):
            old.TavricActuator(bus, 17)
        with pytest.raises(FutureWarning):
            old.TavricActuatorScanner(bus)
    assert bus.callbacks == {}


def test_warning_goes_through_the_module_name(monkeypatch):
    calls = []
    monkeypatch.setattr(old.warnings, "warn", lambda *a, **k: calls.append((a, k)))
    old.TavricActuator(FakeTransport(), 17)
    assert calls[0][0] == (ACTUATOR_MSG, FutureWarning)


def test_scanner_warns_before_its_ping(capsys):
    order = []

    def respond(t, address, payload):
        order.append("ping")
        t.deliver(address, [0x80, 5, 0, 0x83, 8])

    bus = FakeTransport(port="/dev/ttyACM0", responder=respond)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        scanner = old.TavricActuatorScanner(bus)
    assert [str(w.message) for w in record] == [SCANNER_MSG] and record[0].filename == __file__
    assert capsys.readouterr().out == "CAN_ADAPTER version 1.2.3 connected at port '/dev/ttyACM0'\n"
    assert isinstance(scanner, TavricActuatorScannerReal) and scanner.is_connected
    assert order == ["ping"]


def test_bare_module_is_preferred(bare_path):
    before = set(sys.modules)
    try:
        bare_old = importlib.import_module("tavric_actuator")
        bare_real = sys.modules["tavric_actuator_real"]
        assert bare_old.TavricActuator.__bases__ == (bare_real.TavricActuatorReal,)
        assert bare_real.TavricActuatorReal is not TavricActuatorReal
    finally:
        for name in set(sys.modules) - before:
            del sys.modules[name]



FALLBACK_PROBE = """
import sys, types
sys.path.insert(0, sys.argv[1])
sys.modules["tavric_actuator_real"] = types.ModuleType("tavric_actuator_real")
import tavric_actuator
from twx_api.tavric_actuator_real import TavricActuatorReal, TavricActuatorScannerReal
assert tavric_actuator.TavricActuator.__bases__ == (TavricActuatorReal,)
assert tavric_actuator.TavricActuatorScanner.__bases__ == (TavricActuatorScannerReal,)
print("package classes")
"""


@pytest.mark.timeout(30)
def test_bare_module_without_the_classes_falls_back_to_the_package():
    # A top-level module of that name that lacks the classes fails the import
    # like any missing name would, so the package's classes are taken. A fresh
    # interpreter, since an extension module loads only once per process.
    package_dir = os.path.dirname(old.__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", FALLBACK_PROBE, package_dir], capture_output=True, text=True, env=env, timeout=20
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "package classes\n"
