"""The locator without its optional libraries, each case in a fresh interpreter
whose import system refuses the blocked names."""

import os
import subprocess
import sys
import textwrap

import pytest

import twx_api

SITE = os.path.dirname(os.path.dirname(twx_api.__file__))

PRELUDE = """
import sys

class Blocker:
    def __init__(self, names, error):
        self.names, self.error = names, error

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in self.names:
            raise self.error(f"blocked {{name}}")
        return None

sys.meta_path.insert(0, Blocker({blocked!r}, {error}))
"""


def run(blocked, body, error="ImportError"):
    script = PRELUDE.format(blocked=set(blocked), error=error) + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=SITE)
    env.pop("TWX_API_VIRTUAL_ASSETS_ROOT", None)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.timeout(60)
def test_local_replacements_without_either_library(tmp_path):
    catalogue = tmp_path / "c.yaml"
    catalogue.write_text("{}")
    result = run(
        {"pydantic", "yaml"},
        f"""
        import types
        import warnings
        warnings.simplefilter("error")  # falling back is silent
        from twx_api import _twin_locator as loc

        assert loc.yaml is None
        local = ["ValidationError", "ConfigDict", "BaseModel"]
        assert [k for k in vars(loc) if k in local] == local  # defined in this order
        assert loc.BaseModel.__bases__ == (object,) and loc.BaseModel.__doc__ is None
        assert loc.BaseModel.model_config == {{}}
        assert loc.ActuatorBaseModel.model_config == {{"extra": "allow"}}
        assert loc.SimulationSpec.model_config is loc.ActuatorBaseModel.model_config
        assert loc.ValidationError.__bases__ == (ValueError,) and loc.ValidationError.__doc__ is None
        assert loc.ConfigDict(a=1) == {{"a": 1}} and loc.ConfigDict() is not loc.ConfigDict()
        try:
            loc.ConfigDict({{"a": 1}})
        except TypeError:
            pass
        else:
            raise AssertionError("positional ConfigDict accepted")

        odd = {{"gear_ratio": [1], "technical_specifications": "text"}}
        assert loc.ActuatorLibraryEntry.model_validate(odd) is odd
        class D(dict):
            pass
        d = D()
        assert loc.ActuatorLibraryEntry.model_validate(value=d) is d
        for cls, value in [(loc.ActuatorLibraryEntry, []), (loc.SimulationSpec, "text"),
                           (loc.ActuatorLibraryEntry, types.MappingProxyType({{}}))]:
            try:
                cls.model_validate(value)
            except ValueError as exc:
                assert type(exc) is loc.ValidationError
                assert str(exc) == cls.__name__ + " expects a mapping", str(exc)
            else:
                raise AssertionError("accepted " + repr(value))

        try:
            loc.load_actuator_library_data("missing.yaml")
        except FileNotFoundError as exc:
            assert str(exc) == "Actuator library not found: missing.yaml"
        try:
            loc.load_actuator_library_data({str(catalogue)!r})
        except ImportError as exc:
            assert str(exc) == "PyYAML is required to load actuator library files."
        else:
            raise AssertionError("loaded without a YAML reader")
        print("checked")
        """,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "checked\n"


@pytest.mark.timeout(60)
def test_catalogue_without_the_validation_library(tmp_path):
    catalogue = tmp_path / "data" / "assets" / "actuators" / "actuators_library.yaml"
    catalogue.parent.mkdir(parents=True)
    catalogue.write_text("actuators:\n  A:\n    gear_ratio: [1]\n  B: 5\n")
    result = run(
        {"pydantic"},
        f"""
        from twx_api import _twin_locator as loc

        assert loc.yaml is not None and loc.BaseModel.__module__ == loc.__name__
        data = {{"actuators": {{"A": {{"gear_ratio": [1], "simulation": {{"dtwin_model": {{"k": None}}}}}}}}}}
        assert loc.validate_actuator_library_data(data, "S") is data
        try:
            loc.load_actuator_library_data({str(catalogue)!r})
        except ValueError as exc:
            assert str(exc) == "Invalid {catalogue}: actuator 'B' must map to a YAML object", str(exc)
        else:
            raise AssertionError("non-mapping entry accepted")

        # the validation error of the module's namespace is the one caught
        class Entry:
            @classmethod
            def model_validate(cls, value):
                raise loc.ValidationError("")
        loc.ActuatorLibraryEntry = Entry
        try:
            loc.validate_actuator_library_data({{"N": {{}}}}, "S")
        except ValueError as exc:
            assert str(exc) == "Invalid actuator 'N' in S: Invalid S:N", str(exc)
            assert type(exc.__cause__) is loc.ValidationError
        print("checked")
        """,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "checked\n"


@pytest.mark.timeout(60)
def test_only_the_yaml_reader_missing():
    result = run(
        {"yaml"},
        """
        import pydantic
        from twx_api import _twin_locator as loc
        assert loc.yaml is None and loc.BaseModel is pydantic.BaseModel
        print("checked")
        """,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "checked\n"


@pytest.mark.timeout(60)
def test_other_import_errors_propagate():
    result = run(
        {"pydantic"},
        """
        try:
            from twx_api import _twin_locator
        except ImportError as exc:  # the extension loader wraps what the init raised
            print("raised", repr(exc.__cause__))
        """,
        error="RuntimeError",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "raised RuntimeError('blocked pydantic')\n"
