"""Where the virtual actuator module takes its neighbours from when only some
of the bare sibling modules will do: all of them from the package, never a
mix of the two."""

import os
import subprocess
import sys
import textwrap

import pytest

import twx_api

pytestmark = pytest.mark.timeout(60)

_PROBE = textwrap.dedent("""
    import sys
    sys.path[:0] = [{fake!r}, {pkg_dir!r}]
    import twx_api.tavric_actuator_virtual as v
    for name in ("TavricActuatorBase", "ActuatorWrapper", "get_default_dtwin_time_step_s", "get_actuator_spec",
                 "list_available_dtwin_artifacts", "resolve_dtwin_artifacts"):
        print(getattr(v, name).__module__)
    print(v.TWX_MAX_FEEDBACK_ITEMS_PER_REQUEST)
""")


@pytest.mark.parametrize("module, text", [
    ("_twin_locator", "def get_actuator_spec(name, library_path=None):\n    pass\n"),  # lacks two names
    ("_protocol", "raise ImportError('not this one')\n"),
])
def test_one_unusable_bare_sibling_takes_all_names_from_the_package(tmp_path, module, text):
    (tmp_path / (module + ".py")).write_text(text)
    pkg_dir = os.path.dirname(twx_api.__file__)
    code = _PROBE.format(fake=str(tmp_path), pkg_dir=pkg_dir)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(pkg_dir))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert lines[:-1] == ["twx_api._tavric_actuator_base", "twx_api._twin_runtime", "twx_api._twin_runtime",
                          "twx_api._twin_locator", "twx_api._twin_locator", "twx_api._twin_locator"]
    assert lines[-1] == "10"
