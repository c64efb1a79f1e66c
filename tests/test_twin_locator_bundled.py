"""The default search finds the stand-in twins and catalogue built beside the
package, with no environment variable and no explicit path."""

import math
import platform

import pytest

from support.locator_trees import clear_memos
from twx_api import _twin_locator as loc

pytestmark = pytest.mark.skipif(platform.system() != "Linux", reason="stand-in twins are built for Linux only")


@pytest.fixture(autouse=True)
def defaults(monkeypatch):
    monkeypatch.delenv("TWX_API_VIRTUAL_ASSETS_ROOT", raising=False)
    clear_memos(loc)
    yield
    clear_memos(loc)


def test_bundled_catalogue_and_artifacts_agree():
    catalogue = loc.load_actuator_library()
    assert catalogue, "the bundled catalogue lists no actuator"
    assert loc._get_library_path().is_file()
    assert loc.list_available_actuators() == sorted(catalogue)  # artifact road, no path given
    targets = loc.platform_artifact_targets()
    for name in catalogue:
        spec = loc.get_actuator_spec(name)
        assert spec.dtwin_paths.library.is_file() and spec.dtwin_paths.py_bindings.is_file(), name
        resolved = loc.resolve_dtwin_artifacts(name)
        assert resolved.library.parent == loc.find_dtwin_bindings_root()
        assert resolved.library.name == f"lib{name}_{targets[0]}.so"
        assert resolved.py_bindings.name == f"bindings_{name}_{targets[0]}.py" and resolved.py_bindings.is_file()


def test_bundled_ratings_give_limits():
    for name, spec in loc.load_actuator_library().items():
        torque = loc.resolve_torque_limit(spec.raw_spec)
        speed = loc.resolve_speed_limit(spec.raw_spec)
        assert torque > 0 and math.isfinite(torque), name
        assert speed > 0 and math.isfinite(speed), name
