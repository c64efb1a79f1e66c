"""Stepping the virtual actuator: ticks with the stored reference and load,
the telemetry sample and count of each tick, feedback snapshots and the
callback's rate, the simulation clock, and the two routes of the tick (the
direct one, and the one that calls every overridden operation)."""

import copy
import ctypes
import decimal
import fractions
import functools
import gc
import math
import re
import signal
import sys
import threading
import weakref

import pytest

from support.helpers import LyingInt, hash_patches, wait_until
from support.twin_runtime import discard
from support.twins import build_twin, set_step_hook
from support.virtual import NOT_CONNECTED, FakeTwin, Items, Rates, tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V
from twx_api.tavric_actuator_virtual import VirtualActuatorLog

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def act(virtual):
    a = virtual()
    a.start()
    a.change_speed_setpoint(4.0)
    return a


def recorder(act, items=(Items.ENCODER_INT, Items.SPEED_FB)):
    calls = []
    act.set_feedback_items(list(items))
    act.set_feedback_callback(lambda address, values: calls.append((act._simulation_step_count, address, values)))
    return calls


def test_step_defaults_and_step_counts(act):
    assert act.step() == {} and act._simulation_step_count == 1
    act.step(steps=2.7)
    assert act._simulation_step_count == 3 and len(act.telemetry_log.time) == 3


@pytest.mark.parametrize("start, steps", [(1000, 50), (2 ** 15 - 3, 6), (2 ** 30 - 3, 6), (2 ** 60 - 3, 6),
                                          (-1000, 50), (-260, 600)])
def test_the_count_goes_on_from_any_int_and_a_count_held_elsewhere_keeps_its_value(act, start, steps):
    # Counts past a digit's range, of either sign and across the shared
    # small ints; one made at run time (only the actuator holds it), then
    # one that someone else holds as well.
    act._simulation_step_count = int(str(start))
    act.step(steps=steps)
    held = act._simulation_step_count
    act.step(steps=steps)
    assert held == start + steps and act._simulation_step_count == start + 2 * steps
    assert len(act.telemetry_log.time) == 2 * steps


@pytest.mark.parametrize("steps", [0, -3, -2 ** 70])
def test_too_few_steps_change_nothing(virtual, steps):
    a = virtual()
    with pytest.raises(ValueError, match="steps must be >= 1"):
        a.step(load=2.0, steps=steps)
    assert a.actuator._initialized is False and a._load_value == 0.0


def test_step_refuses_before_connect_and_keeps_the_load(virtual):
    a = virtual(connect=False)
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        a.step(load=1.0)
    assert a._load_value == 0.0 and a.actuator._initialized is False


def test_load_stays_in_force(act):
    act.step(load=1.5)
    act.step()
    act.step(load=None)
    assert act.telemetry_log.inp_load == [1.5, 1.5, 1.5]
    act.step(load=2)
    assert act._load_value == 2.0 and type(act._load_value) is float
    act.start_steps(step_number=2)
    assert act.telemetry_log.inp_load[-2:] == [2.0, 2.0]
    assert act.start_steps(1) is None
    with pytest.raises(ValueError, match="steps must be >= 1"):
        act.start_steps(0)


def test_callback_fires_every_divider_ticks_counted_from_construction(act):
    calls = recorder(act)
    snapshot = act.step(steps=100)
    assert [c[0] for c in calls] == [20, 40, 60, 80, 100]
    assert all(c[1] is None and list(c[2]) == [Items.ENCODER_INT, Items.SPEED_FB] for c in calls)
    assert snapshot == calls[-1][2] == act.get_feedback()
    assert snapshot is not calls[-1][2] and act.get_feedback() is not act.get_feedback()
    act.step(steps=10)
    assert len(calls) == 5
    act.step(steps=10)
    assert [c[0] for c in calls][-1] == 120
    act.change_address(16)
    act.step(steps=20)
    assert calls[-1][1] == 16
    act._address = 17.9  # set behind the actuator's back: the callback still gets an integer
    act.step(steps=20)
    assert calls[-1][1] == 17 and type(calls[-1][1]) is int


def test_rate_change_keeps_the_count(act):
    calls = recorder(act)
    act.step(steps=30)
    act.set_feedback_rate(Rates.RATE_500HZ)
    act.step(steps=15)
    assert [c[0] for c in calls] == [20, 40]


