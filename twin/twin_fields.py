"""The one field table of the stand-in servo twin.

Both the C structure definitions (dt_model.h) and the ctypes bindings module
are generated from this table, so the two layouts can never drift apart.

Each structure lists its required fields first and its optional ones after;
a twin variant may leave optional fields out (and the whole filter structure),
the simulation then compiles without them.

Field kinds: "f64" double, "bool" C99 _Bool, "i32" int32_t.
Defaults are C expressions; DTP_* names come from the per-model parameter
header (twin_models.py), so every model starts with its own ratings.
"""

from collections import namedtuple

Field = namedtuple("Field", "name kind optional default doc")
Struct = namedtuple("Struct", "attr ctype cvar getter fields doc")


def req(name, kind="f64", default="0.0", doc=""):
    return Field(name, kind, False, default, doc)


def opt(name, kind="f64", default="0.0", doc=""):
    return Field(name, kind, True, default, doc)


STRUCTS = [
    Struct("inp", "Inports_type", "DT_Inports", "get_inports_ptr", [
        req("Enable", "bool", "0", "power stage on"),
        req("ResetPos", "bool", "0", "homing request: each change of state makes the present position zero"),
        req("ControlType", "i32", "7", "1 calibration, 5 torque, 6 speed, 7 position, 8 impedance; others hold zero current"),
        req("Reference", "f64", "0.0", "setpoint of the selected control type (Nm, rad/s or rad)"),
        req("Load", "f64", "0.0", "external load torque on the output shaft, Nm, opposing positive rotation"),
        opt("T_ADC", "f64", "0.0", "torque sensor offset, Nm, added to the torque measurement"),
        opt("ref_ff_torque", "f64", "0.0", "torque feed-forward in torque, speed and position control, Nm"),
        opt("ref_impedance_spd", "f64", "0.0", "impedance speed reference, rad/s"),
        opt("ref_impedance_acel", "f64", "0.0", "impedance acceleration reference, rad/s^2"),
    ], "in-ports"),
    Struct("pid", "PID_type", "DT_PID", "get_pid_ptr", [
        req("pos_Kp", "f64", "DTP_POS_KP", "position loop gain, (rad/s)/rad"),
        req("spd_Kp", "f64", "DTP_SPD_KP", "speed loop proportional gain, Nm/(rad/s)"),
        req("spd_Ki", "f64", "DTP_SPD_KI", "speed loop integral gain, Nm/rad"),
        req("id_Kp", "f64", "DTP_ID_KP", "current loop proportional gain, V/A"),
        req("id_Ki", "f64", "DTP_ID_KI", "current loop integral gain, V/(A s)"),
        opt("pos_Ki", "f64", "0.0", "position loop integral gain, (rad/s)/(rad s)"),
        opt("pos_Kd", "f64", "0.0", "position loop derivative gain on the measured speed"),
        opt("FF_gain", "f64", "0.0", "reference feed-forward: speed from the position reference slope, torque from the speed reference slope"),
    ], "controller gains"),
    Struct("imp", "Impedance_type", "DT_Impedance", "get_impedance_ptr", [
        req("K_stiff", "f64", "DTP_K_STIFF", "stiffness, Nm/rad"),
        req("K_damp", "f64", "DTP_K_DAMP", "damping, Nm/(rad/s)"),
        req("T_FF", "f64", "0.0", "impedance torque feed-forward, Nm"),
        opt("J_imp", "f64", "0.0", "impedance inertia applied to the acceleration reference, kg m^2"),
    ], "impedance"),
    Struct("lim", "Limits_type", "DT_Limits", "get_lim_ptr", [
        req("lim_T", "f64", "DTP_T_LIMIT", "output torque limit, Nm"),
        req("lim_pos_max", "f64", "DTP_POS_LIMIT", "upper position limit, rad"),
        req("lim_pos_min", "f64", "(-DTP_POS_LIMIT)", "lower position limit, rad"),
        req("lim_spd_max", "f64", "DTP_SPD_LIMIT", "upper speed limit, rad/s"),
        req("lim_spd_min", "f64", "(-DTP_SPD_LIMIT)", "lower speed limit, rad/s"),
        req("prof_pos_max", "f64", "DTP_POS_LIMIT", "upper bound of the position reference, rad"),
        req("prof_pos_min", "f64", "(-DTP_POS_LIMIT)", "lower bound of the position reference, rad"),
        req("prof_spd_max", "f64", "DTP_SPD_MAX", "upper bound of the speed reference, rad/s"),
        req("prof_spd_min", "f64", "(-DTP_SPD_MAX)", "lower bound of the speed reference, rad/s"),
        req("lim_i", "f64", "DTP_I_LIMIT", "phase current limit (q axis), A"),
    ], "limits and profile limits"),
    Struct("meas", "Meas_type", "DT_Meas", "get_meas_ptr", [
        req("turn", "i32", "0", "whole turns of the internal encoder (output side)"),
        req("turn2", "i32", "0", "whole turns of the external encoder"),
        req("T", "f64", "0.0", "torque sensor, Nm"),
        req("e_pos", "f64", "0.0", "electrical angle, rad in [0, 2 pi)"),
        req("pos", "f64", "0.0", "output position from the internal encoder, rad"),
        req("pos2", "f64", "0.0", "output position from the external encoder, rad"),
        req("spd", "f64", "0.0", "output speed from the internal encoder, rad/s"),
        req("spd2", "f64", "0.0", "output speed from the external encoder, rad/s"),
    ], "measurements"),
    Struct("motor", "Motor_type", "DT_Motor", "get_motor_ptr", [
        req("m_Te", "f64", "0.0", "electromagnetic torque at the output, Nm"),
        req("m_Tl", "f64", "0.0", "load torque at the output, Nm"),
        req("m_acc", "f64", "0.0", "output acceleration, rad/s^2"),
        req("m_eff_elec", "f64", "0.0", "inverter efficiency, 0..1"),
        req("m_eff_mec", "f64", "0.0", "motor and gear efficiency, 0..1"),
        req("m_i_dc", "f64", "0.0", "bus current, A"),
        req("m_ia", "f64", "0.0", "phase a current, A"),
        req("m_ib", "f64", "0.0", "phase b current, A"),
        req("m_ic", "f64", "0.0", "phase c current, A"),
        req("m_id", "f64", "0.0", "d-axis current, A"),
        req("m_iq", "f64", "0.0", "q-axis current, A"),
        req("m_pos1", "f64", "0.0", "rotor angle, rad (motor side, not homed)"),
        req("m_pos2", "f64", "0.0", "output angle, rad (not homed)"),
        req("m_pwr_dc", "f64", "0.0", "bus power, W"),
        req("m_pwr_elec", "f64", "0.0", "three-phase electrical power, W"),
        req("m_pwr_mec", "f64", "0.0", "mechanical output power, W"),
        req("m_spd1", "f64", "0.0", "rotor speed, rad/s"),
        req("m_spd2", "f64", "0.0", "output speed, rad/s"),
        req("m_va", "f64", "0.0", "phase a voltage, V"),
        req("m_vb", "f64", "0.0", "phase b voltage, V"),
        req("m_vc", "f64", "0.0", "phase c voltage, V"),
        req("m_vd", "f64", "0.0", "d-axis voltage, V"),
        req("m_vq", "f64", "0.0", "q-axis voltage, V"),
    ], "motor model state"),
    Struct("info", "Info_type", "DT_Info", "get_info_ptr", [
        req("enable", "f64", "0.0", "1.0 while the power stage is on"),
        req("temp_winding", "f64", "DTP_T_AMBIENT", "winding temperature, deg C"),
        req("T_fb", "f64", "0.0", "torque feedback from the filtered q current, Nm"),
        req("T_ref", "f64", "0.0", "torque reference after the limits, Nm"),
        req("id_fb", "f64", "0.0", "filtered d current, A"),
        req("id_ref", "f64", "0.0", "d current reference, A"),
        req("iq_fb", "f64", "0.0", "filtered q current, A"),
        req("iq_ref", "f64", "0.0", "q current reference, A"),
        req("pos_fb", "f64", "0.0", "position feedback, rad"),
        req("pos_ref", "f64", "0.0", "position reference in use, rad"),
        req("spd_fb", "f64", "0.0", "filtered speed feedback, rad/s"),
        req("spd_ref", "f64", "0.0", "speed reference in use, rad/s"),
        req("vd_ref", "f64", "0.0", "d voltage command, V"),
        req("vq_ref", "f64", "0.0", "q voltage command, V"),
    ], "controller references and feedbacks"),
    Struct("debug", "Debug_type", "DT_Debug", "get_debug_ptr", [
        req("T_fb_max", "bool", "0", "torque feedback at the torque limit"),
        req("T_ref_max", "bool", "0", "torque reference clamped"),
        req("i_max", "bool", "0", "current reference clamped"),
        req("pos_fb_max", "bool", "0", "position above lim_pos_max"),
        req("pos_fb_min", "bool", "0", "position below lim_pos_min"),
        req("pos_ref_max", "bool", "0", "position reference clamped at the top"),
        req("pos_ref_min", "bool", "0", "position reference clamped at the bottom"),
        req("spd_fb_max", "bool", "0", "speed outside the speed limits"),
        req("spd_ref_max", "bool", "0", "speed reference clamped at the top"),
        req("spd_ref_min", "bool", "0", "speed reference clamped at the bottom"),
    ], "limit flags"),
]

