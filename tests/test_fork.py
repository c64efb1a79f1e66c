"""A forked child waits on nothing its parent held.

In a child made by fork only the forking thread is left. Whatever lock or event of a transport another
thread of the parent held at the fork, or had just been handed while it waited (its `locked()` still false),
the child's sends, registration changes, disconnects and reconnects complete. Each scene runs in a child
interpreter with a deadline (support/teardown.py), forks many times, and prints each fork's exit status or
"stuck"; it runs under the debug allocator and the default one.
"""

import pytest

from support.teardown import run_child

pytestmark = pytest.mark.timeout(180)

# The parent: a bus on the emulated adapter with its reader running, an
# actuator at 0x10 and a callback at 0x17. `child` is what every forked child
# does: a send is refused (its copy of the port went with the parent's
# reader), the actuator disconnects, a registration is made, the bus
# connects again and a frame goes out; it exits 0 when all of that held.
COMMON = r"""
import logging, multiprocessing, os, sys, threading, time, warnings
warnings.simplefilter("ignore")  # fork() with threads running
logging.getLogger().addHandler(logging.NullHandler())  # the child's refused sends are logged
from support.adapter import EmulatedAdapter
from support.helpers import busy_for, forked_status, send_every_ms
from support.wire import held_in_a_write
from twx_api.tavric_actuator_real import TavricActuatorReal
from twx_api.twx_over_usb import TwxOverUsb

scene, forks = sys.argv[1], int(sys.argv[2])
adapter = EmulatedAdapter().start()
bus = TwxOverUsb(adapter.port)
act = TavricActuatorReal(bus, 0x10)

def child():
    try:
        refused = bus._send_TWX(0x10, [0x0A]) is False and not bus.is_connected
        act.disconnect()
        bus.set_callback(0x20, print)
        ok = refused and set(bus._callbacks) >= {0x20} and 0x10 not in bus._callbacks
        ok = ok and bus.connect() is True and bus._send_TWX(0x10, [0x0A]) is True
        bus.close()
    except BaseException:
        ok = False
    os._exit(0 if ok else 1)

def fork_child():
    pid = os.fork()
    if pid == 0:
        child()
    return pid
"""

# A thread holds the lock in a slow operation (a port write, or a callback
# table's store), in which it starts another that waits for the lock; the
# holder forks as soon as its operation has returned, when the waiter has
# been handed the lock but may not have taken the interpreter back yet.
HANDED_OVER = COMMON + r"""
real_write = bus._ser.write
slow = threading.local()
waiters = []

def slowly(waiter):
    if getattr(slow, "on", False):
        waiters.append(threading.Thread(target=waiter))
        waiters[-1].start()
        time.sleep(0.003)

def write(data):
    slowly(lambda: bus._send_TWX(0x10, [0x0C]))
    return real_write(data)

bus._ser.write = write

class SlowTable(dict):
    def __setitem__(self, address, callback):
        # an address of its own each time: nothing to warn about
        slowly(lambda: bus.set_callback(address + 0x100, print))
        super().__setitem__(address, callback)

bus._callbacks = SlowTable(bus._callbacks)
pids = []

def holder():
    for n in range(forks):
        slow.on = True
        if scene == "send":
            bus._send_TWX(0x10, [0x0B])
        else:
            bus.set_callback(0x100 + n, print)
        slow.on = False
        pids.append(os.fork())
        if pids[-1] == 0:
            child()
        waiters[-1].join()

h = threading.Thread(target=holder)
h.start()
h.join()
print([forked_status(pid) for pid in pids])
bus.close()
adapter.stop()
"""

