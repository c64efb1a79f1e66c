"""Feedback items and state views of the virtual actuator: the item map
onto twin fields, the computed items, and the dictionaries copied out of
the twin's structures."""

import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

import twx_api
from support.twins import build_twin
from support.virtual import NOT_CONFIGURED, FakeTwin, Items, P, tmproot, twin_files, virtual  # noqa: F401
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

PLAIN = [
    (Items.ENCODER_INT, "meas", "pos"), (Items.ENCODER_EXT, "meas", "pos2"), (Items.SPEED_FB, "info", "spd_fb"),
    (Items.IA, "motor", "m_ia"), (Items.IB, "motor", "m_ib"), (Items.IC, "motor", "m_ic"),
    (Items.TORQUE_SENS, "meas", "T"), (Items.TORQUE_SENS_RAW, "meas", "T"), (Items.POSITION_REF, "info", "pos_ref"),
    (Items.POSITION_FB, "info", "pos_fb"), (Items.POSITION_FB_INTERNAL, "meas", "pos"),
    (Items.SPEED_REF, "info", "spd_ref"), (Items.ID_REF, "info", "id_ref"), (Items.ID_FB, "info", "id_fb"),
    (Items.IQ_REF, "info", "iq_ref"), (Items.IQ_FB, "info", "iq_fb"), (Items.VD_REF, "info", "vd_ref"),
    (Items.VQ_REF, "info", "vq_ref"), (Items.TORQUE_REF, "info", "T_ref"), (Items.TORQUE_FB, "info", "T_fb"),
    (Items.REFERENCE_A_VOLTAGE, "motor", "m_va"), (Items.REFERENCE_B_VOLTAGE, "motor", "m_vb"),
    (Items.REFERENCE_C_VOLTAGE, "motor", "m_vc"), (Items.BUS_POWER, "motor", "m_pwr_dc"),
    (Items.BUS_CURRENT, "motor", "m_i_dc"), (Items.THREE_PHASE_POWER, "motor", "m_pwr_elec"),
    (Items.MECHANICAL_POWER, "motor", "m_pwr_mec"), (Items.INVERTER_EFFICIENCY, "motor", "m_eff_elec"),
    (Items.MOTOR_EFFICIENCY, "motor", "m_eff_mec"), (Items.TEMP_MOTOR, "info", "temp_winding"),
    (Items.ENCODER_INT_RAW, "meas", "turn"), (Items.ENCODER_EXT_RAW, "meas", "turn2"),
]


@pytest.fixture
def running(virtual):
    act = virtual()
    act.start()
    act.change_speed_setpoint(3.0)
    act.step(steps=400)
    return act


@pytest.mark.parametrize("item, structure, name", PLAIN)
def test_plain_items_read_their_field_as_a_float(running, item, structure, name):
    value = running._get_item_value(item)
    assert type(value) is float and value == float(getattr(getattr(running.actuator, structure), name))


def test_fake_twin_items_by_name_rule_and_constants():
    act = V(FakeTwin())
    assert act._get_item_value(Items.ENCODER_INT_RAW) == 3.0
    assert act._get_item_value(Items.ERROR_BITS) == 0 and type(act._get_item_value(Items.ERROR_BITS)) is int
    assert act._get_item_value(Items.TEMP_PCB) == 25.0
    assert all(math.isnan(act._get_item_value(getattr(Items, f"DEBUG_SIGNAL{i:02d}"))) for i in range(1, 11))


@pytest.mark.parametrize("power, current, vbus", [(48.0, 2.0, 24.0), (48.0, 0.0, 48.0), (48.0, -0.0, 48.0),
                                                 (math.nan, 2.0, math.nan), (3.0, math.nan, math.nan)])
def test_vbus_divides_by_a_safe_current(power, current, vbus):
    twin = FakeTwin()
    twin.motor.m_pwr_dc, twin.motor.m_i_dc = power, current
    got = V(twin)._get_item_value(Items.VBUS)
    assert got == vbus or (math.isnan(got) and math.isnan(vbus))


@pytest.mark.parametrize("item, flag", [(Items.ERRORS_ENCODER_INT, "pos_fb_max"),
                                        (Items.ERRORS_ENCODER_EXT, "pos_fb_min"), (Items.ERRORS_OVERRUN, "i_max")])
def test_error_items_follow_their_flags(virtual, item, flag):
    act = virtual(connect=False)
    assert act._get_item_value(item) == 0.0 and act._get_item_value(Items.DEBUG_SIGNAL_BOOL) == 0.0
    setattr(act.actuator.debug, flag, True)
    assert act._get_item_value(item) == 1.0 and act._get_item_value(Items.DEBUG_SIGNAL_BOOL) == 1.0
    assert act.has_errors() is True


@pytest.mark.parametrize("item", [V.TWX_Parameters.MODE, 0x41, "ENCODER_INT"])
def test_unsupported_items_raise_key_error(item):
    with pytest.raises(KeyError) as err:
        V(FakeTwin())._get_item_value(item)
    assert err.value.args == ("Unsupported feedback item: " + str(item),)


