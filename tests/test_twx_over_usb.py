"""The USB transport over a real pseudo-terminal: send path, discovery, connection lifecycle."""

import gc
import importlib
import inspect
import logging
import os
import sys
import threading
import time
import types
import typing

import pytest
import serial
import serial.tools.list_ports

from support.helpers import FailingExitLock, h, wait_until
from support.plain import bare_instance, plain_class_source, plain_python, type_error_text
from twx_api import twx_over_usb
from twx_api.twx_over_usb import TWX_over_USB, TwxOverUsb

pytestmark = pytest.mark.timeout(20)


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records]


class TestSendPath:
    @pytest.mark.parametrize(
        "args, kwargs, wire",
        [
            ((16, [0x01]), {}, "FE 10 00 01 01 FD"),
            ((16, [0x01]), {"priority": False}, "FE 10 80 01 01 FD"),
            ((16, [0x01]), {"can_high_speed": True}, "FE 10 40 01 01 FD"),
            ((16, [0x01], False, True), {}, "FE 10 C0 01 01 FD"),
            ((16, [0x01]), {"priority": None, "can_high_speed": "yes"}, "FE 10 C0 01 01 FD"),
            ((0, [0xC1]), {}, "FE 00 00 01 C1 FD"),
            ((16382, [0x01]), {}, "FE FE 3F 01 01 FD"),
            ((16.9, [1, 2, 255]), {}, "FE 10 00 03 01 02 FF FD"),
            ((), {"address": 0x123, "data": [True]}, "FE 23 01 01 01 FD"),
        ],
    )
    def test_frames_on_the_wire(self, usb, adapter, args, kwargs, wire):
        assert usb._send_TWX(*args, **kwargs) is True
        assert adapter.wait_for_frames(1) == [h(wire)]

    def test_largest_payload_makes_a_64_byte_frame(self, usb, adapter):
        assert usb._send_TWX(16, list(range(59))) is True
        (f,) = adapter.wait_for_frames(1)
        assert len(f) == 64 and f[:4] == h("FE 10 00 3B") and f[4:-1] == bytes(range(59)) and f[-1] == 0xFD

    @pytest.mark.parametrize(
        "address, data, logged",
        [
            (16, [0] * 60, (logging.WARNING, "Invalid payload length for address 16 - len 60")),
            (16, [], (logging.WARNING, "Invalid payload length for address 16 - len 0")),
            (16383, [1], (logging.ERROR, "Invalid TWX ID: 16383")),
            (16383, [0] * 60, (logging.ERROR, "Invalid TWX ID: 16383")),
            (-1, [1], (logging.ERROR, "Invalid TWX ID: -1")),
        ],
    )
    def test_refused_frames_are_logged_and_not_written(self, usb, adapter, caplog, address, data, logged):
        assert usb._send_TWX(address, data) is False
        assert messages(caplog) == [logged]
        usb._send_TWX(16, [7])  # a marker: the refused frame must not precede it
        assert adapter.wait_for_frames(1) == [h("FE 10 00 01 07 FD")]

    @pytest.mark.parametrize(
        "address, data, error, text",
        [
            ("16", [1], TypeError, r"^Argument 'address' has incorrect type \(expected int, got str\)$"),
            (16, b"\x01", TypeError, r"^Argument 'data' has incorrect type \(expected list, got bytes\)$"),
            (16, (1,), TypeError, r"^Argument 'data' has incorrect type \(expected list, got tuple\)$"),
            (16, None, TypeError, r"^Argument 'data' has incorrect type \(expected list, got NoneType\)$"),
            (16, type("L", (list,), {})([1]), TypeError, r"expected list, got L\)\. Subclasses of built-in"),
            (16, [256], ValueError, None),
            (16, ["x"], TypeError, None),
        ],
    )
    @pytest.mark.parametrize("connected", [True, False])
    def test_argument_errors(self, adapter, caplog, address, data, error, text, connected):
        t = TwxOverUsb(adapter.port, connect_on_init=connected)
        try:
            with pytest.raises(error, match=text):
                t._send_TWX(address, data)
            assert caplog.records == []
        finally:
            t.close()

    def test_one_write_per_frame_and_write_errors_reach_the_caller(self, usb, monkeypatch):
        writes = []
        monkeypatch.setattr(usb._ser, "write", writes.append)
        assert usb._send_TWX(16, [1, 2]) is True
        assert writes == [h("FE 10 00 02 01 02 FD")] and type(writes[0]) is bytes

        def broken(data):
            raise serial.SerialException("write failed")

        monkeypatch.setattr(usb._ser, "write", broken)
        with pytest.raises(serial.SerialException, match="write failed"):
            usb._send_TWX(16, [1])
        assert not usb._send_lock.locked()

    def test_closed_port(self, adapter, caplog):
        t = TwxOverUsb(adapter.port, connect_on_init=False)
        assert t._send_TWX(16, [1]) is False
        assert messages(caplog) == [(logging.WARNING, "Serial port not connected")]

    def test_frames_from_several_threads_do_not_interleave(self, usb, adapter):
        """A write that goes out piecemeal must still keep each frame whole on the line."""
        real_write = usb._ser.write

        def piecemeal(data):
            for i in range(len(data)):
                real_write(data[i : i + 1])
                time.sleep(0)  # let another sender run between bytes
            return len(data)

        usb._ser.write = piecemeal
        senders, per_sender = 4, 25

        def send(k):
            for i in range(per_sender):
                usb._send_TWX(16 + k, [k, i, 0xFE, 0xFD])

        threads = [threading.Thread(target=send, args=(k,)) for k in range(senders)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        frames = adapter.wait_for_frames(senders * per_sender, timeout=5)
        expected = {h(f"FE {16 + k:02X} 00 04 {k:02X} {i:02X} FE FD FD") for k in range(senders) for i in range(per_sender)}
        assert set(frames) == expected and len(frames) == len(expected)

    def test_a_callback_on_the_reader_thread_can_send(self, usb, adapter):
        """The reader holds _lock while a callback runs; the send path must not need it."""
        sent = threading.Event()
        usb.set_callback(0, lambda a, p, pr: (usb._send_TWX(16, [0x55]), sent.set()))
        usb._send_TWX(0, [0x40])  # the adapter answers the ping with its beacon
        assert sent.wait(2)
        assert adapter.wait_for_frames(2)[1] == h("FE 10 00 01 55 FD")


class TestDiscovery:
    @staticmethod
    def port(device, vid, pid):
        return types.SimpleNamespace(device=device, vid=vid, pid=pid)

    @pytest.fixture
    def listing(self, monkeypatch):
        ports = []
        monkeypatch.setattr(serial.tools.list_ports, "comports", lambda: list(ports))
        return ports

    def test_get_ports_keeps_adapter_ids_only(self, listing):
        listing += [
            self.port("/dev/a", 0x0483, 0xA540),
            self.port("/dev/b", 0x0483, 0xA54A),
            self.port("/dev/c", 0x0483, 0xA54B),
            self.port("/dev/d", 0x0484, 0xA540),
            self.port("/dev/e", None, None),
            self.port("/dev/f", 0x0483, None),
            self.port("/dev/g", 0x0483, 0xA53F),
        ]
        assert TwxOverUsb.get_ports() == ["/dev/a", "/dev/b"]

    @pytest.mark.parametrize(
        "devices, result, logged",
        [
            (["/dev/ttyACM0"], "/dev/ttyACM0", []),
            ([], "", [(logging.WARNING, "No serial ports found")]),
            (
                ["/dev/ttyACM0", "/dev/ttyACM1"],
                "",
                [
                    (
                        logging.WARNING,
                        "Found multiple serial ports. Manually select one. Available ports: "
                        "['/dev/ttyACM0', '/dev/ttyACM1']",
                    )
                ],
            ),
        ],
    )
    def test_get_port(self, listing, caplog, devices, result, logged):
        listing += [self.port(d, 0x0483, 0xA545) for d in devices]
        assert TwxOverUsb.get_port() == result
        assert messages(caplog) == logged
        assert all(r.name == "twx_api.twx_over_usb" for r in caplog.records)

    @pytest.mark.timeout(20)
    @pytest.mark.parametrize("port_arg", [(), ("",), (None,)])
    def test_connect_discovers_the_single_adapter(self, listing, adapter, port_arg):
        listing.append(self.port(adapter.port, 0x0483, 0xA540))
        t = TwxOverUsb(connect_on_init=False)
        try:
            assert t.connect(*port_arg) is True
            assert t._port == adapter.port and t.is_connected
        finally:
            t.close()

    def test_discovery_is_the_class_own_also_in_a_subclass(self, listing, adapter):
        listing.append(self.port(adapter.port, 0x0483, 0xA540))

        class Mine(TwxOverUsb):
            get_ports = staticmethod(lambda: ["/dev/not-this-one", "/dev/nor-this-one"])
            get_port = staticmethod(lambda: "/dev/not-this-one")

        class OnlyPorts(TwxOverUsb):
            get_ports = Mine.get_ports

        assert OnlyPorts.get_port() == adapter.port
        t = Mine(connect_on_init=False)
        try:
            assert t.connect() is True and t._port == adapter.port
        finally:
            t.close()

    @pytest.mark.parametrize("count", [0, 2])
    def test_connect_without_a_single_adapter(self, listing, caplog, count):
        listing += [self.port(f"/dev/x{i}", 0x0483, 0xA540) for i in range(count)]
        t = TwxOverUsb()
        assert not t.is_connected and t._port == "" and t._polling_thread is None
        assert len(caplog.records) == 1 and caplog.records[0].levelno == logging.WARNING

    # The with block's entry connects a transport that is not connected, so
    # discovery runs once more after the constructor's and logs again.
    @pytest.mark.parametrize(
        "count, message",
        [
            (0, "No serial ports found"),
            (2, "Found multiple serial ports. Manually select one. Available ports: ['/dev/x0', '/dev/x1']"),
        ],
    )
    @pytest.mark.parametrize("connect_on_init, times", [(True, 2), (False, 1)])
    def test_with_block_discovers_again(self, listing, caplog, count, message, connect_on_init, times):
        listing += [self.port(f"/dev/x{i}", 0x0483, 0xA540) for i in range(count)]
        with TwxOverUsb(connect_on_init=connect_on_init) as t:
            assert not t.is_connected and t._polling_thread is None
        assert messages(caplog) == [(logging.WARNING, message)] * times


class TestConnection:
    def test_construction_without_connecting(self, adapter):
        t = TwxOverUsb(adapter.port, False)
        assert list(vars(t))[:7] == [
            "logger", "_callbacks", "_lock", "_port", "_ser", "_polling_thread_event", "_polling_thread"
        ]
        assert t._port == adapter.port and not t.is_connected and not t._ser.is_open
        assert (t._ser.baudrate, t._ser.timeout, t._ser.inter_byte_timeout) == (115200, 0.8, 0.1)
        assert t.logger.name == "twx_api._twx"
        assert t.connect() is True and t.is_connected and t._ser.port == adapter.port
        assert t._polling_thread.daemon and t._polling_thread.is_alive()
        t.close()

    @pytest.mark.parametrize("where", ["constructor", "connect", "deprecated"])
    @pytest.mark.parametrize("port", [5, b"/dev/x", type("S", (str,), {})("/dev/x")])
    def test_port_type(self, where, port, recwarn):
        with pytest.raises(TypeError, match=r"^Argument 'port' has incorrect type \(expected str, got "):
            if where == "constructor":
                TwxOverUsb(port)
            elif where == "connect":
                TwxOverUsb(connect_on_init=False).connect(port)
            else:
                TWX_over_USB(port, False)
        assert len(recwarn) == 0

    def test_half_constructed_transport_finalises_quietly(self, monkeypatch):
        seen = []
        monkeypatch.setattr(sys, "unraisablehook", seen.append)
        with pytest.raises(TypeError):
            TwxOverUsb(5)
        gc.collect()
        assert seen == []

    # The second name is how a path whose bytes are no UTF-8 arrives as a str.
    @pytest.mark.parametrize("port", ["/dev/does-not-exist-twx", "/dev/does-not-exist-\udcff"])
    def test_unopenable_port(self, caplog, port):
        t = TwxOverUsb(port)
        (level, text), = messages(caplog)
        assert level == logging.ERROR and text.startswith(f"Couldn't connect to port {port}: ")
        assert not t.is_connected and t._polling_thread is None and t._port == port

    def test_error_after_opening_closes_the_port_again(self, adapter, monkeypatch):
        t = TwxOverUsb(adapter.port, connect_on_init=False)
        monkeypatch.setattr(t._ser, "flushOutput", lambda: (_ for _ in ()).throw(OSError("flush failed")))
        with pytest.raises(OSError, match="flush failed"):
            t.connect()
        assert not t._ser.is_open and not t.is_connected and t._polling_thread is None

    def test_connect_discards_what_waits_before_the_reader_starts(self, adapter, monkeypatch):
        calls = []

        class Port(serial.Serial):
            def flushInput(self):
                calls.append("flushInput")
                super().flushInput()

            def flushOutput(self):
                calls.append("flushOutput")
                super().flushOutput()
                adapter.inject(b"\x01\x02\x03")  # arrives after the input was flushed

            @property
            def in_waiting(self):
                calls.append("in_waiting")
                return 3

            def read(self, size=1):
                if threading.current_thread() is threading.main_thread():
                    calls.append(("read", size))
                return super().read(size)

        monkeypatch.setattr(serial, "Serial", Port)
        t = TwxOverUsb(adapter.port, connect_on_init=False)
        try:
            assert t.connect() is True
            assert calls == ["flushInput", "flushOutput", "in_waiting", ("read", 3)]
        finally:
            t.close()

    def test_reconnect_replaces_the_reader(self, usb, adapter):
        first = usb._polling_thread
        assert usb.connect() is True
        assert not first.is_alive() and usb._polling_thread is not first and usb.is_connected
        got = threading.Event()
        usb.set_callback(16, lambda *a: got.set())
        adapter.send(16, [1])
        assert got.wait(2)

    def test_disconnect_is_idempotent_and_leaves_callbacks(self, usb):
        usb.set_callback(16, print)
        usb.disconnect()
        assert wait_until(lambda: not usb._ser.is_open)
        assert not usb.is_connected and not usb._polling_thread.is_alive()
        usb.disconnect()
        usb.disconnect()
        assert usb._callbacks == {16: print}

    def test_context_use_connects_and_disconnects(self, adapter):
        with TwxOverUsb(adapter.port, connect_on_init=False) as t:
            assert t.is_connected
        assert not t.is_connected and wait_until(lambda: not t._ser.is_open)

    def test_enter_bootloader(self, usb, adapter, monkeypatch):
        pauses = []
        real_sleep = time.sleep
        monkeypatch.setattr(time, "sleep", lambda s: (pauses.append((s, usb.is_connected)), real_sleep(s)))
        assert usb.enter_bootloader() is None
        # the pause comes after the command and before the link is closed
        assert pauses == [(0.1, True)] and not usb.is_connected
        monkeypatch.undo()
        assert adapter.wait_for_frames(1) == [h("FE 00 00 01 C1 FD")]
        assert TwxOverUsb.enter_bootloader.__doc__ == "To put the CAN adapter itself into bootloader mode"
        assert TwxOverUsb.get_port.__doc__ == "Autodiscover the serial port for TWX over USB"

    def test_enter_bootloader_on_a_closed_port(self, adapter, caplog, monkeypatch):
        pauses = []
        monkeypatch.setattr(time, "sleep", pauses.append)
        TwxOverUsb(adapter.port, connect_on_init=False).enter_bootloader()
        assert messages(caplog) == [(logging.WARNING, "Serial port not connected")] and pauses == [0.1]

    def test_deprecated_class_name(self, adapter):
        with pytest.warns(FutureWarning) as rec:
            t = TWX_over_USB(adapter.port, connect_on_init=False, logger=logging.getLogger("x"))
        assert [str(w.message) for w in rec] == ["TWX_over_USB is deprecated; use TwxOverUsb instead."]
        assert rec[0].filename == __file__
        assert isinstance(t, TwxOverUsb) and not t.is_connected and t.logger.name == "x"
        assert TwxOverUsb.__doc__ is None and "TwxOverUsb" in TWX_over_USB.__doc__

    def test_operations_in_order(self):
        assert [n for n in vars(TwxOverUsb) if not n.startswith("__") or n == "__init__"] == [
            "__init__", "connect", "disconnect", "_polling_thread_worker", "_process_pkt", "_send_TWX",
            "enter_bootloader", "get_ports", "get_port", "is_connected",
        ]  # fmt: skip
        assert [n for n in vars(twx_over_usb) if not n.startswith("__")] == [
            "TWX", "parse_usb_address_flags", "build_usb_address_flags", "logger", "TwxOverUsb", "TWX_over_USB"
        ]  # fmt: skip
        assert twx_over_usb.logger is logging.getLogger("twx_api.twx_over_usb")


def test_bare_and_package_names_in_one_process(bare_path, adapter):
    for name in ("twx_over_usb", "_twx", "_protocol"):
        sys.modules.pop(name, None)
    bare = importlib.import_module("twx_over_usb")
    assert bare is not twx_over_usb
    assert bare.TwxOverUsb.__mro__[1].__module__ == "_twx"
    assert twx_over_usb.TwxOverUsb.__mro__[1].__module__ == "twx_api._twx"
    with bare.TwxOverUsb(adapter.port) as t:
        t._send_TWX(16, [1])
        assert adapter.wait_for_frames(1) == [h("FE 10 00 01 01 FD")]


@pytest.mark.parametrize("stand_in", ["_twx", "_protocol"])
def test_a_bare_module_without_the_names_falls_back_to_the_package(bare_path, monkeypatch, stand_in):
    import importlib.util

    from twx_api import _protocol, _twx

    before = set(sys.modules)
    monkeypatch.setitem(sys.modules, stand_in, types.ModuleType(stand_in))
    try:
        found = importlib.util.spec_from_file_location(f"fallback_{stand_in}.twx_over_usb", twx_over_usb.__file__)
        copy = importlib.util.module_from_spec(found)
        found.loader.exec_module(copy)
        # all three names come from the package modules
        assert copy.TWX is _twx.TWX
        assert copy.parse_usb_address_flags is _protocol.parse_usb_address_flags
        assert copy.build_usb_address_flags is _protocol.build_usb_address_flags
    finally:
        for name in set(sys.modules) - before - {stand_in}:
            del sys.modules[name]


INIT_SIGNATURE = (
    "(self, port: Optional[str] = None, connect_on_init: bool = True, logger: Optional[logging.Logger] = None)"
)


USB_SIGNATURES = [
    ("__init__", INIT_SIGNATURE),
    ("connect", "(self, port: Optional[str] = None)"),
    ("disconnect", "(self) -> None"),
    ("_polling_thread_worker", "(self)"),
    ("_process_pkt", "(self, address, pkt, priority_bit)"),
    ("_send_TWX", "(self, address, data, priority=True, can_high_speed=False)"),
    ("enter_bootloader", "(self) -> None"),
    ("get_ports", "() -> list[str]"),
    ("get_port", "() -> str"),
]


@pytest.mark.parametrize(
    "cls, name, signature",
    [(TwxOverUsb, name, signature) for name, signature in USB_SIGNATURES] + [(TWX_over_USB, "__init__", INIT_SIGNATURE)],
)
def test_signatures_and_qualified_names(cls, name, signature):
    f = getattr(cls, name)
    assert str(inspect.signature(f)) == signature
    assert (f.__name__, f.__qualname__, f.__module__) == (name, f"{cls.__name__}.{name}", "twx_api.twx_over_usb")
    hints = typing.get_type_hints(f)
    assert hints.get("port", typing.Optional[str]) == typing.Optional[str]
    assert hints.get("logger", typing.Optional[logging.Logger]) == typing.Optional[logging.Logger]


def test_is_connected_getter_is_named_after_the_class():
    fget = vars(TwxOverUsb)["is_connected"].fget
    assert fget.__qualname__ == "TwxOverUsb.is_connected" and str(inspect.signature(fget)) == "(self, /)"


# Both classes written as plain Python from the table above: a wrong call
# fails with what the running interpreter says for these defs.
PLAIN = plain_python(
    plain_class_source("TwxOverUsb", USB_SIGNATURES, static=("get_ports", "get_port"))
    + plain_class_source("TWX_over_USB", [("__init__", INIT_SIGNATURE)], base="TwxOverUsb")
)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, t: m.TwxOverUsb(None, False, None, 4),
        lambda m, t: m.TwxOverUsb(prt="x"),
        lambda m, t: m.TWX_over_USB(port=None, connect=False),
        lambda m, t: t.connect("a", "b"),
        lambda m, t: t._send_TWX(16),
        lambda m, t: t._send_TWX(16, [1], True, False, 0),
        lambda m, t: t._send_TWX(16, [1], high_speed=True),
        lambda m, t: t._process_pkt(16, b""),
        lambda m, t: t.disconnect(1),
        lambda m, t: m.TwxOverUsb.get_ports(1),
    ],
)
def test_wrong_calls(adapter, caplog, recwarn, call):
    t = TwxOverUsb(adapter.port, connect_on_init=False)
    message = type_error_text(call, twx_over_usb, t)
    assert message == type_error_text(call, PLAIN, bare_instance(PLAIN.TwxOverUsb))
    assert caplog.records == [] and len(recwarn) == 0


