"""The reader thread: framing, resynchronisation, dispatch and how it ends."""

import logging
import os
import queue
import subprocess
import sys
import threading
import time
import traceback

import pytest
import serial

from support.helpers import h, wait_until
from support.reader_state import count_iterations
from support.adapter import frame
from support.routes import ROUTES, open_routed
from twx_api.twx_over_usb import TwxOverUsb

pytestmark = pytest.mark.timeout(20)

MARK = 99  # a frame to this address tells that everything injected before it has been read

# Every test here that uses `usb` runs on each of the reader's routes.


@pytest.fixture(params=ROUTES)
def usb(request, adapter, monkeypatch):
    t = open_routed(adapter.port, request.param, monkeypatch)
    assert t.is_connected
    try:
        yield t
    finally:
        t.close()
        t._polling_thread.join(2.0)


@pytest.fixture
def received(usb):
    """Every dispatched (address, payload, priority bit), in order; callbacks on 16, 17, 16382, 16383 and MARK."""
    q = queue.Queue()
    for address in (16, 17, 16382, 16383, MARK):
        usb.set_callback(address, lambda *args: q.put(args))
    return q


def until_mark(q, timeout=3.0):
    """Deliveries up to the marker frame (excluded)."""
    out = []
    deadline = time.monotonic() + timeout
    while True:
        item = q.get(timeout=max(0.01, deadline - time.monotonic()))
        if item[0] == MARK:
            return out
        out.append(item)


MARKER = frame(MARK, [0])


@pytest.mark.parametrize(
    "stream, expected",
    [
        pytest.param(frame(16, [1]) + frame(17, [2, 3], 1), [(16, [1], 0), (17, [2, 3], 1)], id="concatenated"),
        pytest.param(h("FE 10 80 00 FD"), [(16, [], 1)], id="empty-payload"),
        pytest.param(h("FE FF FF 01 07 FD"), [(16383, [7], 1)], id="header-word-ffff"),
        pytest.param(frame(16382, [1], 0, 1), [(16382, [1], 0)], id="start-byte-in-header-high-speed-not-passed"),
        pytest.param(frame(32, [1]) + frame(16, [2]), [(16, [2], 0)], id="unregistered-address-dropped"),
        # Length 60: the header is dropped and hunting starts right after it, so
        # a frame among the following bytes is still found.
        pytest.param(h("FE 10 00 3C") + frame(16, [42]) + bytes(55), [(16, [42], 0)], id="length-above-59"),
        pytest.param(frame(16, [1])[:-1] + b"\x00" + frame(16, [2]), [(16, [2], 0)], id="wrong-end-byte"),
        # In step, the 4-byte read takes 00 11 FE 10: the start byte is gone, so is the frame.
        pytest.param(h("00 11 FE 10 00 01 05 FD") + frame(17, [9]), [(17, [9], 0)], id="frame-lost-in-step"),
        pytest.param(bytes([1, 2, 3, 0xFD, 0, 0x10]) + frame(16, [5]), [(16, [5], 0)], id="noise-then-frame"),
        # While hunting: 00 is skipped, the frame after it is found.
        pytest.param(h("00 00 00 00") + h("00 FE 10 00 01 2A FD"), [(16, [42], 0)], id="hunting-skips-a-byte"),
    ],
)
def test_stream(usb, adapter, received, stream, expected):
    adapter.inject(stream + MARKER)
    assert until_mark(received) == expected


@pytest.mark.parametrize("cut", [2, 4, 7])
def test_split_frame_with_a_pause(usb, adapter, received, cut):
    iterations = count_iterations(usb)
    data = frame(16, [1, 2, 3, 4, 5])
    adapter.inject(data[:cut])
    assert wait_until(lambda: adapter.unread() == 0)  # the reader has the first part
    # A pause on the line longer than the inter-character time (0.1 s) does
    # not end the read that waits for the rest.
    assert not iterations.passes(iterations.count, 0.2)
    adapter.inject(data[cut:] + MARKER)
    assert until_mark(received) == [(16, [1, 2, 3, 4, 5], 0)]


