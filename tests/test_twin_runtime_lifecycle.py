"""Twin wrapper lifecycle: time base, warm-up, steps, homing, termination."""

import ctypes
import math
import sys
import types

import pytest

from support.twin_runtime import ROUTES, outputs_of_both_routes
from support.twins import build_twin, c_library, relay
from twx_api import _twin_runtime as rt
from twx_api._twin_runtime import ActuatorWrapper

pytestmark = [pytest.mark.timeout(60), pytest.mark.usefixtures("tmproot")]

NOT_INITIALIZED = "Simulator not initialized. Call initialize() first."
ALREADY_INITIALIZED = "Simulator already initialized. Call terminate() first."


def steps_run(w):
    """Steps the twin has run since its last DT_initialize."""
    return w.model.dwork.contents.step_count


class Counting:
    """Stands in for an entry point: counts the calls, checks the argument is
    a new pointer to the wrapper's model, then calls the real one."""

    def __init__(self, w, name):
        self.w, self.real, self.calls = w, getattr(w._lib, name), 0

    def __call__(self, ptr):
        self.calls += 1
        assert ctypes.addressof(ptr.contents) == ctypes.addressof(self.w.model)
        return self.real(ptr)


@pytest.fixture
def wrapper(files):
    return ActuatorWrapper(files.library, files.bindings)


def test_module_time_base(monkeypatch):
    constants = [n for n in vars(rt) if n.startswith("_DTWIN_")]
    assert constants == ["_DTWIN_CONTROL_CALIBRATION", "_DTWIN_CONTROL_POSITION", "_DTWIN_DEFAULT_SIM_RATE_HZ",
                         "_DTWIN_DEFAULT_TIME_STEP_S", "_DTWIN_INITIALIZATION_WARMUP_S"]
    assert type(rt._DTWIN_DEFAULT_SIM_RATE_HZ) is int and type(rt._DTWIN_INITIALIZATION_WARMUP_S) is float
    assert (rt._DTWIN_CONTROL_CALIBRATION, rt._DTWIN_CONTROL_POSITION, rt._DTWIN_DEFAULT_SIM_RATE_HZ) == (1, 7, 20000)
    assert rt._DTWIN_DEFAULT_TIME_STEP_S == 5e-05 and rt._DTWIN_INITIALIZATION_WARMUP_S == 1.0
    assert rt.get_default_dtwin_time_step_s() == 5e-05
    assert rt.get_default_dtwin_time_step_s.__doc__ == "Return the fallback timestep for generated DTwin artifacts."
    monkeypatch.setattr(rt, "_DTWIN_DEFAULT_TIME_STEP_S", 0.25)
    assert rt.get_default_dtwin_time_step_s() == 0.25


@pytest.mark.parametrize(
    "duration, step, expected",
    [(1.0, 5e-05, 20000), (1.0, 0.001, 1000), (0.0, 5e-05, 1), (-1.0, 5e-05, 1), (0.5, 1.0, 1), (2.5, 1.0, 2),
     (3.5, 1.0, 4), (True, 0.5, 2), (1e-300, 1e300, 1)],
)
def test_steps_for_duration(duration, step, expected):
    n = rt._steps_for_duration(duration, step)
    assert n == expected and type(n) is int


@pytest.mark.parametrize(
    "duration, step, error, text",
    [
        (1.0, 0, RuntimeError, "Invalid DTwin simulation timestep: 0.0"),
        (1.0, -5e-05, RuntimeError, "Invalid DTwin simulation timestep: -5e-05"),
        (1.0, -0.0, RuntimeError, "Invalid DTwin simulation timestep: -0.0"),
        (1.0, float("nan"), ValueError, "NaN"),
        (float("nan"), 1.0, ValueError, "NaN"),
        (1e308, 1e-308, OverflowError, "infinity"),
        ("1.0", 1.0, TypeError, "must be real number, not str"),
        (1.0, None, TypeError, "must be real number, not NoneType"),
    ],
)
def test_steps_for_duration_errors(duration, step, error, text):
    with pytest.raises(error) as err:
        rt._steps_for_duration(duration_s=duration, time_step_s=step)
    assert text in str(err.value)
    if error is RuntimeError:
        assert str(err.value) == text


