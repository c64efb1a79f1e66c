"""The stand-in servo twins, driven through plain ctypes.

Every bundled model is checked at the default step (the build's artifacts)
and at 1e-3 s (a variant compiled from the same sources).
"""

import ctypes
import math
import os

import pytest

from support.twins import (
    MODELS,
    PlainTwin,
    build_twin,
    bundled_twin,
    load_bindings,
)

STEPS = [5e-05, 1e-3]


def files_for(model, step):
    return bundled_twin(model) if step == 5e-05 else build_twin(model, step=step)


@pytest.fixture(params=[(m, s) for m in MODELS for s in STEPS], ids=lambda p: "%s-%g" % p)
def twin(request):
    model, step = request.param
    t = PlainTwin(files_for(model, step))
    t.warm_up(mode=7)
    assert t.step_time() == step
    return t


def run_tracking(t, seconds, value, tol, chunk_s=1e-3):
    """Run for `seconds`; returns the time after which `value()` stayed within tol."""
    settled_at, elapsed = 0.0, 0.0
    n = max(1, round(chunk_s / t.step_time()))
    while elapsed < seconds - 1e-12:
        t.run(n)
        elapsed += n * t.step_time()
        if not tol(value()):
            settled_at = None
        elif settled_at is None:
            settled_at = elapsed
    return settled_at


@pytest.mark.timeout(60)
def test_position_step_settles_within_one_percent_in_under_a_second(twin):
    twin.inp.Enable = True
    twin.inp.Reference = 1.0
    settled = run_tracking(twin, 1.5, lambda: twin.meas.pos, lambda p: abs(p - 1.0) <= 0.01)
    assert settled is not None and settled < 1.0, settled
    assert twin.info.pos_ref == 1.0
    assert abs(twin.info.pos_fb - 1.0) <= 0.01


@pytest.mark.timeout(60)
def test_speed_control_reaches_setpoint_under_load(twin):
    rated_torque = twin.lim.lim_T / 3.0
    target = 0.3 * twin.lim.prof_spd_max
    twin.inp.ControlType = 6
    twin.inp.Enable = True
    twin.inp.Reference = target
    twin.inp.Load = 0.5 * rated_torque
    twin.run_for(1.0)
    assert twin.meas.spd == pytest.approx(target, rel=0.01)
    assert twin.info.spd_ref == target
    # The controller carries the load plus friction, within the torque limit.
    assert twin.inp.Load < twin.info.T_ref < twin.lim.lim_T
    assert twin.motor.m_Tl == twin.inp.Load
    assert not twin.debug.T_ref_max and not twin.debug.spd_ref_max


@pytest.mark.timeout(60)
@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_torque_is_clamped_at_the_limit_with_its_flags(twin, sign):
    limit = twin.lim.lim_T / 6.0  # well inside the current and voltage limits
    twin.lim.lim_T = limit
    twin.inp.ControlType = 5
    twin.inp.Enable = True
    twin.inp.Reference = sign * 4.0 * limit
    twin.inp.Load = sign * limit  # balances the clamped torque, so the shaft stays put
    twin.run_for(0.2)
    assert twin.info.T_ref == sign * limit
    assert twin.debug.T_ref_max
    assert twin.info.T_fb == pytest.approx(sign * limit, rel=0.01)
    assert twin.debug.T_fb_max
    assert abs(twin.meas.spd) < 0.05
    # Below the limit the reference passes and the flags clear.
    twin.inp.Reference = twin.inp.Load = sign * 0.5 * limit
    twin.run_for(0.05)
    assert twin.info.T_ref == sign * 0.5 * limit
    assert not twin.debug.T_ref_max and not twin.debug.T_fb_max


@pytest.mark.timeout(60)
def test_impedance_settles_where_stiffness_and_load_balance(twin):
    k = twin.imp.K_stiff
    load = 0.2 * k  # 0.2 rad of deflection
    twin.inp.ControlType = 8
    twin.inp.Enable = True
    twin.inp.Reference = 0.5
    twin.inp.Load = load
    twin.run_for(4.0)
    expected = 0.5 - load / k
    assert twin.meas.pos == pytest.approx(expected, abs=0.01 * 0.2)
    assert abs(twin.meas.spd) < 0.01
    assert twin.info.T_ref == pytest.approx(load, rel=0.02)