class TestSendPathLooksUpItsHelpers:
    """The send path asks the module and the transport for its checks and its header word at each call."""

    @pytest.mark.parametrize(
        "override, address, data, wire",
        [
            ({"_check_twx_id_range": lambda self, address: True}, 20000, [1], "FE 20 0E 01 01 FD"),
            ({"_check_twx_id_range": lambda self, address: True}, -1, [1], "FE FF 3F 01 01 FD"),
            ({"_check_twx_id_range": lambda self, address: True}, 10**30, [1], "FE 00 00 01 01 FD"),
            ({"_check_twx_payload_size": lambda self, data: True}, 16, [], "FE 10 00 00 FD"),
        ],
    )
    def test_subclass_checks(self, adapter, override, address, data, wire):
        with type("Lenient", (TwxOverUsb,), override)(adapter.port) as t:
            assert t._send_TWX(address, data) is True
            assert adapter.wait_for_frames(1) == [h(wire)]

    def test_checks_replaced_on_the_instance(self, usb, adapter, caplog):
        seen = []
        usb._check_twx_id_range = lambda address: seen.append(address) or False
        assert usb._send_TWX(16.5, [1]) is False
        assert seen == [16] and messages(caplog) == [(logging.ERROR, "Invalid TWX ID: 16")]
        usb._check_twx_id_range = lambda address: True
        usb._check_twx_payload_size = lambda data: seen.append(data) or False
        assert usb._send_TWX(16, [1, 2]) is False
        assert seen[-1] == [1, 2] and messages(caplog)[-1] == (logging.WARNING, "Invalid payload length for address 16 - len 2")

    def test_deleted_header_word_builder_is_a_name_error(self, usb_module_copy, adapter):
        with usb_module_copy.TwxOverUsb(adapter.port) as t:
            builder = usb_module_copy.build_usb_address_flags
            del usb_module_copy.build_usb_address_flags
            with pytest.raises(NameError, match=r"^name 'build_usb_address_flags' is not defined$"):
                t._send_TWX(16, [1])
            usb_module_copy.build_usb_address_flags = builder
            t._send_TWX(16, [7])  # a marker: nothing was written before it
            assert adapter.wait_for_frames(1) == [h("FE 10 00 01 07 FD")]

    def test_patched_header_word(self, usb, adapter, monkeypatch):
        calls = []
        monkeypatch.setattr(
            twx_over_usb, "build_usb_address_flags", lambda *a, **k: calls.append((a, k)) or 0x1234
        )
        assert usb._send_TWX(16, [1], priority=None, can_high_speed=1) is True
        assert calls == [((16,), {"priority": False, "can_high_speed": True})]
        assert adapter.wait_for_frames(1) == [h("FE 34 12 01 01 FD")]