@pytest.mark.parametrize(
    "variant, step_s, warmup",
    [
        (None, 5e-05, 20002),
        (dict(step=0.001), 0.001, 1002),
        (dict(step=0.001, step_export="lib"), 0.001, 1002),
        (dict(step_export="none"), 5e-05, 20002),
    ],
    ids=["bundled", "step-1ms", "step-1ms-library-only", "no-step-export"],
)
def test_warmup_length_follows_the_step_time(files, variant, step_s, warmup):
    twin = files if variant is None else build_twin("YL40", **variant)
    w = ActuatorWrapper(twin.library, twin.bindings)
    assert w.get_sim_time_step_s() == step_s
    getter = getattr(w._lib, "get_sim_time_step_s", None) or getattr(w._lib._dll, "get_sim_time_step_s", None)
    if getter is not None:
        assert getter.restype is ctypes.c_double and getter.argtypes == []
    w.initialize()
    assert steps_run(w) == warmup
    assert w._initialized is True


def test_step_time_from_a_plain_getter_is_not_typed(wrapper):
    wrapper._lib.get_sim_time_step_s = lambda: 1
    assert wrapper.get_sim_time_step_s() == 1.0 and type(wrapper.get_sim_time_step_s()) is float
    wrapper._lib.get_sim_time_step_s = lambda: 0.25
    wrapper.initialize()
    assert steps_run(wrapper) == 4 + 2


def test_initialize_looks_names_up_when_it_runs(wrapper, monkeypatch):
    """Module constants and functions are read from the module at the call,
    the instance's own values and methods through the instance; the default
    mode was fixed when the class was made."""
    monkeypatch.setattr(rt, "_DTWIN_CONTROL_POSITION", 5)
    monkeypatch.setattr(rt, "_DTWIN_INITIALIZATION_WARMUP_S", 0.5)
    seen = []
    real_steps = rt._steps_for_duration
    monkeypatch.setattr(rt, "_steps_for_duration", lambda d, s: seen.append((d, s)) or real_steps(d, s))
    wrapper.get_sim_time_step_s = lambda: 0.001
    wrapper.MOTOR_OFF = True
    hooked = []
    wrapper._apply_optional_inports = lambda: hooked.append(wrapper.inp.ControlType)
    wrapper.initialize()
    assert seen == [(0.5, 0.001)] and steps_run(wrapper) == 500 + 2
    assert hooked == [1]  # the hook ran before the warm-up, in calibration
    assert (wrapper.inp.ControlType, wrapper.inp.Enable) == (7, True)


def test_every_warmup_step_is_a_call_through_the_bindings(wrapper):
    """A replaced entry point sees every single call, each with a new pointer."""
    init, step = Counting(wrapper, "DT_initialize"), Counting(wrapper, "DT_step")
    wrapper._lib.DT_initialize, wrapper._lib.DT_step = init, step
    wrapper.initialize()
    assert (init.calls, step.calls) == (1, 20002)
    assert steps_run(wrapper) == 20002
    wrapper.step(0.5)
    wrapper.set_home_position()
    assert step.calls == 20004


@pytest.mark.parametrize("mode, control_type", [((), 7), ((6,), 6), ((6.9,), 6), ((True,), 1), ((8,), 8)])
def test_inports_after_initialize(wrapper, mode, control_type):
    wrapper.set_torque_feedforward(1.5)
    wrapper.set_impedance_references(2.0, 3.0)
    wrapper.set_enable(True)
    wrapper.initialize(*mode)
    inp = wrapper.inp
    assert (inp.Enable, inp.ResetPos, inp.ControlType, inp.Reference, inp.Load) == (False, True, control_type, 0.0, 0.0)
    assert (inp.ref_ff_torque, inp.ref_impedance_spd, inp.ref_impedance_acel) == (1.5, 2.0, 3.0)
    assert wrapper._initialized is True


def test_initialize_refuses_text_before_checking_state(wrapper):
    message = r"Argument 'mode' has incorrect type \(expected int, got str\)"
    with pytest.raises(TypeError, match=message):
        wrapper.initialize("7")
    assert steps_run(wrapper) == 0 and wrapper._initialized is False
    wrapper.initialize(mode=7)
    with pytest.raises(TypeError, match=message):
        wrapper.initialize("7")


def test_second_initialize_changes_nothing(wrapper):
    wrapper.initialize()
    wrapper.inp.Reference = 9.0
    with pytest.raises(RuntimeError) as err:
        wrapper.initialize()
    assert str(err.value) == ALREADY_INITIALIZED
    assert steps_run(wrapper) == 20002 and wrapper.inp.Reference == 9.0


