"""Child interpreters for what happens while an interpreter ends.

`run_child` runs a script in a fresh interpreter (under the debug allocator)
with a deadline, so that a crash or a hang there fails a test rather than the
run. Inside such a script, `at_teardown` runs an action from a finaliser that
the interpreter itself calls as it finalises, at one of two points:

- "collected": garbage in a reference cycle, collected by the interpreter's
  last collections (module dictionaries still intact);
- "last": an object reachable only from a fork hook, dropped after the
  interpreter has let go of its own dictionary, module globals and builtins.

Past either point no other thread runs Python code, and at "last" not even
builtins are left: an action uses only what it was given.
"""

import gc
import os
import subprocess
import sys

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEADLINE = 15.0  # seconds for a child; one that takes longer hangs


class _Finaliser:
    def __init__(self, action):
        self.action = action

    def hook(self):
        pass

    def __del__(self):
        self.action()


def at_teardown(action, when):
    finaliser = _Finaliser(action)
    if when == "collected":
        gc.disable()  # only the interpreter's last collections find it
        finaliser.cycle = finaliser
    elif when == "last":
        os.register_at_fork(before=finaliser.hook)
    else:
        raise ValueError(when)


def _package_root():
    import twx_api

    return os.path.dirname(os.path.dirname(os.path.abspath(twx_api.__file__)))


def child_env(allocator):
    """The environment of a child interpreter that imports this package and the tests' support: under
    the debug allocator or the default one ("default"), printing every stack on a fatal error."""
    env = dict(os.environ, PYTHONFAULTHANDLER="1", PYTHONPATH=os.pathsep.join([_package_root(), TESTS]))
    env.pop("PYTHONMALLOC", None)
    if allocator == "debug":
        env["PYTHONMALLOC"] = "debug"
    return env


def run_child(source, *args, allocator="debug"):
    """Runs `source` as a script with `args`, under the debug allocator or the default one ("default"):
    (exit status, or "timeout"; stdout; stderr)."""
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join([_package_root(), TESTS]))
    if allocator != "debug":
        env.pop("PYTHONMALLOC")
    env.pop("PYTHONFAULTHANDLER", None)
    try:
        done = subprocess.run([sys.executable, "-c", source, *args], env=env, capture_output=True, text=True,
                              errors="replace", timeout=DEADLINE)
    except subprocess.TimeoutExpired as e:
        out, err = (s.decode(errors="replace") if isinstance(s, bytes) else s or "" for s in (e.stdout, e.stderr))
        return "timeout", out, err
    return done.returncode, done.stdout, done.stderr
