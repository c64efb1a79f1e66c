"""Fixtures of the virtual actuator unit tests: actuators on the bundled
stand-in twin, and a duck-typed twin for the places where the actuator is
meant to take any object (a twin handed to the constructor)."""

import math

import pytest

from support.twin_runtime import discard, tmproot  # noqa: F401  (private temp root per test)
from support.twins import bundled_twin
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual

Mode = TavricActuatorVirtual.Mode
Rates = TavricActuatorVirtual.Rates
Items = TavricActuatorVirtual.TWX_Items
P = TavricActuatorVirtual.TWX_Parameters
NOT_CONFIGURED = "Actuator not configured. Call set_actuator(...) first."
NOT_CONNECTED = "Actuator not connected. Call connect() first."


@pytest.fixture
def twin_files():
    return bundled_twin("YL40")


@pytest.fixture
def virtual(twin_files):
    """make(address=None, connect=True, cls=TavricActuatorVirtual): an actuator
    on its own copy of the bundled YL40 twin; its twin is discarded afterwards."""
    made = []

    def make(address=None, connect=True, cls=TavricActuatorVirtual, files=None):
        files = files or twin_files
        act = cls(address=address)
        act.set_actuator_from_paths(files.library, files.bindings)
        if connect:
            assert act.connect() is True
        made.append(act)
        return act

    yield make
    for act in made:
        discard(act.actuator)


class Struct:
    """A plain structure of named numbers."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class FakeTwin:
    """Duck-typed twin: records the calls the actuator makes on it."""

    def __init__(self, initialized=False):
        self.calls = []
        self._initialized = initialized
        self.inp = Struct(Reference=0.0, Load=0.0, ControlType=7, Enable=False, ResetPos=False)
        self.meas = Struct(turn=3, turn2=-1, T=0.25, e_pos=0.1, pos=1.5, pos2=1.25, spd=2.0, spd2=2.5)
        self.info = Struct(**{k: float(i) for i, k in enumerate(
            "enable temp_winding T_fb T_ref id_fb id_ref iq_fb iq_ref pos_fb pos_ref spd_fb spd_ref vd_ref "
            "vq_ref".split())})
        self.motor = Struct(**{k: float(i) / 2 for i, k in enumerate(
            "m_Te m_Tl m_acc m_eff_elec m_eff_mec m_i_dc m_ia m_ib m_ic m_id m_iq m_pos1 m_pos2 m_pwr_dc "
            "m_pwr_elec m_pwr_mec m_spd1 m_spd2 m_va m_vb m_vc m_vd m_vq".split())})
        self.debug = Struct(**{k: False for k in (
            "T_fb_max T_ref_max i_max pos_fb_max pos_fb_min pos_ref_max pos_ref_min spd_fb_max spd_ref_max "
            "spd_ref_min".split())})
        self.pid = Struct(pos_Kp=20.0, spd_Kp=1.0, spd_Ki=0.2, id_Kp=1.0, id_Ki=0.1)
        self.imp = Struct(K_stiff=2.0, K_damp=0.1, T_FF=0.0)
        self.lim = Struct(lim_T=9.0, lim_pos_max=6.0, lim_pos_min=-6.0, lim_spd_max=30.0, lim_spd_min=-30.0,
                          prof_pos_max=5.0, prof_pos_min=-5.0, prof_spd_max=20.0, prof_spd_min=-20.0)

    def _record(self, name, *args):
        self.calls.append((name,) + args)

    def set_address(self, address):
        self._record("set_address", address)

    def initialize(self, mode=7):
        self._record("initialize", mode)
        self._initialized = True

    def terminate(self):
        self._record("terminate")
        self._initialized = False

    def set_enable(self, enable):
        self._record("set_enable", enable)

    def set_control_type(self, control_type):
        self._record("set_control_type", control_type)

    def set_home_position(self):
        self._record("set_home_position")

    def step(self, ref_value, load=0.0):
        self._record("step", ref_value, load)
        self.inp.Reference, self.inp.Load = ref_value, load

    def get_current_gains(self):
        return (self.pid.id_Kp, self.pid.id_Ki)

    def set_current_gains(self, kp, ki):
        self._record("set_current_gains", kp, ki)
        self.pid.id_Kp, self.pid.id_Ki = kp, ki

    def get_speed_gains(self):
        return (self.pid.spd_Kp, self.pid.spd_Ki)

    def set_speed_gains(self, kp, ki):
        self._record("set_speed_gains", kp, ki)
        self.pid.spd_Kp, self.pid.spd_Ki = kp, ki

    def set_position_kp(self, kp):
        self._record("set_position_kp", kp)

    def set_torque_feedforward(self, t_ff):
        self._record("set_torque_feedforward", t_ff)
        self.imp.T_FF = t_ff

    def get_impedance_gains(self):
        return {"k_stiff": self.imp.K_stiff, "k_damp": self.imp.K_damp, "t_ff": self.imp.T_FF, "j_imp": math.nan}

    def set_impedance_gains(self, k_stiff, k_damp, t_ff=0.0):
        self._record("set_impedance_gains", k_stiff, k_damp, t_ff)
        self.imp.K_stiff, self.imp.K_damp, self.imp.T_FF = k_stiff, k_damp, t_ff

    def names(self):
        return [c[0] for c in self.calls]
