"""Typed setpoints of the virtual actuator: the mode each selects, the
stored reference, the options written into the twin (only those given,
pairs completed from the twin), and non-finite values on the real twin."""

import logging
import math
import re

import pytest

from support.twin_runtime import discard
from support.virtual import NOT_CONFIGURED, FakeTwin, Items, Mode, P, tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

NAN = math.nan
Q_WARNING = "Virtual actuator exposes shared current gains; q-axis gains cannot differ from d-axis gains."


class Counting(V):
    def change_mode(self, mode):
        self.changes = getattr(self, "changes", []) + [mode]
        super().change_mode(mode)


def test_setpoint_of_the_stored_mode_changes_no_mode():
    twin = FakeTwin(initialized=True)
    act = Counting(twin)
    act.change_position_setpoint(0.5)
    assert not hasattr(act, "changes") and "set_control_type" not in twin.names() and act._setpoint == 0.5
    act.change_speed_setpoint(1)
    assert act.changes == [Mode.SPEED] and twin.calls[-1] == ("set_control_type", 6)
    assert act._setpoint == 1.0 and type(act._setpoint) is float


def test_without_a_twin_mode_and_reference_are_stored_before_an_option_fails():
    act = V()
    act.change_speed_setpoint(2.0)
    assert act.get_mode() is Mode.SPEED and act._setpoint == 2.0
    with pytest.raises(ValueError, match=re.escape(NOT_CONFIGURED)):
        act.change_impedance_setpoint(0.3, FF_gain=0.2, K_stiff=5.0)
    assert act.get_mode() is Mode.IMPEDANCE and act._setpoint == 0.3
    assert act._tracked_numeric_values[V.TWX_Parameters.FF_GAIN] == 0.2
    act.change_torque_setpoint(1.0, iq_Kp=3.0)  # a q-axis gain alone is dropped and needs no twin


def test_none_setpoint_changes_nothing():
    act = V()
    with pytest.raises(TypeError):
        act.change_torque_setpoint(None)
    assert act.get_mode() is Mode.POSITION and act._setpoint == 0.0


@pytest.mark.parametrize("kwargs, gains", [
    ({"spd_Kp": 5.0}, (5.0, 0.2)), ({"spd_Ki": 0.4}, (1.0, 0.4)), ({"spd_Kp": NAN, "spd_Ki": NAN}, (1.0, 0.2)),
    ({"spd_Kp": math.inf}, (math.inf, 0.2)),
])
def test_speed_gains_are_written_as_a_pair(kwargs, gains):
    twin = FakeTwin()
    V(twin).change_speed_setpoint(2.0, **kwargs)
    assert twin.get_speed_gains() == gains
    assert ("set_speed_gains" in twin.names()) == any(not math.isnan(v) for v in kwargs.values())


def test_position_options_in_order():
    twin = FakeTwin()
    act = V(twin)
    act.change_position_setpoint(1.0, FF_gain=0.5, spd_Ki=0.3, pos_Kp=12, ref_ff_torque=0.25)
    assert twin.calls == [("set_speed_gains", 1.0, 0.3), ("set_torque_feedforward", 0.25), ("set_position_kp", 12.0)]
    assert act._tracked_numeric_values[V.TWX_Parameters.FF_GAIN] == 0.5


@pytest.mark.parametrize("kwargs, written, warned", [
    ({"id_Kp": 2.0, "iq_Kp": 3.0}, (2.0, 0.1), True),
    ({"id_Kp": 2.0, "id_Ki": 4.0, "iq_Kp": 3.0, "iq_Ki": 5.0}, (2.0, 4.0), True),
    ({"id_Ki": 4.0, "iq_Ki": 4.0}, (1.0, 4.0), False),
    ({"iq_Kp": 3.0}, None, False),
    ({"id_Kp": 2.0, "iq_Kp": 2.0}, (2.0, 0.1), False),
])
def test_torque_current_gains_and_the_q_axis_warning(caplog, kwargs, written, warned):
    twin = FakeTwin()
    act = V(twin)
    with caplog.at_level(logging.WARNING):
        act.change_torque_setpoint(1.5, **kwargs)
    assert act.get_mode() is Mode.TORQUE and act._setpoint == 1.5
    assert [c for c in twin.calls if c[0] == "set_current_gains"] == ([("set_current_gains",) + written]
                                                                       if written else [])
    assert [r.getMessage() for r in caplog.records] == ([Q_WARNING] if warned else [])


