"""The virtual actuator's tick written as ordinary Python over ctypes.

The baseline of bench/bench_virtual.py: what a careful Python developer would
write for the same tick, with the usual local-variable and bound-method
shortcuts but nothing exotic:

  1. the twin step: Reference and Load written, the optional in-ports the
     wrapper refreshes before every step, one DT_step through ctypes;
  2. one telemetry sample: 64 field reads and a time stamp appended to 65
     plain lists;
  3. the step count;
  4. the feedback snapshot of the configured items;
  5. the divider test and, on the ticks it names, the callback with a copy.

It runs the twin from the same initialisation sequence as the runtime, so its
telemetry can be compared sample for sample with the real actuator's.
"""

import ctypes
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from support.twins import PlainTwin  # noqa: E402

from twx_api._tavric_actuator_base import TavricActuatorBase  # noqa: E402

Items = TavricActuatorBase.TWX_Items
NAN = float("nan")

LIST_FIELDS = (
    "enable temp_winding T_fb T_ref id_fb id_ref iq_fb iq_ref pos_fb pos_ref spd_fb spd_ref vd_ref vq_ref "
    "m_Te m_Tl m_acc m_eff_elec m_eff_mec m_i_dc m_ia m_ib m_ic m_id m_iq m_pos1 m_pos2 m_pwr_dc m_pwr_elec "
    "m_pwr_mec m_spd1 m_spd2 m_va m_vb m_vc m_vd m_vq "
    "meas_turn meas_turn2 meas_T meas_e_pos meas_pos meas_pos2 meas_spd meas_spd2 "
    "inp_ref inp_load inp_t_adc inp_ref_ff_torque inp_ref_impedance_spd inp_ref_impedance_acel "
    "inp_control_type inp_enable inp_reset_pos "
    "debug_T_fb_max debug_T_ref_max debug_i_max debug_pos_fb_max debug_pos_fb_min debug_pos_ref_max "
    "debug_pos_ref_min debug_spd_fb_max debug_spd_ref_max debug_spd_ref_min time"
).split()

# Items read straight from one twin field.
_FIELD_ITEMS = {
    Items.ENCODER_INT: ("meas", "pos"), Items.ENCODER_INT_RAW: ("meas", "turn"),
    Items.ENCODER_EXT: ("meas", "pos2"), Items.ENCODER_EXT_RAW: ("meas", "turn2"),
    Items.SPEED_FB: ("info", "spd_fb"), Items.IA: ("motor", "m_ia"), Items.IB: ("motor", "m_ib"),
    Items.IC: ("motor", "m_ic"), Items.TORQUE_SENS: ("meas", "T"), Items.TORQUE_SENS_RAW: ("meas", "T"),
    Items.POSITION_REF: ("info", "pos_ref"), Items.POSITION_FB: ("info", "pos_fb"),
    Items.POSITION_FB_INTERNAL: ("meas", "pos"), Items.SPEED_REF: ("info", "spd_ref"),
    Items.ID_REF: ("info", "id_ref"), Items.ID_FB: ("info", "id_fb"), Items.IQ_REF: ("info", "iq_ref"),
    Items.IQ_FB: ("info", "iq_fb"), Items.VD_REF: ("info", "vd_ref"), Items.VQ_REF: ("info", "vq_ref"),
    Items.TORQUE_REF: ("info", "T_ref"), Items.TORQUE_FB: ("info", "T_fb"),
    Items.REFERENCE_A_VOLTAGE: ("motor", "m_va"), Items.REFERENCE_B_VOLTAGE: ("motor", "m_vb"),
    Items.REFERENCE_C_VOLTAGE: ("motor", "m_vc"), Items.BUS_POWER: ("motor", "m_pwr_dc"),
    Items.BUS_CURRENT: ("motor", "m_i_dc"), Items.THREE_PHASE_POWER: ("motor", "m_pwr_elec"),
    Items.MECHANICAL_POWER: ("motor", "m_pwr_mec"), Items.INVERTER_EFFICIENCY: ("motor", "m_eff_elec"),
    Items.MOTOR_EFFICIENCY: ("motor", "m_eff_mec"), Items.TEMP_MOTOR: ("info", "temp_winding"),
}
_DEBUG_FLAGS = ("T_fb_max", "T_ref_max", "i_max", "pos_fb_max", "pos_fb_min", "pos_ref_max", "pos_ref_min",
                "spd_fb_max", "spd_ref_max", "spd_ref_min")


