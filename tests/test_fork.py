"""A forked child keeps nothing of its parent's bus, and waits on nothing its parent held.

In a child made by fork only the forking thread is left, yet every descriptor of the parent is the
child's too. Whichever thread forked (one inside connect(), one closing the port, a reader inside a
callback), the child holds no descriptor of its parent's port, writes nothing on it, and reads as
disconnected until its own connect(), which then works from any of its threads. Whatever lock or event of
a transport another thread of the parent held at the fork, or had just been handed while it waited (its
`locked()` still false), the child's sends, registration changes, disconnects and reconnects complete.
Each scene runs in a child interpreter with a deadline (support/teardown.py), forks many times, and
prints each fork's exit status or "stuck"; the busiest run under the debug allocator and the default one.
"""

import pytest

from support.teardown import run_child

pytestmark = pytest.mark.timeout(180)

# The parent: a bus on the emulated adapter with its reader running, an
# actuator at 0x10 and a callback at 0x17. `child` is what every forked child
# does: it holds no descriptor of the parent's port (but the adapter's own
# end, which the test harness holds), a file it opens gets no frame, a send is
# refused, the actuator disconnects, a registration is made, the bus connects
# again and a frame goes out; it exits 0 when all of that held.
COMMON = r"""
import logging, multiprocessing, os, sys, tempfile, threading, time, warnings
warnings.simplefilter("ignore")  # fork() with threads running
logging.getLogger().addHandler(logging.NullHandler())  # the child's refused sends are logged
from support.adapter import EmulatedAdapter
from support.helpers import busy_for, forked_status, send_every_ms, wait_until
from support.wire import held_in_a_write
from twx_api.tavric_actuator_real import TavricActuatorReal
from twx_api.twx_over_usb import TwxOverUsb

scene, forks = sys.argv[1], int(sys.argv[2])
adapter = EmulatedAdapter().start()
bus = TwxOverUsb(adapter.port)
act = TavricActuatorReal(bus, 0x10)

def port_copies():
    found = []
    for n in os.listdir("/proc/self/fd"):
        try:
            if int(n) != adapter._slave and os.readlink(f"/proc/self/fd/{n}") == adapter.port:
                found.append(int(n))
        except OSError:
            pass  # the listing's own descriptor
    return found

def disconnected():
    # the port and its wake-up pipes closed, with no number left to write through
    ser = bus._ser
    numbers = (ser.fd, ser.pipe_abort_read_r, ser.pipe_abort_read_w, ser.pipe_abort_write_r, ser.pipe_abort_write_w)
    return not port_copies() and not ser.is_open and numbers == (None,) * 5 and not bus.is_connected

def child():
    try:
        opened = tempfile.TemporaryFile()
        ok = disconnected() and bus._send_TWX(0x10, [0x0A]) is False
        act.disconnect()
        bus.set_callback(0x20, print)
        ok = ok and set(bus._callbacks) >= {0x20} and 0x10 not in bus._callbacks
        ok = ok and bus.connect() is True and bus._send_TWX(0x10, [0x0A]) is True
        bus.close()
        ok = ok and os.fstat(opened.fileno()).st_size == 0
    except BaseException:
        ok = False
    os._exit(0 if ok else 1)

def before_child():
    pass  # a scene's own checks, first thing in each child

def fork_child():
    pid = os.fork()
    if pid == 0:
        before_child()
        child()
    return pid

def fork_children(every):
    pids = []
    for _ in range(forks):
        pids.append(fork_child())
        time.sleep(every)
    return [forked_status(pid) for pid in pids]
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
    statuses = fork_children(0.004)
stop.set()
for t in threads:
    t.join()
print(statuses)
bus.close()
adapter.stop()
"""


# Another thread connects the bus over and over (each connect() first stops
# the reader, which closes the port on its way out, then opens the port and
# starts a reader); the main thread forks every 2 ms, so that forks land
# while the port is open with no reader yet, and while it is being closed.
RECONNECTING = COMMON + r"""
stop = threading.Event()

def reconnect():
    while not stop.is_set():
        bus.connect()

t = threading.Thread(target=reconnect)
t.start()
statuses = fork_children(0.002)
stop.set()
t.join()
print(statuses)
bus.close()
adapter.stop()
"""

