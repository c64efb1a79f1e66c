/*
 * Stand-in servo twin: a small, deterministic simulation of one smart servo
 * actuator (PMSM with field-oriented current control, gearbox, friction,
 * winding heating) behind the twin library contract.
 *
 * Numerics: the current loop and the plant's stiff parts (the RL winding and
 * the friction slope near standstill) are integrated implicitly, so the twin
 * stays stable and deterministic from 5e-05 s up to 1e-3 s steps with the
 * default gains.  The speed and position loops are plain discrete PI/PID.
 *
 * The exported structures are static, so two private copies of this library
 * never share state; controller and plant states live in the work record of
 * the model the caller hands in (a static one stands in for a null record).
 */
#define _GNU_SOURCE /* sincos */
#include <math.h>
#include <string.h>

#include "dt_model.h"
#include "dt_params.h"

#define EXPORT __attribute__((visibility("default")))
#define TWO_PI 6.283185307179586
#define SQRT3_2 0.8660254037844386
/* A zero or negative compiled step is only meaningful as metadata (the
   runtime refuses it); integrate at the default step then. */
#define DT_H ((DT_STEP_S) > 0.0 ? (DT_STEP_S) : 5e-05)

#define CT_CALIBRATION 1
#define CT_TORQUE 5
#define CT_SPEED 6
#define CT_POSITION 7
#define CT_IMPEDANCE 8

/* Plant constants that are not ratings. */
#define FRICTION_SPEED 0.1   /* rad/s at which Coulomb friction is ~76 % built up */
#define R_TEMP_COEFF 0.0039  /* copper, 1/K */
#define R_ON 0.02            /* inverter conduction resistance, ohm */
#define P_SWITCHING 0.3      /* inverter switching loss while on, W */
#define P_LOGIC 0.5          /* control electronics, W */
#define T_FB_LIMIT_BAND 0.99 /* torque feedback counts as "at the limit" above 99 % */
/* No shaft spins a hundred times past its speed limit; without a ceiling one
   step under a huge load overflows the speed, then the angle, and every state
   that follows them stays infinite or NaN for good. */
#define SPD_CEILING (100.0 * DTP_SPD_LIMIT)
#define TEMP_CEILING 1000.0 /* deg C; beyond it the winding model means nothing */

EXPORT Inports_type DT_Inports = DT_INPORTS_INIT;
EXPORT PID_type DT_PID = DT_PID_INIT;
EXPORT Impedance_type DT_Impedance = DT_IMPEDANCE_INIT;
EXPORT Limits_type DT_Limits = DT_LIMITS_INIT;
EXPORT Meas_type DT_Meas = DT_MEAS_INIT;
EXPORT Motor_type DT_Motor = DT_MOTOR_INIT;
EXPORT Info_type DT_Info = DT_INFO_INIT;
EXPORT Debug_type DT_Debug = DT_DEBUG_INIT;
#if DT_HAS_FILTER
EXPORT Filter_type Filter = FILTER_INIT;
#endif
EXPORT char MOTOR_MODEL[1024] = DT_MOTOR_MODEL_TEXT;
EXPORT char SUBMODULE_COMMITS[1024] = DT_BUILD_TEXT;

EXPORT Inports_type *get_inports_ptr(void) { return &DT_Inports; }
EXPORT PID_type *get_pid_ptr(void) { return &DT_PID; }
EXPORT Impedance_type *get_impedance_ptr(void) { return &DT_Impedance; }
EXPORT Limits_type *get_lim_ptr(void) { return &DT_Limits; }
EXPORT Meas_type *get_meas_ptr(void) { return &DT_Meas; }
EXPORT Motor_type *get_motor_ptr(void) { return &DT_Motor; }
EXPORT Info_type *get_info_ptr(void) { return &DT_Info; }
EXPORT Debug_type *get_debug_ptr(void) { return &DT_Debug; }
#if DT_EXPORT_STEP
EXPORT double get_sim_time_step_s(void) { return DT_STEP_S; }
#endif