class PlainLog:
    """65 plain lists and the stamp fields, appended one sample per tick."""

    def __init__(self, time_step=5e-05, time_start=0.0):
        for name in LIST_FIELDS:
            setattr(self, name, [])
        self.TIME_STEP = time_step
        self.time_start = time_start

    def append(self, twin):
        info, motor, meas, inp, debug = twin.info, twin.motor, twin.meas, twin.inp, twin.debug
        self.time.append(self.TIME_STEP * len(self.T_fb) + self.time_start)
        self.enable.append(info.enable)
        self.temp_winding.append(info.temp_winding)
        self.T_fb.append(info.T_fb)
        self.T_ref.append(info.T_ref)
        self.id_fb.append(info.id_fb)
        self.id_ref.append(info.id_ref)
        self.iq_fb.append(info.iq_fb)
        self.iq_ref.append(info.iq_ref)
        self.pos_fb.append(info.pos_fb)
        self.pos_ref.append(info.pos_ref)
        self.spd_fb.append(info.spd_fb)
        self.spd_ref.append(info.spd_ref)
        self.vd_ref.append(info.vd_ref)
        self.vq_ref.append(info.vq_ref)
        self.m_Te.append(motor.m_Te)
        self.m_Tl.append(motor.m_Tl)
        self.m_acc.append(motor.m_acc)
        self.m_eff_elec.append(motor.m_eff_elec)
        self.m_eff_mec.append(motor.m_eff_mec)
        self.m_i_dc.append(motor.m_i_dc)
        self.m_ia.append(motor.m_ia)
        self.m_ib.append(motor.m_ib)
        self.m_ic.append(motor.m_ic)
        self.m_id.append(motor.m_id)
        self.m_iq.append(motor.m_iq)
        self.m_pos1.append(motor.m_pos1)
        self.m_pos2.append(motor.m_pos2)
        self.m_pwr_dc.append(motor.m_pwr_dc)
        self.m_pwr_elec.append(motor.m_pwr_elec)
        self.m_pwr_mec.append(motor.m_pwr_mec)
        self.m_spd1.append(motor.m_spd1)
        self.m_spd2.append(motor.m_spd2)
        self.m_va.append(motor.m_va)
        self.m_vb.append(motor.m_vb)
        self.m_vc.append(motor.m_vc)
        self.m_vd.append(motor.m_vd)
        self.m_vq.append(motor.m_vq)
        self.meas_turn.append(meas.turn)
        self.meas_turn2.append(meas.turn2)
        self.meas_T.append(meas.T)
        self.meas_e_pos.append(meas.e_pos)
        self.meas_pos.append(meas.pos)
        self.meas_pos2.append(meas.pos2)
        self.meas_spd.append(meas.spd)
        self.meas_spd2.append(meas.spd2)
        self.inp_ref.append(inp.Reference)
        self.inp_load.append(inp.Load)
        self.inp_t_adc.append(getattr(inp, "T_ADC", NAN))
        self.inp_ref_ff_torque.append(getattr(inp, "ref_ff_torque", NAN))
        self.inp_ref_impedance_spd.append(getattr(inp, "ref_impedance_spd", NAN))
        self.inp_ref_impedance_acel.append(getattr(inp, "ref_impedance_acel", NAN))
        self.inp_control_type.append(inp.ControlType)
        self.inp_enable.append(inp.Enable)
        self.inp_reset_pos.append(inp.ResetPos)
        self.debug_T_fb_max.append(debug.T_fb_max)
        self.debug_T_ref_max.append(debug.T_ref_max)
        self.debug_i_max.append(debug.i_max)
        self.debug_pos_fb_max.append(debug.pos_fb_max)
        self.debug_pos_fb_min.append(debug.pos_fb_min)
        self.debug_pos_ref_max.append(debug.pos_ref_max)
        self.debug_pos_ref_min.append(debug.pos_ref_min)
        self.debug_spd_fb_max.append(debug.spd_fb_max)
        self.debug_spd_ref_max.append(debug.spd_ref_max)
        self.debug_spd_ref_min.append(debug.spd_ref_min)