def test_impedance_stiffness_writes_back_damping_and_torque_feedforward():
    twin = FakeTwin()
    twin.imp.T_FF = 0.7
    act = V(twin)
    act.change_impedance_setpoint(0.2, K_stiff=50.0, ref_ff_torque=0.5, J_imp=0.01, ref_impedance_spd=1.0)
    assert twin.calls == [("set_impedance_gains", 50.0, 0.1, 0.7), ("set_torque_feedforward", 0.5)]


def test_impedance_references_and_inertia_on_the_real_twin(virtual):
    act = virtual(connect=False)
    twin = act.actuator
    twin.set_impedance_references(0.0, 2.0)
    act.change_impedance_setpoint(0.1, J_imp=0.01, ref_impedance_spd=1.0)
    assert twin.imp.J_imp == 0.01 and twin.inp.ref_impedance_spd == 1.0 and twin.inp.ref_impedance_acel == 2.0
    act.change_impedance_setpoint(0.1, K_damp=0.5)
    assert twin.get_impedance_gains()["k_damp"] == 0.5


def test_gains_live_in_the_twin_and_stay_with_it(virtual, twin_files):
    act = virtual(connect=False)
    act.change_speed_setpoint(3.0, spd_Kp=0.9)
    old = act.actuator
    act.set_actuator_from_paths(twin_files.library, twin_files.bindings)
    assert act.get_mode() is Mode.SPEED and act._setpoint == 3.0
    assert old.get_speed_gains()[0] == 0.9 and act.actuator.get_speed_gains()[0] != 0.9
    discard(old)


def fails_after_one():
    yield 1.0
    raise KeyError("gains")


@pytest.mark.parametrize("gains, error, match", [
    ((1.0,), ValueError, re.escape("not enough values to unpack (expected 2, got 1)")),
    ((1.0, 2.0, 3.0), ValueError, re.escape("too many values to unpack (expected 2)")),
    (fails_after_one, KeyError, "gains"),  # the iterator's own error, as it raised it
])
def test_pair_getters_must_yield_two_values(gains, error, match):
    twin = FakeTwin()
    twin.get_speed_gains = gains if callable(gains) else lambda: gains
    with pytest.raises(error, match=match):
        V(twin).change_speed_setpoint(1.0, spd_Kp=2.0)
    assert "set_speed_gains" not in twin.names()


@pytest.mark.parametrize("reference, load", [(NAN, 0.0), (math.inf, 0.0), (0.5, NAN), (-math.inf, math.inf)])
@pytest.mark.parametrize("mode", ["speed", "position", "torque"])
def test_non_finite_reference_or_load_never_traps_the_twin(virtual, mode, reference, load):
    act = virtual()
    act.start()
    act.set_feedback_items([Items.ENCODER_INT, Items.SPEED_FB, Items.TORQUE_FB])
    setpoint = getattr(act, f"change_{mode}_setpoint")
    setpoint(reference)
    got = act.step(load=load, steps=200)
    log = act.telemetry_log
    assert repr(log.inp_ref[-1]) == repr(reference) and repr(log.inp_load[-1]) == repr(load)
    assert all(math.isfinite(v) for v in got.values())
    # Finite commands take over again at once.
    setpoint({"speed": 2.0, "position": 0.3, "torque": 0.05}[mode])
    act.step(load=0.0, steps=4000)
    assert all(math.isfinite(v) for v in act.get_measurements().values())
    if mode == "speed":
        assert act.get_measurements()["spd"] == pytest.approx(2.0, abs=0.1)
    if mode == "position":
        assert act.get_measurements()["pos"] == pytest.approx(0.3, abs=0.02)