/* Optional fields read as their neutral value when a variant lacks them. */
#if DT_HAS_inp_T_ADC
#define IN_T_ADC (DT_Inports.T_ADC)
#else
#define IN_T_ADC 0.0
#endif
#if DT_HAS_inp_ref_ff_torque
#define IN_REF_FF (DT_Inports.ref_ff_torque)
#else
#define IN_REF_FF 0.0
#endif
#if DT_HAS_inp_ref_impedance_spd
#define IN_IMP_SPD (DT_Inports.ref_impedance_spd)
#else
#define IN_IMP_SPD 0.0
#endif
#if DT_HAS_inp_ref_impedance_acel
#define IN_IMP_ACEL (DT_Inports.ref_impedance_acel)
#else
#define IN_IMP_ACEL 0.0
#endif
#if DT_HAS_pid_pos_Ki
#define PID_POS_KI (DT_PID.pos_Ki)
#else
#define PID_POS_KI 0.0
#endif
#if DT_HAS_pid_pos_Kd
#define PID_POS_KD (DT_PID.pos_Kd)
#else
#define PID_POS_KD 0.0
#endif
#if DT_HAS_pid_FF_gain
#define PID_FF_GAIN (DT_PID.FF_gain)
#else
#define PID_FF_GAIN 0.0
#endif
#if DT_HAS_imp_J_imp
#define IMP_J (DT_Impedance.J_imp)
#else
#define IMP_J 0.0
#endif
/* Without the filter global the firmware's fixed cut-offs apply. */
#if DT_HAS_FILTER && DT_HAS_filter_spd_cutoff
#define FLT_SPD (Filter.spd_cutoff)
#else
#define FLT_SPD DTP_SPD_CUTOFF
#endif
#if DT_HAS_FILTER && DT_HAS_filter_current_cutoff
#define FLT_CUR (Filter.current_cutoff)
#else
#define FLT_CUR DTP_CUR_CUTOFF
#endif

static B_DT_T fallback_B;
static DW_DT_T fallback_DW;
static PrevZCX_DT_T fallback_ZC;

typedef struct {
    B_DT_T *b;
    DW_DT_T *dw;
    PrevZCX_DT_T *zc;
} records_t;

static records_t records(RT_MODEL_DT_T *m) {
    records_t r = {&fallback_B, &fallback_DW, &fallback_ZC};
    if (m) {
        if (m->blockIO) r.b = m->blockIO;
        if (m->dwork) r.dw = m->dwork;
        if (m->prevZCSigState) r.zc = m->prevZCSigState;
    }
    return r;
}

static double finite_or_zero(double x) { return isfinite(x) ? x : 0.0; }

/* x held within [lo, hi]; NaN becomes rest. */
static double bounded(double x, double lo, double hi, double rest) {
    if (isnan(x)) return rest;
    return x < lo ? lo : x > hi ? hi : x;
}

/* States that decay towards zero at rest would otherwise end up subnormal,
   which costs the host tens of cycles per operation. */
static void flush_tiny(double *x) {
    if (fabs(*x) < 1e-200) *x = 0.0;
}

/* First-order low-pass gain for one step; a cut-off of zero, below or not a
   number passes the signal through.  Cached: cut-offs change rarely. */
static double lowpass_alpha(double fc, double *last_fc, double *last_alpha) {
    if (!(fc > 0.0)) return 1.0;
    if (fc != *last_fc) {
        *last_fc = fc;
        *last_alpha = 1.0 - exp(-TWO_PI * fc * DT_H);
    }
    return *last_alpha;
}
static double cache_spd_fc = -1.0, cache_spd_alpha = 1.0;
static double cache_cur_fc = -1.0, cache_cur_alpha = 1.0;

static double thermal_decay(void) {
    static double k = -1.0;
    if (k < 0.0) k = exp(-DT_H / (DTP_R_TH * DTP_C_TH));
    return k;
}

static void reset_states(records_t r) {
    memset(r.b, 0, sizeof *r.b);
    memset(r.dw, 0, sizeof *r.dw);
    memset(r.zc, 0, sizeof *r.zc);
    r.dw->temp = DTP_T_AMBIENT;
    r.b->R_hot = DTP_R;
    r.dw->primed = 1;
}

