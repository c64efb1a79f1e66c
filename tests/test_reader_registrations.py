"""Registration changes made from a callback, on the reader thread that runs it.

The reader holds the transport's lock while a callback runs. A callback that
registers or removes callbacks on its own transport (directly, or through an
actuator's disconnect, change_address or connect), or on another transport
whose reader runs a callback too, has its changes applied in order as soon as
that transport's callback returns, before its lock is released; no thread
waits on itself or on a reader that waits for it, and every transport goes on
serving every other thread and actuator. Nothing is let go of while a lock is
held, so a finaliser that changes registrations runs after it.
"""

import gc
import logging
import os
import queue
import subprocess
import sys
import threading
import time

import pytest

from support.adapter import EmulatedAdapter, frame
from support.devices import EmulatedActuator, item_records
from support.helpers import ChainedTable, wait_until
from support.teardown import run_child
from twx_api.tavric_actuator_real import TavricActuatorReal as Real
from twx_api.twx_over_usb import TwxOverUsb

pytestmark = pytest.mark.timeout(30)

MARK = 99


def completes(call, timeout=2.0):
    """Whether `call`, run on a thread of its own, returns within the timeout."""
    done = threading.Event()
    threading.Thread(target=lambda: (call(), done.set()), daemon=True).start()
    return done.wait(timeout)


def assert_closes(t):
    """close() ends the reader and lets go of the port."""
    reader, ser = t._polling_thread, t._ser
    t.close()
    reader.join(3)
    assert not reader.is_alive() and not ser.is_open


# What a callback on 16 does the first time it runs, as (method, address)
# pairs; "second" stands for another callback; "raise" raises after the calls.
@pytest.mark.parametrize(
    "calls, deliveries, table, warnings",
    [
        pytest.param([("remove", 16)], [("first", 16, [1])], {MARK}, [], id="removes-itself"),
        pytest.param(
            [("remove", 16), ("set", 16)], [("first", 16, [1]), ("second", 16, [2])], {16, MARK}, [],
            id="removes-then-registers-again",
        ),
        pytest.param(
            [("set", 17), ("remove", 16)], [("first", 16, [1]), ("second", 17, [3])], {17, MARK}, [],
            id="moves-to-another-address",
        ),
        pytest.param(
            [("set", 16), ("set", 17)], [("first", 16, [1]), ("second", 16, [2]), ("second", 17, [3])],
            {16, 17, MARK}, ["address 16 already has a callback"], id="replaces-itself",
        ),
        pytest.param(
            [("remove", 16), ("remove", 16)], [("first", 16, [1])], {MARK},
            ["No callback found for address 16"], id="removes-twice",
        ),
        pytest.param(
            [("remove", 16), ("raise", None)], [("first", 16, [1])], {MARK},
            ["Error in polling thread: after the calls"], id="raises-after-the-calls",
        ),
    ],
)
def test_registration_changes_from_a_callback_apply_when_it_returns(usb, adapter, caplog, calls, deliveries,
                                                                    table, warnings):
    got = queue.Queue()
    during = []

    def second(address, payload, priority_bit):
        got.put(("second", address, payload))

    def first(address, payload, priority_bit):
        got.put(("first", address, payload))
        if len(during) > 0:
            return
        before = dict(usb._callbacks)
        for method, address in calls:
            if method == "set":
                usb.set_callback(address, second)
            elif method == "remove":
                usb.remove_callback(address)
        # Nothing changes while the callback runs.
        during.append(dict(usb._callbacks) == before)
        if calls[-1][0] == "raise":
            raise ValueError("after the calls")

    usb.set_callback(16, first)
    usb.set_callback(MARK, lambda *args: got.put("mark"))
    # The frames after the first are in the line already: the changes count for them.
    adapter.inject(frame(16, [1]) + frame(16, [2]) + frame(17, [3]) + frame(MARK, [0]))
    seen = []
    while (item := got.get(timeout=3)) != "mark":
        seen.append(item)
    assert seen == deliveries and during == [True]
    assert set(usb._callbacks) == table
    assert [r.getMessage() for r in caplog.records] == warnings
    # Every other thread gets the lock again, and the reader goes on.
    assert completes(lambda: usb.set_callback(18, print))
    assert usb.is_connected
    assert_closes(usb)