@pytest.mark.timeout(60)
def test_enable_off_gives_zero_torque(twin):
    twin.inp.ControlType = 6
    twin.inp.Enable = True
    twin.inp.Reference = 0.2 * twin.lim.prof_spd_max
    twin.run_for(0.3)
    assert twin.motor.m_Te > 0.0
    twin.inp.Enable = False
    twin.inp.Load = 0.1 * twin.lim.lim_T
    twin.run_for(0.05)
    for value in (twin.motor.m_Te, twin.motor.m_iq, twin.motor.m_id, twin.motor.m_ia,
                  twin.motor.m_vq, twin.info.T_ref, twin.info.iq_ref, twin.info.enable):
        assert value == 0.0
    assert twin.motor.m_acc < 0.0  # load and friction brake the free shaft


def test_initialized_step_counts_follow_the_step_time():
    for step, expected in ((5e-05, 20002), (1e-3, 1002)):
        t = PlainTwin(files_for("YL40", step))
        t.warm_up()
        assert t.dwork.step_count == expected
        assert (t.inp.Enable, t.inp.ResetPos, t.inp.ControlType) == (False, True, 7)
        # The warm-up in calibration warms the winding a little and homes the shaft.
        assert t.info.temp_winding > 25.0
        assert t.meas.pos == 0.0


@pytest.mark.parametrize("variant, step_time", [
    (dict(step=0.0), 0.0),
    (dict(step=2.5e-4, step_export="lib"), 2.5e-4),
])
def test_step_time_export_variants(variant, step_time):
    files = build_twin("YL40", **variant)
    lib = ctypes.CDLL(files.library)
    lib.get_sim_time_step_s.restype = ctypes.c_double
    assert lib.get_sim_time_step_s() == step_time
    mod = load_bindings(files.bindings)
    assert hasattr(mod, "get_sim_time_step_s") == (variant.get("step_export", "both") == "both")


def test_twin_without_step_export_has_no_step_symbol():
    files = build_twin("YL40", step_export="none")
    with pytest.raises(AttributeError):
        ctypes.CDLL(files.library).get_sim_time_step_s
    assert not hasattr(load_bindings(files.bindings), "get_sim_time_step_s")


@pytest.mark.timeout(60)
def test_two_private_copies_keep_separate_state():
    files = bundled_twin("YL50")
    a, b = PlainTwin(files), PlainTwin(files)
    assert ctypes.addressof(a.inp) != ctypes.addressof(b.inp)
    a.warm_up()
    b.warm_up()
    a.pid.pos_Kp = 5.0
    a.inp.Enable = True
    a.inp.Reference = 1.0
    b.inp.Enable = True
    a.run_for(0.2)
    b.run_for(0.2)
    assert b.pid.pos_Kp == 20.0
    assert b.inp.Reference == 0.0 and abs(b.meas.pos) < 1e-9
    assert 0.2 < a.meas.pos < 1.0


def test_simulation_is_deterministic():
    runs = []
    for _ in range(2):
        t = PlainTwin(bundled_twin("ZQ30"))
        t.warm_up()
        t.inp.Enable = True
        t.inp.Reference = 0.7
        t.inp.Load = 0.3
        t.run(5000)
        runs.append(bytes(t.motor) + bytes(t.meas) + bytes(t.info))
    assert runs[0] == runs[1]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode, setup, flag, check", [
    (7, dict(prof_pos_max=0.4), "pos_ref_max", lambda t: t.info.pos_ref == 0.4),
    (7, dict(prof_pos_min=1.5), "pos_ref_min", lambda t: t.info.pos_ref == 1.5),
    (6, dict(prof_spd_max=3.0), "spd_ref_max", lambda t: t.info.spd_ref == 3.0),
    (6, dict(prof_spd_min=6.0), "spd_ref_min", lambda t: t.info.spd_ref == 6.0),
    (7, dict(lim_i=0.5), "i_max", lambda t: t.info.iq_ref == 0.5),
])
def test_limits_clamp_and_raise_their_flag(mode, setup, flag, check):
    t = PlainTwin(bundled_twin("YL40"))
    t.warm_up(mode)
    for name, value in setup.items():
        setattr(t.lim, name, value)
    t.inp.Enable = True
    t.inp.Reference = 1.0 if mode == 7 else 5.0
    t.run_for(0.05)
    assert getattr(t.debug, flag)
    assert check(t)
    # Reference clamps raise only their own flag (torque and current may saturate on the way).
    others = [name for name, _ in t.debug._fields_ if name not in (flag, "T_ref_max", "T_fb_max", "i_max")]
    assert not any(getattr(t.debug, name) for name in others)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("load, flags", [(-1.0, {"pos_fb_max", "spd_fb_max"}), (1.0, {"pos_fb_min", "spd_fb_max"})])
