"""The telemetry log: a record of 67 fields (65 lists and two numbers), its
constructor, equality and attribute refusal, and the samples appended one
per tick, whole or not at all."""

import ctypes
import dataclasses
import math

import pytest

from support.twin_runtime import discard
from support.twins import build_twin
from support.virtual import FakeTwin, tmproot, twin_files, virtual  # noqa: F401
from twx_api import tavric_actuator_virtual as module
from twx_api.tavric_actuator_virtual import VirtualActuatorLog as Log

LISTS = 65


def lengths(log):
    return {len(getattr(log, f.name)) for f in dataclasses.fields(log)[:LISTS]}


def test_record_fields_and_defaults():
    names = [f.name for f in dataclasses.fields(Log)]
    assert len(names) == 67 and names[:3] == ["enable", "temp_winding", "T_fb"]
    assert names[37:39] == ["meas_turn", "meas_turn2"] and names[-3:] == ["time", "TIME_STEP", "time_start"]
    a, b = Log(), Log()
    assert all(getattr(a, n) == [] for n in names[:LISTS])
    assert a.TIME_STEP == 5e-05 and a.time_start == 0.0
    assert a.enable is not b.enable and a == b
    b.time.append(1.0)
    assert a != b


def test_constructor_by_position_and_name_and_no_other_attributes():
    log = Log([1.0], time_start=2.0)
    assert log.enable == [1.0] and log.time_start == 2.0
    with pytest.raises(TypeError):
        Log(*range(68))
    with pytest.raises(AttributeError):
        log.extra = 1
    assert not hasattr(log, "__dict__")


def test_time_step_default_is_taken_at_each_construction(monkeypatch):
    monkeypatch.setattr(module, "get_default_dtwin_time_step_s", lambda: 1e-3)
    assert Log().TIME_STEP == 1e-3


@pytest.fixture
def stepped(virtual):
    act = virtual()
    act.start()
    return act


def test_stamps_count_samples_from_time_start(stepped):
    log = stepped.telemetry_log
    log.time_start = 2.0
    stepped.step()
    stepped.step()
    assert log.time == [2.0, 2.0 + 5e-05]


def test_single_steps_and_one_call_give_the_same_stamps(virtual):
    one, many = virtual(), virtual()
    for _ in range(3):
        one.step()
    many.step(steps=3)
    assert one.telemetry_log.time == many.telemetry_log.time == [0.0, 5e-05, 0.0001]


def test_changed_step_applies_to_the_next_stamp(stepped):
    log = stepped.telemetry_log
    stepped.step(steps=10)
    log.TIME_STEP = 0.0001
    stepped.step()
    assert log.time[-2] == pytest.approx(0.00045) and log.time[-1] == pytest.approx(0.001)


def test_samples_keep_the_fields_kinds(stepped):
    stepped.step(steps=3)
    log = stepped.telemetry_log
    assert lengths(log) == {3}
    assert {type(v) for v in log.meas_turn + log.meas_turn2 + log.inp_control_type} == {int}
    bools = log.inp_enable + log.inp_reset_pos + log.debug_T_fb_max + log.debug_spd_ref_min
    assert {type(v) for v in bools} == {bool} and log.inp_enable == [True] * 3
    assert {type(v) for v in log.m_Te + log.inp_ref_ff_torque} == {float}


def test_a_field_is_read_as_the_type_ctypes_gave_it(stepped):
    # `_fields_` is a list that may be changed in place once the class is
    # made; ctypes keeps reading the field as it was declared then.
    info_type = type(stepped.actuator.info)
    names = [f[0] for f in info_type._fields_]
    info_type._fields_[names.index("T_fb")] = ("T_fb", ctypes.c_int64)
    stepped.step(steps=2)
    log = stepped.telemetry_log
    assert [type(v) for v in log.T_fb[-2:]] == [float, float]
    assert log.T_fb[-1] == stepped.actuator.info.T_fb


def test_missing_optional_inport_logs_nan(virtual):
    act = virtual(files=build_twin("YL40", omit=("inp.T_ADC",)))
    act.step(steps=2)
    log = act.telemetry_log
    assert all(math.isnan(v) for v in log.inp_t_adc) and lengths(log) == {2}


def test_reconfiguring_appends_to_the_same_lists(virtual, twin_files):
    act = virtual()
    act.step(steps=2)
    first = act.actuator
    act.set_actuator_from_paths(twin_files.library, twin_files.bindings)
    act.step(steps=2)
    assert len(act.telemetry_log.T_fb) == 4 and act.telemetry_log.time[-1] == pytest.approx(3 * 5e-05)
    act.actuator.terminate()
    discard(first)


def test_failed_read_appends_nothing():
    # A sample is whole or absent: the lists never drift apart.
    log = Log()
    twin = FakeTwin()
    log._append(twin)
    del twin.debug.spd_ref_min
    with pytest.raises(AttributeError, match="spd_ref_min"):
        log._append(twin)
    assert lengths(log) == {1}
    with pytest.raises(AttributeError):
        log._append(object())
    assert lengths(log) == {1}


def test_refused_append_is_taken_back():
    class Refusing(list):
        def append(self, value):
            raise MemoryError("full")

    log = Log()
    log.debug_spd_ref_min = Refusing()
    with pytest.raises(MemoryError):
        log._append(FakeTwin())
    assert {len(getattr(log, f.name)) for f in dataclasses.fields(log)[:LISTS]} == {0}


def test_failed_tick_leaves_the_log_even(virtual):
    act = virtual()
    act.step()
    act.actuator.debug = None  # the twin's flags can no longer be read
    with pytest.raises(AttributeError):
        act.step()
    assert lengths(act.telemetry_log) == {1} and act._simulation_step_count == 1


def test_append_argument_rules():
    with pytest.raises(TypeError):
        Log()._append()
    with pytest.raises(TypeError):
        Log()._append(FakeTwin(), 1)
    log = Log()
    log._append(act=FakeTwin())
    assert lengths(log) == {1} and log.meas_turn == [3]