@pytest.mark.parametrize("setup", ["no items", "divider 0", "no callback"])
def test_no_callback_without_items_divider_or_callback(act, setup):
    calls = recorder(act)
    if setup == "no items":
        act.set_feedback_items([])
    elif setup == "divider 0":
        act.set_feedback_rate(0)
    else:
        act.set_feedback_callback(None)
    got = act.step(steps=40)
    assert calls == [] and (got == {} if setup == "no items" else list(got) == [Items.ENCODER_INT, Items.SPEED_FB])


def test_items_reset_the_snapshot_and_any_number_is_sampled(act):
    act.step()
    items = list(Items)[:15]
    act.set_feedback_items(items)
    assert act.get_feedback() == {}
    got = act.step()
    assert list(got) == items and got[Items.ERROR_BITS if Items.ERROR_BITS in got else items[0]] is not None
    mine = [Items.IA]
    act.set_feedback_items(mine)
    mine.append(Items.IB)
    assert list(act.step()) == [Items.IA]


def test_payload_belongs_to_the_receiver(act):
    seen = []

    def cb(address, values):
        values.clear()
        seen.append(values)

    act.set_feedback_items([Items.IA])
    act.set_feedback_callback(cb)
    got = act.step(steps=20)
    assert list(got) == [Items.IA] and list(act.get_feedback()) == [Items.IA] and seen == [{}]


def test_callback_changes_affect_the_remaining_ticks(act):
    def cb(address, values):
        act.change_setpoint(-1.0)
        act.change_load(0.25)

    act.set_feedback_items([Items.IA])
    act.set_feedback_callback(cb)
    act.step(steps=30)
    log = act.telemetry_log
    assert log.inp_ref[19] == 4.0 and log.inp_ref[20] == -1.0 and log.inp_load[20] == 0.25


def test_callback_error_propagates_after_the_snapshot(act):
    def cb(address, values):
        raise RuntimeError("boom")

    act.set_feedback_items([Items.IA])
    act.set_feedback_callback(cb)
    with pytest.raises(RuntimeError, match="boom"):
        act.step(steps=50)
    assert act._simulation_step_count == 20 and len(act.telemetry_log.time) == 20
    assert list(act.get_feedback()) == [Items.IA]
    act.set_feedback_callback(None)
    act.step(steps=5)
    assert act._simulation_step_count == 25


def test_unsupported_item_fails_after_the_tick_is_logged_and_counted(act):
    act.set_feedback_items([Items.IA])
    act.step()
    previous = act.get_feedback()
    act.set_feedback_items([Items.IA, "bogus"])
    act._latest_feedback = previous
    with pytest.raises(KeyError, match="Unsupported feedback item: bogus"):
        act.step(steps=5)
    assert act._simulation_step_count == 2 and len(act.telemetry_log.T_fb) == 2
    assert act.get_feedback() == previous


@pytest.mark.parametrize("rate, divider", [
    (Rates.RATE_1KHZ, 20), (Rates.RATE_2KHZ, 10), (Rates.RATE_1HZ, 20000), (1000, 20), (3000, 7), (6000, 3),
    (8000, 2), (20000, 1), (0, 0), (Rates.DISABLED, 0), (True, 20000), (LyingInt(1000), 20), (LyingInt(0), 0)])
def test_feedback_rate_dividers_on_the_default_twin(virtual, rate, divider):
    a = virtual(connect=False)
    a.set_feedback_rate(rate)
    assert a._feedback_rate_divider == divider and type(a._feedback_rate_divider) is int


@pytest.mark.parametrize("rate, error, message", [
    (20001, ValueError, "Rate cannot exceed DTwin simulation rate of 20000 Hz"),
    (-1, ValueError, "Rate must be non-negative, got -1"),
    (100.0, TypeError, "rate must be a Rates enum or int, got float"),
    ("100", TypeError, "rate must be a Rates enum or int, got str"),
    # the ranges are those of the integer value, whatever its comparisons say
    (LyingInt(-5), ValueError, "Rate must be non-negative, got -5"),
    (LyingInt(20001), ValueError, "Rate cannot exceed DTwin simulation rate of 20000 Hz"),
])
def test_feedback_rate_refusals_keep_the_divider(virtual, rate, error, message):
    a = virtual(connect=False)
    with pytest.raises(error) as err:
        a.set_feedback_rate(rate)
    assert str(err.value) == message and a._feedback_rate_divider == 20


