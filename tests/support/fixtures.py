"""Shared fixtures: the emulated adapter and a USB transport connected to it,
and Ctrl+C for the tests that need it."""

import signal

import pytest

from support.adapter import EmulatedAdapter
from support.fake_transport import FakeTransport


@pytest.fixture
def adapter():
    with EmulatedAdapter() as a:
        yield a


@pytest.fixture
def usb(adapter):
    """A TwxOverUsb connected to the emulated adapter; closed afterwards."""
    from twx_api.twx_over_usb import TwxOverUsb

    t = TwxOverUsb(adapter.port)
    assert t.is_connected
    try:
        yield t
    finally:
        t.close()
        thread = t._polling_thread
        if thread is not None:
            thread.join(2.0)


@pytest.fixture
def usb_module_copy():
    """A copy of the USB transport module of its own, for tests that take its globals away."""
    import importlib.util

    from twx_api import twx_over_usb

    spec = importlib.util.spec_from_file_location("own_copy.twx_over_usb", twx_over_usb.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def bus():
    """An in-process transport that records what actuators send."""
    return FakeTransport()


@pytest.fixture
def ctrl_c():
    """Ctrl+C raises KeyboardInterrupt in the main thread while the test runs,
    also when the suite was started with SIGINT ignored (nohup, a background
    job of a non-interactive shell), where the interpreter leaves it ignored
    and `_thread.interrupt_main` does nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture(params=["as started", "SIGINT ignored"])
def started(request):
    """The test once with SIGINT as the run was started, and once with it
    ignored in this process, as under nohup: a test that needs Ctrl+C passes
    however the suite is started.  Request it before `ctrl_c`."""
    if request.param == "as started":
        yield
        return
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