def test_idle_line_then_a_frame(usb, adapter, received, monkeypatch):
    """An empty header read makes the reader hunt byte by byte; the next frame is still delivered."""
    hunting = threading.Event()
    real_read = usb._ser.read

    def read(n):
        data = real_read(n)
        if n == 1 and not data:
            hunting.set()
        return data

    monkeypatch.setattr(usb._ser, "read", read)
    assert hunting.wait(3)
    adapter.inject(frame(16, [42]) + MARKER)
    assert until_mark(received) == [(16, [42], 0)]


def test_callback_runs_under_the_lock_with_a_fresh_list(usb, adapter):
    seen = []
    done = threading.Event()

    def callback(address, payload, priority_bit):
        seen.append((usb._lock.locked(), threading.current_thread() is usb._polling_thread, payload))
        payload.append(0)  # the next delivery gets its own list
        if len(seen) == 2:
            done.set()

    usb.set_callback(16, callback)
    adapter.inject(frame(16, [1]) + frame(16, [1]))
    assert done.wait(2)
    assert seen == [(True, True, [1, 0]), (True, True, [1, 0])]
    assert type(seen[0][2]) is list and seen[0][2] is not seen[1][2]


# A message that is no valid UTF-8 (a lone surrogate) is logged as it is, too;
# a KeyError's text is only the key, so the record carries the traceback.
@pytest.mark.parametrize(
    "error, arg, text",
    [(ValueError, "x", "x"), (ValueError, "undecodable \udcff", "undecodable \udcff"), (KeyError, "TORQUE_FB", "'TORQUE_FB'")],
)
def test_failing_callback_is_logged_with_its_traceback_and_the_reader_resynchronises(usb, adapter, received, caplog,
                                                                                     error, arg, text):
    def fail(*args):
        raise error(arg)

    usb.set_callback(18, fail)
    # A stray byte after the failing frame: a reader that hunts again skips it
    # and finds the next frame; one left in step would read it into a header
    # with the next frame's start byte, and lose that frame.
    adapter.inject(frame(18, [1]) + b"\x00" + frame(16, [2]) + MARKER)
    assert until_mark(received) == [(16, [2], 0)]
    (record,) = caplog.records
    assert (record.levelno, record.getMessage()) == (logging.WARNING, f"Error in polling thread: {text}")
    exc_type, exc, tb = record.exc_info
    assert exc_type is error and exc.args == (arg,)
    assert traceback.extract_tb(tb)[-1].name == "fail"
    assert usb.is_connected


def test_unplug_ends_the_reader_quietly(usb, adapter, caplog):
    thread = usb._polling_thread
    adapter.unplug()
    thread.join(3)
    assert not thread.is_alive()
    assert not usb.is_connected and not usb._ser.is_open and not usb._polling_thread_event.is_set()
    assert caplog.records == []


@pytest.mark.parametrize(
    "exc, handled",
    [
        # The reader's own stop signals: the run event is cleared and the loop ends normally.
        (serial.SerialException, True),
        (serial.PortNotOpenError, True),
        (KeyboardInterrupt, True),
        # Anything else ends the thread at once, and says so (threading drops a
        # SystemExit silently); the transport is still left closed.
        (SystemExit, False),
        (GeneratorExit, False),
    ],
)
def test_reader_ended_by_an_exception_from_a_callback(usb, adapter, caplog, exc, handled, monkeypatch):
    escaped = []
    monkeypatch.setattr(threading, "excepthook", lambda args: escaped.append(args.exc_type))
    usb.set_callback(16, lambda *a: (_ for _ in ()).throw(exc("why") if exc is SystemExit else exc()))
    thread = usb._polling_thread
    adapter.send(16, [1])
    thread.join(3)
    assert not thread.is_alive()
    assert not usb._polling_thread_event.is_set() and not usb._ser.is_open and not usb.is_connected
    assert escaped == ([] if handled else [exc])
    if handled:
        assert caplog.records == []
    else:
        (record,) = caplog.records
        why = "'why'" if exc is SystemExit else ""
        assert (record.levelno, record.getMessage()) == (logging.ERROR, f"Polling thread stopped by {exc.__name__}({why})")
        assert record.exc_info[0] is exc and traceback.extract_tb(record.exc_info[2])[-1].name == "<genexpr>"
    # a later connect reopens the port with a new reader
    got = queue.Queue()
    usb.set_callback(16, lambda *a: got.put(a))
    assert usb.connect() is True
    adapter.send(16, [2])
    assert got.get(timeout=2) == (16, [2], 0)


