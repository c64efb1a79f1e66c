"""Lifecycle corners of the virtual actuator on a handed-in twin: a twin that
comes initialised, a twin whose termination fails, and the reports of a twin
that offers only some of its reporting operations."""

import re

import pytest

from support.virtual import NOT_CONNECTED, FakeTwin
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V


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
