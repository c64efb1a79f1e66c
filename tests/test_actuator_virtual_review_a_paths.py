"""Every path parameter of the virtual actuator takes text, a pathlib path or
any other os.PathLike, and uses the file-system text of what it was given."""

import pathlib

import pytest

from support.twins import CATALOGUE, bundled_twin
from support.virtual import tmproot  # noqa: F401
from twx_api._twin_runtime import ActuatorWrapper
from twx_api.tavric_actuator_virtual import TavricActuatorVirtual as V


class FsPath:
    """A path object of the caller's own: only os.fspath() gives its text."""

    def __init__(self, path):
        self._path = str(path)

    def __fspath__(self):
        return self._path


@pytest.fixture(autouse=True)
def no_assets_env(monkeypatch):
    monkeypatch.delenv("TWX_API_VIRTUAL_ASSETS_ROOT", raising=False)


@pytest.mark.parametrize("kind", [str, pathlib.Path, FsPath])
@pytest.mark.parametrize("attach, model", [
    (lambda act, p, files: act.set_actuator_from_paths(p(files.library), p(files.bindings)), "YL40"),
    (lambda act, p, files: act.set_actuator_from_paths(library_path=p(files.library),
                                                       bindings_path=p(files.bindings)), "YL40"),
    (lambda act, p, files: act.set_actuator("YL40", bindings_root=p(files.root)), "YL40"),
    (lambda act, p, files: act.set_actuator("YL50", library_path=p(CATALOGUE)), "YL50"),
])
def test_attach_takes_every_kind_of_path(kind, attach, model):
    act = V(address=18)
    twin = attach(act, kind, bundled_twin())
    assert isinstance(twin, ActuatorWrapper) and act.actuator is twin
    assert twin.get_address() == 18 and act.model == model


@pytest.mark.parametrize("kind", [str, pathlib.Path, FsPath])
def test_discover_takes_every_kind_of_path(kind):
    assert "YL40" in V.discover_available_actuators(kind(bundled_twin().root))