@pytest.mark.parametrize("option", ["spd_Kp", "spd_Ki", "FF_gain", "ref_ff_torque"])
def test_infinite_options_reach_the_twin_and_can_be_undone(virtual, option):
    act = virtual()
    act.start()
    act.change_speed_setpoint(1.0, **{option: math.inf})
    act.step(steps=100)
    assert all(math.isfinite(v) for v in act.get_measurements().values())
    act.change_speed_setpoint(1.0, **{option: {"spd_Kp": 0.15, "spd_Ki": 3.75}.get(option, 0.0)})
    act.step(steps=6000)
    assert act.get_measurements()["spd"] == pytest.approx(1.0, abs=0.1)


# Which optional values count as given is decided by the object's own _is_nan,
# so a subclass or an instance patch of it is honoured by every typed setpoint
# and by the filter cut-off read.
OMITTED = -1.0  # what the test's own _is_nan also takes for "not given"


def sentinel_is_nan(value):
    return math.isnan(value) or value == OMITTED


class Sentinel(V):
    _is_nan = staticmethod(sentinel_is_nan)


def patched(twin):
    act = V(twin)
    act._is_nan = sentinel_is_nan
    return act


@pytest.mark.parametrize("make", [Sentinel, patched], ids=["subclass", "instance"])
@pytest.mark.parametrize("call, kwargs, written", [
    ("change_speed_setpoint", {"spd_Kp": OMITTED, "spd_Ki": 0.4, "FF_gain": OMITTED, "ref_ff_torque": OMITTED},
     [("set_speed_gains", 1.0, 0.4)]),
    ("change_position_setpoint", {"pos_Kp": OMITTED, "spd_Kp": 3.0, "spd_Ki": OMITTED},
     [("set_speed_gains", 3.0, 0.2)]),
    ("change_torque_setpoint", {"id_Kp": OMITTED, "id_Ki": 0.5, "iq_Kp": 3.0, "iq_Ki": OMITTED},
     [("set_current_gains", 1.0, 0.5)]),
    ("change_impedance_setpoint", {"K_stiff": OMITTED, "K_damp": 0.3, "ref_ff_torque": OMITTED, "J_imp": OMITTED},
     [("set_impedance_gains", 2.0, 0.3, 0.0)]),
    ("change_impedance_setpoint", {"FF_gain": OMITTED, "K_stiff": OMITTED, "K_damp": OMITTED}, []),
])
def test_options_the_own_nan_test_rejects_are_not_written(caplog, make, call, kwargs, written):
    twin = FakeTwin()
    twin.set_position_kp = lambda kp: twin._record("set_position_kp", kp)
    act = make(twin)
    with caplog.at_level(logging.WARNING):
        getattr(act, call)(0.5, **kwargs)
    assert twin.calls == written and act._setpoint == 0.5
    assert math.isnan(act._tracked_numeric_values[P.FF_GAIN])
    assert caplog.records == []


class FilterTwin(FakeTwin):
    def __init__(self, speed, current):
        super().__init__()
        self.cutoffs = {"speed_cutoff": speed, "current_cutoff": current}

    def get_filter_cutoffs(self):
        return dict(self.cutoffs)

    def set_filter_cutoffs(self, speed_cutoff=None, current_cutoff=None):
        pass


@pytest.mark.parametrize("make", [Sentinel, patched], ids=["subclass", "instance"])
def test_filter_cutoff_read_falls_back_where_the_own_nan_test_says_so(make):
    act = make(FilterTwin(OMITTED, 300.0))
    act._set_filter_cutoff(speed_cutoff=150.0, current_cutoff=250.0)
    got = act.get_parameters([P.TWX_PARAM_SPEED_CUTOFF, P.TWX_PARAM_CURRENT_CUTOFF])
    assert got == {P.TWX_PARAM_SPEED_CUTOFF: 150.0, P.TWX_PARAM_CURRENT_CUTOFF: 300.0}
