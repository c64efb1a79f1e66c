"""Module and class layout of the virtual actuator: where its neighbours
come from, the class tables, the operations in declaration order with their
signatures, and the argument rules every operation follows."""

import inspect
import math
import os
import subprocess
import sys
import textwrap

import pytest

import twx_api
from support.virtual import FakeTwin, Items, Mode, P, Rates, tmproot, twin_files, virtual  # noqa: F401
from twx_api import tavric_actuator_virtual as module
from twx_api._tavric_actuator_base import TavricActuatorBase
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V
from twx_api.tavric_actuator_virtual import VirtualActuatorLog

OPERATIONS = [
    "__init__", "address", "model", "version", "get_model_version", "discover_available_actuators",
    "set_actuator", "set_actuator_from_paths", "connect", "disconnect", "send_ping", "change_address", "start",
    "stop", "change_mode", "get_mode", "change_setpoint", "change_torque_setpoint", "change_speed_setpoint",
    "change_position_setpoint", "change_impedance_setpoint", "set_home_position", "set_feedback_callback",
    "set_error_callback", "set_feedback_items", "set_feedback_rate", "get_items_blocking", "get_feedback",
    "set_parameters", "get_parameters", "get_parameters_all", "set_can_high_speed", "set_torque_performance",
    "set_speed_performance", "save_config", "blink", "step", "start_steps", "change_load", "get_sim_time",
    "get_sim_time_step_s", "get_sim_rate_hz", "get_all_parameters", "get_info", "get_motor_state",
    "get_measurements", "get_debug_flags", "has_errors", "_require_actuator", "_ensure_initialized",
    "_change_mode_if_needed", "_apply_speed_setpoint_options", "_build_feedback_snapshot", "_get_item_value",
    "_set_parameter_value", "_get_parameter_value", "_set_feedforward_gain", "_get_feedforward_gain",
    "_set_filter_cutoff", "_get_filter_cutoff", "_read_path", "_write_path", "_should_emit_feedback",
    "_emit_callback", "_bool_to_float", "_safe_divisor", "_is_nan",
]


def _params(name):
    member = vars(V)[name]
    fn = member.fget if isinstance(member, property) else getattr(V, name)
    return [(p.name, p.default) for p in inspect.signature(fn).parameters.values()]


def test_module_binds_its_neighbours_and_two_classes():
    assert module.__doc__ == "Virtual actuator API aligned with the real Tavric actuator surface."
    assert module.TavricActuatorBase is TavricActuatorBase
    assert module.TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST == 10
    for name in ("ActuatorWrapper", "get_default_dtwin_time_step_s", "get_actuator_spec",
                 "list_available_dtwin_artifacts", "resolve_dtwin_artifacts"):
        assert callable(getattr(module, name))
    assert not hasattr(module, "__all__")
    assert V.__bases__ == (TavricActuatorBase,)
    assert V.__module__ == VirtualActuatorLog.__module__ == module.__name__
    assert V.__doc__.startswith("Control a DTwin-backed virtual Tavric actuator.")
    assert set(V.__annotations__) == {"actuator", "telemetry_log"}


def test_operations_stand_in_declaration_order_with_qualified_names():
    own = [n for n in vars(V) if n in OPERATIONS]
    assert own == OPERATIONS
    for name in OPERATIONS:
        member = vars(V)[name]
        fn = member.fget if isinstance(member, property) else getattr(V, name)
        assert fn.__qualname__ == "TavricActuatorVirtual." + name
    for inherited in ("connected", "set_low_freq_feedback_callback", "is_valid_actuator_address",
                      "_default_error_callback"):
        assert inherited not in vars(V) and hasattr(V, inherited)


NAN = math.nan


@pytest.mark.parametrize("name, params", [
    ("__init__", [("self", inspect._empty), ("adapter_handler", None), ("address", None), ("logger", None)]),
    ("set_actuator", [("self", inspect._empty), ("model_name", inspect._empty), ("library_path", None),
                      ("bindings_root", None)]),
    ("step", [("self", inspect._empty), ("load", None), ("steps", 1)]),
    ("get_sim_time", [("self", inspect._empty), ("round_dec", 3)]),
    ("get_items_blocking", [("self", inspect._empty), ("items", inspect._empty), ("timeout", 1.0)]),
    ("_set_filter_cutoff", [("self", inspect._empty), ("speed_cutoff", None), ("current_cutoff", None)]),
    ("discover_available_actuators", [("bindings_path", inspect._empty)]),
    ("_is_nan", [("value", inspect._empty)]),
])
def test_signatures(name, params):
    assert _params(name) == params


