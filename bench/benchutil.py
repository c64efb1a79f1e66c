"""What the benchmark scripts share: the best time of a repeated measurement,
and the tests' support package (emulated adapter, fake transports, twin
builders), which importing this module puts on the import path."""

import ctypes
import os
import sys
import timeit

TESTS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)


def best(fn, number, repeat=5, **timeit_args):
    """Seconds per call: the fastest of `repeat` timings of `number` calls of
    `fn` (a callable, or a statement with `globals=` given)."""
    return min(timeit.repeat(fn, number=number, repeat=repeat, **timeit_args)) / number


def best_of(measure, repeat=5):
    """The smallest of `repeat` results of `measure()`, which times itself."""
    return min(measure() for _ in range(repeat))


def twin_loop():
    """time_steps(step, model, n): seconds for n DT_step calls made from C,
    the floor under every stepping benchmark (bench/twin_loop.c, compiled
    here)."""
    from support.twins import c_library

    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "twin_loop.c")) as f:
        so = c_library("twin_loop", f.read())
    fn = ctypes.CDLL(so).time_steps
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_long]
    fn.restype = ctypes.c_double
    return fn
