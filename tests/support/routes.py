"""The reader's two routes: a plain pyserial port's descriptor read by the reader itself, or the port's own read."""

import serial

# "direct": a plain pyserial port; "serial-subclass": a port of a class derived
# from pyserial's; "patched-read": a plain port whose read is replaced on the
# instance. The last two are read through the port object's read.
ROUTES = ["direct", "serial-subclass", "patched-read"]


def open_routed(port, route, monkeypatch, **kwargs):
    """A TwxOverUsb on `port` whose reader takes the given route."""
    from twx_api.twx_over_usb import TwxOverUsb

    if route == "serial-subclass":
        monkeypatch.setattr(serial, "Serial", type("PortSubclass", (serial.Serial,), {}))
    t = TwxOverUsb(port, **kwargs)
    if route == "patched-read":
        real_read = t._ser.read
        t._ser.read = lambda size=1: real_read(size)
    return t
