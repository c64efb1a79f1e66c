"""Virtual actuator end to end: the real actuator on the real stand-in twins,
attached by model name from the bundled files, judged by what the simulated
shaft does and by what the telemetry log and the feedback callback report."""

import math
import sys

import pytest

from support.twin_runtime import discard, tmproot  # noqa: F401
from support.twins import CATALOGUE, MODELS, PlainTwin, build_twin, bundled_twin, load_bindings
from support.virtual import twin_files, virtual  # noqa: F401
from twx_api._twin_runtime import ActuatorWrapper
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual

pytestmark = pytest.mark.timeout(120)

Mode = TavricActuatorVirtual.Mode
Rates = TavricActuatorVirtual.Rates
Items = TavricActuatorVirtual.TWX_Items
P = TavricActuatorVirtual.TWX_Parameters

STEPS_PER_S = 20000


@pytest.fixture(autouse=True)
def no_assets_env(monkeypatch):
    """The bundled files are found with no environment variable set."""
    monkeypatch.delenv("TWX_API_VIRTUAL_ASSETS_ROOT", raising=False)


@pytest.fixture
def make():
    """Makes virtual actuators on bundled twins, connected and started;
    disconnects them afterwards and discards their twins."""
    made = []

    def make(model="YL40", address=None, start=True, **kw):
        act = TavricActuatorVirtual(address=address)
        act.set_actuator(model, **kw)
        assert act.connect() is True
        if start:
            act.start()
        made.append(act)
        return act

    yield make
    for act in made:
        act.disconnect()
        discard(act.actuator)


def run_for(act, seconds):
    return act.step(steps=round(seconds / act.get_sim_time_step_s()))


def tail(values, seconds, step_s=5e-05):
    return values[-round(seconds / step_s):]


# -- attaching by model name --------------------------------------------------


@pytest.mark.parametrize("model", MODELS)
def test_every_bundled_model_attaches_by_name_and_runs(make, model):
    act = make(model, start=False)
    twin = act.actuator
    assert isinstance(twin, ActuatorWrapper)
    assert act.model == model and act.telemetry_log.TIME_STEP == 5e-05
    assert twin._initialized is False  # connect alone does not run the twin
    act.step()
    assert twin._initialized is True and act.get_mode() is Mode.POSITION
    assert act.telemetry_log.inp_control_type == [Mode.POSITION.value]
    assert act.telemetry_log.inp_enable == [False]  # never started: stepped disabled


def test_attach_through_the_bundled_catalogue(make):
    act = make("ZQ30", library_path=CATALOGUE)
    assert act.model == "ZQ30"
    act.change_position_setpoint(0.5)
    run_for(act, 0.8)
    assert act.get_measurements()["pos"] == pytest.approx(0.5, abs=0.01)


@pytest.mark.parametrize("name, error, text", [
    ("../YL40", ValueError, "Invalid model name"), ("YL40/..", ValueError, "Invalid model name"),
    ("", ValueError, "Invalid model name"), ("YL4?", FileNotFoundError, "No DTwin artifacts found for 'YL4\\?'"),
    ("YL*", FileNotFoundError, "No DTwin artifacts found"), ("NOPE", FileNotFoundError, "No DTwin artifacts found")])
def test_names_that_would_steer_the_search_find_nothing(make, name, error, text):
    act = make("YL40", start=False)
    twin = act.actuator
    with pytest.raises(error, match=text):
        act.set_actuator(name)
    with pytest.raises(KeyError, match="Available: YL10, YL30, YL40"):
        act.set_actuator(name, library_path=CATALOGUE)
    assert act.actuator is twin and act.model == "YL40"


def test_discover_lists_the_bundled_models():
    assert TavricActuatorVirtual.discover_available_actuators(bundled_twin().root) == sorted(MODELS)


# -- physical sense -----------------------------------------------------------


@pytest.mark.parametrize("model", ["YL10", "YL40", "ZQ80"])
@pytest.mark.parametrize("target", [1.0, -2.5])
def test_position_command_settles_at_its_target(make, model, target):
    act = make(model, address=21)
    act.change_position_setpoint(target)
    run_for(act, 0.8)
    pos = act.telemetry_log.meas_pos
    assert all(abs(p - target) < 0.02 * abs(target) for p in tail(pos, 0.2))
    assert pos[-1] == pytest.approx(target, abs=2e-3)
    assert max(pos, key=abs) == pytest.approx(target, rel=0.05)  # no wild overshoot
    got = act.get_items_blocking([Items.POSITION_REF, Items.ENCODER_INT, Items.SPEED_FB])
    assert got[Items.POSITION_REF] == target
    assert got[Items.ENCODER_INT] == pos[-1]
    assert abs(got[Items.SPEED_FB]) < 0.05
    assert not act.has_errors()


@pytest.mark.parametrize("model", ["YL40", "ZQ80"])
def test_speed_command_holds_under_load(make, model):
    act = make(model)
    limit = act.get_parameters([P.LIM_TORQUE])[P.LIM_TORQUE]
    load = 0.3 * limit
    act.change_speed_setpoint(10.0)
    run_for(act, 0.3)
    act.step(load=load)
    run_for(act, 0.5)
    log = act.telemetry_log
    assert act.get_mode() is Mode.SPEED and log.inp_control_type[-1] == Mode.SPEED.value
    assert all(v == load for v in tail(log.inp_load, 0.5)) and log.m_Tl[-1] == load
    assert all(abs(s - 10.0) < 0.02 for s in tail(log.meas_spd, 0.1))
    # The shaft sees the load, the motor delivers it plus its friction.
    assert log.meas_T[-1] == pytest.approx(load, rel=1e-3)
    assert load < log.m_Te[-1] < 1.2 * load
    assert act.get_feedback() == {}  # no items configured
    assert not act.has_errors()


