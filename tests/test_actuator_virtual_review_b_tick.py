"""Python code that runs inside a step (a replaced twin entry point, a signal
handler, an overridden __setattr__) sees the actuator as the ticks so far
left it, and what it changes reaches the ticks after it, exactly as on the
route that calls every operation through Python."""

import signal

import pytest

from support.helpers import hash_patches
from support.virtual import Items, tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

pytestmark = pytest.mark.timeout(60)


class ThroughPython(V):
    """Takes the route that calls each operation: it overrides one of them."""

    def _should_emit_feedback(self):
        return super()._should_emit_feedback()


def _run(act):
    act.start()
    act.set_feedback_items([Items.ENCODER_INT])
    act.set_feedback_callback(lambda address, values: seen.append(("callback", act._simulation_step_count)))
    act.step()
    seen = []
    lib = act.actuator._lib
    real, calls = lib.DT_step, []

    def entry_point(model):
        calls.append(1)
        real(model)
        seen.append(("inside", act._simulation_step_count, list(act.get_feedback())))
        if len(calls) == 5:
            act.change_setpoint(-1.0)
            act.change_load(0.5)
            act.set_feedback_items([Items.SPEED_FB, Items.IA])
            act.set_feedback_rate(3000)

    lib.DT_step = entry_point
    got = act.step(steps=12)
    log = act.telemetry_log
    return seen, log.inp_ref, log.inp_load, act._simulation_step_count, list(got), act._feedback_rate_divider


def test_changes_made_inside_the_twins_step_reach_the_next_ticks(virtual):
    direct = _run(virtual())
    general = _run(virtual(cls=ThroughPython))
    assert general[1] == [0.0] * 6 + [-1.0] * 7 and general[2] == [0.0] * 6 + [0.5] * 7
    assert direct == general


def test_a_signal_handler_inside_a_long_step_sees_and_steers_the_ticks(virtual):
    act = virtual()  # never started: the twin rests, so the log's samples share their values
    act.step()
    seen = []

    def handler(signum, frame):
        seen.append((act._simulation_step_count, len(act.telemetry_log.time)))
        act.change_setpoint(-1.0)

    previous = signal.signal(signal.SIGPROF, handler)
    try:
        signal.setitimer(signal.ITIMER_PROF, 0.005)  # CPU time: fires inside the step however busy the machine
        act.step(steps=60000)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    [(count, samples)] = seen
    assert 1 < count == samples < 60001
    assert set(act.telemetry_log.inp_ref[:count]) == {0.0} and set(act.telemetry_log.inp_ref[count:]) == {-1.0}


class Watching(V):
    """Sees every attribute the actuator writes on itself."""

    def __setattr__(self, name, value):
        if name in ("_simulation_step_count", "_latest_feedback"):
            self.__dict__.setdefault("writes", []).append((name, value if name != "_latest_feedback" else len(value)))
        super().__setattr__(name, value)


def test_an_overridden_setattr_sees_each_ticks_writes(virtual):
    act = virtual(cls=Watching)
    act.set_feedback_items([Items.IA, Items.IB])
    act.__dict__["writes"] = []
    act.step(steps=30)
    assert act.writes == [w for n in range(1, 31) for w in (("_simulation_step_count", n), ("_latest_feedback", 2))]


HASH_PATCHES = hash_patches(Items)


@pytest.mark.parametrize("cls", [V, ThroughPython], ids=["direct", "through methods"])
@pytest.mark.parametrize("patch", HASH_PATCHES.values(), ids=HASH_PATCHES.keys())
def test_feedback_keys_hash_as_the_members_do_now(virtual, monkeypatch, cls, patch):
    """Whatever a member hashes to when the snapshot is made, the payload's
    dictionary and get_feedback find it under that hash."""
    items = [Items.ENCODER_INT, Items.SPEED_FB, Items.ERROR_BITS]
    act = virtual(cls=cls)
    act.start()
    act.set_feedback_items(items)
    act.set_feedback_rate(V.Rates.RATE_2KHZ)
    payloads = []
    act.set_feedback_callback(lambda address, feedback: payloads.append(feedback))
    patch(monkeypatch)
    returned = act.step(steps=10)
    for feedback in (payloads[-1], returned, act.get_feedback()):
        assert list(feedback) == items
        assert [feedback[item] for item in items] == list(feedback.values())