# The optional filter global, "Filter" of type Filter_type (cut-offs in Hz;
# zero or below passes the signal unfiltered).
FILTER = Struct("filter", "Filter_type", "Filter", None, [
    opt("spd_cutoff", "f64", "DTP_SPD_CUTOFF", "speed feedback low-pass cut-off, Hz"),
    opt("current_cutoff", "f64", "DTP_CUR_CUTOFF", "current feedback low-pass cut-off, Hz"),
], "feedback filter cut-offs")

# Model record and its three work records.  The controller and plant states
# live in the work record the caller hands in, like generated model code.
DW_FIELDS = [
    ("theta", "f64"), ("omega", "f64"), ("pos_offset", "f64"),
    ("i_d", "f64"), ("i_q", "f64"), ("xi_d", "f64"), ("xi_q", "f64"),
    ("xi_spd", "f64"), ("xi_pos", "f64"),
    ("spd_filt", "f64"), ("id_filt", "f64"), ("iq_filt", "f64"),
    ("temp", "f64"), ("prev_pos_ref", "f64"), ("prev_spd_ref", "f64"),
    ("step_count", "u64"), ("primed", "i32"),
]
B_FIELDS = [
    ("T_cmd", "f64"), ("T_fric", "f64"), ("bemf", "f64"), ("R_hot", "f64"),
]
PREVZC_FIELDS = [
    ("ResetPos_ZCE", "i32"),
]

# The three work records by their C type names, in the order the model
# record points at them.
WORK_RECORDS = [("B_DT_T", B_FIELDS), ("DW_DT_T", DW_FIELDS), ("PrevZCX_DT_T", PREVZC_FIELDS)]

OPTIONAL_FIELDS = {
    (s.attr, f.name) for s in STRUCTS + [FILTER] for f in s.fields if f.optional
}
