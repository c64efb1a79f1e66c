"""Per-call cost of the actuator base's hot accessors, against a plain Python
class with the same checks, measured in the same run.

    PYTHONPATH=build/dev-base/pkg python3 bench/bench_actuator_base.py
"""
import logging

from benchutil import best
from twx_api._tavric_actuator_base import TavricActuatorBase


class PythonBase:
    """Baseline: the same accessors written as ordinary Python."""

    def __init__(self, address=0, logger=None):
        self.logger = logger if logger else logging.getLogger(__name__)
        self._address = address
        self._feedback = {}
        self._model = ""

    @property
    def address(self):
        v = self._address
        if v is None or type(v) is int:
            return v
        return int(v)

    @property
    def model(self):
        v = self._model
        if v is None or type(v) is str:
            return v
        raise TypeError

    def get_feedback(self):
        v = self._feedback
        if v is None or type(v) is dict:
            return v
        raise TypeError

    def stop(self):
        pass

    def _default_error_callback(self, address, errors):
        if type(errors) is not dict:
            raise TypeError
        for code, text in errors.items():
            self.logger.error(f"Actuator 0x{address:03X} Error code: {code} - {text}")
            if code > 15:
                self.stop()
                self.logger.warning(f"Actuator 0x{address:03X} Stopping actuator")


class Native(TavricActuatorBase):
    def stop(self):
        pass


def main():
    quiet = logging.getLogger("bench.quiet")
    quiet.disabled = True
    objects = {"python": PythonBase(16, quiet), "native": Native(16, quiet)}
    cases = {
        "get_feedback()": "o.get_feedback()",
        "address": "o.address",
        "model": "o.model",
        "error callback, 2 entries": "o._default_error_callback(16, errors)",
    }
    n = 200_000
    for label, stmt in cases.items():
        times = {}
        for kind, o in objects.items():
            env = {"o": o, "errors": {3: "a", 20: "b"}}
            times[kind] = best(stmt, n, globals=env) * 1e9
        print(f"{label:28s} python {times['python']:8.1f} ns   native {times['native']:8.1f} ns   "
              f"ratio native/python {times['native'] / times['python']:.2f}")


if __name__ == "__main__":
    main()