@pytest.mark.parametrize("how", ["disconnect", "close", "__del__"])
def test_stopping_from_a_callback_does_not_join_the_reader_itself(adapter, caplog, how, monkeypatch):
    raised = []
    monkeypatch.setattr(threading, "excepthook", lambda args: raised.append(args.exc_value))
    monkeypatch.setattr(sys, "unraisablehook", lambda args: raised.append(args.exc_value))
    t = TwxOverUsb(adapter.port)
    thread, ser = t._polling_thread, t._ser
    done = threading.Event()

    def callback(*args):
        getattr(t, how)()
        done.set()

    t.set_callback(16, callback)
    adapter.send(16, [1])
    assert done.wait(2)
    thread.join(3)
    assert not thread.is_alive() and not ser.is_open
    assert raised == [] and caplog.records == []


def test_late_reader_does_not_close_a_newer_connection(usb, adapter, received):
    """connect waits for a reader that outlived disconnect, so it cannot close the reopened port."""
    release = threading.Event()
    usb.set_callback(17, lambda *a: release.wait(5))
    old = usb._polling_thread
    adapter.send(17, [1])
    assert wait_until(lambda: usb._lock.locked())
    usb.disconnect()  # the reader is inside the callback: this returns after 1.0 s
    assert old.is_alive()
    threading.Timer(0.2, release.set).start()
    assert usb.connect() is True
    old.join(3)
    assert not old.is_alive() and usb.is_connected and usb._ser.is_open
    adapter.inject(frame(16, [3]) + MARKER)
    assert until_mark(received) == [(16, [3], 0)]


class Recording(TwxOverUsb):
    """Overrides what the reader calls for every frame: the reader must call the overrides."""

    def __init__(self, *args, **kwargs):
        self.seen = queue.Queue()
        self.checks = 0
        super().__init__(*args, **kwargs)

    @property
    def is_connected(self):
        self.checks += 1
        return super().is_connected

    def _process_pkt(self, address, pkt, priority_bit):
        self.seen.put((address, bytes(pkt), priority_bit))


def test_reader_calls_overrides_and_patched_globals(adapter, monkeypatch):
    from twx_api import twx_over_usb

    monkeypatch.setattr(twx_over_usb, "parse_usb_address_flags", lambda word: (word & 0xFF, 7, 0))
    with Recording(adapter.port) as t:
        adapter.send(0x1234, [1, 2])
        assert t.seen.get(timeout=2) == (0x34, b"\x01\x02", 7)
        assert t.checks > 0
        instance_calls = queue.Queue()
        monkeypatch.setattr(t, "_process_pkt", lambda *a: instance_calls.put(a))
        adapter.send(16, [3])
        assert instance_calls.get(timeout=2) == (16, b"\x03", 7)


def test_deleted_header_unpacker_is_logged_and_the_reader_goes_on(usb_module_copy, adapter, caplog):
    got = queue.Queue()
    with usb_module_copy.TwxOverUsb(adapter.port) as t:
        t.set_callback(16, lambda *args: got.put(args))
        unpacker = usb_module_copy.parse_usb_address_flags
        del usb_module_copy.parse_usb_address_flags
        adapter.send(16, [1])
        assert wait_until(lambda: caplog.records)
        assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
            (logging.WARNING, "Error in polling thread: name 'parse_usb_address_flags' is not defined")
        ]
        usb_module_copy.parse_usb_address_flags = unpacker
        adapter.send(16, [2])
        assert got.get(timeout=2) == (16, [2], 0) and t.is_connected