class SinkPort:
    is_open = True

    def __init__(self, error=None):
        self.error = error

    def write(self, data):
        if self.error:
            raise self.error
        return len(data)


@pytest.mark.parametrize(
    "lock_attr, run, body_error",
    [
        ("_lock", lambda t: t._process_pkt(16, b"\x01", 0), None),
        ("_lock", lambda t: t._process_pkt(16, b"\x01", 0), ValueError("callback failed")),
        ("_send_lock", lambda t: t._send_TWX(16, [1]), None),
        ("_send_lock", lambda t: t._send_TWX(16, [1]), serial.SerialException("write failed")),
    ],
)
def test_an_error_leaving_a_lock(monkeypatch, lock_attr, run, body_error):
    """As from `with lock:` the lock is released either way; the body's own error is the one raised, and an
    error of __exit__ after it goes to the unraisable hook, while after a clean body it reaches the caller."""
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: unraisable.append(str(args.exc_value)))
    t = TwxOverUsb(connect_on_init=False)
    t._ser = SinkPort(body_error if lock_attr == "_send_lock" else None)

    def callback(*args):
        if body_error:
            raise body_error

    t.set_callback(16, callback)
    setattr(t, lock_attr, FailingExitLock())
    with pytest.raises(Exception) as info:
        run(t)
    if body_error:
        assert info.value is body_error
    else:
        assert type(info.value) is RuntimeError and str(info.value) == "exit failed"
    assert unraisable == (["exit failed"] if body_error else [])
    assert not getattr(t, lock_attr).lock.locked()
    t._ser = None