def test_feedback_beyond_the_limits_raises_flags(load, flags):
    t = PlainTwin(bundled_twin("YL40"))
    t.warm_up()
    t.lim.lim_pos_max, t.lim.lim_pos_min = 0.3, -0.3
    t.lim.lim_spd_max, t.lim.lim_spd_min = 2.0, -2.0
    t.inp.Load = load  # drives the free shaft (power stage off)
    t.run_for(0.5)
    assert abs(t.meas.pos) > 0.3 and abs(t.meas.spd) > 2.0
    raised = {name for name, _ in t.debug._fields_ if getattr(t.debug, name)}
    assert raised == flags


@pytest.mark.timeout(60)
def test_position_limit_stops_travel():
    t = PlainTwin(bundled_twin("YL40"))
    t.warm_up()
    t.lim.lim_pos_max = 0.3
    t.inp.Enable = True
    t.inp.Reference = 1.0  # the reference itself is clamped to the travel limit
    t.run_for(1.0)
    assert t.info.pos_ref == 0.3
    assert t.meas.pos == pytest.approx(0.3, abs=0.01)


@pytest.mark.timeout(60)
def test_reset_pos_change_homes_the_present_position():
    t = PlainTwin(bundled_twin("YL40"))
    t.warm_up()
    t.inp.Enable = True
    t.inp.Reference = 1.0
    t.run_for(0.5)
    # ResetPos stays set after the warm-up: a level alone must not re-home.
    assert t.inp.ResetPos and t.meas.pos == pytest.approx(1.0, abs=0.01)
    t.inp.Reference = 0.0
    t.inp.ResetPos = False
    t.step()
    assert abs(t.meas.pos) < 1e-3
    t.inp.ResetPos = True
    t.run_for(0.2)
    assert abs(t.meas.pos) < 1e-3
    assert abs(t.meas.spd) < 1e-2


@pytest.mark.timeout(60)
def test_non_finite_inputs_do_not_poison_the_states():
    t = PlainTwin(bundled_twin("YL40"))
    t.warm_up()
    t.inp.Enable = True
    t.inp.Reference = float("nan")
    t.pid.pos_Kp = float("inf")
    t.run_for(0.05)
    assert t.motor.m_Te == 0.0
    t.pid.pos_Kp = 20.0
    t.inp.Reference = 1.0
    t.run_for(1.0)
    assert t.meas.pos == pytest.approx(1.0, abs=0.01)
    values = [getattr(s, n) for s in (t.meas, t.motor, t.info) for n, _ in s._fields_]
    assert all(math.isfinite(v) for v in values)


HUGE = 1.79e308
NAN, INF = math.nan, math.inf


