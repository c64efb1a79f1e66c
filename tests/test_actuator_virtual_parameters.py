"""Parameter access of the virtual actuator: the fixed routing of every
parameter to a twin field, a wrapper operation, the actuator's own state or
its tracked values, and the dotted-path reads and writes below the twin."""

import logging
import math
import types

import pytest

from support.twin_runtime import discard
from support.twins import build_twin
from support.virtual import NOT_CONFIGURED, FakeTwin, Mode, P, tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

NAN = math.nan


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("with_twin", [False, True])
def test_defaults_of_a_new_actuator(with_twin):
    act = V(FakeTwin()) if with_twin else V()
    expected = {P.MODE: 7.0, P.SETPOINT: 0.0, P.TORQUE_PERFORMANCE: 2.0, P.SPEED_PERFORMANCE: 2.0,
                P.INVERT_FLAG: 0.0, P.CAN_HIGH_SPEED: 0.0, P.SERIAL_NUMBER: NAN, P.FIRMWARE_VERSION: NAN,
                P.DEVICE_MODEL: NAN, P.CONTROL_VERSION: NAN, P.PROFILE_SPEED_MAX_RAD_S: NAN,
                P.PROFILE_TORQUE_MAX_NM: NAN, P.TWX_ADDRESS: NAN}
    got = act.get_parameters(list(expected))
    assert list(got) == list(expected)
    assert all(same(got[k], v) and type(got[k]) is float for k, v in expected.items())


def test_path_parameters_read_and_write_the_twin(virtual):
    act = virtual(connect=False)
    twin = act.actuator
    for member, path in V._PARAMETER_PATHS.items():
        act.set_parameters({member: 1.25})
        s, f = path.split(".")
        assert getattr(getattr(twin, s), f) == 1.25
        assert act.get_parameters([member]) == {member: 1.25}
    everything = act.get_parameters_all()
    assert list(everything) == list(P) and len(everything) == 31


@pytest.mark.parametrize("member, value, attr, stored", [
    (P.SETPOINT, 2, "_setpoint", 2.0),
    (P.MODE, 6.9, "_mode", Mode.SPEED),
    (P.SPEED_PERFORMANCE, 4.0, "_speed_performance", V.SpeedPerformance.CUSTOM),
    (P.TORQUE_PERFORMANCE, 1.0, "_torque_performance", V.TorquePerformance.AGGRESSIVE),
    (P.TWX_ADDRESS, 32.7, "_address", 32),
])
def test_routes_to_the_actuators_own_state(member, value, attr, stored):
    act = V(address=16)
    act.set_parameters({member: value})
    assert getattr(act, attr) == stored
    read = act.get_parameters([member])[member]
    assert read == (stored.value if hasattr(stored, "value") else stored)


@pytest.mark.parametrize("written, read", [(5.0, 1.0), (NAN, 1.0), (0.0, 0.0), (-0.0, 0.0)])
def test_can_high_speed_reads_back_as_the_flag(written, read):
    act = V()
    act.set_parameters({P.CAN_HIGH_SPEED: written})
    assert act.get_parameters([P.CAN_HIGH_SPEED]) == {P.CAN_HIGH_SPEED: read}
    assert act._can_high_speed is (read == 1.0)


@pytest.mark.parametrize("member, value, error", [
    (P.MODE, 1.0, ValueError), (P.MODE, NAN, ValueError), (P.MODE, math.inf, OverflowError),
    (P.TORQUE_PERFORMANCE, 4.0, ValueError), (P.SPEED_PERFORMANCE, NAN, ValueError),
    (P.TWX_ADDRESS, 5.0, ValueError), (P.TWX_ADDRESS, math.inf, OverflowError),
])
def test_refused_writes_change_nothing(member, value, error):
    act = V(address=16)
    with pytest.raises(error):
        act.set_parameters({member: value})
    assert act._mode is Mode.POSITION and act._address == 16
    assert act._torque_performance is V.TorquePerformance.BALANCED


def test_unchanged_address_only_warns(caplog):
    act = V(address=16)
    with caplog.at_level(logging.WARNING):
        act.set_parameters({P.TWX_ADDRESS: 16.0})
    assert "same as the current address" in caplog.text and act.address == 16


def test_mode_write_reaches_an_initialised_twin():
    twin = FakeTwin(initialized=True)
    act = V(twin)
    act.set_parameters({P.MODE: 8.0})
    assert act.get_mode() is Mode.IMPEDANCE and twin.calls[-1] == ("set_control_type", 8)


def test_keys_that_are_no_member_live_in_the_tracked_table():
    act = V()
    act.set_parameters({0x45: 3.0, "note": 1})
    got = act.get_parameters([0x45, "note", 0x99])
    assert list(got) == [0x45, "note", 0x99] and got[0x45] == 3.0 and got["note"] == 1.0 and math.isnan(got[0x99])
    assert math.isnan(act.get_parameters([P.FF_GAIN])[P.FF_GAIN])


