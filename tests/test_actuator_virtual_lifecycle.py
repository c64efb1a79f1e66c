"""Virtual actuator lifecycle and twin attachment: the constructor's state,
attaching by model name (artifact search or catalogue), by paths or by
handing a twin in, connecting, initialising on first use, enabling,
disconnecting, the address and the model and version reports."""

import logging
import os
import pathlib
import re
import shutil

import pytest

from support.locator_trees import write_catalogue
from support.twin_runtime import discard
from support.twins import CATALOGUE, bundled_twin, copy_twin, host_target
from support.virtual import (NOT_CONFIGURED, NOT_CONNECTED, FakeTwin, Mode, P, tmproot, twin_files,  # noqa: F401
                             virtual)
from twx_api import tavric_actuator_virtual as module
from twx_api._twin_runtime import ActuatorWrapper
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V
from twx_api.tavric_actuator_virtual import VirtualActuatorLog


@pytest.fixture(autouse=True)
def no_assets_env(monkeypatch):
    monkeypatch.delenv("TWX_API_VIRTUAL_ASSETS_ROOT", raising=False)


def test_new_actuator_state_in_order():
    log = logging.getLogger("mine")
    act = V(address=16.7, logger=log)
    state = vars(act)
    names = list(state)
    # _address and _model keep the places the base constructor gave them.
    assert names[-14:] == ["actuator", "_configured_model_name", "_enabled", "_mode",
                           "_setpoint", "_load_value", "_feedback_items", "_feedback_rate_divider",
                           "_latest_feedback", "_simulation_step_count", "_torque_performance",
                           "_speed_performance", "_tracked_numeric_values", "telemetry_log"]
    assert act.logger is log and act.address == 16 and act._feedback_rate_divider == 20
    assert list(act._tracked_numeric_values) == list(V._TRACKED_NUMERIC_DEFAULTS)
    assert act._tracked_numeric_values is not V._TRACKED_NUMERIC_DEFAULTS
    assert isinstance(act.telemetry_log, VirtualActuatorLog) and act.telemetry_log.TIME_STEP == 5e-05
    assert act.model == "virtual" and act.version == "virtual" and act.get_mode() is Mode.POSITION
    assert act.connected is False and act._current_mode is None


def test_no_address_means_none_everywhere():
    twin = FakeTwin()
    act = V(twin)
    assert act.address is None and act._address is None
    act.connect()
    assert "set_address" not in twin.names()
    assert act._get_parameter_value(P.TWX_ADDRESS) != act._get_parameter_value(P.TWX_ADDRESS)  # NaN


def test_handed_in_twin_gets_the_address_once_and_nothing_else():
    twin = FakeTwin()
    act = V(twin, 21)
    assert twin.calls == [("set_address", 21)]
    assert act.actuator is twin and act.telemetry_log.TIME_STEP == 5e-05
    assert act.connect() is True and act.connect() is True
    assert twin.calls == [("set_address", 21)] * 3


@pytest.mark.parametrize("address", [5, 20000])
def test_constructor_takes_any_integer_address(address):
    assert V(address=address).address == address


def test_constructor_calls_the_next_constructor_of_the_instances_class():
    # As super().__init__ does: a mixin placed between the virtual actuator
    # and the base by a subclass is initialised too, not skipped.
    calls = []

    class Mixin(module.TavricActuatorBase):
        def __init__(self, address=0, logger=None):
            calls.append(address)
            super().__init__(address=address, logger=logger)

    class Combined(V, Mixin):
        pass

    act = Combined(address=0x20)
    assert calls == [0x20]
    assert act.address == 0x20 and act._model == "virtual"


def test_lifecycle_on_a_fake_twin_in_order():
    twin = FakeTwin()
    act = V(twin, 32)
    act.change_mode(Mode.SPEED)
    assert "set_control_type" not in twin.names()
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        act.start()
    assert act._enabled is False and not twin._initialized
    act.connect()
    act.start()
    assert twin.calls[-3:] == [("initialize", 6), ("set_enable", False), ("set_enable", True)]
    act.change_mode(Mode.SPEED)
    act.change_mode(Mode.SPEED)
    assert twin.calls[-2:] == [("set_control_type", 6), ("set_control_type", 6)]
    act.disconnect()
    assert twin.calls[-2:] == [("set_enable", False), ("terminate",)]
    assert act.connected is False and act._enabled is False and act.send_ping() is False