@pytest.mark.parametrize("mode", ["torque", "speed"])
def test_torque_limit_clamps_and_raises_its_flags(make, mode):
    act = make("YL40")
    act.set_parameters({P.LIM_TORQUE: 0.5})
    if mode == "torque":
        act.change_torque_setpoint(2.0)
        act.change_load(0.5)  # what the clamped motor can hold: the shaft stays put
    else:
        act.change_speed_setpoint(5.0)
        act.change_load(0.7)  # more than the clamped motor can hold
    run_for(act, 0.3)
    log = act.telemetry_log
    assert max(abs(t) for t in log.T_ref) == pytest.approx(0.5)
    assert log.debug_T_ref_max[-1] is True and log.debug_T_fb_max[-1] is True
    flags = act.get_debug_flags()
    assert flags["T_ref_max"] and flags["T_fb_max"] and act.has_errors()
    assert act.get_items_blocking([Items.DEBUG_SIGNAL_BOOL, Items.TORQUE_FB]) == {
        Items.DEBUG_SIGNAL_BOOL: 1.0, Items.TORQUE_FB: pytest.approx(0.5, rel=0.01)}
    if mode == "speed":
        assert log.meas_spd[-1] < 0.0  # the load wins

    act.set_parameters({P.LIM_TORQUE: 9.0})
    act.change_load(0.0)
    run_for(act, 0.5)
    assert not act.has_errors() and log.debug_T_ref_max[-1] is False
    assert act.get_items_blocking([Items.DEBUG_SIGNAL_BOOL]) == {Items.DEBUG_SIGNAL_BOOL: 0.0}


def test_profile_limit_clamps_the_position_reference(make):
    act = make("YL40")
    act.set_parameters({P.PROFILE_POSITION_MAX: 0.4})
    act.change_position_setpoint(1.0)
    run_for(act, 0.6)
    assert act.get_info()["pos_ref"] == 0.4
    assert act.get_measurements()["pos"] == pytest.approx(0.4, abs=2e-3)
    assert act.get_debug_flags()["pos_ref_max"] is True


def test_home_position_makes_the_present_position_zero(make):
    act = make("YL40")
    act.change_position_setpoint(1.0)
    run_for(act, 0.5)
    count = len(act.telemetry_log.time)
    act.set_home_position()
    assert len(act.telemetry_log.time) == count == act._simulation_step_count
    act.step()
    assert abs(act.get_measurements()["pos"]) < 1e-3
    act.change_position_setpoint(0.5)
    run_for(act, 0.5)
    assert act.get_measurements()["pos"] == pytest.approx(0.5, abs=5e-3)
    act.set_home_position()
    assert abs(act.get_measurements()["pos"]) < 1e-3


def test_first_home_position_after_initialisation_lands_on_the_next_tick(make):
    """The twin's initialisation leaves ResetPos set and the twin homes on a
    change of ResetPos, so the first homing after it (set, one step, clear)
    takes effect when the next step sees the clear; later ones at once."""
    act = make("YL40")
    act.change_position_setpoint(1.0)
    run_for(act, 0.5)
    assert act.actuator.inp.ResetPos is True
    act.set_home_position()
    assert act.get_measurements()["pos"] == pytest.approx(1.0, abs=5e-3)
    act.step()
    assert abs(act.telemetry_log.meas_pos[-1]) < 1e-3 and act.telemetry_log.inp_reset_pos[-1] is False


# -- feedback callbacks on the ticks the divider names --------------------------


def record_callbacks(act):
    calls = []

    def callback(address, feedback):
        calls.append((len(act.telemetry_log.time), address, feedback))

    act.set_feedback_callback(callback)
    return calls


@pytest.mark.parametrize("rate, divider", [
    (Rates.RATE_2KHZ, 10), (Rates.RATE_1KHZ, 20), (Rates.RATE_500HZ, 40), (3000, 7), (8000, 2), (20000, 1)])
def test_callback_fires_on_the_ticks_the_divider_names(make, rate, divider):
    act = make("YL40", address=21)
    items = [Items.ENCODER_INT, Items.SPEED_FB, Items.TORQUE_SENS, Items.ERROR_BITS]
    act.set_feedback_items(items)
    act.set_feedback_rate(rate)
    calls = record_callbacks(act)
    act.change_position_setpoint(0.3)
    for n in (7, 13, 1, 3 * divider + 5):
        act.step(steps=n)
    log = act.telemetry_log
    assert [tick for tick, _, _ in calls] == list(range(divider, len(log.time) + 1, divider))
    for tick, address, feedback in calls:
        assert address == 21 and list(feedback) == items
        assert feedback[Items.ERROR_BITS] == 0 and type(feedback[Items.ERROR_BITS]) is int
    # Each payload is the twin's state after its own tick.
    tick, _, last = calls[-1]
    assert last[Items.ENCODER_INT] == log.meas_pos[tick - 1]
    assert last[Items.SPEED_FB] == log.spd_fb[tick - 1]
    assert last[Items.TORQUE_SENS] == log.meas_T[tick - 1]
    assert len({id(f) for _, _, f in calls}) == len(calls)


