"""Fixtures of the twin runtime tests, a plugin of the suite (see conftest.py).
The runtime test modules take `tmproot` for every test through their marks."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from support.twins import bundled_twin


@pytest.fixture
def tmproot(monkeypatch, tmp_path):
    """The temporary-directory facility's root, private to the test, so that
    the wrappers' private copies are cleaned up with the test's own files."""
    root = tmp_path / "tmproot"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture
def files():
    return bundled_twin("YL40")


def discard(twin):
    """Leaves a twin as a test should: terminated when it was initialised, and
    the directory of its private copy removed either way (a wrapper never
    initialised cannot be terminated).  Anything else is left as it is."""
    if twin is None:
        return
    if getattr(twin, "_initialized", False):
        twin.terminate()
    tmp = getattr(twin, "tmp_dir", None)
    if tmp is not None and os.path.isdir(tmp):
        shutil.rmtree(tmp)


# Child interpreters for what Python code may do inside a step: each script
# runs after CHILD's lines, under the debug allocator, on the direct route
# ("plain": the class itself) and on the one through Python ("python": a
# subclass whose own hook sends every call there). argv: the route, then
# optionally a twin's library and bindings (default: the bundled twin).
ROUTES = ["plain", "python"]

CHILD = """
import atexit, ctypes, gc, shutil, sys
from support.twins import bundled_twin, set_step_hook
from twx_api._twin_runtime import ActuatorWrapper

class ThroughPython(ActuatorWrapper):
    def _apply_optional_inports(self):
        super()._apply_optional_inports()

library, bindings = sys.argv[2:4] if len(sys.argv) > 3 else bundled_twin("YL40")[:2]
w = (ThroughPython if sys.argv[1] == "python" else ActuatorWrapper)(library, bindings)
atexit.register(shutil.rmtree, w.tmp_dir, True)
steps_run = lambda: w.model.dwork.contents.step_count

def new_model():
    lib = w._lib
    records = (lib.B_DT_T(), lib.DW_DT_T(), lib.PrevZCX_DT_T())
    model = lib.RT_MODEL_DT_T()
    model.blockIO, model.dwork, model.prevZCSigState = (ctypes.pointer(r) for r in records)
    return model
"""


def outputs_of_both_routes(script, tmp_path, *args):
    """What CHILD + `script` printed on each route (args follow the route); each child must end well."""
    from support.teardown import TESTS, child_env

    env = dict(child_env("debug"), TMPDIR=str(tmp_path))
    outputs = {}
    for route in ROUTES:
        res = subprocess.run([sys.executable, "-c", CHILD + script, route, *args], cwd=TESTS, env=env,
                             capture_output=True, text=True, errors="replace", timeout=90)
        assert res.returncode == 0, "%s route: exit %s\n%s%s" % (route, res.returncode, res.stdout, res.stderr)
        outputs[route] = res.stdout
    return outputs