def test_rates_follow_the_twins_own_step(virtual):
    a = virtual(files=build_twin("YL40", step=1e-04), connect=False)
    a.set_feedback_rate(Rates.RATE_1KHZ)
    assert a._feedback_rate_divider == 10
    a.set_feedback_rate(Rates.RATE_2KHZ)
    assert a._feedback_rate_divider == 5
    with pytest.raises(ValueError, match="rate of 10000 Hz"):
        a.set_feedback_rate(15000)


def test_zero_step_twin_refuses_rates_but_not_disabling(virtual):
    a = virtual(files=build_twin("YL40", step=0.0), connect=False)
    with pytest.raises(RuntimeError, match=re.escape("Invalid DTwin simulation timestep: 0.0")):
        a.set_feedback_rate(Rates.RATE_1KHZ)
    a.set_feedback_rate(Rates.DISABLED)
    a.set_feedback_rate(0)
    assert a._feedback_rate_divider == 0


def test_clock_without_a_twin():
    a = V()
    assert a.get_sim_time_step_s() == 5e-05 and a.get_sim_rate_hz() == 20000.0 and a.get_sim_time() == 0.0


def test_sim_time_rounds_the_newest_stamp(act):
    assert act.get_sim_time() == 0.0
    act.step()
    assert act.get_sim_time() == 0.0
    act.step(steps=20)
    assert act.get_sim_time() == 0.001
    act.step(steps=79)
    assert act.get_sim_time() == 0.005 and act.get_sim_time(6) == 0.00495 and act.get_sim_time(round_dec=2.9) == 0.0


def test_error_callback_is_stored_and_never_called(act):
    called = []
    act.set_error_callback(lambda *a: called.append(a))
    act.actuator.debug.i_max = True
    act.step(steps=5)
    assert called == [] and act._error_callback is not None


# ------------------------------------------------ direct route vs overrides

def _python_calls(fn):
    """Number of Python frames entered while fn runs."""
    count = [0]

    def profile(frame, event, arg):
        if event == "call":
            count[0] += 1

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return count[0]


def test_direct_route_runs_no_python_frame_per_tick(act):
    act.set_feedback_items([Items.IA, Items.DEBUG_SIGNAL_BOOL, Items.VBUS])
    act.set_feedback_rate(0)
    act.step()
    assert _python_calls(functools.partial(act.step, steps=500)) == 0


class Overridden(V):
    seen = None

    def _get_item_value(self, item):
        Overridden.seen = (Overridden.seen or 0) + 1
        return super()._get_item_value(item)


def _run(a, calls):
    a.start()
    a.change_position_setpoint(0.3, ref_ff_torque=0.05)
    a.actuator.set_impedance_references(0.2, -0.1)
    a.set_feedback_items([Items.ENCODER_INT, Items.SPEED_FB, Items.VBUS, Items.DEBUG_SIGNAL_BOOL, Items.ERROR_BITS,
                          Items.DEBUG_SIGNAL05, Items.ERRORS_OVERRUN, Items.ENCODER_INT_RAW])
    a.set_feedback_callback(lambda address, values: calls.append(values))
    a.set_feedback_rate(2000)
    a.step(load=0.1, steps=1000)
    return a


def test_both_routes_give_the_same_ticks(virtual):
    fast_calls, slow_calls = [], []
    fast = _run(virtual(), fast_calls)
    Overridden.seen = 0
    slow = _run(virtual(cls=Overridden), slow_calls)
    assert Overridden.seen == 8 * 1000
    assert len(fast_calls) == len(slow_calls) == 100
    assert repr(fast_calls) == repr(slow_calls)
    assert repr(fast.telemetry_log) == repr(slow.telemetry_log)
    assert fast._simulation_step_count == slow._simulation_step_count == 1000


# Ways a caller may keep the actuator's own snapshot dictionary past a step.
KEEPERS = {
    "the attribute": lambda a: a._latest_feedback,
    "a copy of the actuator": lambda a: copy.copy(a)._latest_feedback,
}


@pytest.mark.parametrize("keep", KEEPERS.values(), ids=KEEPERS.keys())
@pytest.mark.parametrize("cls", [V, Overridden], ids=["direct", "python"])
def test_an_empty_snapshot_kept_by_a_caller_is_not_the_actuators_any_more(virtual, cls, keep):
    a = virtual(cls=cls)
    a.start()
    a.step(steps=2)
    kept = keep(a)
    a.step(steps=3)
    kept["mark"] = 1.0
    assert a.get_feedback() == {} and a.step(steps=1) == {}
    assert a._latest_feedback is not kept


