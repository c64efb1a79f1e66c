"""Fixtures of the twin runtime tests, a plugin of the suite (see conftest.py).
The runtime test modules take `tmproot` for every test through their marks."""

import os
import shutil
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