def dwork_values(t):
    return {n: getattr(t.dwork, n) for n, _ in t.dwork._fields_}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode, hostile", [
    (7, {"inp.Load": HUGE}),
    (7, {"inp.Load": -HUGE}),
    (0, {"inp.Load": HUGE}),  # power stage never on: a free shaft
    (5, {"inp.Reference": HUGE, "lim.lim_T": INF, "lim.lim_i": INF}),
    (5, {"inp.Reference": -HUGE, "inp.ref_ff_torque": HUGE, "lim.lim_T": HUGE, "lim.lim_i": HUGE}),
    (6, {"inp.Reference": HUGE, "lim.prof_spd_max": INF, "lim.lim_spd_max": INF, "pid.spd_Kp": HUGE}),
    (7, {"inp.Reference": HUGE, "lim.prof_pos_max": INF, "pid.pos_Kp": HUGE, "pid.pos_Ki": HUGE}),
    (7, {"inp.Reference": 1.0, "pid.id_Kp": HUGE, "pid.id_Ki": NAN, "lim.lim_i": INF, "lim.lim_T": INF}),
    (7, {"inp.Reference": 1.0, "pid.spd_Ki": HUGE, "pid.FF_gain": INF}),
    (8, {"inp.Reference": HUGE, "inp.ref_impedance_spd": NAN, "imp.K_stiff": HUGE, "lim.lim_T": INF}),
    (8, {"inp.ref_impedance_spd": -INF, "inp.ref_impedance_acel": HUGE, "imp.J_imp": HUGE}),
    (5, {"inp.Reference": 1.0, "filter.spd_cutoff": NAN, "filter.current_cutoff": INF, "inp.Load": -INF}),
], ids=lambda v: v if isinstance(v, int) else ",".join("%s=%g" % kv for kv in v.items()))
def test_hostile_inputs_keep_the_states_finite_and_the_twin_recovers(mode, hostile):
    t = PlainTwin(bundled_twin("YL40"))
    t.warm_up(mode)
    sane = {attr: bytes(getattr(t, attr)) for attr in ("pid", "imp", "lim", "filter")}
    t.inp.Enable = mode != 0
    for path, value in hostile.items():
        attr, name = path.split(".")
        setattr(getattr(t, attr), name, value)
    for _ in range(5):
        t.run_for(0.02)
        bad = {n: v for n, v in dwork_values(t).items() if not math.isfinite(v)}
        assert not bad
        assert t.meas.turn == math.floor(t.meas.pos / (2 * math.pi))
    # Back to sane inputs at zero load: the shaft comes to rest, homing makes
    # its position zero again, and position control works as before.
    for attr, raw in sane.items():
        ctypes.memmove(ctypes.addressof(getattr(t, attr)), raw, len(raw))
    t.inp.ControlType, t.inp.Enable = 6, True
    for name in ("Load", "Reference", "ref_ff_torque", "ref_impedance_spd", "ref_impedance_acel"):
        setattr(t.inp, name, 0.0)
    t.run_for(1.5)
    assert abs(t.meas.spd) < 0.01
    t.inp.ResetPos = not t.inp.ResetPos
    t.inp.ControlType, t.inp.Reference = 7, 0.5
    t.run_for(1.0)
    assert t.meas.pos == pytest.approx(0.5, abs=0.01) and abs(t.meas.spd) < 0.01
    assert t.meas.turn == t.meas.turn2 == 0
    values = [getattr(s, n) for s in (t.meas, t.motor, t.info) for n, _ in s._fields_]
    assert all(math.isfinite(v) for v in values)
    assert 25.0 <= t.info.temp_winding < 1000.0


@pytest.mark.timeout(60)
def test_outputs_are_physically_consistent():
    t = PlainTwin(bundled_twin("ZQ50"))
    t.warm_up(6)
    t.inp.Enable = True
    t.inp.Reference = 10.0
    t.inp.Load = 8.0
    t.run_for(2.0)
    m = t.motor
    vbus = 48.0
    assert m.m_pwr_dc == pytest.approx(m.m_i_dc * vbus)
    assert 0.0 < m.m_pwr_mec < m.m_pwr_elec < m.m_pwr_dc
    assert m.m_eff_mec == pytest.approx(m.m_pwr_mec / m.m_pwr_elec)
    assert m.m_eff_elec == pytest.approx(m.m_pwr_elec / m.m_pwr_dc)
    assert m.m_ia + m.m_ib + m.m_ic == pytest.approx(0.0, abs=1e-9)
    amplitude = math.hypot(m.m_id, m.m_iq)
    assert max(abs(m.m_ia), abs(m.m_ib), abs(m.m_ic)) <= amplitude + 1e-9
    assert m.m_spd1 == pytest.approx(9 * m.m_spd2) and m.m_spd2 == t.meas.spd
    assert 0.0 <= t.meas.e_pos < 2 * math.pi
    assert t.meas.turn == math.floor(t.meas.pos / (2 * math.pi))
    assert t.info.temp_winding > 25.0
    assert t.meas.T == pytest.approx(8.0, abs=1e-6)  # steady speed: the sensor reads the load
    assert t.info.T_fb == pytest.approx(t.info.T_ref, rel=1e-3)


@pytest.mark.timeout(60)
def test_speed_filter_cutoff_sets_the_feedback_lag():
    lags = {}
    for cutoff in (0.0, 5.0):
        t = PlainTwin(bundled_twin("YL40"))
        t.warm_up(5)
        t.filter.spd_cutoff = cutoff
        t.inp.Enable = True
        t.inp.Reference = 0.5
        t.run_for(0.05)
        lags[cutoff] = t.meas.spd - t.info.spd_fb
    assert lags[0.0] == 0.0
    assert lags[5.0] > 0.1 * t.meas.spd