@pytest.mark.parametrize("name, options", [
    ("change_torque_setpoint", ["id_Kp", "id_Ki", "iq_Kp", "iq_Ki"]),
    ("change_speed_setpoint", ["FF_gain", "spd_Ki", "spd_Kp", "ref_ff_torque"]),
    ("change_position_setpoint", ["FF_gain", "spd_Ki", "spd_Kp", "pos_Kp", "ref_ff_torque"]),
    ("change_impedance_setpoint", ["FF_gain", "K_stiff", "K_damp", "J_imp", "ref_ff_torque", "ref_impedance_spd",
                                   "ref_impedance_acel"]),
])
def test_setpoint_options_default_to_nan(name, options):
    params = _params(name)
    assert [p for p, _ in params] == ["self", "setpoint"] + options
    assert all(math.isnan(d) for _, d in params[2:])


def test_class_tables():
    assert list(V._PARAMETER_PATHS.items()) == [
        (P.K_DAMPING, "imp.K_damp"), (P.K_STIFFNESS, "imp.K_stiff"), (P.TORQUE_FF, "imp.T_FF"),
        (P.LIM_TORQUE, "lim.lim_T"), (P.LIM_POSITION_MAX, "lim.lim_pos_max"), (P.LIM_POSITION_MIN, "lim.lim_pos_min"),
        (P.LIM_SPEED_MAX, "lim.lim_spd_max"), (P.LIM_SPEED_MIN, "lim.lim_spd_min"),
        (P.PROFILE_POSITION_MAX, "lim.prof_pos_max"), (P.PROFILE_POSITION_MIN, "lim.prof_pos_min"),
        (P.PROFILE_SPEED_MAX, "lim.prof_spd_max"), (P.PROFILE_SPEED_MIN, "lim.prof_spd_min"),
        (P.KP_SPEED, "pid.spd_Kp"), (P.KI_SPEED, "pid.spd_Ki"), (P.KP_POSITION, "pid.pos_Kp")]
    defaults = V._TRACKED_NUMERIC_DEFAULTS
    assert list(defaults) == [P.FF_GAIN, P.PROFILE_SPEED_MAX_RAD_S, P.PROFILE_TORQUE_MAX_NM,
                              P.TWX_PARAM_SPEED_CUTOFF, P.TWX_PARAM_CURRENT_CUTOFF, P.INVERT_FLAG, P.CAN_HIGH_SPEED,
                              P.SERIAL_NUMBER, P.FIRMWARE_VERSION, P.DEVICE_MODEL, P.CONTROL_VERSION]
    assert defaults[P.INVERT_FLAG] == 0.0 and defaults[P.CAN_HIGH_SPEED] == 0.0
    assert sum(math.isnan(v) for v in defaults.values()) == 9


def test_statics_work_on_the_class_and_reports_are_read_only():
    assert V._bool_to_float(None) == 0.0 and V._bool_to_float([1]) == 1.0
    assert V._safe_divisor(0.0) == V._safe_divisor(-0.0) == 1.0 and V._safe_divisor(2.5) == 2.5
    assert math.isnan(V._safe_divisor(NAN))
    assert V._is_nan(NAN) and not V._is_nan(3)
    act = V()
    for name in ("address", "model", "version"):
        with pytest.raises(AttributeError):
            setattr(act, name, 1)


def test_discover_is_static_and_empty_without_a_bindings_directory(monkeypatch, tmp_path):
    def missing(root):
        raise FileNotFoundError("Could not find DTwin bindings.")

    monkeypatch.setattr(module, "list_available_dtwin_artifacts", missing)
    assert V.discover_available_actuators(tmp_path) == []
    monkeypatch.setattr(module, "list_available_dtwin_artifacts", lambda root: ["YL40"])
    assert V.discover_available_actuators(str(tmp_path)) == ["YL40"]