@pytest.mark.parametrize("step_s, rate, divider", [
    (1e-04, Rates.RATE_1KHZ, 10), (1e-04, Rates.RATE_2KHZ, 5), (2e-04, Rates.RATE_1KHZ, 5), (2e-04, 3000, 2),
    (1e-03, Rates.RATE_1KHZ, 1)])
def test_divider_follows_the_attached_twins_step(step_s, rate, divider):
    files = build_twin("YL40", step=step_s)
    act = TavricActuatorVirtual()
    act.set_actuator_from_paths(files.library, files.bindings)
    act.connect()
    try:
        assert act.get_sim_time_step_s() == step_s and act.telemetry_log.TIME_STEP == step_s
        assert act.get_sim_rate_hz() == pytest.approx(1.0 / step_s)
        act.set_feedback_items([Items.ENCODER_INT])
        act.set_feedback_rate(rate)
        calls = record_callbacks(act)
        act.start()
        act.change_position_setpoint(0.5)
        act.step(steps=4 * divider)
        assert [tick for tick, _, _ in calls] == [divider, 2 * divider, 3 * divider, 4 * divider]
        assert calls[0][1] is None  # made without an address
        assert act.telemetry_log.time[divider] == pytest.approx(divider * step_s)
        # The twin's own clock: the position loop settles in simulated time,
        # whatever the step.
        act.step(steps=round(0.6 / step_s))
        assert act.get_measurements()["pos"] == pytest.approx(0.5, abs=5e-3)
        with pytest.raises(ValueError, match="Rate cannot exceed DTwin simulation rate of %g Hz" % (1 / step_s)):
            act.set_feedback_rate(int(1 / step_s) + 1)
    finally:
        act.disconnect()


# -- telemetry --------------------------------------------------------------------


LOG_SOURCES = (
    [(f, "info", f) for f in "enable temp_winding T_fb T_ref id_fb id_ref iq_fb iq_ref pos_fb pos_ref spd_fb "
                             "spd_ref vd_ref vq_ref".split()]
    + [(f, "motor", f) for f in "m_Te m_Tl m_acc m_eff_elec m_eff_mec m_i_dc m_ia m_ib m_ic m_id m_iq m_pos1 "
                                "m_pos2 m_pwr_dc m_pwr_elec m_pwr_mec m_spd1 m_spd2 m_va m_vb m_vc m_vd "
                                "m_vq".split()]
    + [("meas_" + f, "meas", f) for f in "turn turn2 T e_pos pos pos2 spd spd2".split()]
    + [("inp_ref", "inp", "Reference"), ("inp_load", "inp", "Load"), ("inp_t_adc", "inp", "T_ADC"),
       ("inp_ref_ff_torque", "inp", "ref_ff_torque"), ("inp_ref_impedance_spd", "inp", "ref_impedance_spd"),
       ("inp_ref_impedance_acel", "inp", "ref_impedance_acel"), ("inp_control_type", "inp", "ControlType"),
       ("inp_enable", "inp", "Enable"), ("inp_reset_pos", "inp", "ResetPos")]
    + [("debug_" + f, "debug", f) for f in "T_fb_max T_ref_max i_max pos_fb_max pos_fb_min pos_ref_max "
                                         "pos_ref_min spd_fb_max spd_ref_max spd_ref_min".split()]
)


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("omit", [(), ("inp.T_ADC", "inp.ref_ff_torque", "inp.ref_impedance_spd",
                                       "inp.ref_impedance_acel")])
def test_each_sample_is_the_twin_state_after_its_tick(omit):
    """The log against the same twin run by hand through ctypes."""
    files = build_twin("YL40", omit=omit) if omit else bundled_twin("YL40")
    act = TavricActuatorVirtual()
    act.set_actuator_from_paths(files.library, files.bindings)
    act.connect()
    ref = PlainTwin(files)
    ref.warm_up(Mode.POSITION.value)
    try:
        act.start()
        ref.inp.Enable = True
        script = [(0.8, 0.0, 300), (0.8, 0.5, 200), (-0.2, -0.3, 100)]
        expected = {name: [] for name, _, _ in LOG_SOURCES}
        for setpoint, load, n in script:
            act.change_setpoint(setpoint)
            act.step(load=load, steps=n)
            for _ in range(n):
                ref.inp.Reference, ref.inp.Load = setpoint, load
                ref.step()
                for name, struct, field in LOG_SOURCES:
                    expected[name].append(getattr(getattr(ref, struct), field, math.nan))
        log = act.telemetry_log
        for name, _, _ in LOG_SOURCES:
            got = getattr(log, name)
            assert len(got) == 600, name
            bad = [i for i, (a, b) in enumerate(zip(got, expected[name])) if not same(a, b)]
            assert not bad, "%s differs first at sample %d: %r != %r" % (name, bad[0], got[bad[0]],
                                                                       expected[name][bad[0]])
        if omit:
            assert all(math.isnan(v) for v in log.inp_t_adc)
        assert type(log.meas_turn[0]) is int and type(log.inp_control_type[0]) is int
        assert type(log.inp_enable[0]) is bool and type(log.debug_i_max[0]) is bool
    finally:
        act.disconnect()


