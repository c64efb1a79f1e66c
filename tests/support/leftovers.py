"""Twin copies left behind, a plugin of the suite (see conftest.py).

The twin runtime gives every wrapper a private copy of its library in a
directory of its own, made by `tempfile.mkdtemp()` without arguments, and only
`terminate` removes it. A test that drops a wrapper without terminating it
(or one never initialised, which cannot be terminated) leaves that directory
in the temporary root. Every such directory this process makes is noted with
the test that made it; one still there once the test's own fixtures are done
is removed, and the run's summary names the tests that left them, so they can
be mended. Directories under pytest's own temporary area (`tmproot`) are left
to pytest.
"""

import os
import shutil
import tempfile

import pytest

_real_mkdtemp = tempfile.mkdtemp
_made = []
_left = {}


def _noting_mkdtemp(*args, **kwargs):
    path = _real_mkdtemp(*args, **kwargs)
    if not args and not kwargs:
        _made.append(path)
    return path


def pytest_configure(config):
    tempfile.mkdtemp = _noting_mkdtemp


def pytest_unconfigure(config):
    tempfile.mkdtemp = _real_mkdtemp


def _inside(path, root):
    try:
        return os.path.commonpath([os.path.realpath(path), os.path.realpath(root)]) == os.path.realpath(root)
    except ValueError:
        return False


@pytest.fixture(autouse=True)
def _twin_copies_cleaned_up(request, tmp_path_factory):
    """Runs around every test, outside its other fixtures."""
    del _made[:]
    yield
    pytest_area = tmp_path_factory.getbasetemp()
    left = [p for p in _made if os.path.isdir(p) and not _inside(p, pytest_area)]
    del _made[:]
    for path in left:
        shutil.rmtree(path, ignore_errors=True)
    if left:
        _left[request.node.nodeid] = len(left)


def pytest_terminal_summary(terminalreporter):
    if not _left:
        return
    terminalreporter.section("twin copies left behind")
    terminalreporter.write_line(
        "%d private twin copies were left by %d tests (removed after each): terminate the twins a test makes,"
        " or remove the directory of one never initialised" % (sum(_left.values()), len(_left)))
    for nodeid, count in sorted(_left.items()):
        terminalreporter.write_line("  %d  %s" % (count, nodeid))
