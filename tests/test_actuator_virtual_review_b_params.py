"""Parameter routing through a path table that a subclass supplies: any
mapping routes its parameters to the twin, read and write alike."""

import types

import pytest

from support.virtual import FakeTwin, P
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V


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
