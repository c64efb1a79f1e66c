import os

import pytest

import twx_api

# The package directory itself, so that modules can also be imported under
# their bare names, as the package's own modules import one another.
PACKAGE_DIR = os.path.dirname(twx_api.__file__)


@pytest.fixture
def bare_path(monkeypatch):
    monkeypatch.syspath_prepend(PACKAGE_DIR)
    return PACKAGE_DIR

pytest_plugins = ["support.fixtures", "support.twin_runtime", "support.leftovers", "support.timeout_backstop"]
