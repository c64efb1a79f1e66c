"""The USB transport's send lock never waits for its own thread, nor for a thread that is gone.

A thread inside a section of the lock (a write, a close) runs pyserial's Python code, where a garbage
collection may start and run a finaliser that stops an actuator of the same bus: that write is queued on the
section and written whole after it, before the lock is let go. A forked child does not wait for a lock that
a thread absent there held at the fork. Each case runs in a child interpreter with a deadline
(support/teardown.py), so that a wait for ever fails the test instead of the run.
"""

import sys

import pytest

from support.teardown import run_child

pytestmark = pytest.mark.timeout(120)

# Sends on a bus while controllers in reference cycles, each stopping the
# actuator in its finaliser, are left to the collector; gc's thresholds, each
# in turn, pick where collections start (inside pyserial's write, among other
# places). The
# port's far end is drained by another process, so that no thread of this
# one is needed to take what is written. Prints whether the wire holds every
# frame whole, and how many stops were asked for from within a write of the
# same thread.
COLLECTED_STOPS = r"""
import gc, sys, threading
from support.adapter import frame
from support.devices import STOP
from support.wire import DrainedBus
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

sends, how = int(sys.argv[1]), sys.argv[2]
drained = DrainedBus()
bus = drained.bus
act = Real(bus, 0x10)
main = threading.main_thread()
stopped = nested = 0

class Controller:
    def __init__(self, act):
        self.act = act
        self.me = self  # found only by the collector
        if how == "feedback callback":  # the cycle through the actuator, as a bound method
            act.set_feedback_callback(self.on_feedback)

    def on_feedback(self, address, values):
        pass

    def __del__(self):
        global stopped, nested
        nested += threading.current_thread() is main and bus._send_lock.locked()
        self.act.stop()
        stopped += 1

SETPOINT = [0x04, 0, 0, 0x80, 0x3F]
for threshold in range(3, 21):
    gc.set_threshold(threshold)
    for _ in range(sends):
        Controller(act)
        bus._send_TWX(0x10, SETPOINT)
act.set_feedback_callback(None)
gc.set_threshold(700)
gc.collect()
seen = drained.frames({frame(0x10, SETPOINT): "setpoint", frame(0x10, [STOP]): "stop"})
print(seen.count("setpoint") == 18 * sends, seen.count("stop") == stopped, nested > 0)
"""


@pytest.mark.parametrize("how", ["cycle of its own", "feedback callback"])
def test_a_finaliser_that_stops_an_actuator_inside_a_write_of_its_own_thread(how):
    """The stop asked for from within the write is written whole, after that write's frame; none is lost, and
    no frame is cut by another."""
    status, out, err = run_child(COLLECTED_STOPS, "300", how)
    assert (status, err, out) == (0, "", "True True True\n")


# A thread of the parent is inside a write of the bus (its send lock held)
# when the parent forks; the child, whose copy of the port went with the
# parent's reader, connects again, stops the actuator and closes the bus, and
# the parent's adapter records what the child wrote on the shared port.
FORK_IN_A_WRITE = r"""
import os, sys, threading, time, warnings
from support.adapter import EmulatedAdapter, frame
from support.devices import STOP
from support.wire import held_in_a_write
from twx_api.tavric_actuator_real import TavricActuatorReal as Real
from twx_api.twx_over_usb import TwxOverUsb

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads, from 3.12 on
adapter = EmulatedAdapter().start()
bus = TwxOverUsb(adapter.port)
act = Real(bus, 0x10)
writer, go_on = held_in_a_write(bus, 0x10, [0x0A])
assert bus._send_lock.locked()
pid = os.fork()
if pid == 0:
    bus.connect()
    act.stop()
    bus.close()
    os._exit(0)
deadline = time.monotonic() + 5
while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
if done[0] == 0:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise SystemExit("the child waits for the send lock")
go_on.set()
writer.join(5)
frames = adapter.wait_for_frames(2, 5)
print(os.waitstatus_to_exitcode(done[1]), sorted(frames) == sorted([frame(0x10, [STOP]), frame(0x10, [0x0A])]))
bus.close()
adapter.stop()
"""


def test_a_child_forked_inside_a_write_of_another_thread_sends_and_closes():
    status, out, err = run_child(FORK_IN_A_WRITE)
    assert (status, err, out) == (0, "", "0 True\n")