def test_a_change_queued_while_the_queue_is_applied_is_applied_too(usb, adapter):
    """The table's own store registers another address when the queued change reaches it: that change is queued
    on the same hold, and applied before the lock is released."""

    class Table(dict):
        def __setitem__(self, address, callback):
            super().__setitem__(address, callback)
            if address == 17:
                usb.set_callback(18, print)

    marked = threading.Event()
    usb._callbacks = Table({16: lambda *args: usb.set_callback(17, print), MARK: lambda *args: marked.set()})
    adapter.inject(frame(16, [1]) + frame(MARK, [0]))
    assert marked.wait(3)
    assert completes(lambda: usb.set_callback(19, print))
    assert set(usb._callbacks) == {16, 17, 18, 19, MARK}
    assert_closes(usb)


def test_other_threads_still_wait_for_a_running_callback(usb, adapter):
    inside, release = threading.Event(), threading.Event()

    def blocking(*args):
        inside.set()
        release.wait(5)

    usb.set_callback(16, blocking)
    adapter.send(16, [1])
    assert inside.wait(2)
    registered = threading.Event()
    threading.Thread(target=lambda: (usb.set_callback(17, print), registered.set()), daemon=True).start()
    assert not registered.wait(0.2)
    release.set()
    assert registered.wait(2) and usb._callbacks[17] is print


# ------------------------------------------------ actuators on the emulated bus


@pytest.fixture
def devices(adapter):
    made = [EmulatedActuator(0x10), EmulatedActuator(0x11)]
    for d in made:
        adapter.attach(d)
    yield made
    for d in made:
        d.close()


def disconnect(act):
    act.disconnect()


def reconnect(act):
    act.disconnect()
    # The ping's reply waits behind this very callback: connect ends in its timeout.
    return act.connect(timeout=0.05)


def change_address(act):
    act.change_address(0x30)


def feedback(act, device, adapter):
    adapter.send(device.address, item_records([(0x45, 1.5)]))


def error_report(act, device, adapter):
    device.report_errors(1 << 0, adapter)


@pytest.mark.parametrize("trigger, install", [(feedback, "set_feedback_callback"), (error_report, "set_error_callback")])
@pytest.mark.parametrize("action", [disconnect, reconnect, change_address])
def test_an_actuator_changes_its_registration_from_its_own_callback(usb, adapter, devices, trigger, install, action):
    device, other_device = devices
    act, other = Real(usb, 0x10), Real(usb, 0x11)
    results, returned = [], threading.Event()

    def callback(address, values):
        if not results:
            results.append(action(act))
        returned.set()

    getattr(act, install)(callback)
    trigger(act, device, adapter)
    assert returned.wait(3), "the callback did not return"
    assert completes(lambda: usb.set_callback(0x20, print))
    # Another actuator on the same transport still gets its replies.
    assert other.send_ping(1.0) is True
    if action is disconnect:
        assert 0x10 not in usb._callbacks and act.connected is False
        assert wait_until(lambda: device.messages()[-1:] == [[0x02]])
    elif action is reconnect:
        assert results == [False]
        assert usb._callbacks[0x10] == act._can_callback
        assert act.send_ping(1.0) is True
    else:
        assert wait_until(lambda: device.address == 0x30)
        assert 0x10 not in usb._callbacks and usb._callbacks[0x30] == act._can_callback
        assert act.send_ping(1.0) is True
    assert_closes(usb)


def test_an_actuator_made_and_connected_inside_a_callback_registers_once(usb, adapter, devices, caplog):
    """Its registration waits in the queue while the callback runs: connect counts it as made."""
    device, _ = devices
    act = Real(usb, 0x10)
    made, returned = [], threading.Event()

    def callback(address, values):
        if not made:
            other = Real(usb, 0x11)
            made.append((other, other.connect(timeout=0.05)))
        returned.set()

    act.set_feedback_callback(callback)
    feedback(act, device, adapter)
    assert returned.wait(3), "the callback did not return"
    (other, connected_inside), = made
    assert connected_inside is False  # its ping's reply waits behind this very callback
    assert completes(lambda: usb.set_callback(0x20, print))
    assert usb._callbacks[0x11] == other._can_callback
    assert other.connect(1.0) is True
    assert "already has a callback" not in caplog.text
    assert_closes(usb)