def test_real_twin_connects_twice_and_terminates_twice(virtual):
    act = virtual()
    twin = act.actuator
    for _ in range(2):
        act.connect()
        assert act.send_ping() is True and twin._initialized is False
        act.start()
        assert twin._initialized is True and bool(twin.inp.Enable) and twin.inp.ControlType == 7
        act.disconnect()
        assert twin._initialized is False and act.connected is False
    assert not os.path.exists(twin.tmp_dir)


def test_disconnect_leaves_an_uninitialised_twin_alone(virtual):
    act = virtual()
    act.disconnect()
    assert act.actuator._initialized is False and act.connected is False


def test_step_initialises_disabled_and_a_new_twin_inherits_mode_and_enable(virtual, twin_files):
    act = virtual()
    act.step()
    assert act.actuator._initialized and not act.actuator.inp.Enable
    act.change_mode(Mode.TORQUE)
    act.start()
    old = act.actuator
    new = act.set_actuator_from_paths(twin_files.library, twin_files.bindings)
    assert new is act.actuator and old._initialized and new._initialized is False
    act.step()
    assert new._initialized and bool(new.inp.Enable) and new.inp.ControlType == Mode.TORQUE.value
    old.terminate()


@pytest.mark.parametrize("call", ["connect", "start", "set_home_position", "step", "_ensure_initialized",
                                  "get_info", "_require_actuator"])
def test_every_twin_operation_refuses_without_a_twin(call):
    act = V()
    with pytest.raises(ValueError, match=re.escape(NOT_CONFIGURED)):
        getattr(act, call)()
    assert act.connected is False


def test_stop_without_a_twin_only_clears_enable():
    act = V()
    act._enabled = True
    act.stop()
    assert act._enabled is False


def test_set_home_position_advances_the_twin_unrecorded(virtual):
    act = virtual()
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        V(FakeTwin()).set_home_position()
    act.set_home_position()
    assert act.actuator._initialized and act._simulation_step_count == 0 and act.telemetry_log.time == []


def test_change_address_rules(caplog):
    twin = FakeTwin()
    act = V(twin, 20000)
    with caplog.at_level(logging.WARNING):
        act.change_address(20000)
    assert caplog.records[-1].getMessage() == "New address is the same as the current address 20000"
    with pytest.raises(ValueError) as err:
        act.change_address(0x3FFF)
    assert str(err.value) == "Invalid new address 16383. Address must be between 0x10 and 0x3FFE."
    assert act.address == 20000
    act.change_address(16)
    assert act.address == 16 and twin.calls[-1] == ("set_address", 16)
    bare = V()
    bare.change_address(16)
    assert bare.address == 16


def test_can_high_speed_presets_and_logged_no_ops(caplog):
    act = V()
    act.set_can_high_speed(1)
    assert act._can_high_speed is True and act._tracked_numeric_values[P.CAN_HIGH_SPEED] == 1.0
    act.set_can_high_speed(None)
    assert act._can_high_speed is False and act._tracked_numeric_values[P.CAN_HIGH_SPEED] == 0.0
    act.set_torque_performance(V.TorquePerformance.SOFT)
    act.set_speed_performance("anything")
    assert act._torque_performance is V.TorquePerformance.SOFT and act._speed_performance == "anything"
    with caplog.at_level(logging.INFO):
        act.save_config()
        act.blink(timeout=3)
    assert [r.getMessage() for r in caplog.records[-2:]] == [
        "Virtual actuators do not persist configuration.", "Blink is a no-op for the virtual actuator."]


def test_model_and_version_reports(virtual):
    act = virtual(connect=False)
    assert act.model == "YL40" and act.version.startswith("twx-twin-sim")
    act._configured_model_name = "ZQ80"
    assert act.model == "ZQ80"
    fake = V(FakeTwin())
    assert fake.model == "virtual" and fake.version == "virtual"


# ---------------------------------------------------------------- attaching