# Feedback streams at 1 kHz into a callback while three threads send; the
# main thread forks every few milliseconds, by os.fork() or as a
# multiprocessing process whose target commands the actuator.
STREAMING = COMMON + r"""
stop = threading.Event()

def callback(*args):
    busy_for(0.0003)

def send(n):
    while not stop.is_set():
        bus._send_TWX(0x10 + n, [0x0A])
        time.sleep(0.0002)

bus.set_callback(0x17, callback)
threads = [threading.Thread(target=send_every_ms, args=(adapter, 0x17, stop))]
threads += [threading.Thread(target=send, args=(n,)) for n in range(3)]
for t in threads:
    t.start()
statuses = []
if scene == "multiprocessing":
    context = multiprocessing.get_context("fork")
    for _ in range(forks):
        p = context.Process(target=child)
        p.start()
        p.join(5)
        if p.exitcode is None:
            p.kill()
            p.join()
            statuses.append("stuck")
        else:
            statuses.append(p.exitcode)
else:
    pids = []
    for _ in range(forks):
        pids.append(fork_child())
        time.sleep(0.004)
    statuses = [forked_status(pid) for pid in pids]
stop.set()
for t in threads:
    t.join()
print(statuses)
bus.close()
adapter.stop()
"""


@pytest.mark.parametrize("allocator", ["debug", "default"])
@pytest.mark.parametrize("source, scene, forks", [
    (HANDED_OVER, "send", 50),
    (HANDED_OVER, "store", 50),
    (STREAMING, "os.fork", 50),
    (STREAMING, "multiprocessing", 50),
])
def test_every_forked_child_sends_changes_registrations_and_reconnects(source, scene, forks, allocator):
    status, out, err = run_child(source, scene, str(forks), allocator=allocator)
    assert (status, err, out) == (0, "", f"{[0] * forks}\n")


# The forking thread is the reader, inside a callback: the registration lock
# it holds is its own, so the changes it queued before and after the fork are
# made in the child when its callback returns, and not before; its run event
# is its own too, so it reads on in the child.
FORKED_IN_A_CALLBACK = COMMON + r"""
returned = threading.Event()

def callback(*args):
    bus.set_callback(0x41, print)
    pid = os.fork()
    if pid == 0:
        bus.set_callback(0x42, print)
        queued = not {0x41, 0x42} & set(bus._callbacks)
        def after():
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not {0x41, 0x42} <= set(bus._callbacks):
                time.sleep(0.005)
            os._exit(0 if queued and {0x41, 0x42} <= set(bus._callbacks) and bus.is_connected else 1)
        threading.Thread(target=after).start()
        return
    print(forked_status(pid))
    returned.set()

bus.set_callback(0x17, callback)
adapter.send(0x17, [1])
assert returned.wait(10)
bus.close()
adapter.stop()
"""

# A transport whose `_lock` store sends: the child makes that store while
# another thread of the parent was inside a write, so the send lock it finds
# must be new by then.
LOCK_STORE_SENDS = COMMON + r"""
class Bus(TwxOverUsb):
    armed = False

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_lock" and self.armed:
            self._send_TWX(0x10, [0x0D])

bus.close()
bus = Bus(adapter.port)
act = TavricActuatorReal(bus, 0x10)
bus.armed = True
writer, go_on = held_in_a_write(bus, 0x10, [0x0B])
pid = fork_child()
print(forked_status(pid))
go_on.set()
writer.join()
bus.close()
adapter.stop()
"""


# Locks and an event that user code put in place of the transport's own are
# the user's: the child leaves them as they are, and makes the others new.
USERS_OWN = COMMON + r"""
own_lock, own_event, send_lock = threading.RLock(), threading.Event(), bus._send_lock
own_event.set()  # the parent's reader reads on
bus._lock = own_lock
bus._polling_thread_event = own_event
pid = os.fork()
if pid == 0:
    os._exit(0 if bus._lock is own_lock and bus._polling_thread_event is own_event and
             bus._send_lock is not send_lock else 1)
print(forked_status(pid))
bus.close()
adapter.stop()
"""


@pytest.mark.parametrize("source", [FORKED_IN_A_CALLBACK, LOCK_STORE_SENDS, USERS_OWN],
                         ids=["in a callback", "lock store sends", "the user's own"])
def test_a_forked_child_lets_go_of_its_own_locks_and_makes_the_others_new_first(source):
    status, out, err = run_child(source, "", "1")
    assert (status, err, out) == (0, "", "0\n")
