"""Step responses of a simulated actuator: no hardware needed.

Attaches the bundled digital twin of one actuator model by its name, moves
the shaft 1 rad in position mode, then steps the speed to 10 rad/s against a
load torque, and prints what you look at when tuning the controllers, all
computed from the actuator's telemetry log.

    python3 examples/virtual_step_response.py [MODEL]
"""
import sys
import time

from twx_api.tavric_actuator_virtual import TavricActuatorVirtual

MODEL = sys.argv[1] if len(sys.argv) > 1 else "YL40"
POSITION_TARGET = 1.0  # rad
SPEED_TARGET = 10.0  # rad/s
LOAD_SHARE = 0.3  # load torque as a share of the torque limit
PHASE_S = 0.6  # simulated seconds per phase
BAND = 0.02  # settling band, share of the step


def response(time_s, values, start, target):
    """Rise time (10 to 90 %), settling time, overshoot and final error of a
    step from start to target, from samples taken since the step began."""
    t0, size = time_s[0], target - start
    progress = [(v - start) / size for v in values]
    rise = (next(t for t, p in zip(time_s, progress) if p >= 0.9)
            - next(t for t, p in zip(time_s, progress) if p >= 0.1))
    outside = [t for t, p in zip(time_s, progress) if abs(p - 1.0) > BAND]
    settling = (outside[-1] - t0) if outside else 0.0
    overshoot = max(0.0, max(progress) - 1.0) * 100.0
    return rise, settling, overshoot, target - values[-1]


def run_phase(act, log, signal, start, target, wall):
    first = len(log.time)
    t0 = time.perf_counter()
    act.step(steps=round(PHASE_S / act.get_sim_time_step_s()))
    wall.append(time.perf_counter() - t0)
    rise, settling, overshoot, error = response(log.time[first:], getattr(log, signal)[first:], start, target)
    peak_torque = max(abs(t) for t in log.T_fb[first:])
    return rise, settling, overshoot, peak_torque, error


def main():
    act = TavricActuatorVirtual()
    act.set_actuator(MODEL)
    act.connect()
    act.start()
    log = act.telemetry_log
    limit = act.get_parameters([act.TWX_Parameters.LIM_TORQUE])[act.TWX_Parameters.LIM_TORQUE]
    load = LOAD_SHARE * limit
    wall = []
    try:
        act.change_position_setpoint(POSITION_TARGET)
        move = run_phase(act, log, "meas_pos", 0.0, POSITION_TARGET, wall)
        act.change_load(load)
        act.change_speed_setpoint(SPEED_TARGET)
        speed = run_phase(act, log, "meas_spd", log.meas_spd[-1], SPEED_TARGET, wall)
    finally:
        act.disconnect()

    print("%s virtual actuator: twin step %g us, torque limit %.1f Nm" % (
        act.model, act.get_sim_time_step_s() * 1e6, limit))
    print("  move:  position 0 -> %g rad" % POSITION_TARGET)
    print("  speed: speed 0 -> %g rad/s against a %.2f Nm load" % (SPEED_TARGET, load))
    print()
    print("%-20s %14s %16s" % ("", "move", "speed"))
    rows = (("rise time (10-90 %)", "%.1f ms", 1e3, 0), ("settling time (2 %)", "%.1f ms", 1e3, 1),
            ("overshoot", "%.2f %%", 1.0, 2), ("peak torque", "%.2f Nm", 1.0, 3))
    for label, fmt, scale, i in rows:
        print("%-20s %14s %16s" % (label, fmt % (move[i] * scale), fmt % (speed[i] * scale)))
    print("%-20s %14s %16s" % ("final error", "%+.1e rad" % move[4], "%+.1e rad/s" % speed[4]))
    simulated = log.time[-1] + act.get_sim_time_step_s()
    print()
    print("simulated %.2f s in %.3f s of wall time: %.0fx real time" % (
        simulated, sum(wall), simulated / sum(wall)))


if __name__ == "__main__":
    main()