def test_everything_needs_a_twin_even_constants():
    act = V()
    for call in (lambda: act._get_item_value(Items.TEMP_PCB), act.has_errors, act.get_info, act.get_motor_state,
                 act.get_measurements, act.get_debug_flags, act.get_all_parameters):
        with pytest.raises(ValueError, match=re.escape(NOT_CONFIGURED)):
            call()


def test_views_copy_the_twin_state(running):
    twin = running.actuator
    info, motor, meas, flags = (running.get_info(), running.get_motor_state(), running.get_measurements(),
                                running.get_debug_flags())
    assert list(info) == [n for n, _ in type(twin.info)._fields_]
    assert list(motor) == [n for n, _ in type(twin.motor)._fields_]
    assert list(meas) == ["turn", "turn2", "T", "e_pos", "pos", "pos2", "spd", "spd2"]
    assert type(meas["turn"]) is int and type(meas["pos"]) is float
    assert list(flags) == [n for n, _ in type(twin.debug)._fields_] and set(map(type, flags.values())) == {bool}
    assert all(type(v) is float for v in list(info.values()) + list(motor.values()))
    before = dict(meas)
    running.step(steps=50)
    assert meas == before and running.get_measurements() != before


def test_views_answer_before_connect(virtual):
    act = virtual(connect=False)
    assert act.get_info()["temp_winding"] > 0 and act.has_errors() is False


def test_all_parameters_groups(virtual):
    act = virtual(connect=False)
    groups = act.get_all_parameters()
    assert list(groups) == ["pid", "impedance", "limits", "profile", "filter"]
    assert list(groups["pid"]) == ["pos_kp", "pos_ki", "pos_kd", "spd_kp", "spd_ki", "id_kp", "id_ki", "ff_gain"]
    assert list(groups["impedance"]) == ["k_stiff", "k_damp", "t_ff", "j_imp"]
    assert list(groups["limits"]) == ["lim_T", "lim_pos_max", "lim_pos_min", "lim_spd_max", "lim_spd_min"]
    assert list(groups["profile"]) == ["prof_pos_max", "prof_pos_min", "prof_spd_max", "prof_spd_min"]
    assert groups["filter"] == act.actuator.get_filter_cutoffs()


def test_optional_fields_fall_back(virtual):
    files = build_twin("YL40", omit=("pid.pos_Ki", "pid.pos_Kd", "pid.FF_gain", "imp.J_imp"))
    act = virtual(files=files, connect=False)
    pid = act.get_all_parameters()["pid"]
    assert math.isnan(pid["pos_ki"]) and math.isnan(pid["pos_kd"]) and math.isnan(pid["ff_gain"])
    assert math.isnan(act.get_all_parameters()["impedance"]["j_imp"])
    act.set_parameters({P.FF_GAIN: 0.4})
    assert act.get_all_parameters()["pid"]["ff_gain"] == 0.4


def test_substitute_twin_without_filter_operation_reports_tracked_cutoffs():
    act = V(FakeTwin())
    act._set_filter_cutoff(speed_cutoff=10, current_cutoff=20.0)
    assert act.get_all_parameters()["filter"] == {"speed_cutoff": 10.0, "current_cutoff": 20.0}
    assert act._get_filter_cutoff("speed_cutoff") == 10.0 and act._get_filter_cutoff("other") == 20.0


def test_items_blocking_caps_warns_and_stores_nothing(running, recwarn):
    items = list(Items)[:15]
    snapshot_before = running.get_feedback()
    got = running.get_items_blocking(items, timeout=0)
    assert list(got) == items[:10]
    [w] = [w for w in recwarn.list if w.category is UserWarning]
    assert str(w.message) == "Feedback item requests are limited to 10; the extra items will be ignored."
    assert w.filename == __file__
    assert running.get_feedback() == snapshot_before and running._simulation_step_count == 400
    assert running.get_items_blocking([Items.IA, Items.IA]) == {Items.IA: running._get_item_value(Items.IA)}


def test_items_blocking_needs_only_a_twin(virtual):
    act = virtual(connect=False)
    assert act.get_items_blocking([]) == {}
    with pytest.raises(ValueError, match=re.escape(NOT_CONFIGURED)):
        V().get_items_blocking([])


# Item and parameter requests keep every requested key alive while they work
# on it: an override that empties the caller's list mid-request (the list
# holding the last reference) must not leave the request with a freed key.
# In a child process, so that a crash fails the test instead of ending the run.
_CODE = textwrap.dedent("""
    import sys
    import weakref
    from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

    class Key:
        pass

    class Emptying(V):
        def _get_parameter_value(self, parameter):
            asked.clear()
            return 1.0

        def _get_item_value(self, item):
            asked.clear()
            return 2.0

    asked = [Key(), Key()]
    first = weakref.ref(asked[0])
    act = Emptying(object())
    got = getattr(act, sys.argv[1])(asked)
    assert list(got) == [first()] and first() is not None, got
    print("ok", list(got.values()))
""")


@pytest.mark.parametrize("operation, value", [("get_parameters", "1.0"), ("get_items_blocking", "2.0")])
def test_request_survives_an_override_that_empties_the_callers_list(operation, value):
    root = os.path.dirname(os.path.dirname(twx_api.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", _CODE, operation], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "[" + value + "]"]