def test_references_given_to_the_twin_reach_its_in_ports_on_every_tick(make):
    act = make("YL40")
    act.change_impedance_setpoint(0.1, ref_ff_torque=0.2, ref_impedance_spd=0.5, ref_impedance_acel=3.0)
    inp = act.actuator.inp
    inp.Reference, inp.Load, inp.ref_ff_torque, inp.ref_impedance_spd = 7.0, 7.0, 7.0, 7.0  # written over
    act.step(load=0.3, steps=3)
    log = act.telemetry_log
    assert (log.inp_ref, log.inp_load, log.inp_ref_ff_torque) == ([0.1] * 3, [0.3] * 3, [0.2] * 3)
    assert (log.inp_ref_impedance_spd, log.inp_ref_impedance_acel) == ([0.5] * 3, [3.0] * 3)
    assert log.inp_control_type == [Mode.IMPEDANCE.value] * 3 and act.get_info()["spd_ref"] == 0.5


def test_stamps_follow_the_step_count_across_reconnects_and_twins(make):
    act = make("YL40")
    log = act.telemetry_log
    for n in (1, 2, 97):
        act.step(steps=n)
    assert log.time[:3] == [0.0, 5e-05, 1e-04]
    assert act.get_sim_time() == 0.005 and act.get_sim_time(6) == 0.00495
    act.disconnect()
    act.connect()
    act.step(steps=50)  # a fresh initialisation of the same twin: the count goes on
    assert act._simulation_step_count == len(log.time) == 150
    slow = build_twin("YL40", step=1e-04)
    old = act.actuator
    act.set_actuator_from_paths(slow.library, slow.bindings)
    act.step(steps=10)
    assert act.model == "YL40"
    assert log.TIME_STEP == 1e-04 and log.time[150] == pytest.approx(150 * 1e-04)
    assert log.time[-1] == pytest.approx(159 * 1e-04)
    assert len({len(getattr(log, name)) for name, _, _ in LOG_SOURCES} | {len(log.time)}) == 1
    assert all(log.time[k] == pytest.approx(k * 5e-05) for k in range(150))
    assert old._initialized is True  # the replaced twin is the caller's to end
    old.terminate()


# -- bad input on the real twin ---------------------------------------------------