# Argument rules: position or name; floats from any number; integers by
# truncation; TypeError naming the argument for other kinds.
def _msg(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("call, message", [
    (lambda a: a.change_setpoint("1"), _msg("setpoint", "float", "str")),
    (lambda a: a.change_load(None), _msg("load", "float", "NoneType")),
    (lambda a: a.step(load="x"), _msg("load", "float", "str")),
    (lambda a: a.step(steps=None), _msg("steps", "int", "NoneType")),
    (lambda a: a.start_steps("3"), _msg("step_number", "int", "str")),
    (lambda a: a.get_sim_time(round_dec=None), _msg("round_dec", "int", "NoneType")),
    (lambda a: a.set_feedback_items((Items.IA,)), _msg("items", "list", "tuple")),
    (lambda a: a.get_items_blocking(None), _msg("items", "list", "NoneType")),
    (lambda a: a.set_parameters([]), _msg("parameters", "dict", "list")),
    (lambda a: a.get_parameters((P.MODE,)), _msg("parameters", "list", "tuple")),
    (lambda a: a.get_parameters([], timeout=None), _msg("timeout", "float", "NoneType")),
    (lambda a: a.connect(timeout="1"), _msg("timeout", "float", "str")),
    (lambda a: a.change_address(None), _msg("new_address", "int", "NoneType")),
    (lambda a: a.set_actuator(None), _msg("model_name", "str", "NoneType")),
    (lambda a: a.change_torque_setpoint(None), _msg("setpoint", "float", "NoneType")),
    (lambda a: a.change_speed_setpoint(1.0, spd_Kp="2"), _msg("spd_Kp", "float", "str")),
    (lambda a: a._emit_callback(None, "1", {}), _msg("address", "int", "str")),
    (lambda a: a._emit_callback(None, 1, []), _msg("payload", "dict", "list")),
    (lambda a: a._set_filter_cutoff(speed_cutoff="1"), _msg("speed_cutoff", "float", "str")),
    (lambda a: a._get_filter_cutoff(1), _msg("key", "str", "int")),
    (lambda a: a._read_path(None), _msg("path", "str", "NoneType")),
    (lambda a: a._set_parameter_value(P.SETPOINT, None), _msg("value", "float", "NoneType")),
    (lambda a: V(address="16"), _msg("address", "int", "str")),
])
def test_wrong_kinds_raise_before_anything_changes(call, message):
    act = V()
    before = dict(vars(act))
    with pytest.raises(TypeError) as err:
        call(act)
    assert str(err.value) == message
    assert vars(act).keys() == before.keys()
    assert act._setpoint == 0.0 and act._load_value == 0.0 and act.get_mode() is Mode.POSITION


@pytest.mark.parametrize("call, attr, value", [
    (lambda a: a.change_setpoint(2), "_setpoint", 2.0),
    (lambda a: a.change_setpoint(setpoint=True), "_setpoint", 1.0),
    (lambda a: a.change_load(load=3), "_load_value", 3.0),
    (lambda a: a.change_address(new_address=16.9), "_address", 16),
    (lambda a: a.set_can_high_speed(enabled=1), "_can_high_speed", True),
])
def test_numbers_convert_at_the_call(call, attr, value):
    act = V()
    call(act)
    assert getattr(act, attr) == value and type(getattr(act, attr)) is type(value)


@pytest.mark.parametrize("call, message", [
    (lambda: V().step(1.0, 1, 3), "TavricActuatorVirtual.step() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: V().step(count=3), "TavricActuatorVirtual.step() got an unexpected keyword argument 'count'"),
    (lambda: V().change_setpoint(1.0, setpoint=2.0), "got multiple values for argument 'setpoint'"),
    (lambda: V().change_mode(), "missing 1 required positional argument: 'mode'"),
])
def test_wrong_calls_get_the_interpreters_messages(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


_IMPORTS = textwrap.dedent("""
    import sys, importlib
    sys.path.insert(0, {pkg!r})
    {setup}
    import twx_api.tavric_actuator_virtual as v
    print(v.TavricActuatorBase.__module__, v.ActuatorWrapper.__module__, v.get_actuator_spec.__module__)
""")


@pytest.mark.parametrize("bare, expected", [
    (True, "_tavric_actuator_base _twin_runtime _twin_locator"),
    (False, "twx_api._tavric_actuator_base twx_api._twin_runtime twx_api._twin_locator"),
])
def test_siblings_come_bare_first_then_from_the_package(bare, expected):
    import os

    import twx_api

    pkg_dir = os.path.dirname(twx_api.__file__)
    setup = f"sys.path.insert(0, {pkg_dir!r})" if bare else ""
    code = _IMPORTS.format(pkg=os.path.dirname(pkg_dir), setup=setup)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == expected.split()


# One unusable bare sibling: every neighbour comes from the package, never a
# mix of bare and package modules.
_PROBE = textwrap.dedent("""
    import sys
    sys.path[:0] = [{fake!r}, {pkg_dir!r}]
    import twx_api.tavric_actuator_virtual as v
    for name in ("TavricActuatorBase", "ActuatorWrapper", "get_default_dtwin_time_step_s", "get_actuator_spec",
                 "list_available_dtwin_artifacts", "resolve_dtwin_artifacts"):
        print(getattr(v, name).__module__)
    print(v.TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST)
""")


@pytest.mark.timeout(60)
@pytest.mark.parametrize("module, text", [
    ("_twin_locator", "def get_actuator_spec(name, library_path=None):\n    pass\n"),  # lacks two names
    ("_protocol", "raise ImportError('not this one')\n"),
])
def test_one_unusable_bare_sibling_takes_all_names_from_the_package(tmp_path, module, text):
    (tmp_path / (module + ".py")).write_text(text)
    pkg_dir = os.path.dirname(twx_api.__file__)
    code = _PROBE.format(fake=str(tmp_path), pkg_dir=pkg_dir)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(pkg_dir))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert lines[:-1] == ["twx_api._tavric_actuator_base", "twx_api._twin_runtime", "twx_api._twin_runtime",
                          "twx_api._twin_locator", "twx_api._twin_locator", "twx_api._twin_locator"]
    assert lines[-1] == "10"