def test_feedforward_gain_follows_the_twin_once_attached(virtual):
    act = V()
    act.set_parameters({P.FF_GAIN: 0.3})
    assert act.get_parameters([P.FF_GAIN]) == {P.FF_GAIN: 0.3}
    files = build_twin("YL40", omit=("pid.FF_gain",))
    act.set_actuator_from_paths(files.library, files.bindings)
    assert act.get_parameters([P.FF_GAIN]) == {P.FF_GAIN: 0.0}
    assert act._tracked_numeric_values[P.FF_GAIN] == 0.3
    act.set_parameters({P.FF_GAIN: 0.7})
    assert act.get_parameters([P.FF_GAIN]) == {P.FF_GAIN: 0.7} and act.actuator.get_feedforward_gain() == 0.7
    discard(act.actuator)


def test_filter_cutoffs_with_and_without_a_filter(virtual):
    act = virtual(connect=False)
    act.set_parameters({P.TWX_PARAM_SPEED_CUTOFF: 100.0})
    assert act.actuator.filter.spd_cutoff == 100.0
    assert act.get_parameters([P.TWX_PARAM_SPEED_CUTOFF]) == {P.TWX_PARAM_SPEED_CUTOFF: 100.0}
    files = build_twin("YL40", no_filter=True)
    bare = virtual(files=files, connect=False)
    bare.set_parameters({P.TWX_PARAM_SPEED_CUTOFF: 100.0})
    got = bare.get_parameters([P.TWX_PARAM_SPEED_CUTOFF, P.TWX_PARAM_CURRENT_CUTOFF])
    assert got[P.TWX_PARAM_SPEED_CUTOFF] == 100.0 and math.isnan(got[P.TWX_PARAM_CURRENT_CUTOFF])
    assert all(math.isnan(v) for v in bare.get_all_parameters()["filter"].values())


def test_path_parameters_need_a_twin_and_others_do_not():
    act = V()
    with pytest.raises(ValueError, match="Actuator not configured"):
        act.get_parameters_all()
    with pytest.raises(ValueError, match="Actuator not configured"):
        act.set_parameters({P.SETPOINT: 1.0, P.K_DAMPING: 2.0})
    assert act._setpoint == 1.0


def test_set_parameters_stops_at_the_first_failure(virtual):
    act = virtual(connect=False)
    with pytest.raises(ValueError):
        act.set_parameters({P.K_DAMPING: 2.0, P.MODE: 1.0, P.SETPOINT: 3.0})
    assert act.actuator.imp.K_damp == 2.0 and act._setpoint == 0.0


def test_empty_and_repeated_requests():
    act = V()
    act.set_parameters({})
    assert act.get_parameters([]) == {}
    assert list(act.get_parameters([P.MODE, P.MODE])) == [P.MODE]


def test_dotted_paths(virtual):
    act = virtual(connect=False)
    act._write_path("imp.K_stiff", 3)
    assert act._read_path("imp.K_stiff") == 3.0 and act._read_path("inp.Enable") == 0.0
    assert act._read_path("meas.turn") == 0.0 and type(act._read_path("meas.turn")) is float
    with pytest.raises(AttributeError, match="nothing"):
        act._read_path("imp.nothing")
    with pytest.raises(AttributeError, match="nowhere"):
        act._write_path("nowhere.K_stiff", 1.0)


def test_write_to_a_field_the_twin_lacks_raises(virtual):
    # A name the structure does not have must not vanish into the object.
    act = virtual(files=build_twin("YL40", omit=("imp.J_imp",)), connect=False)
    with pytest.raises(AttributeError, match="J_imp"):
        act._write_path("imp.J_imp", 0.5)
    assert not hasattr(act.actuator.imp, "J_imp")


def test_overridden_inner_operations_are_used():
    class Mine(V):
        def _get_parameter_value(self, parameter):
            return 42.0

        def get_parameters(self, parameters, timeout=1.0):
            return {"asked": len(parameters)}

    act = Mine()
    assert act.get_parameters_all() == {"asked": 31}
    assert V.get_parameters(act, [P.MODE]) == {P.MODE: 42.0}


# A path table a subclass supplies, of any mapping type, routes its
# parameters to the twin, read and write alike.
class PathDict(dict):
    pass


@pytest.mark.parametrize("table", [dict, PathDict, types.MappingProxyType])
def test_a_subclass_path_table_routes_its_parameters(table):
    class Mine(V):
        _PARAMETER_PATHS = table({**V._PARAMETER_PATHS, P.INVERT_FLAG: "pid.pos_Kp"})

    twin = FakeTwin()
    act = Mine(twin)
    act.set_parameters({P.INVERT_FLAG: 12.5, P.K_DAMPING: 0.25})
    assert twin.pid.pos_Kp == 12.5 and twin.imp.K_damp == 0.25
    assert act._tracked_numeric_values[P.INVERT_FLAG] == 0.0
    twin.pid.pos_Kp = 7
    got = act.get_parameters([P.INVERT_FLAG, P.K_DAMPING, P.MODE])
    assert got == {P.INVERT_FLAG: 7.0, P.K_DAMPING: 0.25, P.MODE: 7.0} and type(got[P.INVERT_FLAG]) is float