def test_zero_step_time_fails_before_any_step():
    twin = build_twin("YL40", step=0.0)
    w = ActuatorWrapper(twin.library, twin.bindings)
    w.set_torque_feedforward(0.5)
    with pytest.raises(RuntimeError) as err:
        w.initialize()
    assert str(err.value) == "Invalid DTwin simulation timestep: 0.0"
    assert w._initialized is False and steps_run(w) == 0
    # DT_initialize, the in-port writes and the optional in-ports came first.
    assert (w.inp.Enable, w.inp.ControlType, w.inp.ref_ff_torque) == (True, 1, 0.5)


def test_terminate_lifecycle(wrapper):
    before = ActuatorWrapper.instance_count
    term = Counting(wrapper, "DT_terminate")
    wrapper._lib.DT_terminate = term

    with pytest.raises(RuntimeError) as err:
        wrapper.terminate()
    assert str(err.value) == NOT_INITIALIZED
    assert term.calls == 0 and wrapper.tmp_dir.exists() and ActuatorWrapper.instance_count == before

    wrapper.initialize()
    wrapper.set_enable(True)
    for _ in range(200):
        wrapper.step(1.0)
    state = (wrapper.meas.pos, wrapper.motor.m_pos2, wrapper.info.pos_ref)
    wrapper.terminate()
    assert term.calls == 1 and wrapper._initialized is False
    assert not wrapper.tmp_dir.exists() and ActuatorWrapper.instance_count == before - 1
    # The copy stays loaded: the structures still show the twin's last state.
    assert state[0] > 0.0 and (wrapper.meas.pos, wrapper.motor.m_pos2, wrapper.info.pos_ref) == state
    # Stepping checks no state: a terminated twin still steps (and re-primes itself).
    wrapper.step(0.0)
    wrapper.set_home_position()
    assert steps_run(wrapper) == 2

    with pytest.raises(RuntimeError, match="Simulator not initialized"):
        wrapper.terminate()
    assert term.calls == 1


def test_initialize_again_after_terminate(wrapper):
    before = ActuatorWrapper.instance_count
    wrapper.initialize(6)
    wrapper.terminate()
    wrapper.initialize(5)
    assert steps_run(wrapper) == 20002 and wrapper.inp.ControlType == 5
    wrapper.set_enable(True)
    wrapper.step(0.1)
    wrapper.terminate()  # the directory is already gone; this completes
    assert wrapper._initialized is False and ActuatorWrapper.instance_count == before - 2


def test_failing_directory_removal_comes_after_the_state_change(wrapper, monkeypatch):
    import shutil

    wrapper.initialize()
    before = ActuatorWrapper.instance_count

    def refuse(path):
        raise PermissionError(path)

    monkeypatch.setattr(shutil, "rmtree", refuse)
    with pytest.raises(PermissionError):
        wrapper.terminate()
    assert wrapper._initialized is False and ActuatorWrapper.instance_count == before - 1
    assert wrapper.tmp_dir.exists()


def test_failing_entry_point_in_terminate_keeps_the_state(wrapper):
    wrapper.initialize()
    before = ActuatorWrapper.instance_count

    def broken(ptr):
        raise OSError("twin refused")

    wrapper._lib.DT_terminate = broken
    with pytest.raises(OSError, match="twin refused"):
        wrapper.terminate()
    assert wrapper._initialized is True and wrapper.tmp_dir.exists()
    assert ActuatorWrapper.instance_count == before


@pytest.mark.parametrize(
    "args, kwargs, reference, load",
    [((1.5,), {}, 1.5, 0.0), ((2, True), {}, 2.0, 1.0), ((), dict(ref_value=-1, load=0.25), -1.0, 0.25),
     ((float("nan"),), dict(load=3), "nan", 3.0)],
)
def test_step_writes_reference_and_load(wrapper, args, kwargs, reference, load):
    wrapper.initialize()
    wrapper.step(*args, **kwargs)
    assert steps_run(wrapper) == 20003
    r = wrapper.inp.Reference
    assert (math.isnan(r) if reference == "nan" else r == reference) and wrapper.inp.Load == load