# ------------------------------------------- finalisers that change registrations


class Subscription:
    """A callback that registers a callback of its own when it goes (on 30), as
    a subscription object that unregisters itself would remove one."""

    def __init__(self, transport, gone):
        self.transport, self.gone = transport, gone

    def __call__(self, *args):
        pass

    def __del__(self):
        Subscription.lock_was_free = not self.transport._lock.locked()
        self.transport.set_callback(30, print)
        self.gone.set()


def _replaced_in_the_queue(t, adapter, gone):
    # Only the queue holds the first subscription once the second replaced it.
    def callback(*args):
        t.set_callback(20, Subscription(t, gone))
        t.set_callback(20, print)

    t.set_callback(16, callback)
    adapter.send(16, [1])


class _RemovesItselfAndRaises(Subscription):
    # Called through the class, so that the traceback keeps no reference to
    # the instance: the dispatch holds its last one.
    @staticmethod
    def __call__(address, payload, priority_bit):
        _RemovesItselfAndRaises.transport.remove_callback(16)
        raise ValueError("after removing itself")


def _removes_itself_and_raises(t, adapter, gone):
    _RemovesItselfAndRaises.transport = t
    t.set_callback(16, _RemovesItselfAndRaises(t, gone))
    adapter.send(16, [1])


def _replaced_by_a_thread(t, adapter, gone):
    t.set_callback(16, Subscription(t, gone))
    assert completes(lambda: t.set_callback(16, print))


def _removed_by_a_thread(t, adapter, gone):
    t.set_callback(16, Subscription(t, gone))
    assert completes(lambda: t.remove_callback(16))


@pytest.mark.parametrize("scenario", [_replaced_in_the_queue, _removes_itself_and_raises, _replaced_by_a_thread,
                                      _removed_by_a_thread])
def test_a_finaliser_run_by_a_registration_change_may_change_registrations(usb, adapter, scenario):
    gone = threading.Event()
    scenario(usb, adapter, gone)
    assert gone.wait(3), "the finaliser did not finish"
    assert Subscription.lock_was_free, "the finaliser ran while the lock was held"
    assert wait_until(lambda: 30 in usb._callbacks)
    assert completes(lambda: usb.set_callback(18, print))
    assert usb.is_connected
    assert_closes(usb)


def hold_a_collection_open(until):
    """Starts a collection on a thread of its own and keeps it running until `until()` is true: the interpreter
    runs one collection at a time, so no other thread starts one meanwhile, as when a long collection of a big heap
    lets other threads run through its callbacks and finalisers. Returns the thread once the collection runs."""
    held = threading.Event()

    def hold(phase, info):
        if phase == "start" and threading.current_thread() is holder:
            held.set()
            wait_until(until, timeout=10)

    def collect():
        gc.callbacks.append(hold)
        try:
            gc.collect()
        finally:
            gc.callbacks.remove(hold)

    holder = threading.Thread(target=collect, daemon=True)
    holder.start()
    assert held.wait(3), "the collection did not start"
    return holder