def test_every_whole_header_is_unpacked_before_its_length_is_judged(usb, adapter, received, monkeypatch):
    from twx_api import twx_over_usb

    words = []
    real = twx_over_usb.parse_usb_address_flags

    def parse(word):
        words.append(word)
        return real(word)

    monkeypatch.setattr(twx_over_usb, "parse_usb_address_flags", parse)
    adapter.inject(h("FE 34 12 3C") + bytes(61) + MARKER)
    assert until_mark(received) == []
    assert words[-2:] == [0x1234, MARK]


def test_hunting_tests_the_connection_before_every_byte(adapter):
    with Recording(adapter.port) as t:
        adapter.send(16, [1])
        assert t.seen.get(timeout=2) == (16, b"\x01", 0)
        before = t.checks
        # In step, the first four noise bytes make one header; each of the
        # others then costs an iteration of its own.
        adapter.inject(bytes(30) + frame(16, [2]))
        assert t.seen.get(timeout=3) == (16, b"\x02", 0)
        assert t.checks - before >= 27


@pytest.mark.parametrize("pkt", [b"\x01\x02", [1, 2], bytearray(b"\x01\x02")])
def test_process_pkt_dispatch(adapter, pkt):
    t = TwxOverUsb(adapter.port, connect_on_init=False)
    got = []
    t.set_callback(16, lambda *a: got.append(a))
    assert t._process_pkt(16, pkt, 1) is None
    assert t._process_pkt(address=17, pkt=pkt, priority_bit=0) is None  # no callback: dropped
    assert got == [(16, [1, 2], 1)] and type(got[0][1]) is list
    assert not t._lock.locked()


class PortReadCounter:
    """Counts the calls of pyserial's POSIX read on threads started while it is installed."""

    def __init__(self):
        import serial.serialposix

        self.code = serial.serialposix.Serial.read.__code__
        self.calls = 0

    def __call__(self, frame, event, arg):
        if event == "call" and frame.f_code is self.code:
            self.calls += 1

    def __enter__(self):
        threading.setprofile(self)
        return self

    def __exit__(self, *exc):
        threading.setprofile(None)


@pytest.mark.parametrize("route, through_read", [("direct", False), ("serial-subclass", True), ("patched-read", True)])
def test_which_route_reads_the_port(adapter, monkeypatch, route, through_read):
    got = queue.Queue()
    with PortReadCounter() as counter:
        t = open_routed(adapter.port, route, monkeypatch)
    try:
        t.set_callback(16, lambda *a: got.put(a))
        adapter.inject(frame(16, [1]) + frame(16, [2]))
        assert [got.get(timeout=2), got.get(timeout=2)] == [(16, [1], 0), (16, [2], 0)]
        assert (counter.calls > 0) is through_read
    finally:
        t.close()


def test_a_read_replaced_mid_stream_takes_over_without_losing_bytes(usb, adapter):
    """Bytes the reader has already taken from the port are delivered before the replaced read is used."""
    got, reads = queue.Queue(), []
    real_read = usb._ser.read

    def counting_read(size=1):
        reads.append(size)
        return real_read(size)

    def callback(address, payload, priority_bit):
        if payload == [0]:
            usb._ser.read = counting_read
        got.put(payload[0])

    usb.set_callback(16, callback)
    adapter.inject(b"".join(frame(16, [i]) for i in range(100)))
    assert [got.get(timeout=3) for _ in range(100)] == list(range(100))
    adapter.inject(frame(16, [100]))
    assert got.get(timeout=3) == 100 and reads