@pytest.mark.timeout(60)
@pytest.mark.parametrize("variant", [
    dict(no_filter=True),
    dict(omit=("inp.ref_impedance_spd", "inp.T_ADC", "pid.FF_gain", "imp.J_imp")),
])
def test_variants_without_optional_parts_still_run(variant):
    files = build_twin("YL30", **variant)
    t = PlainTwin(files)
    names = {attr: {n for n, _ in getattr(t, attr)._fields_} for attr in ("inp", "pid", "imp")}
    for field in variant.get("omit", ()):
        attr, name = field.split(".")
        assert name not in names[attr]
    assert (t.filter is None) == variant.get("no_filter", False)
    t.warm_up()
    t.inp.Enable = True
    t.inp.Reference = 1.0
    t.run_for(1.0)
    assert t.meas.pos == pytest.approx(1.0, abs=0.01)


@pytest.mark.parametrize("model", MODELS)
def test_bindings_follow_the_twin_contract(model):
    files = bundled_twin(model)
    mod = load_bindings(files.bindings)
    ptr = ctypes.POINTER(mod.RT_MODEL_DT_T)
    for name in ("DT_initialize", "DT_step", "DT_terminate"):
        fn = getattr(mod, name)
        assert fn.argtypes == [ptr] and fn.restype is None
    getters = dict(PlainTwin.STRUCTS)
    for attr, getter in getters.items():
        fn = getattr(mod, getter)
        assert fn.argtypes == [] and fn.restype._type_.__name__.endswith("_type")
    record = dict(mod.RT_MODEL_DT_T._fields_)
    assert record["blockIO"]._type_ is mod.B_DT_T
    assert record["dwork"]._type_ is mod.DW_DT_T
    assert record["prevZCSigState"]._type_ is mod.PrevZCX_DT_T
    assert record["errorStatus"] is ctypes.c_char_p
    assert mod.get_sim_time_step_s.restype is ctypes.c_double and mod.get_sim_time_step_s() == 5e-05
    assert isinstance(mod.Filter, mod.Filter_type)
    text = (ctypes.c_char * 1024).in_dll(mod._dll, "MOTOR_MODEL").value
    assert text == model.encode()
    version = (ctypes.c_char * 1024).in_dll(mod._dll, "SUBMODULE_COMMITS").value.decode()
    assert version.startswith("twx-twin-sim ") and version.isprintable()
    # Loaded with local symbol binding: nothing leaks into the global namespace.
    with pytest.raises(AttributeError):
        ctypes.CDLL(None).get_inports_ptr


def test_catalogue_describes_every_model_and_its_twin_files():
    import yaml

    from support.twins import CATALOGUE

    with open(CATALOGUE, encoding="utf-8") as f:
        entries = yaml.safe_load(f)["actuators"]
    assert list(entries) == MODELS
    base = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(CATALOGUE))))
    for model, entry in entries.items():
        files = entry["simulation"]["dtwin_model"]
        assert set(files) == {"linux64_intel", "linux64_amd"}
        for spec in files.values():
            assert os.path.isfile(os.path.join(base, spec["library"]))
            assert os.path.isfile(os.path.join(base, spec["py_bindings"]))
        points = entry["technical_specifications"]["performance"]["operating_points"]
        rated, peak = points["rated"], points["peak"]
        assert rated["rated_torque_Nm"] < peak["peak_torque_Nm"] < peak["stall_torque_Nm"]
        assert rated["rated_speed_rpm"] < peak["maximum_speed_rpm"]
        # The twin's own limits are the catalogue's ratings.
        t = PlainTwin(bundled_twin(model), private=False)
        assert t.lim.lim_T == peak["peak_torque_Nm"]
        assert t.lim.prof_spd_max == pytest.approx(peak["maximum_speed_rpm"] * 2 * math.pi / 60)


def _leaves(node):
    if isinstance(node, dict):
        for value in node.values():
            yield from _leaves(value)
    elif isinstance(node, list):
        for value in node:
            yield from _leaves(value)
    else:
        yield node


def test_catalogue_numbers_load_as_numbers():
    import yaml

    from support.twins import CATALOGUE

    with open(CATALOGUE, encoding="utf-8") as f:
        entries = yaml.safe_load(f)["actuators"]
    for model, entry in entries.items():
        assert entry["control"]["default_parameters"]["sim_time_step_s"] == 5e-05, model
        texts = [v for v in _leaves(entry) if isinstance(v, str)]
        for text in texts:
            with pytest.raises(ValueError):
                float(text)


