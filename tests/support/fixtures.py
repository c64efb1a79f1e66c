"""Shared fixtures: the emulated adapter and a USB transport connected to it."""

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
