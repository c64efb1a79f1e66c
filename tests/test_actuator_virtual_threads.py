"""A long step gives the program's other threads their turns, as a Python
loop would, and what they change between two ticks reaches the next tick."""

import threading
import time

import pytest

from support.virtual import Items, tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V
from twx_api.tavric_actuator_virtual import VirtualActuatorLog

pytestmark = pytest.mark.timeout(60)


class ThroughPython(V):
    def _should_emit_feedback(self):
        return super()._should_emit_feedback()


def _in_thread(body):
    """Starts body(stop) in a thread; returns (stop, join)."""
    stop = threading.Event()
    errors = []

    def run():
        try:
            body(stop)
        except BaseException as e:  # reported by join()
            errors.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def join():
        stop.set()
        thread.join(10)
        assert not thread.is_alive() and not errors, errors

    return join


@pytest.mark.parametrize("cls", [V, ThroughPython], ids=["direct", "python"])
def test_a_thread_waking_every_millisecond_runs_during_a_long_step(virtual, cls):
    act = virtual(cls=cls)
    act.start()
    act.step()
    wakes = []
    ready = threading.Event()

    def waker(stop):
        ready.set()
        while not stop.is_set():
            time.sleep(0.001)
            wakes.append(time.perf_counter())

    join = _in_thread(waker)
    ready.wait(10)
    t0 = time.perf_counter()
    # Long enough on both routes (~0.3 s) that one stall of the machine does
    # not decide the count.
    act.step(steps=200_000 if cls is V else 60_000)
    t1 = time.perf_counter()
    join()
    during = [t for t in wakes if t0 <= t <= t1]
    # A waker that got no turn runs once at most; one with a turn every few
    # milliseconds, dozens of times.
    assert len(during) >= max(5, (t1 - t0) / 0.02), (len(during), t1 - t0)


def test_changes_from_another_thread_reach_the_next_ticks(virtual):
    act = virtual()
    act.start()
    act.set_feedback_items([Items.ENCODER_INT])
    act.step()
    first_log = act.telemetry_log
    changed = []

    def changer(stop):
        k = 0
        while not stop.is_set():
            k += 1
            act.change_setpoint(float(k))
            act.change_load(k / 1000.0)
            changed.append(k)
            if k == 5:
                act.telemetry_log = VirtualActuatorLog()  # later ticks go to the new log
            time.sleep(0.0005)

    join = _in_thread(changer)
    act.step(steps=200_000)
    join()
    assert len(changed) > 5
    for log in (first_log, act.telemetry_log):
        assert len({len(getattr(log, name)) for name in ("enable", "inp_ref", "debug_spd_ref_min", "time")}) == 1
    refs = first_log.inp_ref + act.telemetry_log.inp_ref
    loads = first_log.inp_load + act.telemetry_log.inp_load
    # Each tick handed the twin the setpoint and load of that moment, in the
    # thread's order (a tick may fall between its two changes).
    assert refs == sorted(refs) and len(set(refs)) > 5
    assert all(load in (ref / 1000.0, (ref - 1) / 1000.0) for ref, load in zip(refs, loads) if ref)
    assert len(act.telemetry_log.time) > 0