def _between_calls(a, change):
    """Short calls first, then `change`, then one more call; what the change
    should have made of that call."""
    for _ in range(3):
        a.step(steps=1)
    return change(a)


def _plain_setpoint(a):
    a._setpoint = 0.625
    a.step(steps=1)
    assert a.telemetry_log.inp_ref[-1] == 0.625


def _dict_load(a):
    a.__dict__["_load_value"] = 0.125
    a.step(steps=1)
    assert a.telemetry_log.inp_load[-1] == 0.125


def _count(a):
    a._simulation_step_count = 100
    a.step(steps=2)
    assert a._simulation_step_count == 102


def _new_log(a):
    a.telemetry_log = VirtualActuatorLog(TIME_STEP=a.get_sim_time_step_s())
    a.step(steps=2)
    assert len(a.telemetry_log.time) == 2


def _instance_snapshot(a):
    a._build_feedback_snapshot = lambda: {Items.IA: -1.0}
    assert a.step(steps=1) == {Items.IA: -1.0}


def _disconnected(a):
    a._connected = False
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        a.step(steps=1)


def _wrapper_step(a):
    twin, seen = a.actuator, []
    twin.step = lambda ref_value, load=0.0: seen.append(ref_value) or type(twin).step(twin, ref_value, load)
    a.step(steps=2)
    assert seen == [a._setpoint] * 2


def _uninitialised(a):
    twin, seen = a.actuator, []
    twin.initialize = lambda *args: seen.append(args) or type(twin).initialize(twin, *args)
    twin._initialized = False
    a.step(steps=1)
    assert len(seen) == 1


def _callback(a):
    calls = recorder(a)
    a.set_feedback_rate(0)
    a._feedback_rate_divider = 1
    a.step(steps=2)
    assert len(calls) == 2


def _snapshot_from_callback(a):
    recorder(a)
    a.set_feedback_callback(lambda address, values: setattr(a, "_latest_feedback", {"mine": 1.0}))
    a._feedback_rate_divider = 1
    assert a.step(steps=1) == {"mine": 1.0}


@pytest.mark.parametrize("change", [_plain_setpoint, _dict_load, _count, _new_log, _instance_snapshot, _disconnected,
                                    _wrapper_step, _uninitialised, _callback, _snapshot_from_callback])
def test_a_change_between_short_calls_reaches_the_next_call(act, change):
    _between_calls(act, change)


def test_short_calls_leave_nothing_held(twin_files):
    # Short calls hold nothing of the actuator once they return: one dropped
    # after short calls is freed, and its log with it.
    a = V()
    a.set_actuator_from_paths(twin_files.library, twin_files.bindings)
    a.connect()
    for _ in range(5):
        a.step(steps=1)
    log, twin, gone = a.telemetry_log, a.actuator, weakref.ref(a)
    try:
        del a
        gc.collect()
        assert gone() is None and sys.getrefcount(log) == 2
    finally:
        discard(twin)


def test_actuators_stepped_in_turn_keep_their_own_ticks(virtual):
    # Many actuators, each with its own setpoint: stepping them tick by tick
    # in turn gives each the ticks it gets alone in one call.
    def make(i):
        a = virtual()
        a.start()
        a.change_position_setpoint(0.1 * (i + 1))
        return a

    turns, alone = [make(i) for i in range(11)], [make(i) for i in range(11)]
    for _ in range(40):
        for i, a in enumerate(turns):
            a.change_setpoint(0.1 * (i + 1))
            a.step(steps=1)
    for a in alone:
        a.step(steps=40)
    assert [repr(a.telemetry_log) for a in turns] == [repr(a.telemetry_log) for a in alone]


@pytest.mark.parametrize("patch", ["instance method", "log subclass", "wrapper subclass", "snapshot override"])
def test_overrides_are_called_on_every_tick(virtual, patch):
    a = virtual()
    a.set_feedback_items([Items.IA])
    seen = []
    if patch == "instance method":
        a._should_emit_feedback = lambda: seen.append(1) or True
        a.set_feedback_callback(lambda *args: None)
    elif patch == "log subclass":
        class Log(VirtualActuatorLog):
            __slots__ = ()

            def _append(self, act):
                seen.append(1)
                super()._append(act)

        a.telemetry_log = Log()
    elif patch == "wrapper subclass":
        twin = a.actuator

        def step(ref_value, load=0.0):
            seen.append(1)
            type(twin).step(twin, ref_value, load)

        twin.step = step
    else:
        a._build_feedback_snapshot = lambda: seen.append(1) or {Items.IA: -1.0}
    got = a.step(steps=25)
    assert len(seen) == 25 and len(a.telemetry_log.time) == 25
    if patch == "snapshot override":
        assert got == {Items.IA: -1.0}