static void reset_outputs(void) {
    static const Meas_type meas0 = DT_MEAS_INIT;
    static const Motor_type motor0 = DT_MOTOR_INIT;
    static const Info_type info0 = DT_INFO_INIT;
    static const Debug_type debug0 = DT_DEBUG_INIT;
    DT_Meas = meas0;
    DT_Motor = motor0;
    DT_Info = info0;
    DT_Debug = debug0;
}

EXPORT void DT_initialize(RT_MODEL_DT_T *m) {
    reset_states(records(m));
    reset_outputs();
}

EXPORT void DT_terminate(RT_MODEL_DT_T *m) {
    records_t r = records(m);
    /* Power stage off: nothing flows, the mechanical state stays readable. */
    r.dw->i_d = r.dw->i_q = 0.0;
    r.dw->primed = 0;
    DT_Info.enable = 0.0;
}

static double clamp_flag(double x, double lo, double hi, _Bool *at_hi, _Bool *at_lo) {
    if (x > hi) {
        *at_hi = 1;
        return hi;
    }
    if (x < lo) {
        *at_lo = 1;
        return lo;
    }
    return x;
}

/* A reference or gain that is huge, infinite or NaN may leave a controller
   state that no later input can repair (an integrator at infinity, a previous
   reference of NaN); such a state starts again from rest.  The plant states
   are bounded where they are computed. */
static void keep_finite(DW_DT_T *dw) {
    /* One test per step: a sum of finite values that is not finite has only
       overflowed, and then the states are looked at one by one.  Summed as a
       tree, as a chain of additions costs the step a few per cent. */
    const double sum = ((dw->theta + dw->pos_offset) + (dw->i_d + dw->i_q)) +
                       ((dw->xi_d + dw->xi_q) + (dw->xi_spd + dw->xi_pos)) +
                       ((dw->spd_filt + dw->id_filt) + (dw->iq_filt + dw->prev_pos_ref)) + dw->prev_spd_ref;
    if (isfinite(sum)) return;
    double *states[] = {&dw->theta, &dw->pos_offset, &dw->i_d, &dw->i_q, &dw->xi_d, &dw->xi_q,
                        &dw->xi_spd, &dw->xi_pos, &dw->spd_filt, &dw->id_filt, &dw->iq_filt,
                        &dw->prev_pos_ref, &dw->prev_spd_ref};
    for (size_t k = 0; k < sizeof states / sizeof states[0]; k++) *states[k] = finite_or_zero(*states[k]);
}

