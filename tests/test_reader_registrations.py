"""Registration changes made from a callback, on the reader thread that runs it.

The reader holds the transport's lock while a callback runs. A callback that
registers or removes callbacks on its own transport (directly, or through an
actuator's disconnect, change_address or connect) has its changes applied in
order as soon as it returns, before the lock is released; no thread waits on
itself, and the transport goes on serving every other thread and actuator.
"""

import logging
import queue
import threading

import pytest

from support.adapter import frame
from support.devices import EmulatedActuator, item_records
from support.helpers import wait_until
from twx_api.tavric_actuator_real import TavricActuatorReal as Real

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
