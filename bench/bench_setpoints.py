"""Per-call cost of the physical actuator's commands that control loops send
every cycle (setpoints, start/stop), against the same commands written as
ordinary Python on the same class, measured in the same run. The transport is
a sink that accepts every frame, so only the command's own work is timed.

    PYTHONPATH=build/dev-ract1/pkg python3 bench/bench_setpoints.py
"""

import math
import struct

from benchutil import best

from twx_api.tavric_actuator_real import TavricActuatorReal


class Sink:
    def set_callback(self, address, callback):
        pass

    def remove_callback(self, address):
        pass

    def _send_TWX(self, address, data, priority=True, can_high_speed=False):
        return True


class Recorder(Sink):
    def __init__(self):
        self.sent = []

    def _send_TWX(self, address, data, priority=True, can_high_speed=False):
        self.sent.append((address, list(data), can_high_speed))
        return True


class PythonCommands(TavricActuatorReal):
    """Baseline: the same commands as ordinary Python methods."""

    def _send_TWX_common(self, msg, high_speed_candidate=False):
        if type(msg) is not list:
            raise TypeError
        flag = self._can_high_speed and high_speed_candidate
        return self._adapter._send_TWX(self.address, msg, can_high_speed=flag)

    def change_mode(self, mode):
        self._current_mode = mode
        self._send_TWX_common([self._TWX_Actions.CHANGE_MODE.value, mode.value])

    def start(self):
        self._send_TWX_common([self._TWX_Actions.START.value])

    def change_setpoint(self, setpoint):
        setpoint = float(setpoint)
        msg = [self._TWX_Actions.CHANGE_SETPOINT.value]
        msg += list(struct.pack("<1f", setpoint))
        self._send_TWX_common(msg, True)

    def change_speed_setpoint(self, setpoint, FF_gain=math.nan, spd_Ki=math.nan, spd_Kp=math.nan,
                              ref_ff_torque=math.nan):
        values = [float(setpoint), float(FF_gain), float(spd_Ki), float(spd_Kp), float(ref_ff_torque)]
        if self._current_mode != self.Mode.SPEED:
            self.change_mode(self.Mode.SPEED)
        msg = [self._TWX_Actions.CHANGE_SETPOINT_SPEED.value]
        msg += list(struct.pack("<5f", *values))
        self._send_TWX_common(msg, True)

    def internal_change_position_setpoint(self, setpoint, pos_Ki=math.nan, pos_Kd=math.nan, pos_b0=math.nan,
                                          pos_wc=math.nan, pos_wo=math.nan, spd_b0=math.nan, spd_wc=math.nan,
                                          spd_wo=math.nan):
        values = [float(v) for v in (setpoint, pos_Ki, pos_Kd, pos_b0, pos_wc, pos_wo, spd_b0, spd_wc, spd_wo)]
        if self._current_mode != self.Mode.POSITION:
            self.change_mode(self.Mode.POSITION)
        msg = [self._TWX_Actions.CHANGE_SETPOINT_POSITION_INTERNAL.value]
        msg += list(struct.pack("<9f", *values))
        self._send_TWX_common(msg, True)


CASES = [
    ("start()", lambda a: a.start()),
    ("change_setpoint(1.5)", lambda a: a.change_setpoint(1.5)),
    ("change_speed_setpoint(2.0)", lambda a: a.change_speed_setpoint(2.0)),
    ("change_speed_setpoint(2.0, spd_Kp=0.3)", lambda a: a.change_speed_setpoint(2.0, spd_Kp=0.3)),
    ("internal_change_position_setpoint(0.5)", lambda a: a.internal_change_position_setpoint(0.5)),
]


def main():
    # Both must put the same bytes on the wire before their speed means anything.
    for _, call in CASES:
        ours, theirs = Recorder(), Recorder()
        a, b = TavricActuatorReal(ours, 0x20), PythonCommands(theirs, 0x20)
        a._can_high_speed = b._can_high_speed = True
        call(a), call(a), call(b), call(b)
        assert ours.sent == theirs.sent, "both versions must send the same frames"

    ours = TavricActuatorReal(Sink(), 0x20)
    theirs = PythonCommands(Sink(), 0x20)
    n = 50000
    for name, call in CASES:
        call(ours), call(theirs)  # the mode is cached from here on
        t_ours, t_py = best(lambda: call(ours), n), best(lambda: call(theirs), n)
        print(f"{name:42s} ours {t_ours * 1e6:6.2f} us   pure Python {t_py * 1e6:6.2f} us   "
              f"ratio {t_py / t_ours:4.1f}x")


if __name__ == "__main__":
    main()