@pytest.mark.parametrize(
    "args, kwargs, error",
    [(("1.0",), {}, "must be real number, not str"), ((1.0, None), {}, "must be real number, not NoneType"),
     ((), {}, "ref_value"), ((1.0, 2.0, 3.0), {}, "positional"), ((1.0,), dict(ref_value=1.0), "multiple values"),
     ((1.0,), dict(torque=1.0), "unexpected keyword")],
)
def test_step_refuses_bad_arguments_before_writing(wrapper, args, kwargs, error):
    wrapper.inp.Reference, wrapper.inp.Load = 7.0, 8.0
    with pytest.raises(TypeError, match=error):
        wrapper.step(*args, **kwargs)
    assert (wrapper.inp.Reference, wrapper.inp.Load, steps_run(wrapper)) == (7.0, 8.0, 0)


def test_step_without_initialize_runs_one_step(wrapper):
    wrapper.step(0.0)
    assert steps_run(wrapper) == 1 and wrapper._initialized is False


def test_steps_keep_to_their_own_twin_among_many_classes_and_layouts(files):
    """More wrapper classes and in-port layouts in turn than the step path
    keeps in mind: every step still writes the fields of its own twin. Every
    other twin lacks two optional in-ports, so its later fields lie elsewhere."""
    narrow = build_twin("YL40", omit=("inp.T_ADC", "inp.ref_ff_torque"))
    wrappers = []
    for i in range(12):
        twin = files if i % 2 else narrow
        wrappers.append(type("Wrapper%d" % i, (ActuatorWrapper,), {})(twin.library, twin.bindings))
    for turn in range(2):
        for i, w in enumerate(wrappers):
            w.set_impedance_references(speed_reference=i + 0.5 + turn)
            w.inp.ref_impedance_spd = -99.0  # the step restores it from the shadow
            w.step(i + turn, load=-i)
    for i, w in enumerate(wrappers):
        assert (w.inp.Reference, w.inp.Load, w.inp.ref_impedance_spd) == (i + 1.0, -float(i), i + 1.5)
        assert w.inp.ref_impedance_acel == 0.0 and steps_run(w) == 2
        if i % 2:
            assert (w.inp.T_ADC, w.inp.ref_ff_torque) == (0.0, 0.0)
        else:
            assert not hasattr(w.inp, "T_ADC") and not hasattr(w.inp, "ref_ff_torque")


def test_step_restores_the_reference_shadows_each_time(wrapper):
    wrapper.initialize()
    wrapper.set_torque_feedforward(0.75)
    wrapper.inp.ref_ff_torque = 5.0
    wrapper.inp.ref_impedance_spd = 5.0
    wrapper.step(0.0)
    assert (wrapper.inp.ref_ff_torque, wrapper.inp.ref_impedance_spd, wrapper.inp.ref_impedance_acel) == (0.75, 0.0, 0.0)


def test_step_skips_optional_inports_the_twin_lacks():
    twin = build_twin("YL40", omit=["inp.ref_impedance_spd"])
    w = ActuatorWrapper(twin.library, twin.bindings)
    w.set_torque_feedforward(0.5)
    w.set_impedance_references(1.0, 2.0)
    w.step(0.0)
    assert not hasattr(w.inp, "ref_impedance_spd")
    assert (w.inp.ref_ff_torque, w.inp.ref_impedance_acel) == (0.5, 2.0)
    assert w._impedance_speed_reference == 1.0


def test_set_home_position_pulses_reset(wrapper):
    wrapper.initialize()
    wrapper.set_enable(True)
    for _ in range(2000):
        wrapper.step(5.0)
    assert abs(wrapper.meas.pos) > 1e-3
    wrapper.set_home_position()
    assert wrapper.inp.ResetPos is False and steps_run(wrapper) == 20002 + 2000 + 1
    # The twin homes on each change of the reset in-port: the one-step pulse
    # leaves it cleared, and the next step makes the position zero.
    wrapper.step(0.0)
    assert abs(wrapper.meas.pos) < 1e-2


class OwnInports(ActuatorWrapper):
    """A subclass that replaces the optional in-port hook."""

    def _apply_optional_inports(self):
        self.hook_calls = getattr(self, "hook_calls", 0) + 1


class ShadowProperty(ActuatorWrapper):
    """A subclass that computes one reference shadow."""

    @property
    def _reference_feedforward_torque(self):
        return 4.25

    @_reference_feedforward_torque.setter
    def _reference_feedforward_torque(self, value):
        pass