@pytest.mark.parametrize("value", [5e-05, 1.2e-05, 1e22, -3e-07, 0.1, 2.0, float("inf"), -float("inf")])
def test_catalogue_writer_floats_round_trip_through_the_safe_loader(value):
    import importlib.util

    import yaml

    spec = importlib.util.spec_from_file_location(
        "gen_twin", os.path.join(os.path.dirname(__file__), "..", "twin", "gen_twin.py"))
    gen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(gen)
    assert yaml.safe_load("v: " + gen._yaml_scalar(value))["v"] == value


# Every field the virtual actuator reads or writes by name, with its kind:
# "f" a double, "i" an integer count, "b" a flag.
FIELDS_USED = {
    "inp": dict(Reference="f", Load="f", ControlType="i", Enable="b", ResetPos="b", T_ADC="f",
                ref_ff_torque="f", ref_impedance_spd="f", ref_impedance_acel="f"),
    "meas": dict(turn="i", turn2="i", T="f", e_pos="f", pos="f", pos2="f", spd="f", spd2="f"),
    "info": {n: "f" for n in ("enable temp_winding T_fb T_ref id_fb id_ref iq_fb iq_ref pos_fb pos_ref "
                              "spd_fb spd_ref vd_ref vq_ref").split()},
    "motor": {n: "f" for n in ("m_Te m_Tl m_acc m_eff_elec m_eff_mec m_i_dc m_ia m_ib m_ic m_id m_iq m_pos1 "
                               "m_pos2 m_pwr_dc m_pwr_elec m_pwr_mec m_spd1 m_spd2 m_va m_vb m_vc m_vd "
                               "m_vq").split()},
    "debug": {n: "b" for n in ("T_fb_max T_ref_max i_max pos_fb_max pos_fb_min pos_ref_max pos_ref_min "
                               "spd_fb_max spd_ref_max spd_ref_min").split()},
    "pid": dict(pos_Kp="f", spd_Kp="f", spd_Ki="f", id_Kp="f", id_Ki="f", pos_Ki="f", pos_Kd="f", FF_gain="f"),
    "imp": dict(K_stiff="f", K_damp="f", T_FF="f", J_imp="f"),
    "lim": {n: "f" for n in ("lim_T lim_pos_max lim_pos_min lim_spd_max lim_spd_min prof_pos_max prof_pos_min "
                             "prof_spd_max prof_spd_min").split()},
    "filter": dict(spd_cutoff="f", current_cutoff="f"),
}
KINDS = {"f": ctypes.c_double, "i": ctypes.c_int32, "b": ctypes.c_bool}


@pytest.mark.parametrize("model", MODELS)
def test_every_field_the_virtual_actuator_uses_is_there(model):
    t = PlainTwin(bundled_twin(model), private=False)
    for attr, fields in FIELDS_USED.items():
        declared = dict(getattr(t, attr)._fields_)
        assert {n: declared.get(n) for n in fields} == {n: KINDS[k] for n, k in fields.items()}, attr
    # Gains, limits and cut-offs start from the model's ratings, not from zero.
    for attr in ("pid", "imp", "lim"):
        required = [n for n in FIELDS_USED[attr] if n not in ("pos_Ki", "pos_Kd", "FF_gain", "J_imp", "T_FF")]
        assert all(getattr(getattr(t, attr), n) != 0.0 for n in required), attr
    assert t.lim.lim_pos_min < 0.0 < t.lim.lim_pos_max and t.lim.prof_spd_min < 0.0 < t.lim.prof_spd_max
    assert t.filter.spd_cutoff > 0.0 and t.filter.current_cutoff > 0.0
    assert t.info.temp_winding == 25.0


@pytest.mark.timeout(60)
def test_bus_voltage_and_torque_sensor_offset():
    t = PlainTwin(bundled_twin("ZQ50"))
    t.warm_up(6)
    t.inp.Enable = True
    t.inp.Reference = 5.0
    t.run_for(0.5)
    # Bus voltage as the virtual actuator derives it: bus power over bus current.
    assert t.motor.m_pwr_dc / t.motor.m_i_dc == pytest.approx(48.0)
    assert t.info.enable == 1.0
    sensed = t.meas.T
    t.inp.T_ADC = 0.25
    t.step()
    assert t.meas.T == pytest.approx(sensed + 0.25, abs=1e-3)