def test_set_actuator_by_artifact_search(monkeypatch, tmp_path):
    root = tmp_path / "assets"
    copy_twin(bundled_twin("ZQ80"), root)
    act = V(address=40)
    twin = act.set_actuator("ZQ80", bindings_root=root)
    assert isinstance(twin, ActuatorWrapper) and act.actuator is twin and act.model == "ZQ80"
    assert twin.get_address() == 40 and act.telemetry_log.TIME_STEP == 5e-05
    discard(twin)


def test_set_actuator_through_the_catalogue():
    act = V()
    twin = act.set_actuator("YL50", library_path=CATALOGUE, bindings_root="/nowhere")
    assert act.actuator is twin and act.model == "YL50"
    discard(twin)


def _catalogue(tmp_path, dtwin):
    data = {"actuators": {"YL40": {"ratings": {}, "dtwin": dtwin}}}
    return write_catalogue(tmp_path / "cat.yaml", data)


def test_catalogue_errors_leave_the_actuator_unchanged(monkeypatch, tmp_path):
    spec = type("Spec", (), {})()
    paths = type("Paths", (), {})()
    monkeypatch.setattr(module, "get_actuator_spec", lambda name, path: spec)
    act = V(FakeTwin())
    before = (act.actuator, act.model)
    cases = [
        (None, None, ValueError, "Actuator 'YL40' has no digital-twin paths"),
        (paths, ("lib.so", None), ValueError, "Actuator 'YL40' has incomplete digital-twin paths"),
        (paths, (str(tmp_path / "nolib.so"), str(tmp_path / "b.py")), FileNotFoundError,
         "Library not found: " + str(tmp_path / "nolib.so")),
        (paths, (bundled_twin().library, str(tmp_path / "b.py")), FileNotFoundError,
         "Bindings not found: " + str(tmp_path / "b.py")),
    ]
    for value, files, error, message in cases:
        spec.dtwin_paths = value
        if files:
            paths.library, paths.py_bindings = files
        with pytest.raises(error) as err:
            act.set_actuator("YL40", library_path="cat.yaml")
        assert str(err.value).strip("'\"") == message
        assert (act.actuator, act.model) == before


def test_search_errors_pass_through(monkeypatch, tmp_path):
    act = V()
    with pytest.raises(FileNotFoundError, match="No DTwin artifacts found for"):
        act.set_actuator("NOPE", bindings_root=bundled_twin().root)
    incomplete = type("Paths", (), {"library": "x.so", "py_bindings": None})()
    monkeypatch.setattr(module, "resolve_dtwin_artifacts", lambda name, root: incomplete)
    with pytest.raises(ValueError, match="Actuator 'YL40' has incomplete digital-twin paths"):
        act.set_actuator("YL40")
    assert act.actuator is None and act.model == "virtual"


def test_failed_attach_keeps_name_and_twin(monkeypatch, virtual, tmp_path, tmproot):
    # tmproot: the failed attach's private directory stays, as the runtime leaves it
    # The model name is recorded only once its twin is attached.
    act = virtual(connect=False)
    act.set_actuator("YL40", bindings_root=bundled_twin().root)
    twin = act.actuator
    broken = tmp_path / "broken"
    files = copy_twin(bundled_twin("ZQ20"), broken)
    os.remove(files.library)
    shutil.copy(files.bindings, broken / f"lib{'ZQ20'}_{host_target()}.dll")  # a library the loader refuses
    with pytest.raises(OSError):
        act.set_actuator("ZQ20", bindings_root=broken)
    assert act.actuator is twin and act.model == "YL40"


def test_set_actuator_from_paths_failure_changes_nothing(virtual, tmp_path, tmproot):
    # tmproot: the failed attach's private directory stays, as the runtime leaves it
    act = virtual(address=17)
    twin, step = act.actuator, act.telemetry_log.TIME_STEP
    with pytest.raises(OSError):
        act.set_actuator_from_paths(tmp_path / "missing.so", bundled_twin().bindings)
    assert act.actuator is twin and act.telemetry_log.TIME_STEP == step and act.connected


def test_paths_set_the_log_step_from_the_twin(monkeypatch, virtual):
    from support.twins import build_twin

    files = build_twin("YL40", step=1e-04)
    act = virtual(files=files)
    assert act.telemetry_log.TIME_STEP == 1e-04 and act.get_sim_rate_hz() == 10000.0