def test_step_honours_a_subclass_hook(files):
    before = ActuatorWrapper.instance_count
    w = OwnInports(files.library, files.bindings)
    assert ActuatorWrapper.instance_count == before + 1 and "instance_count" not in vars(OwnInports)
    w._reference_feedforward_torque = 0.5
    w.initialize()
    w.step(0.1)
    assert w.hook_calls == 2 and w.inp.ref_ff_torque == 0.0


def test_step_honours_a_computed_shadow(files):
    w = ShadowProperty(files.library, files.bindings)
    w.step(0.1)
    assert w.inp.ref_ff_torque == 4.25


def test_step_honours_replaced_objects(wrapper):
    """Whatever the wrapper holds at the time of the call is what is used."""
    # An in-port structure replaced by a plain object: written by name.
    real_inp = wrapper.inp
    wrapper.inp = types.SimpleNamespace(Reference=None, Load=None, ref_ff_torque=None)
    wrapper._reference_feedforward_torque = 2
    wrapper.step(1.5, 0.5)
    assert vars(wrapper.inp) == dict(Reference=1.5, Load=0.5, ref_ff_torque=2)
    assert steps_run(wrapper) == 1

    # Another instance of the twin's in-port type: written in place.
    other = wrapper._lib.Inports_type()
    wrapper.inp = other
    wrapper.step(2.5)
    assert (other.Reference, other.ref_ff_torque, real_inp.Reference) == (2.5, 2.0, 0.0)

    # Another model record: the entry points receive that one.
    wrapper.inp = real_inp
    lib = wrapper._lib
    records = (lib.B_DT_T(), lib.DW_DT_T(), lib.PrevZCX_DT_T())
    model = lib.RT_MODEL_DT_T()
    model.blockIO, model.dwork, model.prevZCSigState = (ctypes.pointer(r) for r in records)
    first = wrapper.model
    wrapper.model = model
    wrapper.step(0.0)
    wrapper.step(0.0)
    assert records[1].step_count == 2 and first.dwork.contents.step_count == 2

    # A function that checks results is called at every step.
    checked = []
    wrapper.model = first
    wrapper._lib.DT_step.errcheck = lambda result, func, args: checked.append(args) or result
    wrapper.step(0.0)
    wrapper.set_home_position()
    assert len(checked) == 2
    del wrapper._lib.DT_step.errcheck
    wrapper.step(0.0)
    assert len(checked) == 2 and steps_run(wrapper) == 5


def test_step_with_a_fake_bindings_module(wrapper):
    calls = []
    wrapper._lib = types.SimpleNamespace(DT_step=lambda ptr: calls.append(ptr.contents))
    wrapper.step(1.0)
    assert len(calls) == 1 and ctypes.addressof(calls[0]) == ctypes.addressof(wrapper.model)


def test_get_sim_time_step_s_doc():
    doc = ActuatorWrapper.get_sim_time_step_s.__doc__
    assert doc.startswith("Return the DTwin simulation step time in seconds.\n\n")
    assert "get_sim_time_step_s()" in doc


class Interrupted(Exception):
    pass


@pytest.mark.timeout(30)
def test_a_long_warmup_lets_signals_through():
    import signal

    twin = build_twin("YL40", step=1e-7)  # ten million warm-up steps
    w = ActuatorWrapper(twin.library, twin.bindings)

    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            w.initialize()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    # Stopped inside the warm-up, not after it.
    assert w._initialized is False and 0 < steps_run(w) < 10_000_000


@pytest.mark.timeout(30)
def test_other_threads_run_during_a_long_warmup():
    import threading

    twin = build_twin("YL40", step=1e-6)  # a million warm-up steps
    w = ActuatorWrapper(twin.library, twin.bindings)
    total = 1_000_002
    seen, stop = [], threading.Event()

    def watch():
        while not stop.wait(0.0005):
            seen.append(steps_run(w))

    t = threading.Thread(target=watch, daemon=True)
    t.start()
    try:
        w.initialize()
    finally:
        stop.set()
        t.join(5)
    assert steps_run(w) == total
    assert any(0 < s < total - 2 for s in seen)