@pytest.mark.parametrize("elsewhere", [False, True], ids=["as they come", "one held open on another thread"])
def test_python_code_run_by_a_collection_on_the_dispatching_reader_may_change_registrations(usb, adapter,
                                                                                          elsewhere):
    """A collection that starts on the reader while it holds the lock runs Python code there (finalisers,
    and the collector's callbacks, used here). Collections start where they will: frames are sent one at a
    time until one has started on the reader under its lock."""
    under_lock = []

    def on_collection(phase, info):
        if phase == "start" and threading.current_thread() is usb._polling_thread and usb._lock.locked():
            under_lock.append(phase)
            usb.set_callback(40 + len(under_lock), print)

    delivered = []

    def on_frame(address, payload, priority_bit):
        # Objects the collector tracks, made under the lock and kept: with a threshold of 1, a collection is due
        # at one of them, whatever the count the reader's own allocations left.
        delivered.append([[address], [priority_bit]])

    usb.set_callback(16, on_frame)
    # Held open while the first five frames are dispatched: none of them can start a collection on the reader.
    holder = hold_a_collection_open(lambda: len(delivered) >= 5) if elsewhere else None
    threshold = gc.get_threshold()
    gc.callbacks.append(on_collection)
    gc.set_threshold(1)  # a collection at nearly every allocation
    try:
        deadline = time.monotonic() + 10
        while not under_lock and time.monotonic() < deadline:
            sent = len(delivered)
            adapter.send(16, [1] * 30)
            assert wait_until(lambda: len(delivered) > sent, timeout=3)
        assert wait_until(lambda: under_lock and len([k for k in usb._callbacks if k > 40]) == len(under_lock))
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(on_collection)
        if holder is not None:
            holder.join(10)
    assert len(delivered) > 5 or not elsewhere, "a collection started on the reader while another one ran"
    assert completes(lambda: usb.set_callback(18, print))
    assert_closes(usb)


class _Unregisters:
    """An object in a reference cycle that removes its subscription when the collector frees it."""

    def __init__(self, transport, address):
        self.transport, self.address, self.cycle = transport, address, self

    def __del__(self):
        self.transport.remove_callback(self.address)


class _Flag(logging.Handler):
    def __init__(self):
        super().__init__()
        self.event = threading.Event()

    def emit(self, record):
        self.event.set()


def test_a_finaliser_run_as_the_reader_lets_go_of_the_lock_after_a_raising_callback_may_change_registrations(
        usb, adapter):
    """After a callback raised, the reader lets go of the lock; on 3.10/3.11 a collection may start inside that
    call (its argument tuple). Here every allocation on the reader starts one from the callback's raise until
    the lock is free (three at most), and each frees a cycle whose finaliser removes a registration."""
    reader, main, fired, hoard = usb._polling_thread, threading.current_thread(), [], []
    raised, logged = threading.Event(), _Flag()

    def keep_collecting():
        # The next allocation starts a collection: fresh objects past the threshold, and the tuples the
        # interpreter keeps for reuse taken, so that a call's argument tuple is a fresh allocation.
        hoard.append([(i, i, i) for i in range(2100)] + [[] for _ in range(100)])

    def main_is_parked():
        # The main thread allocates nothing more once it waits for the log record: a collection it ran would
        # hold off the reader's (one at a time per interpreter).
        frame = sys._current_frames().get(main.ident)
        return frame is not None and frame.f_code is threading.Condition.wait.__code__

    def callback(*args):
        assert wait_until(main_is_parked)
        error = ValueError("a callback that raises")
        raised.set()
        gc.disable()
        keep_collecting()
        gc.enable()
        raise error  # no collection starts while an exception is being raised

    def in_callback():
        frame = sys._getframe(2)
        while frame is not None and frame.f_code is not callback.__code__:
            frame = frame.f_back
        return frame is not None

    def on_collection(phase, info):
        if threading.current_thread() is not reader or not raised.is_set() or len(fired) == 3:
            return
        if logged.event.is_set() or not usb._lock.locked():
            return
        if phase == "stop":
            keep_collecting()
        elif not in_callback():
            fired.append(41 + len(fired))
            _Unregisters(usb, fired[-1])

    for address in (41, 42, 43):
        usb.set_callback(address, print)
    usb.set_callback(16, callback)
    usb.logger.addHandler(logged)
    threshold = gc.get_threshold()
    gc.callbacks.append(on_collection)
    gc.set_threshold(1)
    try:
        adapter.send(16, [1])
        assert logged.event.wait(5), "the reader kept the lock"
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(on_collection)
        usb.logger.removeHandler(logged)
    if sys.version_info < (3, 12):  # later ones collect at the eval loop's next check, never inside a C call
        assert fired, "no collection started on the reader once the callback had raised"
    assert completes(lambda: usb.set_callback(18, print))
    assert not set(fired) & set(usb._callbacks)
    assert_closes(usb)