EXPORT void DT_step(RT_MODEL_DT_T *m) {
    records_t r = records(m);
    DW_DT_T *dw = r.dw;
    B_DT_T *b = r.b;
    if (!dw->primed) reset_states(r);
    const double h = DT_H;
    const Limits_type *lim = &DT_Limits;
    Debug_type flags;
    memset(&flags, 0, sizeof flags);

    const int enable = DT_Inports.Enable ? 1 : 0;
    const int ct = DT_Inports.ControlType;
    const double ref = finite_or_zero(DT_Inports.Reference);
    const double load = finite_or_zero(DT_Inports.Load);

    /* Homing: every change of ResetPos makes the present position zero.  A
       change rather than a level, because the request line may stay set
       while the twin keeps running. */
    const int reset = DT_Inports.ResetPos ? 1 : 0;
    if (reset != r.zc->ResetPos_ZCE) {
        r.zc->ResetPos_ZCE = reset;
        dw->pos_offset = dw->theta;
        dw->xi_pos = 0.0;
    }

    const double pos = dw->theta - dw->pos_offset; /* sampled at the start of the step */
    const double spd_fb = dw->spd_filt;
    const double pos_lo = fmax(lim->prof_pos_min, lim->lim_pos_min);
    const double pos_hi = fmin(lim->prof_pos_max, lim->lim_pos_max);
    const double spd_lo = fmax(lim->prof_spd_min, lim->lim_spd_min);
    const double spd_hi = fmin(lim->prof_spd_max, lim->lim_spd_max);
    const double t_lim = fabs(lim->lim_T);
    const double i_lim = fabs(lim->lim_i);

    double id_ref = 0.0, t_cmd = 0.0;
    double pos_ref = pos, spd_ref = spd_fb;
    double xi_spd_next = dw->xi_spd;
    int speed_loop = 0;

    if (enable) {
        switch (ct) {
        case CT_CALIBRATION: /* align the rotor: d current only, no torque */
            id_ref = DTP_I_CAL;
            break;
        case CT_TORQUE:
            t_cmd = ref + IN_REF_FF;
            break;
        case CT_SPEED:
            spd_ref = clamp_flag(ref, spd_lo, spd_hi, &flags.spd_ref_max, &flags.spd_ref_min);
            speed_loop = 1;
            t_cmd = IN_REF_FF + PID_FF_GAIN * DTP_J * (spd_ref - dw->prev_spd_ref) / h;
            break;
        case CT_POSITION: {
            pos_ref = clamp_flag(ref, pos_lo, pos_hi, &flags.pos_ref_max, &flags.pos_ref_min);
            const double e = pos_ref - pos;
            dw->xi_pos += PID_POS_KI * e * h;
            const double spd_cmd = DT_PID.pos_Kp * e + dw->xi_pos - PID_POS_KD * spd_fb +
                                   PID_FF_GAIN * (pos_ref - dw->prev_pos_ref) / h;
            spd_ref = clamp_flag(spd_cmd, spd_lo, spd_hi, &flags.spd_ref_max, &flags.spd_ref_min);
            speed_loop = 1;
            t_cmd = IN_REF_FF;
            break;
        }
        case CT_IMPEDANCE:
            pos_ref = clamp_flag(ref, pos_lo, pos_hi, &flags.pos_ref_max, &flags.pos_ref_min);
            spd_ref = IN_IMP_SPD;
            t_cmd = DT_Impedance.K_stiff * (pos_ref - pos) + DT_Impedance.K_damp * (IN_IMP_SPD - spd_fb) +
                    IMP_J * IN_IMP_ACEL + DT_Impedance.T_FF;
            break;
        default: /* modes without a model here hold zero current */
            break;
        }
        if (speed_loop) {
            const double e = spd_ref - spd_fb;
            xi_spd_next = dw->xi_spd + DT_PID.spd_Ki * e * h;
            t_cmd += DT_PID.spd_Kp * e + xi_spd_next;
        }
        /* Travel and speed limits: refuse torque that pushes further out. */
        if ((pos > lim->lim_pos_max && t_cmd > 0.0) || (pos < lim->lim_pos_min && t_cmd < 0.0)) t_cmd = 0.0;
        if ((dw->omega > lim->lim_spd_max && t_cmd > 0.0) || (dw->omega < lim->lim_spd_min && t_cmd < 0.0))
            t_cmd = 0.0;
        if (!isfinite(t_cmd)) { /* a non-finite gain or reference must not poison the states */
            t_cmd = 0.0;
            xi_spd_next = 0.0;
            dw->xi_pos = 0.0;
        }
    } else {
        dw->xi_spd = dw->xi_pos = 0.0;
        xi_spd_next = 0.0;
    }
    b->T_cmd = t_cmd;

    const double t_ref = clamp_flag(t_cmd, -t_lim, t_lim, &flags.T_ref_max, &flags.T_ref_max);
    /* Conditional integration: the speed integrator holds while torque saturates. */
    if (speed_loop && t_ref == t_cmd) dw->xi_spd = xi_spd_next;
    double iq_ref = clamp_flag(t_ref / DTP_KT_OUT, -i_lim, i_lim, &flags.i_max, &flags.i_max);
    id_ref = clamp_flag(id_ref, -i_lim, i_lim, &flags.i_max, &flags.i_max);
    dw->prev_pos_ref = pos_ref;
    dw->prev_spd_ref = spd_ref;

    /* Current loop and winding, backward Euler: unconditionally stable. */
    const double omega0 = dw->omega;
    const double omega_e = DTP_PP * DTP_GEAR * omega0;
    const double bemf = omega_e * DTP_FLUX;
    const double r_hot = DTP_R * (1.0 + R_TEMP_COEFF * (dw->temp - 25.0));
    double i_d = 0.0, i_q = 0.0, v_d = 0.0, v_q = 0.0;
    if (enable) {
        const double a = DTP_L / h;
        const double g = DT_PID.id_Kp + DT_PID.id_Ki * h;
        i_d = (a * dw->i_d + g * id_ref + dw->xi_d) / (a + g + r_hot);
        i_q = (a * dw->i_q + g * iq_ref + dw->xi_q) / (a + g + r_hot);
        v_d = g * (id_ref - i_d) + dw->xi_d;
        v_q = g * (iq_ref - i_q) + dw->xi_q + bemf; /* back-EMF feed-forward */
        const double v_max = DTP_VBUS / 1.7320508075688772;
        const double v_mag = sqrt(v_d * v_d + v_q * v_q);
        if (v_mag > v_max) { /* voltage limit: currents follow the clamped voltage */
            const double s = v_max / v_mag;
            v_d *= s;
            v_q *= s;
            i_d = (a * dw->i_d + v_d) / (a + r_hot);
            i_q = (a * dw->i_q + v_q - bemf) / (a + r_hot);
        } else {
            dw->xi_d += DT_PID.id_Ki * h * (id_ref - i_d);
            dw->xi_q += DT_PID.id_Ki * h * (iq_ref - i_q);
        }
        if (!isfinite(i_d) || !isfinite(i_q) || !isfinite(v_d) || !isfinite(v_q)) {
            i_d = i_q = v_d = v_q = 0.0;
            dw->xi_d = dw->xi_q = 0.0;
        }
    } else {
        dw->xi_d = dw->xi_q = 0.0;
    }
    dw->i_d = i_d;
    dw->i_q = i_q;

    /* Mechanics at the output: friction as an implicit viscous term. */
    const double te = DTP_KT_OUT * i_q;
    const double w_abs = fabs(omega0);
    const double c_fric = DTP_B + (w_abs > 1e-9 ? DTP_FC * tanh(w_abs / FRICTION_SPEED) / w_abs
                                                : DTP_FC / FRICTION_SPEED);
    const double omega1 = bounded((DTP_J * omega0 + h * (te - load)) / (DTP_J + h * c_fric),
                                  -SPD_CEILING, SPD_CEILING, 0.0);
    const double acc = (omega1 - omega0) / h;
    dw->omega = omega1;
    dw->theta += omega1 * h;
    b->T_fric = c_fric * omega1;
    b->bemf = bemf;
    b->R_hot = r_hot;

    /* Winding temperature, exact first-order step. */
    const double i_sq = i_d * i_d + i_q * i_q;
    const double p_cu = 1.5 * r_hot * i_sq;
    const double t_inf = DTP_T_AMBIENT + p_cu * DTP_R_TH;
    dw->temp = bounded(t_inf + (dw->temp - t_inf) * thermal_decay(), -273.15, TEMP_CEILING, DTP_T_AMBIENT);

    /* Feedback filters. */
    const double a_spd = lowpass_alpha(FLT_SPD, &cache_spd_fc, &cache_spd_alpha);
    const double a_cur = lowpass_alpha(FLT_CUR, &cache_cur_fc, &cache_cur_alpha);
    dw->spd_filt += a_spd * (omega1 - dw->spd_filt);
    dw->id_filt += a_cur * (i_d - dw->id_filt);
    dw->iq_filt += a_cur * (i_q - dw->iq_filt);

    /* Powers and efficiencies. */
    const double p_elec = 1.5 * (v_d * i_d + v_q * i_q);
    const double p_mec = te * omega1;
    const double p_dc = p_elec + (enable ? P_SWITCHING + 1.5 * R_ON * i_sq : 0.0) + P_LOGIC;
    double eff_elec = 0.0, eff_mec = 0.0;
    if (p_elec > 0.0 && p_dc > 0.0) eff_elec = p_elec / p_dc;
    else if (p_elec < 0.0 && p_dc < 0.0) eff_elec = p_dc / p_elec;
    if (p_mec > 0.0 && p_elec > 0.0) eff_mec = p_mec / p_elec;
    else if (p_mec < 0.0 && p_elec < 0.0) eff_mec = p_elec / p_mec;
    eff_elec = fmin(eff_elec, 1.0);
    eff_mec = fmin(eff_mec, 1.0);

    /* Phase quantities from the electrical angle (inverse Park/Clarke). */
    const double rotor = DTP_GEAR * dw->theta;
    const double th_raw = DTP_PP * rotor;
    double th_e = th_raw - TWO_PI * floor(th_raw / TWO_PI);
    if (th_e >= TWO_PI) th_e -= TWO_PI; /* rounding right below a whole turn */
    double s, c;
    sincos(th_e, &s, &c);
    const double cb = -0.5 * c + SQRT3_2 * s, sb = -0.5 * s - SQRT3_2 * c; /* angle - 120 deg */
    const double i_a = i_d * c - i_q * s, i_b = i_d * cb - i_q * sb;
    const double v_a = v_d * c - v_q * s, v_b = v_d * cb - v_q * sb;

    const double pos1 = dw->theta - dw->pos_offset;
    /* Held within int32 before the conversion, which is undefined otherwise. */
    const double turns = bounded(floor(pos1 / TWO_PI), -2147483648.0, 2147483647.0, 0.0);

    DT_Meas.turn = (int32_t)turns;
    DT_Meas.turn2 = (int32_t)turns; /* rigid gear: the output encoder sees the same angle */
    DT_Meas.T = load + DTP_J_OUT * acc + finite_or_zero(IN_T_ADC);
    DT_Meas.e_pos = th_e;
    DT_Meas.pos = pos1;
    DT_Meas.pos2 = pos1;
    DT_Meas.spd = omega1;
    DT_Meas.spd2 = omega1;

    DT_Motor.m_Te = te;
    DT_Motor.m_Tl = load;
    DT_Motor.m_acc = acc;
    DT_Motor.m_eff_elec = eff_elec;
    DT_Motor.m_eff_mec = eff_mec;
    DT_Motor.m_i_dc = p_dc / DTP_VBUS;
    DT_Motor.m_ia = i_a;
    DT_Motor.m_ib = i_b;
    DT_Motor.m_ic = -(i_a + i_b);
    DT_Motor.m_id = i_d;
    DT_Motor.m_iq = i_q;
    DT_Motor.m_pos1 = rotor;
    DT_Motor.m_pos2 = dw->theta;
    DT_Motor.m_pwr_dc = p_dc;
    DT_Motor.m_pwr_elec = p_elec;
    DT_Motor.m_pwr_mec = p_mec;
    DT_Motor.m_spd1 = DTP_GEAR * omega1;
    DT_Motor.m_spd2 = omega1;
    DT_Motor.m_va = v_a;
    DT_Motor.m_vb = v_b;
    DT_Motor.m_vc = -(v_a + v_b);
    DT_Motor.m_vd = v_d;
    DT_Motor.m_vq = v_q;

    const double t_fb = DTP_KT_OUT * dw->iq_filt;
    DT_Info.enable = enable ? 1.0 : 0.0;
    DT_Info.temp_winding = dw->temp;
    DT_Info.T_fb = t_fb;
    DT_Info.T_ref = t_ref;
    DT_Info.id_fb = dw->id_filt;
    DT_Info.id_ref = id_ref;
    DT_Info.iq_fb = dw->iq_filt;
    DT_Info.iq_ref = iq_ref;
    DT_Info.pos_fb = pos1;
    DT_Info.pos_ref = pos_ref;
    DT_Info.spd_fb = dw->spd_filt;
    DT_Info.spd_ref = spd_ref;
    DT_Info.vd_ref = v_d;
    DT_Info.vq_ref = v_q;

    flags.T_fb_max = enable && t_lim > 0.0 && fabs(t_fb) >= T_FB_LIMIT_BAND * t_lim;
    flags.pos_fb_max = pos1 > lim->lim_pos_max;
    flags.pos_fb_min = pos1 < lim->lim_pos_min;
    flags.spd_fb_max = omega1 > lim->lim_spd_max || omega1 < lim->lim_spd_min;
    DT_Debug = flags;
    keep_finite(dw);
    flush_tiny(&dw->omega);
    flush_tiny(&dw->i_d);
    flush_tiny(&dw->i_q);
    flush_tiny(&dw->xi_d);
    flush_tiny(&dw->xi_q);
    flush_tiny(&dw->xi_spd);
    flush_tiny(&dw->xi_pos);
    flush_tiny(&dw->spd_filt);
    flush_tiny(&dw->id_filt);
    flush_tiny(&dw->iq_filt);
    dw->step_count++;
}