class PlainVirtualActuator:
    """Just enough of the virtual actuator to run its tick: the twin (a
    private copy, initialised and enabled in the given mode), the stored
    reference and load, the feedback items, rate divider and callback, and
    the telemetry log."""

    def __init__(self, files, mode=7, address=None):
        twin = self.twin = PlainTwin(files)
        twin.warm_up(mode)
        twin.inp.Enable = True
        self.address = address
        self.setpoint = 0.0
        self.load = 0.0
        self.step_count = 0
        self.feedback_items = []
        self.divider = 20
        self.callback = None
        self.latest_feedback = {}
        self.log = PlainLog(twin.step_time())
        # What the wrapper keeps and writes into the optional in-ports before
        # every step.
        self.ff_torque = 0.0
        self.impedance_speed = 0.0
        self.impedance_acceleration = 0.0
        inp = twin.inp
        self._has_ff = hasattr(inp, "ref_ff_torque")
        self._has_imp_spd = hasattr(inp, "ref_impedance_spd")
        self._has_imp_acel = hasattr(inp, "ref_impedance_acel")
        self._step_pointer = ctypes.pointer(twin.model)
        self._readers = []

    # -- configuration ---------------------------------------------------

    def set_feedback_items(self, items):
        self.feedback_items = list(items)
        self.latest_feedback = {}
        self._readers = [(item, self._reader(item)) for item in self.feedback_items]

    def set_feedback_callback(self, callback):
        self.callback = callback

    def change_setpoint(self, setpoint):
        self.setpoint = float(setpoint)

    def set_feedback_rate_divider(self, divider):
        self.divider = divider

    def _reader(self, item):
        """A function of no arguments that reads one item's value."""
        twin = self.twin
        if item in _FIELD_ITEMS:
            struct, field = _FIELD_ITEMS[item]
            obj = getattr(twin, struct)
            return lambda: float(getattr(obj, field))
        debug, motor = twin.debug, twin.motor
        if item is Items.ERRORS_ENCODER_INT:
            return lambda: 1.0 if debug.pos_fb_max else 0.0
        if item is Items.ERRORS_ENCODER_EXT:
            return lambda: 1.0 if debug.pos_fb_min else 0.0
        if item is Items.ERRORS_OVERRUN:
            return lambda: 1.0 if debug.i_max else 0.0
        if item is Items.ERROR_BITS:
            return lambda: 0
        if item is Items.VBUS:
            return lambda: float(motor.m_pwr_dc) / (float(motor.m_i_dc) or 1.0)
        if item is Items.TEMP_PCB:
            return lambda: 25.0
        if item is Items.DEBUG_SIGNAL_BOOL:
            return lambda: 1.0 if any(getattr(debug, f) for f in _DEBUG_FLAGS) else 0.0
        if item.name.startswith("DEBUG_SIGNAL"):
            return lambda: math.nan
        raise KeyError("Unsupported feedback item: %s" % item)

    # -- the tick --------------------------------------------------------

    def step(self, load=None, steps=1):
        if steps < 1:
            raise ValueError("steps must be >= 1")
        if load is not None:
            self.load = float(load)
        twin = self.twin
        inp = twin.inp
        dt_step = twin.lib.DT_step
        pointer = self._step_pointer
        append = self.log.append
        has_ff, has_imp_spd, has_imp_acel = self._has_ff, self._has_imp_spd, self._has_imp_acel
        for _ in range(steps):
            # 1. the twin step
            inp.Reference = self.setpoint
            inp.Load = self.load
            if has_ff:
                inp.ref_ff_torque = self.ff_torque
            if has_imp_spd:
                inp.ref_impedance_spd = self.impedance_speed
            if has_imp_acel:
                inp.ref_impedance_acel = self.impedance_acceleration
            dt_step(pointer)
            # 2. the telemetry sample, 3. the count
            append(twin)
            self.step_count += 1
            # 4. the snapshot
            self.latest_feedback = {item: read() for item, read in self._readers}
            # 5. the divider test and the callback with a copy
            callback = self.callback
            if (callback is not None and self.feedback_items and self.divider > 0
                    and self.step_count % self.divider == 0):
                callback(self.address, dict(self.latest_feedback))
        return dict(self.latest_feedback)