def _patched_pointer(wrapper, monkeypatch):
    made = []
    real = ctypes.pointer
    monkeypatch.setattr(ctypes, "pointer", lambda obj: made.append(obj) or real(obj))
    wrapper.step(0.0)
    wrapper.set_home_position()
    return len(made) == 2 and all(m is wrapper.model for m in made)


def _resized_model(wrapper, monkeypatch):
    # resize moves the memory of an object that owns it; the twin must get
    # the record where it is now.
    wrapper.step(0.0)
    dwork = wrapper._lib.DW_DT_T()
    ctypes.resize(wrapper.model, 64 * ctypes.sizeof(wrapper.model))
    wrapper.model.dwork = ctypes.pointer(dwork)
    wrapper.step(0.0)
    return dwork.step_count == 1


def _resized_inports(wrapper, monkeypatch):
    inp = wrapper._lib.Inports_type()
    wrapper.inp = inp
    wrapper.step(1.0)
    ctypes.resize(inp, 64 * ctypes.sizeof(inp))
    wrapper.step(2.5, 0.5)
    return (inp.Reference, inp.Load) == (2.5, 0.5)


def _errno_of_the_call(wrapper, monkeypatch):
    # A handle that keeps its own errno: ctypes swaps it in and out around
    # every call of the functions it hands out.
    stub = c_library("errno_step", "#include <errno.h>\nvoid DT_step(void *m) { (void)m; errno = 33; }\n")
    wrapper._rebind_ctypes_functions(wrapper._lib, ctypes.CDLL(stub, use_errno=True))
    ctypes.set_errno(0)
    wrapper.step(0.0)
    return ctypes.get_errno() == 33


STEP = ctypes.CFUNCTYPE(None, ctypes.c_void_p)  # the twin's step, by address


class MovingModel:
    """Stands in for the twin's step, by address: calls the twin's own step
    with the model where it is, and every 50 calls moves the model's memory
    (ctypes.resize, to sizes in a bounded cycle, so each move costs little
    however long the run). Every call must be given the model where it is."""

    def __init__(self, wrapper):
        self.w, self.calls, self.stale, self.addresses = wrapper, 0, [], set()
        self.real = STEP(ctypes.cast(wrapper._lib.DT_step, ctypes.c_void_p).value)
        self.thunk = STEP(self.step)

    def step(self, model):
        self.calls += 1
        self.addresses.add(model)
        if model != ctypes.addressof(self.w.model):
            self.stale.append(self.calls)
            return
        self.real(model)
        if self.calls % 50 == 0:
            grow = 1024 * (self.calls // 50 % 64 + 1)
            ctypes.resize(self.w.model, ctypes.sizeof(type(self.w.model)) + grow)

    def held(self):
        """Many calls, each given the model where it was then, which moved."""
        return self.calls > 1000 and self.stale == [] and len(self.addresses) > 1


def _address_written_into_the_entry_point(wrapper, monkeypatch):
    # ctypes calls whatever address the function holds at the call: here a
    # callback's, whose Python code moves the model while the warm-up runs.
    f = wrapper._lib.DT_step
    moving = MovingModel(wrapper)
    own = ctypes.c_void_p.from_address(ctypes.addressof(f))
    own_address = own.value
    own.value = ctypes.cast(moving.thunk, ctypes.c_void_p).value
    try:
        wrapper.initialize()
    finally:
        own.value = own_address  # the thunk goes with this function
    return moving.held()


def _entry_point_of_another_library(wrapper, monkeypatch):
    # Rebound to a library the runtime did not load, whose DT_step calls
    # back into Python code that moves the model while the warm-up runs.
    moving = MovingModel(wrapper)
    wrapper._rebind_ctypes_functions(wrapper._lib, relay(moving.thunk))
    wrapper.initialize()
    return moving.held()


def _call_put_on_the_class(wrapper, monkeypatch):
    # A __call__ put on the entry point's class, to count the twin's steps.
    calls = []
    call = ctypes._CFuncPtr.__call__
    monkeypatch.setattr(type(wrapper._lib.DT_step), "__call__",
                        lambda self, *args: calls.append(1) or call(self, *args), raising=False)
    for _ in range(5):
        wrapper.step(0.0)
    wrapper.set_home_position()
    return len(calls) == 6 and steps_run(wrapper) == 6


def _class_changed_to_one_with_its_own_call(wrapper, monkeypatch):
    f = wrapper._lib.DT_step
    wrapper.step(0.0)
    calls = []

    class Counting(type(f)):
        _flags_ = ctypes._FUNCFLAG_CDECL

        def __call__(self, *args):
            calls.append(1)
            return super().__call__(*args)

    f.__class__ = Counting
    for _ in range(5):
        wrapper.step(0.0)
    return len(calls) == 5 and steps_run(wrapper) == 6


def _pointer_to_another_type(wrapper, monkeypatch):
    # ctypes' converter for a pointer to another structure refuses the model.
    wrapper.step(0.0)

    class Other(ctypes.Structure):
        _fields_ = [("x", ctypes.c_double)]

    wrapper._lib.DT_step.argtypes = [ctypes.POINTER(Other)]
    with pytest.raises(ctypes.ArgumentError):
        wrapper.step(0.0)
    return steps_run(wrapper) == 1


def _buffer_of_a_subclass(wrapper, monkeypatch):
    # A class may give its instances a buffer of its own (3.12 on); ctypes
    # still writes the fields into the structure's memory.
    class Lending(wrapper._lib.Inports_type):
        def __buffer__(self, flags):
            return memoryview(bytearray(ctypes.sizeof(self)))

    wrapper.inp = Lending()
    wrapper.step(1.5, 0.25)
    return (wrapper.inp.Reference, wrapper.inp.Load) == (1.5, 0.25)


@pytest.mark.parametrize("scenario", [
    _patched_pointer, _resized_model, _resized_inports, _errno_of_the_call, _address_written_into_the_entry_point,
    pytest.param(_buffer_of_a_subclass, marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="PEP 688")),
    _entry_point_of_another_library, _call_put_on_the_class, _class_changed_to_one_with_its_own_call,
    _pointer_to_another_type,
], ids=["patched-pointer", "resized-model", "resized-inports", "errno-handle", "address-written", "lent-buffer",
        "other-library", "call-on-the-class", "class-with-own-call", "pointer-to-other"])