def test_a_longer_pause_than_the_read_timeout_loses_the_split_frame(usb, adapter, received):
    usb._ser.timeout = 0.1
    iterations = count_iterations(usb)
    data = frame(16, [1, 2, 3])
    adapter.inject(data[:5])
    assert wait_until(lambda: adapter.unread() == 0)  # the reader has the header and 1 of the 4 bytes after it
    assert iterations.passes(iterations.count, 2.0)  # that read ended on its timeout
    adapter.inject(data[5:] + frame(17, [4]) + MARKER)
    assert until_mark(received) == [(17, [4], 0)]


def select_error(timeout):
    """What the port's own read meets for this timeout: the error of the wait it makes, or None."""
    import select

    try:
        select.select([], [], [], timeout)
    except Exception as exc:
        return f"Error in polling thread: {exc}"
    return None


@pytest.mark.parametrize("timeout", [float("nan"), 1e10, float("inf")])
def test_a_timeout_out_of_a_waits_range_is_judged_as_the_ports_own_read(usb, adapter, received, caplog, timeout):
    """Every route reads as the port's own read would: a frame still arrives where that read takes the
    timeout, and its error is logged where it refuses it (instead of a wait that ends at once, or never)."""
    error = select_error(timeout if timeout == timeout else 0)  # the port's read waits no time for NaN
    usb._ser.timeout = timeout
    usb._ser.cancel_read()  # the current read ends; the next one has the new timeout
    if error is None:
        adapter.inject(frame(16, [7]) + MARKER)
        assert until_mark(received) == [(16, [7], 0)]
    else:
        assert wait_until(lambda: len(caplog.records) >= 3)
        assert {r.getMessage() for r in caplog.records} == {error}


@pytest.mark.parametrize("route", ROUTES)
def test_disconnect_wakes_a_reader_that_waits_without_timeout(adapter, monkeypatch, route):
    t = open_routed(adapter.port, route, monkeypatch, connect_on_init=False)
    t._ser.timeout = None  # only the wake-up can end the reader's read
    assert t.connect()
    reader = t._polling_thread
    t.close()
    reader.join(5)
    assert not reader.is_alive() and not t._ser.is_open


def test_a_port_closed_behind_the_readers_back_ends_it_quietly(usb, caplog, monkeypatch):
    escaped = []
    monkeypatch.setattr(threading, "excepthook", lambda args: escaped.append(args.exc_value))
    usb._ser.timeout = None
    reader = usb._polling_thread
    usb._ser.close()
    reader.join(5)
    assert not reader.is_alive() and not usb.is_connected
    assert escaped == []


# A script that leaves its transport running when it ends, its reader either
# waiting for the line (and back for the interpreter every 10 ms) or inside a
# callback that is still running when the script ends, and finishes (it
# prints) while the exit hook waits for it; a slow finaliser keeps the
# interpreter finalising meanwhile.
EXIT_PROBE = """
import os, pty, sys, threading, time, tty
import serial
route, where = sys.argv[1:]
if route == "serial-subclass":
    serial.Serial = type("PortSubclass", (serial.Serial,), {})
from twx_api.twx_over_usb import TwxOverUsb
master, slave = pty.openpty()
tty.setraw(slave)
t = TwxOverUsb(os.ttyname(slave), connect_on_init=False)
t._ser.timeout = 0.01
if route == "patched-read":
    real_read = t._ser.read
    t._ser.read = lambda size=1: real_read(size)
assert t.connect()
if where == "in-callback":
    import atexit
    started, ending = threading.Event(), threading.Event()
    def callback(*args):
        started.set()
        ending.wait(5)
        time.sleep(0.1)
        print("callback finished")
    t.set_callback(16, callback)
    os.write(master, bytes([0xFE, 0x10, 0x00, 0x01, 0x2A, 0xFD]))
    assert started.wait(5)
    # Registered after the library's exit hook, so run before it: the
    # callback goes on as the script ends.
    atexit.register(ending.set)
class SlowTeardown:
    def __del__(self):
        time.sleep(0.3)
slow = SlowTeardown()
print("left running")
"""


