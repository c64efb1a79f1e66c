"""What the benchmark scripts share: the best time of a repeated measurement,
and the tests' support package (emulated adapter, fake transports, twin
builders), which importing this module puts on the import path."""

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