def test_step_does_what_the_ctypes_call_would(wrapper, monkeypatch, scenario):
    assert scenario(wrapper, monkeypatch)


# What Python code can do that a direct step must not turn into a crash:
# run in a child under the debug allocator, on both routes
# (support.twin_runtime.outputs_of_both_routes).

# A structure holding the twin step's address, passed off as a foreign
# function while ctypes' name for the function base is patched: ctypes
# cannot call it.
PATCHED_FUNCTION_BASE = """
class Base(ctypes.Structure):
    pass

class T(Base):
    _fields_ = [("address", ctypes.c_void_p)]
    __slots__ = ("restype", "argtypes")
    _flags_ = ctypes._FUNCFLAG_CDECL

t = T(ctypes.cast(w._lib.DT_step, ctypes.c_void_p).value)
t.restype = t.argtypes = None
handle = w._lib._dll
handle.DT_step = w._lib.DT_step = t
real_base, ctypes._CFuncPtr = ctypes._CFuncPtr, Base
try:
    w._rebind_ctypes_functions(w._lib, handle)
finally:
    ctypes._CFuncPtr = real_base
try:
    w.step(0.0)
except TypeError as e:
    print(e)
print(steps_run())
shutil.rmtree(w.tmp_dir)
"""

# An in-port structure that owns its memory, moved by the __float__ of the
# value written before another one.
MOVED_BY_A_VALUE = """
inp = w.inp = w._lib.Inports_type()
w.step(0.0)

class Moving:
    def __float__(self):
        ctypes.resize(inp, 64 * ctypes.sizeof(inp))
        return 0.25

w._reference_feedforward_torque = Moving()
w._impedance_speed_reference, w._impedance_acceleration_reference = 0.5, 0.75
w.step(1.0)
print(inp.Reference, inp.ref_impedance_spd, inp.ref_impedance_acel, steps_run())
shutil.rmtree(w.tmp_dir)
"""


@pytest.mark.parametrize("script, expected", [
    (PATCHED_FUNCTION_BASE, "'T' object is not callable\n0\n"), (MOVED_BY_A_VALUE, "1.0 0.5 0.75 2\n"),
], ids=["patched-function-base", "moved-by-a-value"])
def test_a_step_in_a_child_does_what_the_ctypes_call_would(tmp_path, script, expected):
    assert outputs_of_both_routes(script, tmp_path) == {route: expected for route in ROUTES}