@pytest.mark.parametrize("where", ["waiting", "in-callback"])
@pytest.mark.parametrize("route", ROUTES)
def test_interpreter_exit_with_the_reader_running(route, where):
    """The reader is a daemon thread: the process ends normally around it, also when the reader wants the
    interpreter back while it is being finalised (it used to abort or crash the process there)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", EXIT_PROBE, route, where], capture_output=True, text=True, env=env, timeout=15
    )
    finished = "callback finished\n" if where == "in-callback" else ""
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "left running\n" + finished)


FORK_PROBE = """
import os, pty, sys, threading, time, tty, warnings
warnings.simplefilter("ignore")  # fork() with threads running
from twx_api.twx_over_usb import TwxOverUsb
master, slave = pty.openpty()
tty.setraw(slave)
t = TwxOverUsb(os.ttyname(slave))
inside, release = threading.Event(), threading.Event()
def callback(*args):
    inside.set()
    release.wait(10)
t.set_callback(16, callback)
os.write(master, bytes([0xFE, 0x10, 0x00, 0x01, 0x2A, 0xFD]))
assert inside.wait(5)
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    sys.exit(0)
os.waitpid(pid, 0)
print(round(time.monotonic() - t0, 2))
release.set()
t.close()
"""


def test_a_child_forked_while_the_reader_runs_a_callback_exits_at_once():
    """The child has no reader; it does not wait on its way out for the parent's reader to stand still."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", FORK_PROBE], capture_output=True, text=True, env=env, timeout=15)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 0.5


# Closing, reconnecting and sending from an exit handler registered before
# the library was imported, which therefore runs after the library's own.
LATE_CLOSE_PROBE = """
import atexit, os, pty, sys, time, tty
def cleanup():
    t0 = time.monotonic()
    t.close()
    closed = not t._ser.is_open
    try:
        sent = t.connect() and t._send_TWX(16, [1])
    except RuntimeError:  # the interpreter refuses a new reader thread at exit
        sent = "refused"
    t.close()
    print(closed, sent, not t._ser.is_open, time.monotonic() - t0 < 0.5)
atexit.register(cleanup)
from twx_api.twx_over_usb import TwxOverUsb
master, slave = pty.openpty()
tty.setraw(slave)
t = TwxOverUsb(os.ttyname(slave))
"""


def test_an_exit_handler_closes_and_reconnects_at_once():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", LATE_CLOSE_PROBE], capture_output=True, text=True, env=env, timeout=15)
    # 3.12 refuses to start threads once the interpreter is shutting down:
    # connect then raises its RuntimeError, and the port is still closed.
    sent = "refused" if sys.version_info[:2] == (3, 12) else "True"
    assert (done.returncode, done.stderr, done.stdout) == (0, "", f"True {sent} True True\n")


# How long the library's exit hook holds the interpreter's exit: the handler
# registered last runs first and marks the time, the one registered first
# runs last and reads it; the hook, registered at import, runs in between.
EXIT_WAIT_PROBE = """
import atexit, os, pty, sys, time, tty
import serial
marks = {}
atexit.register(lambda: print(time.monotonic() - marks["hook"] < 0.3))
route = sys.argv[1]
if route == "serial-subclass":
    serial.Serial = type("PortSubclass", (serial.Serial,), {})
from twx_api.twx_over_usb import TwxOverUsb
master, slave = pty.openpty()
tty.setraw(slave)
t = TwxOverUsb(os.ttyname(slave), connect_on_init=False)
if route == "patched-read":
    real_read = t._ser.read
    t._ser.read = lambda size=1: real_read(size)
assert t.connect()
from support.reader_state import wait_until_blocked_in_a_read
assert wait_until_blocked_in_a_read(t._polling_thread)  # its first read, 0.8 s long
atexit.register(lambda: marks.__setitem__("hook", time.monotonic()))
"""


@pytest.mark.parametrize("route", ROUTES)
def test_the_exit_hook_does_not_wait_out_a_read(route):
    """The readers are woken to stand still at exit: a read through the port's own read is not waited out."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", EXIT_WAIT_PROBE, route], capture_output=True, text=True, env=env, timeout=15)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "True\n")