def test_substitute_twin_is_stepped_through_its_own_step():
    twin = FakeTwin()
    a = V(twin)
    a.connect()
    a.change_setpoint(0.5)
    a.step(load=0.25, steps=3)
    assert [c for c in twin.calls if c[0] == "step"] == [("step", 0.5, 0.25)] * 3
    assert a.telemetry_log.inp_ref == [0.5] * 3 and math.isnan(a.telemetry_log.inp_t_adc[0])


def test_a_replaced_library_entry_point_is_called_on_every_tick(virtual):
    a = virtual()
    a.step()
    lib = a.actuator._lib
    real_step, calls = lib.DT_step, []

    def step(model_pointer):
        calls.append(1)
        real_step(model_pointer)

    lib.DT_step = step
    a.step(steps=30)
    assert len(calls) == 30 and len(a.telemetry_log.time) == 31


def _count_errcheck(lib, calls, monkeypatch):
    lib.DT_step.errcheck = lambda result, func, args: calls.append(1) or result


def _count_restype(lib, calls, monkeypatch):
    lib.DT_step.restype = lambda result: calls.append(1)


def _count_argtypes(lib, calls, monkeypatch):
    class Arg:
        @classmethod
        def from_param(cls, value):
            calls.append(1)
            return value

    lib.DT_step.argtypes = (Arg,)


def _count_errcheck_behind_properties(lib, calls, monkeypatch):
    # The class shows errcheck, restype and argtypes as None; ctypes calls the
    # errcheck the function holds.
    import ctypes

    class Hidden(ctypes._CFuncPtr):
        _flags_ = ctypes._FUNCFLAG_CDECL
        _restype_ = None
        errcheck = restype = argtypes = property(lambda self: None)

    f = Hidden(ctypes.cast(lib.DT_step, ctypes.c_void_p).value)
    ctypes._CFuncPtr.errcheck.__set__(f, lambda result, func, args: calls.append(1) or result)
    lib.DT_step = f


def _count_converter_taken_before(lib, calls, monkeypatch):
    # ctypes converts through the from_param it found when argtypes was set,
    # whatever the pointer type holds by the time of the call.
    pointer_type = lib.DT_step.argtypes[0]
    pointer_type.from_param = classmethod(lambda cls, value: calls.append(1) or value)
    lib.DT_step.argtypes = [pointer_type]
    del pointer_type.from_param


def _count_pointer(lib, calls, monkeypatch):
    import ctypes

    real = ctypes.pointer
    monkeypatch.setattr(ctypes, "pointer", lambda obj: calls.append(1) or real(obj))


def _count_call_put_on_the_class(lib, calls, monkeypatch):
    import ctypes

    call = ctypes._CFuncPtr.__call__
    monkeypatch.setattr(type(lib.DT_step), "__call__", lambda self, *args: calls.append(1) or call(self, *args),
                        raising=False)


def _count_call_of_a_new_class(lib, calls, monkeypatch):
    import ctypes

    class Counting(type(lib.DT_step)):
        _flags_ = ctypes._FUNCFLAG_CDECL

        def __call__(self, *args):
            calls.append(1)
            return super().__call__(*args)

    lib.DT_step.__class__ = Counting


@pytest.mark.parametrize("patch", [_count_errcheck, _count_restype, _count_argtypes, _count_errcheck_behind_properties,
                                   _count_converter_taken_before, _count_pointer, _count_call_put_on_the_class,
                                   _count_call_of_a_new_class])
def test_a_patched_entry_point_call_sends_every_tick_through_python(virtual, monkeypatch, patch):
    # Patched after ticks went direct, so what was found fit before must be
    # looked at again.
    a = virtual()
    a.start()
    a.step(steps=5)
    lib, calls = a.actuator._lib, []
    patch(lib, calls, monkeypatch)
    a.step(steps=30)
    assert len(calls) == 30 and len(a.telemetry_log.time) == 35