def test_handed_in_initialised_twin_acts_but_does_not_run_until_connect():
    twin = FakeTwin(initialized=True)
    act = V(twin)
    for call in (act.start, act.step, act.set_home_position):
        with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
            call()
    act.stop()
    assert twin.calls == [("set_enable", False)]
    act.disconnect()
    assert twin.calls[-2:] == [("set_enable", False), ("terminate",)] and not twin._initialized


def test_discover_falls_back_to_the_first_root_with_artifacts(tmp_path):
    from support.twins import MODELS

    (tmp_path / "empty").mkdir()
    found = V.discover_available_actuators(tmp_path / "empty")
    assert found == sorted(set(MODELS))
    copy_twin(bundled_twin("ZQ80"), tmp_path / "mine")
    assert V.discover_available_actuators(str(tmp_path / "mine")) == ["ZQ80"]


# ---------------------------------------------------------- twins handed in

@pytest.mark.parametrize("call", ["start", "step", "set_home_position"])
def test_initialised_twin_handed_in_runs_only_after_connect(call):
    twin = FakeTwin(initialized=True)
    act = V(twin)
    with pytest.raises(RuntimeError, match=re.escape(NOT_CONNECTED)):
        getattr(act, call)()
    assert twin.calls == [] and act._enabled is False and act.telemetry_log.time == []
    act.stop()
    act.disconnect()
    assert twin.calls == [("set_enable", False), ("set_enable", False), ("terminate",)]
    assert twin._initialized is False and act.connected is False


def test_failed_termination_leaves_the_actuator_connected_and_disabled():
    class Stuck(FakeTwin):
        def terminate(self):
            self._record("terminate")
            raise RuntimeError("library refused to terminate")

    twin = Stuck()
    act = V(twin)
    act.connect()
    act.start()
    with pytest.raises(RuntimeError, match="library refused"):
        act.disconnect()
    assert act.connected is True and act._enabled is False
    assert twin.calls[-2:] == [("set_enable", False), ("terminate",)]


# The model and version reports take the text of whatever reporting
# operations the twin offers.
class Reporting(FakeTwin):
    def get_motor_model(self):
        return b"PMSM"

    def get_submodule_commits(self):
        return 0xBEEF


class Versioned(Reporting):
    def get_dtwin_version(self):
        return "v2"


@pytest.mark.parametrize("twin, model, version", [
    (FakeTwin(), "virtual", "virtual"),
    (Reporting(), "b'PMSM'", str(0xBEEF)),
    (Versioned(), "b'PMSM'", "v2"),
])
def test_reports_take_the_text_of_what_the_twin_offers(twin, model, version):
    act = V(twin)
    assert (act.model, act.version, act.get_model_version()) == (model, version, version)
    act._configured_model_name = ""  # no name recorded: the twin's text still counts
    assert act.model == model
    act._configured_model_name = "ZQ80"
    assert act.model == "ZQ80"


# --------------------------------------------------------------- path kinds
# Every path parameter takes text, a pathlib path or any other os.PathLike,
# and uses the file-system text of what it was given.

class FsPath:
    """A path object of the caller's own: only os.fspath() gives its text."""

    def __init__(self, path):
        self._path = str(path)

    def __fspath__(self):
        return self._path


@pytest.mark.parametrize("kind", [str, pathlib.Path, FsPath])
@pytest.mark.parametrize("attach, model", [
    (lambda act, p, files: act.set_actuator_from_paths(p(files.library), p(files.bindings)), "YL40"),
    (lambda act, p, files: act.set_actuator_from_paths(library_path=p(files.library),
                                                       bindings_path=p(files.bindings)), "YL40"),
    (lambda act, p, files: act.set_actuator("YL40", bindings_root=p(files.root)), "YL40"),
    (lambda act, p, files: act.set_actuator("YL50", library_path=p(CATALOGUE)), "YL50"),
])
def test_attach_takes_every_kind_of_path(kind, attach, model):
    act = V(address=18)
    twin = attach(act, kind, bundled_twin())
    try:
        assert isinstance(twin, ActuatorWrapper) and act.actuator is twin
        assert twin.get_address() == 18 and act.model == model
    finally:
        discard(twin)


@pytest.mark.parametrize("kind", [str, pathlib.Path, FsPath])
def test_discover_takes_every_kind_of_path(kind):
    assert "YL40" in V.discover_available_actuators(kind(bundled_twin().root))