# The same moments, forced: another thread is held inside connect() (the
# port open, the reader not started), inside the port's close (its
# descriptor closed, the number not cleared yet), or inside the port's open
# (its descriptor made, the number not stored yet), while the main thread
# forks. A file the child opens then gets the port's old number. The fork
# waits for the open to be over; for one that is never over (held before its
# descriptor is made) it waits a second, and the child's own fork then waits
# for no open of a thread gone with the fork.
HELD = COMMON + r"""
import serial.serialposix
real_flush, real_close = bus._ser.flushInput, os.close
inside, go_on = threading.Event(), threading.Event()
holding = None

def flush():
    if threading.current_thread() is holding and scene == "connect":
        inside.set()
        go_on.wait(10)
    return real_flush()

def close(fd):
    real_close(fd)
    if threading.current_thread() is holding and fd == number:
        inside.set()
        go_on.wait(10)

def open_(*args):
    held = threading.current_thread() is holding
    if held and scene == "open, never over":
        inside.set()
        go_on.wait(10)
    fd = os.open(*args)
    if held and scene == "open":
        inside.set()
        time.sleep(0.2)  # the descriptor made, its number not yet the port's
    return fd

bus._ser.flushInput = flush
serial.serialposix.os = type(os)("os_for_pyserial")
serial.serialposix.os.__dict__.update(os.__dict__, close=close, open=open_)

def before_child():
    if scene.startswith("open"):
        began = time.monotonic()
        grandchild = os.fork()
        if grandchild == 0:
            os._exit(0)
        if os.waitpid(grandchild, 0)[1] != 0 or time.monotonic() - began > 0.5:
            os._exit(2)

statuses = []
for _ in range(forks):
    bus.disconnect()
    number = None
    inside.clear(), go_on.clear()
    if scene != "close":
        holding = caller = threading.Thread(target=bus.connect)
    else:
        # the reader closes the port on its way out
        bus.connect()
        number, holding = bus._ser.fd, bus._polling_thread
        caller = threading.Thread(target=bus.disconnect)
    caller.start()
    assert inside.wait(5)
    pid = fork_child()
    go_on.set()
    caller.join()
    statuses.append(forked_status(pid))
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
    (RECONNECTING, "", 100),
    (HELD, "connect", 10),
    (HELD, "close", 10),
    (HELD, "open", 3),
    (HELD, "open, never over", 2),
])
def test_every_forked_child_sends_changes_registrations_and_reconnects(source, scene, forks, allocator):
    status, out, err = run_child(source, scene, str(forks), allocator=allocator)
    assert (status, err, out) == (0, "", f"{[0] * forks}\n")


# The reader forks inside a callback: by os.fork() in a callback that then
# returns (once with a connect() inside the callback first), by starting a
# multiprocessing process there, or by a process pool's first use there,
# whose child runs its whole life inside the callback. In the child, the
# registration the callback queued before the fork (0x41) is in the table at
# once, as is the one it makes after (0x42); it holds no descriptor of the
# parent's port and its send is refused. `usable` is what every such child
# then does: a thread of its own connects the bus, another registers a
# callback, frames streamed to that address reach it, and a frame goes out. A
# reader that forked stops once its callback returns, even when the child has
# connected by then.
IN_A_CALLBACK = COMMON + r"""
import concurrent.futures
context = multiprocessing.get_context("fork")
heard = threading.Event()

def first_checks():
    bus.set_callback(0x42, print)
    return disconnected() and bus._send_TWX(0x10, [0x0A]) is False and {0x41, 0x42} <= set(bus._callbacks)

def usable():
    done = []
    for step in (bus.connect, lambda: bus.set_callback(0x45, lambda *args: heard.set())):
        t = threading.Thread(target=lambda: done.append(step()), daemon=True)
        t.start()
        t.join(5)
    return done == [True, None] and heard.wait(5) and bus._send_TWX(0x10, [0x0A]) is True

def in_child():
    return first_checks() and usable()

def target():
    sys.exit(0 if in_child() else 1)

def forked_here():
    ok = first_checks()
    if scene == "os.fork, connected in it":
        ok = ok and bus.connect() is True
    forking = threading.current_thread()

    def rest():
        forking.join(5)
        os._exit(0 if ok and not forking.is_alive() and usable() else 1)

    threading.Thread(target=rest).start()

started = []

def callback(*args):
    if started:
        return
    bus.set_callback(0x41, print)
    if scene.startswith("os.fork"):
        pid = os.fork()
        if pid == 0:
            return forked_here()
        started.append(pid)
    elif scene == "process":
        process = context.Process(target=target)
        process.start()
        started.append(process)
    else:
        pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=context)
        started.append((pool, pool.submit(in_child)))