class HookedLock:
    """A lock whose __exit__ runs Python code before it lets go, as a collection started by the call can."""

    def __init__(self, hook):
        self.inner, self.hook = threading.Lock(), hook

    def __enter__(self):
        return self.inner.__enter__()

    def __exit__(self, *exc):
        self.hook()
        return self.inner.__exit__(*exc)


@pytest.mark.parametrize("raises", [False, True], ids=["callback-returns", "callback-raises"])
def test_python_code_run_as_the_dispatching_reader_lets_go_of_the_lock_may_change_registrations(usb, adapter,
                                                                                                 raises):
    """Each of the lock's first two exits on the reader registers a callback: the first is applied under the
    lock taken again, whose exit registers the second."""
    changed = []

    def hook():
        if threading.current_thread() is usb._polling_thread and len(changed) < 2:
            changed.append(41 + len(changed))
            usb.set_callback(changed[-1], print)

    def callback(*args):
        delivered.set()
        if raises:
            raise ValueError("a callback that raises")

    delivered = threading.Event()
    usb.set_callback(16, callback)
    usb._lock = HookedLock(hook)
    adapter.send(16, [1])
    assert delivered.wait(3)
    assert wait_until(lambda: {41, 42} <= set(usb._callbacks))
    assert completes(lambda: usb.set_callback(18, print))
    assert_closes(usb)


def test_changes_queued_by_a_raising_callback_are_applied_with_those_they_queue(usb, adapter, caplog):
    def callback(*args):
        usb.set_callback(41, print)
        raise ValueError("a callback that raises")

    usb.set_callback(16, callback)
    usb._callbacks = ChainedTable(usb, usb._callbacks)
    adapter.send(16, [1])
    assert wait_until(lambda: "a callback that raises" in caplog.text)
    assert {16, 41, 42} <= set(usb._callbacks)
    assert completes(lambda: usb.set_callback(18, print))
    assert_closes(usb)


# ------------------------------------------------------------ fork


# A child forked while the lock is held by another thread: the reader in a callback ("in-callback": forked
# once the callback is known to run), a thread inside set_callback's store ("store"), or the reader anywhere
# in a 1 kHz stream whose callbacks work 0.5 ms each ("streaming": a fork every 13 ms). The child has no reader: its registration changes complete, its transport reads as disconnected
# until it connects again, and it ends with status 0; the parent prints each child's status.
FORKED = """
import os, sys, threading, time, warnings
warnings.simplefilter("ignore")  # fork() with threads running
from support.adapter import EmulatedAdapter
from support.helpers import TableThatWaits, busy_for, forked_status, send_every_ms
from twx_api.tavric_actuator_real import TavricActuatorReal
from twx_api.twx_over_usb import TwxOverUsb
mode, children = sys.argv[1], int(sys.argv[2])
adapter = EmulatedAdapter().start()
t = TwxOverUsb(adapter.port)
act = TavricActuatorReal(t, 0x10)
inside, release, streaming = threading.Event(), threading.Event(), threading.Event()

def callback(*args):
    inside.set()
    if mode == "in-callback":
        release.wait(10)
    else:
        busy_for(0.0005)

def child():
    t.set_callback(20, print)
    t.remove_callback(17)
    assert not t.is_connected and set(t._callbacks) == {16, 20}
    assert t.connect() and t._polling_thread.is_alive()
    act.disconnect()
    assert set(t._callbacks) == {20}
    t.close()
    sys.exit(0)

t.set_callback(17, callback)
if mode == "store":
    t._callbacks = TableThatWaits(t._callbacks, 30, inside, release)
    streamer = threading.Thread(target=t.set_callback, args=(30, print))
elif mode == "streaming":
    streamer = threading.Thread(target=send_every_ms, args=(adapter, 17, streaming))
else:
    streamer = threading.Thread(target=adapter.send, args=(17, [1]))
streamer.start()
assert inside.wait(5)
pids = []
for _ in range(children):
    pid = os.fork()
    if pid == 0:
        child()
    pids.append(pid)
    time.sleep(0.013)
print([forked_status(pid) for pid in pids])
release.set()
streaming.set()
streamer.join()
t.close()
adapter.stop()
"""


