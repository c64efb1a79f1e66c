"""The suite's own timeouts: a test hung where the timeout's signal cannot
end it still ends the run, with the test's name and stack, soon after its
timeout."""

import os
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

STUCK = {
    # The timeout's failure is raised in the wait; the clean-up then waits again.
    "a clean-up that hangs after the timeout's failure": """
import threading
def stuck():
    try:
        threading.Event().wait()
    finally:
        threading.Event().wait()
""",
    # A C lock wait: the signal's handler never gets to run.
    "a C lock wait": """
import ctypes
def stuck():
    mutex = ctypes.create_string_buffer(64)  # zeros: an unlocked default mutex
    libc = ctypes.CDLL(None)
    libc.pthread_mutex_lock(mutex)
    libc.pthread_mutex_lock(mutex)
""",
    # The same, holding the interpreter's lock: no Python thread runs again.
    "a C lock wait holding the interpreter": """
import ctypes
def stuck():
    mutex = ctypes.create_string_buffer(64)
    libc = ctypes.PyDLL(None)
    libc.pthread_mutex_lock(mutex)
    libc.pthread_mutex_lock(mutex)
""",
}


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", list(STUCK))
def test_a_hung_test_ends_the_run_soon_after_its_timeout(how, tmp_path):
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["support.timeout_backstop"]\n')
    (tmp_path / "test_hung.py").write_text(
        "import pytest\n" + STUCK[how] + "\n@pytest.mark.timeout(1)\ndef test_hung():\n    stuck()\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS, os.environ.get("PYTHONPATH", "")]))
    start = time.monotonic()
    child = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-o", "timeout_backstop=1",
         "--rootdir", str(tmp_path), str(tmp_path / "test_hung.py")],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=45)
    took = time.monotonic() - start
    out = child.stdout
    assert child.returncode == 1, out
    # 1 s timeout, 1 s backstop, 5 s more for faulthandler's last resort, and the child's start.
    assert took < 20, out
    assert "in test_hung" in out, out  # the hung test's own frame is in the stack dump
    assert ("test_hung.py::test_hung is still running 1 s after its 1 s timeout" in out
            or "Timeout (0:00:07)!" in out), out
