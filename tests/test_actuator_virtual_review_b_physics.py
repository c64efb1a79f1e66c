"""Units and signs of the virtual actuator's commands, parameters and items
as the bundled twin answers them: torque references in Nm against the
software load, impedance stiffness in Nm/rad, the torque limit parameter,
and the bus voltage item."""

import pytest

from support.virtual import Items, P, tmproot, twin_files, virtual  # noqa: F401

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def running(virtual):
    act = virtual()
    act.start()
    return act


@pytest.mark.parametrize("torque, load, moving", [(0.3, 0.3, 0), (0.3, 0.0, 1), (-0.2, 0.0, -1), (0.0, 0.25, -1)])
def test_torque_reference_in_newton_metres_against_the_load(running, torque, load, moving):
    running.change_torque_setpoint(torque)
    running.step(load=load, steps=2000)
    assert running.get_items_blocking([Items.TORQUE_REF]) == {Items.TORQUE_REF: pytest.approx(torque)}
    speed = running.get_measurements()["spd"]
    assert abs(speed) < 1e-6 if moving == 0 else speed * moving > 0.5


@pytest.mark.parametrize("stiffness, load", [(10.0, 0.5), (20.0, -0.4)])
def test_impedance_holds_against_the_load_by_its_stiffness(running, stiffness, load):
    running.change_impedance_setpoint(0.0, K_stiff=stiffness, K_damp=0.5)
    running.step(load=load, steps=40000)
    assert running.get_measurements()["pos"] == pytest.approx(-load / stiffness, rel=1e-3)
    assert running.get_parameters([P.K_STIFFNESS]) == {P.K_STIFFNESS: stiffness}


def test_torque_limit_parameter_bounds_the_reference_and_raises_the_flags(running):
    running.set_parameters({P.LIM_TORQUE: 0.1})
    running.set_feedback_items([Items.TORQUE_REF, Items.TORQUE_FB, Items.DEBUG_SIGNAL_BOOL])
    running.change_torque_setpoint(5.0)
    got = running.step(steps=2000)
    assert got[Items.TORQUE_REF] == pytest.approx(0.1) and got[Items.TORQUE_FB] == pytest.approx(0.1, rel=1e-3)
    assert got[Items.DEBUG_SIGNAL_BOOL] == 1.0 and running.get_debug_flags()["T_ref_max"] is True
    running.set_parameters({P.LIM_TORQUE: 9.0})
    running.change_torque_setpoint(0.05)
    assert running.step(steps=2000)[Items.DEBUG_SIGNAL_BOOL] == 0.0 and running.has_errors() is False


def test_bus_voltage_is_the_bus_power_over_the_bus_current(running):
    running.change_speed_setpoint(10.0)
    items = [Items.VBUS, Items.BUS_POWER, Items.BUS_CURRENT, Items.MECHANICAL_POWER, Items.TORQUE_FB, Items.SPEED_FB]
    running.set_feedback_items(items)
    got = running.step(load=0.2, steps=8000)
    assert got[Items.BUS_CURRENT] > 0
    assert got[Items.VBUS] == pytest.approx(got[Items.BUS_POWER] / got[Items.BUS_CURRENT])
    assert got[Items.VBUS] == pytest.approx(24.0)  # the YL40's rated bus voltage
    assert got[Items.MECHANICAL_POWER] == pytest.approx(got[Items.TORQUE_FB] * got[Items.SPEED_FB], rel=1e-3)
