"""Cost of a twin wrapper's initialisation and of one step, beside the same
work done by a plain Python ctypes loop and beside the C-loop floor (the
twin's DT_step called from a C loop), all measured in the same run on the
default stand-in twin.

    PYTHONPATH=build/dev-rt/pkg python3 bench/bench_runtime.py
"""
import ctypes
import statistics
import time

import benchutil  # noqa: F401  (puts the tests' support package on the path)
from support import twins
from twx_api._twin_runtime import ActuatorWrapper

STEP_CALLS = 200_000
INIT_RUNS = 30
REPEATS = 5


class PythonTwin(twins.PlainTwin):
    """Baseline: the wrapper's step and initialisation written as ordinary
    Python over ctypes, doing the same writes and calls."""

    def __init__(self, files):
        super().__init__(files)
        self._lib = self.lib
        self._reference_feedforward_torque = 0.0
        self._impedance_speed_reference = 0.0
        self._impedance_acceleration_reference = 0.0

    def _apply_optional_inports(self):
        if hasattr(self.inp, "ref_ff_torque"):
            self.inp.ref_ff_torque = self._reference_feedforward_torque
        if hasattr(self.inp, "ref_impedance_spd"):
            self.inp.ref_impedance_spd = self._impedance_speed_reference
        if hasattr(self.inp, "ref_impedance_acel"):
            self.inp.ref_impedance_acel = self._impedance_acceleration_reference

    def py_step(self, ref_value, load=0.0):
        self.inp.Reference = float(ref_value)
        self.inp.Load = float(load)
        self._apply_optional_inports()
        self._lib.DT_step(ctypes.pointer(self.model))

    def py_initialize(self, mode=7):
        self._lib.DT_initialize(ctypes.pointer(self.model))
        inp = self.inp
        inp.Enable, inp.ResetPos, inp.ControlType, inp.Load, inp.Reference = True, False, 1, 0.0, 0.0
        self._apply_optional_inports()
        for _ in range(max(1, round(1.0 / self.step_time()))):
            self._lib.DT_step(ctypes.pointer(self.model))
        self.inp.Enable = False
        self._lib.DT_step(ctypes.pointer(self.model))
        self.inp.ResetPos = True
        self._lib.DT_step(ctypes.pointer(self.model))
        self.inp.ControlType = mode


def per_call(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return (time.perf_counter() - t0) / n


def main():
    files = twins.bundled_twin()

    wrapper = ActuatorWrapper(files.library, files.bindings)
    plain = PythonTwin(files)
    floor = twins.PlainTwin(files)
    for t in (plain, floor):
        t.warm_up()
    wrapper.initialize()
    # The floor runs the twin with the same in-ports the stepped twins get.
    floor.inp.Reference, floor.inp.Load = 0.1, 0.01

    def loop_wrapper(n, step=wrapper.step):
        for _ in range(n):
            step(0.1, 0.01)

    def loop_python(n, step=plain.py_step):
        for _ in range(n):
            step(0.1, 0.01)

    def loop_c(n):
        floor.run(n)

    step_w, step_p, step_c = [], [], []
    for _ in range(REPEATS):
        step_w.append(per_call(loop_wrapper, STEP_CALLS))
        step_p.append(per_call(loop_python, STEP_CALLS))
        step_c.append(per_call(loop_c, STEP_CALLS))

    init_w, init_p, init_c = [], [], []
    for _ in range(INIT_RUNS):
        w = ActuatorWrapper(files.library, files.bindings)
        t0 = time.perf_counter()
        w.initialize()
        init_w.append(time.perf_counter() - t0)
        w.terminate()
        t0 = time.perf_counter()
        plain.py_initialize()
        init_p.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        floor.warm_up()
        init_c.append(time.perf_counter() - t0)

    sw, sp, sc = min(step_w), min(step_p), min(step_c)
    iw, ip, ic = statistics.median(init_w), statistics.median(init_p), statistics.median(init_c)
    print("step(ref, load), per call (best of %d x %d calls):" % (REPEATS, STEP_CALLS))
    print("  wrapper          %8.1f ns" % (sw * 1e9))
    print("  plain ctypes     %8.1f ns   wrapper is %.2fx faster" % (sp * 1e9, sp / sw))
    print("  C-loop floor     %8.1f ns   wrapper is %.2fx the floor" % (sc * 1e9, sw / sc))
    print("initialize(), wall time (median of %d):" % INIT_RUNS)
    print("  wrapper          %8.3f ms" % (iw * 1e3))
    print("  plain ctypes     %8.3f ms   wrapper is %.2fx faster" % (ip * 1e3, ip / iw))
    print("  C-loop floor     %8.3f ms   wrapper is %.2fx the floor" % (ic * 1e3, iw / ic))


if __name__ == "__main__":
    main()