def _parameter_as_result(lib):
    # Its one parameter is an output: ctypes refuses a call that passes it.
    prototype = ctypes.CFUNCTYPE(None, lib.DT_step.argtypes[0])
    lib.DT_step = prototype(("DT_step", lib._dll), ((2, "model"),))
    return TypeError, "takes exactly 0 arguments"


def _parameter_as_result_with_its_argtypes(lib):
    # The same with a default, and argtypes set on the function, so that
    # ctypes holds converters for it.
    pointer_type = lib.DT_step.argtypes[0]
    prototype = ctypes.CFUNCTYPE(None, pointer_type)
    lib.DT_step = prototype(("DT_step", lib._dll), ((2, "model", None),))
    lib.DT_step.argtypes = [pointer_type]
    return TypeError, "takes exactly 0 arguments"


def _pointer_to_another_type(lib):
    class Other(ctypes.Structure):
        _fields_ = [("x", ctypes.c_double)]

    lib.DT_step.argtypes = [ctypes.POINTER(Other)]
    return ctypes.ArgumentError, "expected LP_Other instance"


@pytest.mark.parametrize("refused", [_parameter_as_result, _parameter_as_result_with_its_argtypes,
                                     _pointer_to_another_type])
def test_an_entry_point_that_ctypes_refuses_to_call_is_called_through_ctypes(virtual, refused):
    a = virtual()
    a.step()  # a direct tick first
    error, match = refused(a.actuator._lib)
    with pytest.raises(error, match=match):
        a.step(steps=3)
    assert a._simulation_step_count == 1 and len(a.telemetry_log.time) == 1


class Stop(Exception):
    pass


@pytest.mark.skipif(not hasattr(__import__("signal"), "setitimer"), reason="needs interval timers")
def test_signal_handler_sees_the_ticks_so_far_and_its_changes_apply(act):
    import signal

    seen = []

    def handler(signum, frame):
        seen.append((act._simulation_step_count, len(act.telemetry_log.time)))
        if len(seen) == 1:
            act.change_setpoint(-2.0)
        else:
            # The timer stops before the raise: a tick of it inside
            # pytest.raises's exit would raise again from there.
            signal.setitimer(signal.ITIMER_REAL, 0)
            raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        with pytest.raises(Stop):
            act.step(steps=10 ** 7)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    (first, first_samples), (last, last_samples) = seen
    assert first == first_samples and last == last_samples == act._simulation_step_count
    log = act.telemetry_log
    assert 0 < first < last and log.inp_ref[first - 1] == 4.0 and log.inp_ref[first] == -2.0


# ------------------------------------------------ Python code inside a step
# A replaced twin entry point, a signal handler or an overridden __setattr__
# sees the actuator as the ticks so far left it, and what it changes reaches
# the ticks after it, exactly as on the route through every operation.

class ThroughPython(V):
    """Takes the route that calls each operation: it overrides one of them."""

    def _should_emit_feedback(self):
        return super()._should_emit_feedback()


def _run_changing_inside_the_step(act):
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
    direct = _run_changing_inside_the_step(virtual())
    general = _run_changing_inside_the_step(virtual(cls=ThroughPython))
    assert general[1] == [0.0] * 6 + [-1.0] * 7 and general[2] == [0.0] * 6 + [0.5] * 7
    assert direct == general


# A twin whose own DT_step calls a hook after each step, as a
# co-simulation's twin would: the direct route calls that entry point
# itself, so whatever the hook changes must be seen by the checks made
# after the call, as the route through every operation sees it.

STEP_HOOK = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def _puts_a_snapshot_method_on_the_class(act, calls, kept, elsewhere):
    if calls == 10:
        type(act)._build_feedback_snapshot = lambda self: {"built": self._simulation_step_count}


def _changes_the_load(act, calls, kept, elsewhere):
    if calls % 3 == 0:
        act.change_load(calls / 100)


def _keeps_snapshots(act, calls, kept, elsewhere):
    if calls in (4, 5, 6):
        kept.append(act._latest_feedback)


def _moves_the_entry_point(act, calls, kept, elsewhere):
    # The same function object of the library module made to call another
    # function: the address ctypes calls, written into the object itself.
    if calls == 10:
        ctypes.c_void_p.from_buffer(act.actuator._lib.DT_step).value = ctypes.cast(elsewhere, ctypes.c_void_p).value


