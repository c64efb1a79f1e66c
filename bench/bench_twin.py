#!/usr/bin/env python3
"""Cost of one DT_step of the stand-in twin.

    PYTHONPATH=build/dev-twin/pkg python3 bench/bench_twin.py [MODEL]

Measures, in one run and on one private copy of the bundled twin:
  - the C loop: DT_step called from C (bench/twin_loop.c, compiled here),
    the floor under every stepping benchmark;
  - plain ctypes with a pointer made once;
  - plain ctypes with a new pointer per call (what the runtime contract does);
  - a full warm-up (20000 + 2 steps) in C and in plain ctypes.
Prints each per-step time and its ratio to the C loop.
"""

import ctypes
import sys
import time

from benchutil import best_of, twin_loop
from support.twins import PlainTwin, bundled_twin

N_C = 2_000_000
N_PY = 200_000
REPEATS = 5


def best(fn):
    return best_of(fn, REPEATS)


def main():
    model = sys.argv[1] if len(sys.argv) > 1 else "YL40"
    time_steps = twin_loop()
    twin = PlainTwin(bundled_twin(model))
    twin.warm_up()
    twin.inp.Enable = True
    twin.inp.Reference = 1.0
    step_addr = ctypes.cast(twin.lib.DT_step, ctypes.c_void_p).value
    model_addr = ctypes.addressof(twin.model)
    dt_step = twin.lib.DT_step
    rec = twin.model

    c_loop = best(lambda: time_steps(step_addr, model_addr, N_C)) / N_C

    ptr = ctypes.pointer(rec)

    def ctypes_same_pointer():
        t0 = time.perf_counter()
        for _ in range(N_PY):
            dt_step(ptr)
        return time.perf_counter() - t0

    def ctypes_new_pointer():
        pointer = ctypes.pointer
        t0 = time.perf_counter()
        for _ in range(N_PY):
            dt_step(pointer(rec))
        return time.perf_counter() - t0

    same = best(ctypes_same_pointer) / N_PY
    fresh = best(ctypes_new_pointer) / N_PY

    def warm_c():
        t0 = time.perf_counter()
        twin.warm_up()
        return time.perf_counter() - t0

    def warm_py():
        lib, inp, pointer = twin.lib, twin.inp, ctypes.pointer
        t0 = time.perf_counter()
        lib.DT_initialize(pointer(rec))
        inp.Enable, inp.ResetPos, inp.ControlType, inp.Load, inp.Reference = True, False, 1, 0.0, 0.0
        for _ in range(20000):
            lib.DT_step(pointer(rec))
        inp.Enable = False
        lib.DT_step(pointer(rec))
        inp.ResetPos = True
        lib.DT_step(pointer(rec))
        inp.ControlType = 7
        return time.perf_counter() - t0

    w_c = best(warm_c)
    w_py = best(warm_py)

    print("twin %s, best of %d runs" % (model, REPEATS))
    print("%-40s %10.1f ns/step  ratio %6.2f" % ("C loop (floor)", c_loop * 1e9, 1.0))
    print("%-40s %10.1f ns/step  ratio %6.2f" % ("ctypes, one pointer", same * 1e9, same / c_loop))
    print("%-40s %10.1f ns/step  ratio %6.2f" % ("ctypes, new pointer per call", fresh * 1e9, fresh / c_loop))
    print("%-40s %10.3f ms        ratio %6.2f" % ("warm-up 20002 steps, C loop", w_c * 1e3, 1.0))
    print("%-40s %10.3f ms        ratio %6.2f" % ("warm-up 20002 steps, plain ctypes", w_py * 1e3, w_py / w_c))


if __name__ == "__main__":
    main()
