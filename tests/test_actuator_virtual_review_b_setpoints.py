"""Which optional setpoint values count as given is decided by the object's
own _is_nan, so a subclass or an instance patch of it is honoured by every
typed setpoint and by the filter cut-off read."""

import logging
import math

import pytest

from support.virtual import FakeTwin, P
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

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