class TestStopUnderLoad:
    """Closing the port and writing to it exclude each other; stopping a busy link raises nothing."""

    def test_the_port_is_not_closed_under_a_write(self, usb):
        entered, release = threading.Event(), threading.Event()
        seen, results = [], []
        real_write = usb._ser.write

        def slow_write(data):
            entered.set()
            release.wait(5)
            seen.append(usb._ser.is_open)
            return real_write(data)

        usb._ser.write = slow_write
        sender = threading.Thread(target=lambda: results.append(usb._send_TWX(16, [1])))
        sender.start()
        assert entered.wait(2)
        threading.Timer(0.2, release.set).start()
        usb.close()  # waits for the write before the reader may close the port
        sender.join(5)
        usb._polling_thread.join(5)
        assert seen == [True] and results == [True] and not usb._ser.is_open

    def test_the_reader_does_not_close_the_port_under_a_wake_up(self, usb, adapter):
        """disconnect wakes the reader after clearing the run event; the reader, woken by a frame meanwhile,
        must not close the port and its wake-up pipe while the wake-up is under way."""
        ser = usb._ser

        def slow_cancel_read():  # pyserial's own steps, with room between them for the reader to leave
            if ser.is_open:
                adapter.send(16, [1])
                wait_until(lambda: not ser.is_open, timeout=0.3)
                os.write(ser.pipe_abort_read_w, b"x")

        ser.cancel_read = slow_cancel_read
        usb.close()
        usb._polling_thread.join(5)
        assert not usb._polling_thread.is_alive() and not ser.is_open

    @pytest.mark.timeout(60)
    def test_stopping_under_a_sending_thread(self):
        """Hundreds of close, disconnect and unplug trials, reconnecting in between: the sender sees only
        written frames, the closed port's false, or (after an unplug) pyserial's SerialException; the
        stopping thread and the reader see nothing."""
        from support.link_stress import run_stop_trials

        n = 300
        counts = run_stop_trials(n, seed=12, unplug_every=10)
        assert counts.faults() == {}, counts.report()
        assert counts.trials == n
        # every trial ended with the sender seeing the stopped link, one way or the other
        assert counts.sent[False] + sum(counts.sender.values()) == n
        assert counts.sent[True] >= n
