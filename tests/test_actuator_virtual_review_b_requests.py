"""Item and parameter requests keep every requested key alive while they
work on it: an override that empties the caller's list mid-request (the
list holding the last reference) must not leave the request with a freed
key. Run in a child process, so that a crash is a failure and not the end
of the whole test run."""

import os
import subprocess
import sys
import textwrap

import pytest

import twx_api

_CODE = textwrap.dedent("""
    import sys
    import weakref
    from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V

    class Key:
        pass

    class Emptying(V):
        def _get_parameter_value(self, parameter):
            asked.clear()
            return 1.0

        def _get_item_value(self, item):
            asked.clear()
            return 2.0

    asked = [Key(), Key()]
    first = weakref.ref(asked[0])
    act = Emptying(object())
    got = getattr(act, sys.argv[1])(asked)
    assert list(got) == [first()] and first() is not None, got
    print("ok", list(got.values()))
""")


@pytest.mark.parametrize("operation, value", [("get_parameters", "1.0"), ("get_items_blocking", "2.0")])
def test_request_survives_an_override_that_empties_the_callers_list(operation, value):
    root = os.path.dirname(os.path.dirname(twx_api.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", _CODE, operation], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["ok", "[" + value + "]"]