@pytest.mark.parametrize("mode, children", [("in-callback", 2), ("store", 2), ("streaming", 8)])
def test_a_child_forked_while_the_reader_holds_the_lock_changes_registrations_and_connects(mode, children):
    code, out, err = run_child(FORKED, mode, str(children))
    assert (code, err, out) == (0, "", f"{[0] * children}\n")


# ------------------------------------------------------------ two buses


@pytest.fixture
def second_bus():
    with EmulatedAdapter() as a:
        t = TwxOverUsb(a.port)
        try:
            yield a, t
        finally:
            t.close()
            t._polling_thread.join(2.0)


def test_emergency_stops_on_two_buses_disconnect_every_actuator(usb, adapter, second_bus):
    """Each bus's error callback runs at the same time and disconnects the actuators of both buses: neither
    waits for the lock the other reader holds; each change takes effect when that bus's callback returns."""
    adapter2, usb2 = second_bus
    devices = [EmulatedActuator(0x10), EmulatedActuator(0x10)]
    adapter.attach(devices[0])
    adapter2.attach(devices[1])
    acts = [Real(usb, 0x10), Real(usb2, 0x10)]
    both = threading.Barrier(2, timeout=3)
    returned, during = queue.Queue(), []

    def emergency_stop(address, values):
        mine = threading.current_thread()
        own_bus = usb if mine is usb._polling_thread else usb2
        both.wait()  # both readers are in their callbacks
        for act in acts:
            act.disconnect()
        both.wait()  # both have asked; this callback still runs, so its own bus's table still stands
        during.append(0x10 in own_bus._callbacks)
        returned.put(mine)

    for act in acts:
        act.set_error_callback(emergency_stop)
    devices[0].report_errors(1, adapter)
    devices[1].report_errors(1, adapter2)
    assert {returned.get(timeout=5), returned.get(timeout=5)} == {usb._polling_thread, usb2._polling_thread}
    assert during == [True, True]
    for t, act, device in zip((usb, usb2), acts, devices):
        assert wait_until(lambda: 0x10 not in t._callbacks) and act.connected is False
        assert wait_until(lambda: [0x02] in device.messages())
        assert completes(lambda: t.set_callback(0x20, print))
    for d in devices:
        d.close()


# A callback on one bus asks for a change on another whose lock user code
# holds for good: it waits a slice at a time, taking the interpreter back
# between slices, also once the interpreter finalises.
WAITING_AT_EXIT = """
import threading
from support.adapter import EmulatedAdapter
from twx_api.twx_over_usb import TwxOverUsb
adapters = [EmulatedAdapter().start() for _ in range(2)]
t1, t2 = (TwxOverUsb(a.port) for a in adapters)
t2._lock.acquire()
asked = threading.Event()
def callback(*args):
    asked.set()
    t2.set_callback(5, print)
t1.set_callback(16, callback)
adapters[0].send(16, [1])
assert asked.wait(5)
print("left waiting")
"""


def test_a_callback_waiting_for_another_bus_when_the_script_ends():
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    done = subprocess.run([sys.executable, "-c", WAITING_AT_EXIT], capture_output=True, text=True, env=env,
                          timeout=15)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "left waiting\n")


