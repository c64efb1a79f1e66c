"""A forked child makes its transports' locks and run events new, whoever held them, and fork after fork.

In a child made by fork only the forking thread is left, so a lock or a run event that another thread held
at the fork is held there for ever. Each scene holds one of them in another thread (the send lock inside a
port write, the registration lock inside a callback table's store, the run event's own lock) and forks; the
child connects each bus itself and must then send, and change a registration, before a deadline. The scenes
cover what the child must get right beyond one fork of one bus: a grandchild forked while the child's own
thread holds the locks the child made, the table of made locks past its first room, with transports gone
from it, garbage that a lock's store leaves behind, and a run event in use by a looping thread.

Each scene runs in a child interpreter with a deadline (support/teardown.py) and prints each forked child's
exit status, or "stuck".
"""

import pytest

from support.teardown import run_child

pytestmark = pytest.mark.timeout(120)

COMMON = r"""
import gc, logging, os, sys, threading, time, warnings, weakref
warnings.simplefilter("ignore")  # fork() with threads running
logging.getLogger().addHandler(logging.NullHandler())
from support.adapter import EmulatedAdapter
from support.helpers import TableThatWaits, forked_status
from support.wire import held_in_a_write
from twx_api.twx_over_usb import TwxOverUsb

adapters = []

def new_bus(cls=TwxOverUsb):
    adapters.append(EmulatedAdapter().start())
    return cls(adapters[-1].port)

def held(bus, what):
    # A thread (started) that holds `what` of `bus` until the returned event is set: (thread, event).
    if what == "write":
        return held_in_a_write(bus, 0x10, [0x0B])
    inside, release = threading.Event(), threading.Event()
    if what == "store":
        bus._callbacks = TableThatWaits(bus._callbacks, 0x21, inside, release)
        thread = threading.Thread(target=bus.set_callback, args=(0x21, print), daemon=True)
    else:
        def hold_event():
            # the run event's own lock, which its set(), clear() and wait() hold a moment
            with bus._polling_thread_event._cond:
                inside.set()
                release.wait(10)
        thread = threading.Thread(target=hold_event, daemon=True)
    thread.start()
    assert inside.wait(5)
    return thread, release

def works(buses, check):
    # What a forked child does with each bus: its own connect, a send and a registration change.
    ok = True
    for bus in buses:
        ok = ok and bus.connect() is True and bus._send_TWX(0x10, [0x0A]) is True
        bus.set_callback(0x20, print)
        ok = ok and 0x20 in bus._callbacks
        bus.close()
    return ok and check()

def fork_probe(buses, check=lambda: True):
    # A child that exits 0 when works() holds of `buses`; its pid.
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            ok = works(buses, check)
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    return pid

def statuses(pids, timeout=5.0):
    # Each child's exit status, or "stuck", all within one deadline.
    deadline = time.monotonic() + timeout
    return [forked_status(pid, max(0.1, deadline - time.monotonic())) for pid in pids]

def finish():
    for bus in buses:
        bus.close()
    for adapter in adapters:
        adapter.stop()
"""

# `made` buses, each on its own adapter with its reader running; once four are made, `gone` of them (not
# the first) are closed and collected, so that their entries leave the table of made locks as it grows.
# A thread holds `what` of every bus that remains, and the process forks; with two generations it is a
# child that does so, after connecting every bus itself, and it prints its child's status before its own
# is printed.
HELD = COMMON + r"""
what, generations, made, gone = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
buses = []
for n in range(made):
    if n == 4 and gone:
        refs = [weakref.ref(bus) for bus in buses[1:1 + gone]]
        for bus in buses[1:1 + gone]:
            bus.close()
        del buses[1:1 + gone], bus
        gc.collect()
        assert not any(ref() for ref in refs), "a closed bus is still alive"
    buses.append(new_bus())

def held_at_a_fork():
    holds = [held(bus, what) for bus in buses]
    status, = statuses([fork_probe(buses)])
    for thread, release in holds:
        release.set()
        thread.join(10)
    return status

if generations == 1:
    print(held_at_a_fork())
else:
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            connected = all(bus.connect() is True for bus in buses)
            result = held_at_a_fork() if connected else "not connected"
        except BaseException as e:
            result = repr(e)
        os.write(1, f"{result}\n".encode())
        os._exit(0)
    print(forked_status(pid, 10))
finish()
"""


@pytest.mark.parametrize("what, generations, made, gone", [
    pytest.param("write", 1, 1, 0, id="send lock, child"),
    pytest.param("store", 1, 1, 0, id="registration lock, child"),
    pytest.param("event", 1, 1, 0, id="run event, child"),
    pytest.param("write", 2, 1, 0, id="send lock, grandchild"),
    pytest.param("store", 2, 1, 0, id="registration lock, grandchild"),
    pytest.param("event", 2, 1, 0, id="run event, grandchild"),
    pytest.param("write", 1, 5, 0, id="send locks of 5 buses"),
    pytest.param("write", 1, 9, 0, id="send locks of 9 buses"),
    pytest.param("write", 1, 7, 2, id="send locks of 5 buses, 2 more gone"),
])
def test_a_forked_child_connects_sends_and_registers_past_what_another_thread_held(what, generations, made, gone):
    status, out, err = run_child(HELD, what, str(generations), str(made), str(gone))
    assert (status, err, out) == (0, "", "0\n" * generations)


# A thread sets and waits on the bus's run event in a loop (a program that watches its bus), and the main
# thread forks every few milliseconds: some fork finds the thread inside the event's own lock.
EVENT_IN_USE = COMMON + r"""
forks = int(sys.argv[1])
buses = [new_bus()]
event, stop = buses[0]._polling_thread_event, threading.Event()

def use_event():
    while not stop.is_set():
        event.set()
        event.wait(0)

user = threading.Thread(target=use_event, daemon=True)
user.start()
pids = []
for _ in range(forks):
    pids.append(fork_probe(buses))
    time.sleep(0.002)
stop.set()
user.join(10)
print(statuses(pids))
finish()
"""

# A bus whose `_send_lock` store leaves garbage (a reference cycle) whose finaliser registers a callback,
# and then allocates until a collection starts; meanwhile another thread of the parent was inside a store
# of the bus's callback table, so holding its registration lock. The child's finaliser must find that
# lock new already, and the registration made once its own collection has run.
COLLECTED_IN_A_STORE = COMMON + r"""
forks = int(sys.argv[1])

class Registers:
    def __init__(self, bus):
        self.bus, self.cycle = bus, self

    def __del__(self):
        self.bus.set_callback(0x30, print)

class Bus(TwxOverUsb):
    armed = False

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_send_lock" and self.armed:
            Registers(self)
            allocated = [[] for _ in range(5000)]  # past the youngest generation's threshold

buses = [new_bus(Bus)]
buses[0].armed = True
thread, release = held(buses[0], "store")

def registered_by_the_finaliser():
    gc.collect()
    return 0x30 in buses[0]._callbacks

pids = [fork_probe(buses, registered_by_the_finaliser) for _ in range(forks)]
print(statuses(pids))
release.set()
thread.join(10)
finish()
"""


@pytest.mark.parametrize("source, forks", [(EVENT_IN_USE, 30), (COLLECTED_IN_A_STORE, 1)],
                         ids=["run event in use", "collected in a lock store"])
def test_every_forked_child_connects_sends_and_registers(source, forks):
    status, out, err = run_child(source, str(forks))
    assert (status, err, out) == (0, "", f"{[0] * forks}\n")
