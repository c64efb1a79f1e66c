"""Makes the interpreter describe itself as another one, as the build asks
it: put this directory on PYTHONPATH and name the other interpreter in
TWX_FAKE_INTERPRETER, one of "free-threaded" (this version, built without
the GIL), "pypy" (this version of PyPy) or a CPython version such as "3.14".
"""
import collections
import os
import platform
import sys
import sysconfig

_fake = os.environ.get("TWX_FAKE_INTERPRETER", "")

if _fake == "free-threaded":
    _config_var = sysconfig.get_config_var
    _free_threaded = {"Py_GIL_DISABLED": 1, "ABIFLAGS": "t"}

    def _get_config_var(name):
        return _free_threaded[name] if name in _free_threaded else _config_var(name)

    sysconfig.get_config_var = _get_config_var
elif _fake == "pypy":
    platform.python_implementation = lambda: "PyPy"
elif _fake:
    _major, _minor = (int(part) for part in _fake.split("."))
    _version = collections.namedtuple("version_info", "major minor micro releaselevel serial")
    sys.version_info = _version(_major, _minor, 0, "final", 0)