# A thread inside the library's own log call holds the handler's lock; a finaliser run there (by a collection,
# at any point of the handler) changes a registration on a bus whose reader runs a callback, and that
# callback logs a warning of the library's (under its bus's lock) through the same handler.
LOGGING_FINALISER = r"""
import logging, os, sys, threading
from support.adapter import EmulatedAdapter
from twx_api.tavric_actuator_real import TavricActuatorReal
from twx_api.twx_over_usb import TwxOverUsb
kind = sys.argv[1]
logger = logging.getLogger("logging_finaliser")
logger.propagate = False
inside, in_emit, returned = threading.Event(), threading.Event(), threading.Event()

class Registers:
    def __init__(self, t):
        self.t = t
    def __del__(self):
        self.t.set_callback(30, print)

class Handler(logging.Handler):
    garbage = None
    def emit(self, record):
        garbage, self.garbage = self.garbage, None
        if garbage is not None:
            in_emit.set()
            del garbage  # under the handler's lock, as a collection would run it

handler = Handler()
logger.addHandler(handler)
adapters = [EmulatedAdapter().start() for _ in range(2)]
t1, t2 = (TwxOverUsb(a.port, logger=logger) for a in adapters)

def callback(*args):
    inside.set()
    in_emit.wait(5)
    t1.remove_callback(55)  # warns under t1's lock
    returned.set()

def raising(*args):
    raise ValueError("logged by the reader")

t1.set_callback(16, callback)
t2.set_callback(20, print)
t2.set_callback(17, raising)
adapters[0].send(16, [1])
assert inside.wait(5)
handler.garbage = Registers(t1)
if kind == "set":  # warns before it takes t2's lock
    threading.Thread(target=t2.set_callback, args=(20, print), daemon=True).start()
elif kind == "remove":  # warns under t2's lock
    threading.Thread(target=t2.remove_callback, args=(21,), daemon=True).start()
elif kind == "reader":  # t2's reader logs its callback's error outside any lock
    adapters[1].send(17, [1])
else:  # a request on t2 that no actuator answers logs its timeout
    act = TavricActuatorReal(t2, 0x10, logger=logger)
    items = [TavricActuatorReal.TWX_Items.SPEED_FB]
    threading.Thread(target=act.get_items_blocking, args=(items,), kwargs={"timeout": 0.01}, daemon=True).start()
if not returned.wait(5):
    print("stuck", flush=True)
    os._exit(3)
t1.set_callback(31, print)
t2.set_callback(31, print)
print(t1._callbacks.get(30) is print, flush=True)
for t in (t1, t2):
    t.close()
    t._polling_thread.join(5)
for a in adapters:
    a.stop()
"""


@pytest.mark.parametrize("kind", ["set", "remove", "reader", "request"])
def test_a_finaliser_run_inside_a_library_warning_changes_a_bus_whose_callback_logs(kind):
    """The change is queued on the running callback's hold, as a callback's own would be, instead of waiting
    for a lock whose holder waits for the handler's lock."""
    code, out, err = run_child(LOGGING_FINALISER, kind)
    assert (code, err, out) == (0, "", "True\n")


# Two threads each store a callback on a bus of its own, and Python code run by each store under its bus's lock
# (a table's own __setitem__, where a finaliser may run just as well) changes a registration on the other bus.
CROSSING_STORES = r"""
import os, threading
from support.adapter import EmulatedAdapter
from twx_api.twx_over_usb import TwxOverUsb
adapters = [EmulatedAdapter().start() for _ in range(2)]
t1, t2 = (TwxOverUsb(a.port) for a in adapters)
both = threading.Barrier(2, timeout=5)

class Crossing(dict):
    def __init__(self, other):
        super().__init__()
        self.other = other
    def __setitem__(self, address, callback):
        super().__setitem__(address, callback)
        if address == 40:
            both.wait()  # each store holds its lock by now
            self.other.set_callback(41, print)

t1._callbacks, t2._callbacks = Crossing(t2), Crossing(t1)
threads = [threading.Thread(target=t.set_callback, args=(40, print), daemon=True) for t in (t1, t2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(5)
if any(thread.is_alive() for thread in threads):
    print("stuck", flush=True)
    os._exit(3)
print(sorted(t1._callbacks), sorted(t2._callbacks), flush=True)
for t in (t1, t2):
    t.close()
    t._polling_thread.join(5)
for a in adapters:
    a.stop()
"""


def test_stores_on_two_buses_whose_python_code_changes_the_other_bus():
    """A thread that holds a bus's lock for a store counts as inside the library: its change on the other bus
    is queued on that bus's store, which applies it before it lets go of its lock."""
    code, out, err = run_child(CROSSING_STORES)
    assert (code, err, out) == (0, "", "[40, 41] [40, 41]\n")