BAD = [math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("command, target, signal", [
    ("change_position_setpoint", 0.7, "meas_pos"), ("change_speed_setpoint", 4.0, "meas_spd"),
    ("change_impedance_setpoint", 0.7, "meas_pos")])
def test_non_finite_setpoint_reaches_the_twin_and_leaves_it_recoverable(make, bad, command, target, signal):
    act = make("YL40")
    getattr(act, command)(bad)  # the reference is stored as given; no option is given
    run_for(act, 0.1)
    log = act.telemetry_log
    assert same(log.inp_ref[-1], bad)
    assert same(act.get_parameters([P.SETPOINT])[P.SETPOINT], bad)
    for name in ("meas_pos", "meas_spd", "T_fb", "m_Te", "temp_winding"):
        assert all(math.isfinite(v) for v in getattr(log, name)), name
    getattr(act, command)(target)
    run_for(act, 1.0)
    assert getattr(log, signal)[-1] == pytest.approx(target, abs=0.02 * target)


@pytest.mark.parametrize("bad", BAD)
@pytest.mark.parametrize("how", ["change_load", "step"])
def test_non_finite_load_reaches_the_twin_and_leaves_it_recoverable(make, bad, how):
    act = make("YL40")
    act.change_speed_setpoint(5.0)
    if how == "change_load":
        act.change_load(bad)
        run_for(act, 0.1)
    else:
        act.step(load=bad, steps=2000)
    log = act.telemetry_log
    assert same(log.inp_load[-1], bad)
    assert log.m_Tl[-1] == 0.0  # the twin takes a load it cannot use as none
    assert all(math.isfinite(v) for v in log.meas_spd + log.m_Te)
    act.step(load=1.0, steps=10000)
    assert log.m_Tl[-1] == 1.0 and log.meas_spd[-1] == pytest.approx(5.0, abs=0.02)


@pytest.mark.parametrize("load", [1.79e308, -1.79e308])
def test_huge_finite_load_leaves_the_twin_recoverable_after_homing(make, load):
    act = make("YL40")
    act.change_position_setpoint(0.0)
    act.step(load=load, steps=2000)
    log = act.telemetry_log
    assert log.m_Tl[-1] == load
    for name in ("meas_pos", "meas_spd", "T_fb", "m_Te", "temp_winding"):
        assert all(math.isfinite(v) for v in getattr(log, name)), name
    act.change_speed_setpoint(0.0)
    act.step(load=0.0, steps=30000)  # the shaft is brought to rest
    act.set_home_position()
    act.change_position_setpoint(0.5)
    run_for(act, 1.0)
    assert act.get_measurements()["pos"] == pytest.approx(0.5, abs=5e-3)
    assert abs(act.get_measurements()["spd"]) < 0.01


@pytest.mark.parametrize("bad", [math.inf, -math.inf])
def test_infinite_gain_option_is_passed_on_and_can_be_undone(make, bad):
    act = make("YL40")
    kp, ki = act.actuator.get_speed_gains()
    act.change_speed_setpoint(5.0, spd_Kp=math.nan)  # NaN means not given
    assert act.actuator.get_speed_gains() == (kp, ki)
    act.change_speed_setpoint(5.0, spd_Kp=bad)
    assert act.actuator.get_speed_gains() == (bad, ki)
    run_for(act, 0.1)
    log = act.telemetry_log
    assert all(math.isfinite(v) for v in log.meas_spd + log.T_ref)
    act.change_speed_setpoint(5.0, spd_Kp=kp)
    run_for(act, 0.5)
    assert log.meas_spd[-1] == pytest.approx(5.0, abs=0.02)


def test_nan_gain_parameter_is_written_and_can_be_undone(make):
    act = make("YL40")
    kp = act.get_parameters([P.KP_POSITION])[P.KP_POSITION]
    act.set_parameters({P.KP_POSITION: math.nan})
    assert math.isnan(act.actuator.pid.pos_Kp)
    act.change_position_setpoint(0.5)
    run_for(act, 0.1)
    assert all(math.isfinite(v) for v in act.telemetry_log.meas_pos)
    act.set_parameters({P.KP_POSITION: kp})
    run_for(act, 0.6)
    assert act.get_measurements()["pos"] == pytest.approx(0.5, abs=5e-3)


@pytest.mark.parametrize("value, error", [(math.nan, ValueError), (math.inf, OverflowError), (1.0, ValueError)])
def test_bad_mode_parameter_leaves_the_twin_in_its_mode(make, value, error):
    act = make("YL40")
    act.change_speed_setpoint(2.0)
    act.step()
    with pytest.raises(error):
        act.set_parameters({P.MODE: value})
    act.step()
    assert act.get_mode() is Mode.SPEED and act.telemetry_log.inp_control_type[-2:] == [6, 6]


@pytest.mark.parametrize("kwargs, error, text", [
    ({"steps": 0}, ValueError, "steps must be >= 1"),
    ({"steps": -3}, ValueError, "steps must be >= 1"),
    ({"steps": None}, TypeError, "steps"),
    ({"load": "1.0"}, TypeError, "load"),
])
def test_refused_step_leaves_the_twin_untouched(make, kwargs, error, text):
    act = make("YL40", start=False)
    with pytest.raises(error, match=text):
        act.step(**kwargs)
    assert act.actuator._initialized is False and act._load_value == 0.0
    assert act.telemetry_log.time == [] and act._simulation_step_count == 0


# -- duck-typed twins: what a substitute may leave out ----------------------------


class BareTwin:
    """A twin object of someone else's making: the twin's structures (zeroed
    instances of the bundled bindings' types) and only the operations a step
    needs, no `_initialized` flag, no reports, no feed-forward, filter,
    inertia or reference operations, and a step time of its own."""

    def __init__(self, step_s, files=None):
        b = load_bindings((files or bundled_twin()).bindings)
        self.inp, self.meas, self.motor = b.Inports_type(), b.Meas_type(), b.Motor_type()
        self.info, self.debug, self.pid, self.imp = b.Info_type(), b.Debug_type(), b.PID_type(), b.Impedance_type()
        self.lim = b.Limits_type()
        self.step_s, self.calls = step_s, []

    def get_sim_time_step_s(self):
        return self.step_s

    def initialize(self, mode):
        self.calls.append(("initialize", mode))

    def set_enable(self, enable):
        self.inp.Enable = bool(enable)

    def set_control_type(self, control_type):
        self.calls.append(("set_control_type", control_type))

    def step(self, ref_value, load=0.0):
        self.inp.Reference, self.inp.Load = ref_value, load
        self.meas.pos += 0.001  # something that moves

    def get_impedance_gains(self):
        return {"k_stiff": self.imp.K_stiff, "k_damp": self.imp.K_damp, "t_ff": self.imp.T_FF, "j_imp": math.nan}

    def set_impedance_gains(self, k_stiff, k_damp, t_ff=0.0):
        self.imp.K_stiff, self.imp.K_damp, self.imp.T_FF = k_stiff, k_damp, t_ff

    def set_torque_feedforward(self, t_ff):
        self.imp.T_FF = t_ff


def test_twin_without_the_flag_counts_as_never_initialised():
    twin = BareTwin(5e-05)
    act = TavricActuatorVirtual(twin)
    act.connect()
    act.step(steps=3)
    act.change_mode(Mode.SPEED)  # not forwarded: the twin is not known to run
    act.start()
    act.step()
    assert twin.calls == [("initialize", 7), ("initialize", 6), ("initialize", 6)]
    assert twin.inp.Enable is True and act.telemetry_log.inp_enable == [False] * 3 + [True]
    act.disconnect()  # nothing to terminate
    assert act.connected is False and twin.calls[-1] == ("initialize", 6)
    assert act.telemetry_log.meas_pos[-1] == pytest.approx(0.004)


def test_operations_a_substitute_leaves_out_are_dropped_or_kept_locally():
    twin = BareTwin(5e-05, build_twin("YL40", omit=("pid.FF_gain", "pid.pos_Ki", "pid.pos_Kd", "imp.J_imp")))
    act = TavricActuatorVirtual(twin)
    assert (act.model, act.version) == ("virtual", "virtual")
    act.change_impedance_setpoint(0.2, FF_gain=0.4, K_stiff=50.0, J_imp=0.01, ref_ff_torque=0.3,
                                  ref_impedance_spd=1.0, ref_impedance_acel=2.0)
    assert (twin.imp.K_stiff, twin.imp.K_damp, twin.imp.T_FF) == (50.0, 0.0, 0.3)
    act.set_parameters({P.TWX_PARAM_SPEED_CUTOFF: 100.0})
    got = act.get_parameters([P.FF_GAIN, P.TWX_PARAM_SPEED_CUTOFF, P.TWX_PARAM_CURRENT_CUTOFF])
    assert got[P.FF_GAIN] == 0.4 and got[P.TWX_PARAM_SPEED_CUTOFF] == 100.0
    assert math.isnan(got[P.TWX_PARAM_CURRENT_CUTOFF])
    groups = act.get_all_parameters()
    assert groups["pid"]["ff_gain"] == 0.4 and math.isnan(groups["pid"]["pos_ki"])
    assert math.isnan(groups["impedance"]["j_imp"]) and groups["impedance"]["k_stiff"] == 50.0
    assert groups["filter"]["speed_cutoff"] == 100.0 and math.isnan(groups["filter"]["current_cutoff"])


@pytest.mark.parametrize("step_s, rate, divider", [
    (3e-04, Rates.RATE_1KHZ, 3), (2.5e-04, 1600, 2), (2.5e-04, 1400, 3), (1e-02, 100, 1)])
def test_odd_step_times_set_the_divider_but_not_the_stamps(step_s, rate, divider):
    twin = BareTwin(step_s)
    act = TavricActuatorVirtual(twin)
    act.connect()
    act.set_feedback_items([Items.ENCODER_INT])
    act.set_feedback_rate(rate)
    calls = record_callbacks(act)
    act.step(steps=3 * divider)
    assert [tick for tick, _, _ in calls] == [divider, 2 * divider, 3 * divider]
    # A twin handed to the constructor leaves the log at the default step.
    assert act.telemetry_log.TIME_STEP == 5e-05 and act.get_sim_time_step_s() == step_s
    assert act.telemetry_log.time[-1] == pytest.approx((3 * divider - 1) * 5e-05)


@pytest.mark.parametrize("step_s", [0.0, -1e-04])
def test_a_twin_without_a_usable_step_runs_but_refuses_feedback_rates(step_s):
    act = TavricActuatorVirtual(BareTwin(step_s))
    act.connect()
    with pytest.raises(RuntimeError, match="Invalid DTwin simulation timestep: %r" % step_s):
        act.set_feedback_rate(Rates.RATE_1KHZ)
    act.set_feedback_rate(Rates.DISABLED)
    act.set_feedback_items([Items.ENCODER_INT])
    calls = record_callbacks(act)
    act.step(steps=40)
    assert calls == [] and len(act.telemetry_log.time) == 40


# -- a long step: commands from the callback, errors and interrupts -------------


def log_lengths(log):
    return {len(getattr(log, name)) for name, _, _ in LOG_SOURCES} | {len(log.time)}


def test_callback_commands_steer_the_rest_of_the_same_step(make):
    act = make("YL40")
    act.set_feedback_items([Items.ENCODER_INT])
    seen = []

    def callback(address, feedback):
        tick = len(act.telemetry_log.time)
        seen.append(tick)
        if tick == 20:
            act.change_speed_setpoint(3.0)
            act.change_load(0.2)
            act.set_feedback_rate(Rates.RATE_2KHZ)
        elif tick == 40:
            act.step(steps=5)  # a nested step runs its ticks, firing its own callbacks

    act.set_feedback_callback(callback)
    act.step(steps=70)
    log = act.telemetry_log
    assert seen == [20, 30, 40, 50, 60, 70]  # tick 45 is inside the nested step, not a multiple of 10
    assert log.inp_control_type[19] == Mode.POSITION.value and log.inp_control_type[20] == Mode.SPEED.value
    assert log.inp_ref[19] == 0.0 and set(log.inp_ref[20:]) == {3.0}
    assert log.inp_load[19] == 0.0 and set(log.inp_load[20:]) == {0.2}
    assert act._simulation_step_count == 75 and log_lengths(log) == {75}


def test_failing_callback_leaves_count_log_and_snapshot_at_its_tick(make):
    act = make("YL40")
    act.set_feedback_items([Items.ENCODER_INT, Items.SPEED_FB])
    act.change_position_setpoint(1.0)

    def callback(address, feedback):
        if len(act.telemetry_log.time) == 40:
            raise ArithmeticError("from the callback")

    act.set_feedback_callback(callback)
    with pytest.raises(ArithmeticError, match="from the callback"):
        act.step(steps=100)
    log = act.telemetry_log
    assert act._simulation_step_count == 40 and log_lengths(log) == {40}
    assert act.get_feedback() == {Items.ENCODER_INT: log.meas_pos[-1], Items.SPEED_FB: log.spd_fb[-1]}
    act.step(steps=5)
    assert act._simulation_step_count == 45 and log_lengths(log) == {45}


@pytest.mark.timeout(30)
def test_interrupt_stops_a_long_step_between_whole_ticks(make):
    import signal

    act = make("YL40")
    act.set_feedback_items([Items.ENCODER_INT])

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        with pytest.raises(KeyboardInterrupt):
            act.step(steps=10 ** 6)  # seconds of work without the interrupt
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    log = act.telemetry_log
    n = act._simulation_step_count
    assert 0 < n < 10 ** 6 and log_lengths(log) == {n}
    assert act.get_feedback() == {Items.ENCODER_INT: log.meas_pos[-1]}
    act.step()
    assert log_lengths(log) == {n + 1} and log.time[-1] == pytest.approx(n * 5e-05)


def test_a_long_step_ended_early_holds_no_more_than_its_ticks(make):
    """A run cut short by its callback (the usual way to run until something
    happens) keeps lists about the size that appending its samples makes."""
    act = make("YL40")
    act.set_feedback_items([Items.ENCODER_INT])

    def callback(address, feedback):
        if feedback[Items.ENCODER_INT] > 0.5:
            raise StopIteration

    act.set_feedback_callback(callback)
    act.change_position_setpoint(1.0)
    with pytest.raises(StopIteration):
        act.step(steps=10 ** 7)  # far more than the move needs
    log = act.telemetry_log
    n = len(log.time)
    grown = []
    for _ in range(n):
        grown.append(None)
    assert 0 < n < 10 ** 5
    assert max(sys.getsizeof(getattr(log, name)) for name, _, _ in LOG_SOURCES) <= 2 * sys.getsizeof(grown)


# -- the direct tick against the tick through every method --------------------------


class Overriding(TavricActuatorVirtual):
    """Overrides one operation of the tick with itself: every tick then goes
    through the methods, which must give what the direct tick gives."""

    def _build_feedback_snapshot(self):
        return super()._build_feedback_snapshot()


def test_direct_and_method_ticks_log_and_report_the_same():
    files = bundled_twin("YL40")
    runs = []
    for cls in (TavricActuatorVirtual, Overriding):
        act = cls(address=0x30)
        act.set_actuator_from_paths(files.library, files.bindings)
        act.connect()
        try:
            act.start()
            act.set_feedback_items(list(Items))
            act.set_feedback_rate(Rates.RATE_2KHZ)
            calls = []
            act.set_feedback_callback(lambda address, feedback: calls.append((address, feedback)))
            for setpoint, load, n in [(0.5, 0.0, 200), (0.5, 0.4, 150), (-1.0, -0.2, 77)]:
                act.change_position_setpoint(setpoint)
                act.step(load=load, steps=n)
            act.change_speed_setpoint(2.0)
            act.start_steps(101)
            runs.append((act, calls))
        finally:
            act.disconnect()
    (direct, direct_calls), (general, general_calls) = runs
    assert len(direct_calls) == len(general_calls) == 52
    for (a1, f1), (a2, f2) in zip(direct_calls, general_calls):
        assert a1 == a2 == 0x30 and list(f1) == list(f2) == list(Items)
        assert all(same(f1[k], f2[k]) and type(f1[k]) is type(f2[k]) for k in f1)
    for name, _, _ in LOG_SOURCES + [("time", None, None)]:
        a, b = getattr(direct.telemetry_log, name), getattr(general.telemetry_log, name)
        assert len(a) == len(b) == 528 and all(same(x, y) and type(x) is type(y) for x, y in zip(a, b)), name


def share_one_list(act):
    log = act.telemetry_log
    log.T_ref = log.T_fb  # each tick appends twice to it


def clear_in_callback(act):
    log = act.telemetry_log

    def callback(address, feedback):
        del log.m_iq[:]  # the list keeps its memory, not its values
        log.spd_fb = []  # a new list with no room
        log.pos_fb.append("user's mark")  # a last value that is no float

    act.set_feedback_items([Items.ENCODER_INT])
    act.set_feedback_rate(Rates.RATE_1KHZ)
    act.set_feedback_callback(callback)


@pytest.mark.parametrize("edit", [share_one_list, clear_in_callback])
def test_lists_edited_by_the_caller_fill_as_through_the_methods(edit):
    """The direct tick tracks each list's room and last value itself; a log
    whose lists the caller shares, empties or replaces between its windows
    must still end exactly as the tick through every method leaves it."""
    files = bundled_twin("YL40")
    logs = []
    for cls in (TavricActuatorVirtual, Overriding):
        act = cls()
        act.set_actuator_from_paths(files.library, files.bindings)
        act.connect()
        try:
            act.start()
            act.change_position_setpoint(0.5)
            act.step(steps=30)
            edit(act)
            act.step(steps=450)
            act.step()
            logs.append(act.telemetry_log)
        finally:
            act.disconnect()
    direct, general = logs
    for name, _, _ in LOG_SOURCES + [("time", None, None)]:
        a, b = getattr(direct, name), getattr(general, name)
        assert len(a) == len(b) and all(same(x, y) and type(x) is type(y) for x, y in zip(a, b)), name
    assert len(direct.T_fb) == (30 + 2 * 451 if edit is share_one_list else 481)


def test_snapshot_items_agree_with_the_item_requests(make):
    act = make("YL40")
    act.set_feedback_items(list(Items))
    checked = []

    def callback(address, feedback):
        for start in range(0, len(Items), 10):
            chunk = list(Items)[start:start + 10]
            asked = act.get_items_blocking(chunk)
            assert all(same(feedback[k], asked[k]) for k in chunk), chunk
        checked.append(feedback)

    act.set_feedback_callback(callback)
    act.change_speed_setpoint(3.0)
    act.step(load=0.3, steps=200)
    assert len(checked) == 10
    last = checked[-1]
    assert last[Items.ERROR_BITS] == 0 and type(last[Items.ERROR_BITS]) is int
    assert last[Items.TEMP_PCB] == 25.0 and math.isnan(last[Items.DEBUG_SIGNAL07])
    assert last[Items.VBUS] == pytest.approx(24.0) and last[Items.TEMP_MOTOR] > 25.0


# -- units and signs of commands, parameters and items --------------------------
# Torque references in Nm against the software load, impedance stiffness in
# Nm/rad, the torque limit parameter and the bus voltage item, as the bundled
# YL40 twin answers them.

@pytest.fixture
def running(virtual):
    act = virtual()
    act.start()
    return act


@pytest.mark.timeout(60)
@pytest.mark.parametrize("torque, load, moving", [(0.3, 0.3, 0), (0.3, 0.0, 1), (-0.2, 0.0, -1), (0.0, 0.25, -1)])
def test_torque_reference_in_newton_metres_against_the_load(running, torque, load, moving):
    running.change_torque_setpoint(torque)
    running.step(load=load, steps=2000)
    assert running.get_items_blocking([Items.TORQUE_REF]) == {Items.TORQUE_REF: pytest.approx(torque)}
    speed = running.get_measurements()["spd"]
    assert abs(speed) < 1e-6 if moving == 0 else speed * moving > 0.5


@pytest.mark.timeout(60)
@pytest.mark.parametrize("stiffness, load", [(10.0, 0.5), (20.0, -0.4)])
def test_impedance_holds_against_the_load_by_its_stiffness(running, stiffness, load):
    running.change_impedance_setpoint(0.0, K_stiff=stiffness, K_damp=0.5)
    running.step(load=load, steps=40000)
    assert running.get_measurements()["pos"] == pytest.approx(-load / stiffness, rel=1e-3)
    assert running.get_parameters([P.K_STIFFNESS]) == {P.K_STIFFNESS: stiffness}


@pytest.mark.timeout(60)
def test_torque_limit_parameter_bounds_the_reference_and_raises_the_flags(running):
    running.set_parameters({P.LIM_TORQUE: 0.1})
    running.set_feedback_items([Items.TORQUE_REF, Items.TORQUE_FB, Items.DEBUG_SIGNAL_BOOL])
    running.change_torque_setpoint(5.0)
    got = running.step(steps=2000)
    assert got[Items.TORQUE_REF] == pytest.approx(0.1) and got[Items.TORQUE_FB] == pytest.approx(0.1, rel=1e-3)
    assert got[Items.DEBUG_SIGNAL_BOOL] == 1.0 and running.get_debug_flags()["T_ref_max"] is True
    running.set_parameters({P.LIM_TORQUE: 9.0})
    running.change_torque_setpoint(0.05)
    assert running.step(steps=2000)[Items.DEBUG_SIGNAL_BOOL] == 0.0 and running.has_errors() is False


@pytest.mark.timeout(60)
def test_bus_voltage_is_the_bus_power_over_the_bus_current(running):
    running.change_speed_setpoint(10.0)
    items = [Items.VBUS, Items.BUS_POWER, Items.BUS_CURRENT, Items.MECHANICAL_POWER, Items.TORQUE_FB, Items.SPEED_FB]
    running.set_feedback_items(items)
    got = running.step(load=0.2, steps=8000)
    assert got[Items.BUS_CURRENT] > 0
    assert got[Items.VBUS] == pytest.approx(got[Items.BUS_POWER] / got[Items.BUS_CURRENT])
    assert got[Items.VBUS] == pytest.approx(24.0)  # the YL40's rated bus voltage
    assert got[Items.MECHANICAL_POWER] == pytest.approx(got[Items.TORQUE_FB] * got[Items.SPEED_FB], rel=1e-3)


def test_short_calls_alternating_between_twins_of_other_layouts_log_as_through_the_methods():
    """What the direct tick keeps from one short call to the next (how each
    field is read, which fields echo which, whether lists are shared) belongs
    to one twin's layouts and one log's lists: actuators on twins of other
    layouts, stepped in turns, must each log what the tick through every
    method logs."""
    twins = [bundled_twin("YL40"), build_twin("YL40", omit=("inp.T_ADC", "inp.ref_impedance_spd"))]
    actuators = []
    for cls in (TavricActuatorVirtual, Overriding):
        for files in twins:
            act = cls()
            act.set_actuator_from_paths(files.library, files.bindings)
            act.connect()
            act.start()
            act.change_position_setpoint(0.5)
            actuators.append(act)
    try:
        direct, general = actuators[:2], actuators[2:]
        for k, steps in enumerate([1, 3, 20, 1, 1, 7, 300, 1, 2, 20] * 3):
            for pair in (direct, general):
                act = pair[k % 2]
                act.change_load(0.01 * k)
                act.step(steps=steps)
            share = k == 12  # two names on one list for a while, then apart again
            for pair in (direct, general):
                log = pair[0].telemetry_log
                if share:
                    log.T_ref = log.T_fb
                elif k == 20:
                    log.T_ref = list(log.T_fb)
        for a, b in zip(direct, general):
            for name, _, _ in LOG_SOURCES + [("time", None, None)]:
                x, y = getattr(a.telemetry_log, name), getattr(b.telemetry_log, name)
                assert len(x) == len(y) and all(same(u, v) and type(u) is type(v) for u, v in zip(x, y)), name
            assert a._simulation_step_count == b._simulation_step_count
    finally:
        for act in actuators:
            act.disconnect()