# The reader's callback sends, and the port's write forks (as code run
# within a write may) after asking for another frame, which is queued on the
# section of the send lock that the forking thread is inside. In the child,
# whose copy of the port is dropped, the frame it asks for from within that
# write is refused, as is the section's own, and nothing waits. Once the
# parent's frames are on the wire, the child connects from within the write
# and sends; the section it is inside then ends, and the frame queued there
# before the fork, the parent's, is not written again; the child's last frame
# goes out after that. The wire holds each frame once.
WRITE_THAT_FORKS = r"""
import logging, os, threading, warnings
from support.adapter import EmulatedAdapter, frame
from support.helpers import forked_status, wait_until
from twx_api.twx_over_usb import TwxOverUsb

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads, from 3.12 on
logging.getLogger().addHandler(logging.NullHandler())  # the child's refused send is logged
adapter = EmulatedAdapter().start()
bus = TwxOverUsb(adapter.port)
real_write = bus._ser.write
on_wire_r, on_wire_w = os.pipe()
pids = []

def in_child(data):
    nested = bus._send_TWX(0x10, [0x0B])
    try:
        real_write(data)
        own = "written"
    except Exception as e:
        own = type(e).__name__
    os.read(on_wire_r, 1)
    ok = nested is False and own == "PortNotOpenError"
    ok = ok and bus.connect() is True and bus._send_TWX(0x10, [0x0C]) is True
    forking = threading.current_thread()

    def last():
        forking.join(5)  # the write's section ends, and the callback returns
        sent = bus._send_TWX(0x10, [0x0D])
        bus.close()
        os._exit(0 if ok and sent else 1)

    threading.Thread(target=last).start()

def write(data):
    if not pids:
        pids.append(0)
        bus._send_TWX(0x10, [0x0E])  # queued on this write's section
        pids[0] = os.fork()
        if pids[0] == 0:
            return in_child(data)
    return real_write(data)

bus._ser.write = write
bus.set_callback(0x17, lambda *args: bus._send_TWX(0x10, [0x0A]))
adapter.send(0x17, [1])
adapter.wait_for_frames(2, 5)
os.write(on_wire_w, b"x")
status = forked_status(pids[0])
last = frame(0x10, [0x0D])
wait_until(lambda: last in adapter.frames, 5)
names = {frame(0x10, [0x0A]): "own", frame(0x10, [0x0E]): "queued", frame(0x10, [0x0B]): "nested",
         frame(0x10, [0x0C]): "after connect", last: "last"}
print(status, [names.get(f, f.hex()) for f in adapter.frames])
bus.close()
adapter.stop()
"""


def test_a_write_that_forks_leaves_the_child_nothing_of_the_parents_to_write():
    status, out, err = run_child(WRITE_THAT_FORKS)
    assert (status, err, out) == (0, "", "0 ['own', 'queued', 'after connect', 'last']\n")


# Python code run within a write (a user's port, as a finaliser run by a
# collection there would) removes a registration while the reader runs a
# callback, under the registration lock, that sends on the same bus.
REGISTRATION_INSIDE_A_WRITE = r"""
import threading
from support.adapter import EmulatedAdapter
from twx_api.twx_over_usb import TwxOverUsb

adapter = EmulatedAdapter().start()
bus = TwxOverUsb(adapter.port)
in_callback, sending = threading.Event(), threading.Event()

def callback(*args):
    in_callback.set()
    sending.wait(5)
    bus._send_TWX(0x11, [1])

bus.set_callback(0x20, callback)
bus.set_callback(0x30, print)
real_write = bus._ser.write

def write(data):
    if threading.current_thread() is threading.main_thread() and not in_callback.is_set():
        adapter.send(0x20, [1])
        assert in_callback.wait(5)
        sending.set()  # the callback now waits for the send lock, held here
        bus.remove_callback(0x30)
    return real_write(data)

bus._ser.write = write
bus._send_TWX(0x10, [1])
frames = adapter.wait_for_frames(2, 5)
print(sorted(bus._callbacks), len(frames))
bus.close()
adapter.stop()
"""


def test_a_registration_change_inside_a_write_while_a_callback_waits_to_send():
    """The change is queued on the reader's dispatch, as from a callback, and made when the callback returns;
    neither thread waits for the other for ever."""
    status, out, err = run_child(REGISTRATION_INSIDE_A_WRITE)
    assert (status, err, out) == (0, "", "[32] 2\n")


# Python code of the sending thread's own section asks for two stops of the
# bus's actuator, one after the other: after each of the port's first two
# writes (the second is the first stop's, as the section carries out its
# queue), or on each of the send lock's first two exits (the second is the
# exit after the section took the lock again for the first stop). A send to
# another address follows in a section of its own. The port's far end is
# drained by another process; prints the frames on the wire, in order.
STOPS_AS_A_SECTION_ENDS = r"""
import sys, threading
from support.adapter import frame
from support.devices import STOP
from support.wire import DrainedBus
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

where = sys.argv[1]
drained = DrainedBus()
bus = drained.bus
act = Real(bus, 0x10)
main = threading.main_thread()
stops_left = [2]

def asks_for_a_stop():
    # The reader takes the send lock too: only the sending thread asks.
    if threading.current_thread() is main and stops_left[0]:
        stops_left[0] -= 1
        act.stop()

if where == "port write":
    real_write = bus._ser.write

    def write(data):
        written = real_write(data)
        asks_for_a_stop()
        return written

    bus._ser.write = write
else:
    class StoppingLock:
        def __init__(self):
            self.inner = threading.Lock()

        def acquire(self, blocking=True, timeout=-1):  # a wait with a bound (waking the reader)
            return self.inner.acquire(blocking, timeout)

        def __enter__(self):
            self.inner.acquire()

        def __exit__(self, *exc):
            asks_for_a_stop()  # before it lets go, as a finaliser run by the call would
            self.inner.release()

    bus._send_lock = StoppingLock()

SETPOINT = [0x04, 0, 0, 0x80, 0x3F]
bus._send_TWX(0x10, SETPOINT)
bus._send_TWX(0x11, [1])
seen = drained.frames({frame(0x10, SETPOINT): "setpoint", frame(0x10, [STOP]): "stop", frame(0x11, [1]): "other"})
print(*seen)
"""


@pytest.mark.parametrize("where", ["port write", "lock exit"])
def test_stops_asked_for_as_a_section_ends_are_all_written_in_that_section(where):
    """A stop asked for while the section carries out its queue, or while it lets go of the lock it took again,
    is carried out too: both stops follow the setpoint, before the next section's frame."""
    status, out, err = run_child(STOPS_AS_A_SECTION_ENDS, where)
    assert (status, err, out) == (0, "", "setpoint stop stop other\n")