bus.set_callback(0x17, callback)
stop = threading.Event()
stream = threading.Thread(target=send_every_ms, args=(adapter, 0x45, stop))
stream.start()
adapter.send(0x17, [1])
assert wait_until(lambda: started, 5)
if scene.startswith("os.fork"):
    print(forked_status(started[0], 10))
elif scene == "process":
    started[0].join(10)
    print(started[0].exitcode)
else:
    pool, future = started[0]
    print(0 if future.result(10) else 1)
    pool.shutdown()
stop.set()
stream.join()
bus.close()
adapter.stop()
"""

# A child forked in a callback that returns lives on without connecting:
# meanwhile the parent receives every frame streamed to it and every reply.
PARENT_LOSES_NOTHING = COMMON + r"""
import select
from support.devices import EmulatedActuator
adapter.attach(EmulatedActuator(0x10))
Params = TavricActuatorReal.TWX_Parameters
alive_r, alive_w = os.pipe()
pids, counted = [], []

def callback(*args):
    if pids:
        return
    pid = os.fork()
    if pid == 0:
        # lives until the parent is done
        threading.Thread(target=lambda: (select.select([alive_r], [], [], 10), os._exit(0))).start()
        return
    pids.append(pid)

bus.set_callback(0x17, callback)
bus.set_callback(0x18, lambda *args: counted.append(args))
adapter.send(0x17, [1])
assert wait_until(lambda: pids, 5)
due = time.perf_counter()
for _ in range(500):
    adapter.send(0x18, [1])
    due += 0.001
    time.sleep(max(0.0, due - time.perf_counter()))
answered = sum(Params.LIM_TORQUE in act.get_parameters([Params.LIM_TORQUE], timeout=1.0) for _ in range(5))
wait_until(lambda: len(counted) == 500, 5)
os.write(alive_w, b"x")
print(forked_status(pids[0]), len(counted), answered)
bus.close()
adapter.stop()
"""


@pytest.mark.parametrize("allocator", ["debug", "default"])
@pytest.mark.parametrize("scene", ["os.fork", "os.fork, connected in it", "process", "pool"])
def test_a_child_started_in_a_callback_gets_a_bus_of_its_own(scene, allocator):
    status, out, err = run_child(IN_A_CALLBACK, scene, "1", allocator=allocator)
    assert (status, err, out) == (0, "", "0\n")


def test_while_a_child_forked_in_a_callback_lives_the_parent_gets_every_frame_and_reply():
    status, out, err = run_child(PARENT_LOSES_NOTHING, "", "1")
    assert (status, err, out) == (0, "", "0 500 5\n")


# A transport whose `_lock` store sends: the child makes that store while
# another thread of the parent was inside a write, so the send lock it finds
# must be new by then, and the port already dropped: the send is refused.
LOCK_STORE_SENDS = COMMON + r"""
class Bus(TwxOverUsb):
    armed = False
    sent = []

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_lock" and self.armed:
            self.sent.append(self._send_TWX(0x10, [0x0D]))

def before_child():
    if Bus.sent != [False]:
        os._exit(2)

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


# A callback of another bus registers an address on this one while this
# bus's reader is inside a callback, so the change is queued on that
# callback's hold; the main thread forks before the callback returns. The
# child's table has the registration, as the parent's gets it.
QUEUED_ON_A_GONE_HOLD = COMMON + r"""
other_adapter = EmulatedAdapter().start()
other = TwxOverUsb(other_adapter.port)
inside, go_on, queued = threading.Event(), threading.Event(), threading.Event()

def waits(*args):
    inside.set()
    go_on.wait(10)

def registers(*args):
    bus.set_callback(0x50, print)
    queued.set()

bus.set_callback(0x17, waits)
other.set_callback(0x17, registers)
adapter.send(0x17, [1])
assert inside.wait(5)
other_adapter.send(0x17, [1])
assert queued.wait(5) and 0x50 not in bus._callbacks
pid = os.fork()
if pid == 0:
    os._exit(0 if 0x50 in bus._callbacks else 1)
status = forked_status(pid)
go_on.set()
assert wait_until(lambda: 0x50 in bus._callbacks, 5)
print(status)
other.close()
other_adapter.stop()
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


@pytest.mark.parametrize("source", [LOCK_STORE_SENDS, USERS_OWN, QUEUED_ON_A_GONE_HOLD],
                         ids=["lock store sends", "the user's own", "queued on a gone hold"])
def test_a_forked_child_finds_the_locks_new_and_what_was_queued_made(source):
    status, out, err = run_child(source, "", "1")
    assert (status, err, out) == (0, "", "0\n")
