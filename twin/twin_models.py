"""Ratings of every actuator model, the single source of the per-model twin
parameters (dt_params.h) and of the catalogue entries.

Ratings are output-side (after the gearbox) unless the name says rotor.
Electrical and controller parameters are derived here so that each model's
twin is consistent with its own data sheet values.
"""

import math

# The actuator models of the device vocabulary, in model-id order (the empty
# entry and the USB adapter have no twin).
MODEL_ORDER = ["YL40", "YL50", "ZQ70", "ZQ80", "ZQ30", "ZQ50", "ZQ20", "YL10", "YL30"]

_COLS = ("size gear V I_rated T_rated rpm_rated T_peak I_peak rpm_max J_rotor J_out "
         "Fc B R L pp mass diam").split()
_ROWS = {
    #        size   gear V   I_r  T_r  rpm_r T_pk  I_pk rpm_max J_rotor  J_out   Fc    B      R     L       pp  kg    mm
    "YL10": ("S",   10, 24, 1.5, 0.5,  300, 1.5,  4.5, 450, 2.0e-6, 5.0e-5, 0.02, 0.002, 1.20, 0.60e-3, 7, 0.12, 36),
    "YL30": ("S",   10, 24, 3.0, 1.5,  250, 4.5,  9.0, 380, 5.0e-6, 1.5e-4, 0.05, 0.004, 0.60, 0.35e-3, 7, 0.25, 45),
    "YL40": ("M",   10, 24, 5.0, 3.0,  200, 9.0, 15.0, 300, 1.2e-5, 3.0e-4, 0.08, 0.006, 0.40, 0.25e-3, 10, 0.40, 55),
    "YL50": ("M",   10, 48, 6.0, 6.0,  180, 18.0, 18.0, 270, 2.5e-5, 6.0e-4, 0.12, 0.010, 0.35, 0.30e-3, 10, 0.60, 65),
    "ZQ20": ("S",    6, 24, 2.0, 0.8,  400, 2.4,  6.0, 600, 3.0e-6, 6.0e-5, 0.02, 0.002, 1.00, 0.50e-3, 7, 0.15, 40),
    "ZQ30": ("S",    6, 24, 4.0, 2.0,  350, 6.0, 12.0, 520, 8.0e-6, 1.5e-4, 0.04, 0.003, 0.50, 0.30e-3, 7, 0.30, 50),
    "ZQ50": ("M",    9, 48, 6.0, 8.0,  220, 24.0, 18.0, 330, 3.0e-5, 8.0e-4, 0.15, 0.012, 0.30, 0.30e-3, 10, 0.80, 70),
    "ZQ70": ("L",    9, 48, 10.0, 18.0, 180, 54.0, 30.0, 270, 8.0e-5, 2.0e-3, 0.30, 0.025, 0.15, 0.20e-3, 14, 1.30, 90),
    "ZQ80": ("L",    9, 48, 14.0, 30.0, 150, 90.0, 42.0, 225, 1.5e-4, 3.5e-3, 0.50, 0.040, 0.10, 0.15e-3, 14, 1.90, 105),
}

GEAR_EFFICIENCY = 0.9
T_AMBIENT_C = 25.0
RPM_TO_RAD_S = 2.0 * math.pi / 60.0


def ratings(name):
    return dict(zip(_COLS, _ROWS[name]))


def derived(name):
    """Per-model simulation parameters (SI, output side unless rotor)."""
    r = ratings(name)
    kt_out = r["T_rated"] / r["I_rated"]                  # Nm per A of q current
    flux = kt_out / (r["gear"] * GEAR_EFFICIENCY * 1.5 * r["pp"])  # Wb, rotor flux linkage
    j_total = r["J_rotor"] * r["gear"] ** 2 + r["J_out"]
    w_cur = 2.0 * math.pi * 1000.0                        # current loop bandwidth
    w_spd = 100.0                                         # speed loop bandwidth
    w_imp = 40.0                                          # impedance natural frequency
    spd_max = r["rpm_max"] * RPM_TO_RAD_S
    return {
        "GEAR": r["gear"],
        "ETA_GEAR": GEAR_EFFICIENCY,
        "VBUS": r["V"],
        "R": r["R"],
        "L": r["L"],
        "PP": r["pp"],
        "FLUX": flux,
        "KT_OUT": kt_out,
        "J": j_total,
        "J_OUT": r["J_out"],
        "FC": r["Fc"],
        "B": r["B"],
        "I_CAL": 0.3 * r["I_rated"],
        "I_LIMIT": 1.1 * r["I_peak"],
        "T_LIMIT": r["T_peak"],
        "SPD_MAX": spd_max,
        "SPD_LIMIT": 1.1 * spd_max,
        "POS_LIMIT": 200.0 * math.pi,
        "T_AMBIENT": T_AMBIENT_C,
        "R_TH": 1.5 * 55.0 / r["diam"],                   # K/W, smaller motors run hotter
        "C_TH": 200.0 * r["mass"],                        # J/K
        "ID_KP": r["L"] * w_cur,
        "ID_KI": r["R"] * w_cur,
        "SPD_KP": j_total * w_spd,
        "SPD_KI": j_total * w_spd * w_spd / 4.0,
        "POS_KP": 20.0,
        "K_STIFF": j_total * w_imp * w_imp,
        "K_DAMP": 2.0 * 0.7 * w_imp * j_total,
        "SPD_CUTOFF": 500.0,
        "CUR_CUTOFF": 2000.0,
    }