def _run_with_a_step_hook(act, action, items):
    """60 ticks of `act` with `action(act, calls, kept, elsewhere)` run by
    the twin's step hook after each step; what they left."""
    act.start()
    act.change_speed_setpoint(4.0)
    act.set_feedback_items(items)
    act.step(steps=2)
    seen, kept, called_elsewhere = [], [], []
    elsewhere = STEP_HOOK(lambda model: called_elsewhere.append(act._simulation_step_count))

    def hook(model):
        seen.append((act._simulation_step_count, dict(act._latest_feedback)))
        action(act, len(seen), kept, elsewhere)

    hook_fn, lib = STEP_HOOK(hook), act.actuator._lib
    entry = ctypes.c_void_p.from_buffer(lib.DT_step)
    address = entry.value
    set_step_hook(lib, hook_fn)
    try:
        act.step(steps=60)
    finally:
        set_step_hook(lib, None)
        entry.value = address
    log = act.telemetry_log
    return {"hook": seen, "elsewhere": called_elsewhere, "count": act._simulation_step_count,
            "latest": act._latest_feedback, "kept": [dict(k) for k in kept], "distinct kept": len(set(map(id, kept))),
            "inp_load": log.inp_load, "log": repr(log)}


@pytest.mark.parametrize("action, items, took_effect", [
    (_puts_a_snapshot_method_on_the_class, [],
     lambda got: got["hook"][10][1] == {"built": 12} and got["latest"] == {"built": 62}),
    (_changes_the_load, [],
     lambda got: got["inp_load"][4:7] == [0.0, 0.03, 0.03] and got["inp_load"][-1] == 0.57),
    (_keeps_snapshots, [Items.ENCODER_INT, Items.SPEED_FB],
     lambda got: got["distinct kept"] == 3 and len({repr(k) for k in got["kept"]}) == 3),
    (_moves_the_entry_point, [],
     lambda got: len(got["hook"]) == 10 and got["elsewhere"] == list(range(12, 62))),
], ids=["snapshot-method-on-the-class", "new-load", "kept-snapshots", "moved-entry-point"])
def test_changes_made_by_a_twins_step_hook_reach_the_ticks_as_through_python(virtual, action, items, took_effect):
    files = build_twin("YL40", step_hook=True)
    # Each run on a class of its own, which the hook may change.
    direct = _run_with_a_step_hook(virtual(cls=type("Plain", (V,), {}), files=files), action, items)
    general = _run_with_a_step_hook(virtual(cls=type("General", (ThroughPython,), {}), files=files), action, items)
    assert took_effect(general)
    assert direct == general
    assert direct["count"] == 62


def test_a_signal_handler_inside_a_long_step_sees_and_steers_the_ticks(virtual):
    act = virtual()  # never started: the twin rests, so the log's samples share their values
    act.step()
    seen = []

    def handler(signum, frame):
        seen.append((act._simulation_step_count, len(act.telemetry_log.time)))
        act.change_setpoint(-1.0)

    # Sent once the step runs, from a thread that gets its turn inside it. (A timer of CPU time is no event: on a
    # busy processor, a step that yields at each turn is seldom the thread running when the kernel samples it.)
    main, returned = threading.get_ident(), threading.Event()

    def signal_inside_the_step():
        wait_until(lambda: act._simulation_step_count > 1 or returned.is_set(), timeout=30)
        if act._simulation_step_count > 1 and not returned.is_set():
            signal.pthread_kill(main, signal.SIGUSR1)

    sender = threading.Thread(target=signal_inside_the_step, daemon=True)
    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        sender.start()
        act.step(steps=60000)
    finally:
        returned.set()
        sender.join(30)  # before the handler goes: a signal it sent finds it
        signal.signal(signal.SIGUSR1, previous)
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


# -------------------------------------------- refused rates name their type
# By its own name, as type(rate).__name__ gives it, also for types that live
# in a C module.

@pytest.mark.parametrize("rate, name", [
    (100.0, "float"), ("100", "str"), (None, "NoneType"), (decimal.Decimal(100), "Decimal"),
    (fractions.Fraction(100), "Fraction"), (V.Mode.SPEED, "Mode"), (complex(100), "complex"),
])
def test_refused_rate_names_its_type(rate, name):
    act = V()
    with pytest.raises(TypeError) as err:
        act.set_feedback_rate(rate)
    assert str(err.value) == "rate must be a Rates enum or int, got " + name
    assert act._feedback_rate_divider == 20
