"""Twin copies left behind, a plugin of the suite (see conftest.py).

The twin runtime gives every wrapper a private copy of its library in a
directory of its own, made by `tempfile.mkdtemp()` without arguments, and only
`terminate` removes it. A test that drops a wrapper without terminating it
(or one never initialised, which cannot be terminated) leaves that directory
in the temporary root. Every such directory this process makes is noted with
the test that made it; one still there once the test's own fixtures are done
is removed, and the test fails for it: a test terminates the twins it makes. Directories under pytest's own temporary area (`tmproot`) are left
to pytest.
"""

import os
import shutil
import tempfile

import pytest

_real_mkdtemp = tempfile.mkdtemp
_made = []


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
        pytest.fail("%d private twin copies left behind (removed now): terminate the twins the test makes,"
                    " or remove the directory of one never initialised" % len(left), pytrace=False)