def catalogue_entry(name, files_by_key):
    """One actuators_library.yaml entry; files_by_key maps platform key to
    (library, bindings) paths relative to the catalogue base directory."""
    r = ratings(name)
    d = derived(name)
    stall = r["T_peak"] * 1.1
    return {
        "type": "servo",
        "gear_ratio": float(r["gear"]),
        "rotor_inertia": r["J_rotor"],
        "rotor_inertia_kgm2": r["J_rotor"],
        "nominal_torque": r["T_rated"],
        "peak_torque": r["T_peak"],
        "max_velocity": round(d["SPD_MAX"], 6),
        "mass": r["mass"],
        "product_overview": {
            "product_name": name,
            "description": "Tavric %s smart servo actuator, %s:1 gearbox, %d V" % (name, r["gear"], r["V"]),
            "manufacturer": "Tavric",
            "actuator_type": "rotary servo",
            "full_revision_id": name + "-A",
            "size_class": r["size"],
        },
        "technical_specifications": {
            "performance": {"operating_points": {
                "rated": {
                    "rated_voltage_V": float(r["V"]),
                    "rated_current_A": r["I_rated"],
                    "rated_torque_Nm": r["T_rated"],
                    "rated_speed_rpm": float(r["rpm_rated"]),
                    "rated_efficiency_percent": 80.0,
                },
                "peak": {
                    "peak_torque_Nm": r["T_peak"],
                    "current_at_peak_torque_A": r["I_peak"],
                    "maximum_speed_rpm": float(r["rpm_max"]),
                    "stall_torque_Nm": round(stall, 6),
                    "stall_current_A": round(stall / d["KT_OUT"], 6),
                },
            }},
            "safety_limits": {"internal_temps": {
                "motor": {"safe_max_C": 90.0, "critical_max_C": 120.0},
                "pcb": {"safe_max_C": 80.0, "critical_max_C": 100.0},
            }},
            "mechanical": {
                "geometry": {"gear_ratio": float(r["gear"]), "outer_diam_mm": float(r["diam"])},
                "inertias": {
                    "rotor_inertia_kgm2": r["J_rotor"],
                    "output_inertia_total_kgm2": round(d["J"], 9),
                    "source": "stand-in twin parameters",
                },
                "friction": {
                    "static_friction_Nm": r["Fc"],
                    "coulomb_friction_Nm": r["Fc"],
                    "viscous_friction_Nms_per_rad": r["B"],
                },
                "packaging_connectivity": {"total_weight_framed_kg": r["mass"]},
            },
            "electrical": {"rated_current_A": r["I_rated"]},
        },
        "simulation": {
            "mujoco": {
                "joint_damping": r["B"],
                "joint_frictionloss": r["Fc"],
                "armature": round(d["J"], 9),
                "ctrlrange": [-r["T_peak"], r["T_peak"]],
            },
            "dtwin_model": {
                key: {"library": lib, "py_bindings": bnd}
                for key, (lib, bnd) in files_by_key.items()
            },
        },
        "control": {"default_parameters": {
            "pos_kp": d["POS_KP"],
            "spd_kp": round(d["SPD_KP"], 9),
            "spd_ki": round(d["SPD_KI"], 9),
            "k_stiff": round(d["K_STIFF"], 9),
            "k_damp": round(d["K_DAMP"], 9),
            "sim_time_step_s": 5e-05,
        }},
    }
