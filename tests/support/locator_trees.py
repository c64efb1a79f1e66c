"""Small twin artifact trees and catalogue files for the locator tests.

The locator finds its default locations from the module's own file, so
`isolate` points that file into a temporary tree, clears the environment
variable and empties the memo caches; every search then stays inside tmp.
"""

import types
from pathlib import Path

import yaml

ENV = "TWX_API_VIRTUAL_ASSETS_ROOT"
INTEL = "Intel_x8664Linux64"
AMD = "AMD_x8664Linux64"


def touch(path):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("")
    return path


def artifact_dir(directory, models=("YL50_5",), targets=(INTEL,), ext="so", bindings=True, libraries=True):
    """A bindings directory holding bindings_<M>_<T>.py and lib<M>_<T>.<ext>."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for model in models:
        for target in targets:
            if bindings:
                touch(directory / f"bindings_{model}_{target}.py")
            if libraries:
                touch(directory / f"lib{model}_{target}.{ext}")
    return directory


def write_catalogue(path, data):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        path.write_text(data, encoding="utf-8")
    else:
        path.write_text(yaml.safe_dump(data, sort_keys=False), encoding="utf-8")
    return path


def twin_entry(key, library=None, py_bindings=None, **extra):
    entry = {"simulation": {"dtwin_model": {key: {}}}}
    if library is not None:
        entry["simulation"]["dtwin_model"][key]["library"] = library
    if py_bindings is not None:
        entry["simulation"]["dtwin_model"][key]["py_bindings"] = py_bindings
    entry.update(extra)
    return entry


def fake_platform(system, machine="x86_64", processor="x86_64"):
    """Stand-in for the platform module; a value that is an exception is raised."""

    def query(value):
        def call():
            if isinstance(value, BaseException):
                raise value
            return value

        return call

    return types.SimpleNamespace(system=query(system), machine=query(machine), processor=query(processor))


def clear_memos(loc):
    """Forget the memoised catalogues and the default catalogue location."""
    loc.load_actuator_library.cache_clear()
    loc._get_library_path.cache_clear()


def isolate(monkeypatch, tmp_path, loc):
    """Pretend the module lies in tmp/site/pkg/twx_api; returns tmp/site/pkg."""
    package_parent = tmp_path / "site" / "pkg"
    (package_parent / "twx_api").mkdir(parents=True)
    monkeypatch.setattr(loc, "__file__", str(package_parent / "twx_api" / "_twin_locator.so"))
    monkeypatch.delenv(ENV, raising=False)
    clear_memos(loc)
    return package_parent
