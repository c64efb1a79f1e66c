"""Drive a bundled stand-in digital twin through a position step, without hardware.

Finds the twin of one actuator model through the catalogue, loads a private
copy of it, initialises it in position mode, asks for a 1 rad move under a
small load and prints where the shaft is every 50 ms of simulated time.
"""
import sys

from twx_api import _twin_locator, _twin_runtime
from twx_api._tavric_actuator_base import TavricActuatorBase

model = sys.argv[1] if len(sys.argv) > 1 else "YL40"
print("Actuators in the catalogue:", ", ".join(_twin_locator.list_available_actuators()))

paths = _twin_locator.get_actuator_spec(model).dtwin_paths
twin = _twin_runtime.ActuatorWrapper(str(paths.library), str(paths.py_bindings))
twin.initialize(TavricActuatorBase.Mode.POSITION.value)
twin.set_enable(True)
dt = twin.get_sim_time_step_s()
print(f"{model}: twin {twin.get_motor_model()}, step {dt} s")

target, load = 1.0, 0.2
steps_per_line = round(0.05 / dt)
try:
    for line in range(1, 11):
        for _ in range(steps_per_line):
            twin.step(target, load)
        print(f"t={line * 0.05:4.2f} s  pos={twin.meas.pos:+.4f} rad  spd={twin.meas.spd:+.3f} rad/s  torque={twin.meas.T:+.3f} Nm")
finally:
    twin.terminate()
