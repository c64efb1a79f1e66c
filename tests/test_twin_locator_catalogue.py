"""Catalogue records, entry validation, file loading, lookup and memoising."""

import collections
import dataclasses
import types
from pathlib import Path

import pydantic
import pytest

from support.locator_trees import clear_memos, isolate, touch, twin_entry, write_catalogue
from twx_api import _twin_locator as loc

KEY = "test_key"


@pytest.fixture
def site(monkeypatch, tmp_path):
    """An isolated package location; the platform key is fixed to KEY."""
    root = isolate(monkeypatch, tmp_path, loc)
    monkeypatch.setattr(loc, "_get_platform_key", lambda: KEY)
    yield root
    clear_memos(loc)


@pytest.fixture
def permissive(monkeypatch):
    """Entry check reduced to the structural one, as without the validation library."""

    class Entry:
        @classmethod
        def model_validate(cls, value):
            return value

    monkeypatch.setattr(loc, "ActuatorLibraryEntry", Entry)


class StrSub(str):
    pass


class DictSub(dict):
    pass


# ------------------------------------------------------------------ records


def test_records_are_plain_dataclasses():
    assert [f.name for f in dataclasses.fields(loc.DTwinPaths)] == ["library", "py_bindings"]
    assert [f.name for f in dataclasses.fields(loc.ActuatorSpec)] == ["name", "dtwin_paths", "mujoco_config", "raw_spec"]
    assert loc.DTwinPaths.__doc__ == "Digital-twin library and bindings paths."
    assert loc.ActuatorSpec.__doc__ == "Specification for an actuator type loaded from the actuator library."
    assert loc.DTwinPaths.__annotations__ == {"library": "Path | None", "py_bindings": "Path | None"}
    assert loc.ActuatorSpec.__bases__ == (object,)

    assert loc.DTwinPaths(None, None) == loc.DTwinPaths(library=None, py_bindings=None)
    spec = loc.ActuatorSpec("A")
    assert (spec.dtwin_paths, spec.mujoco_config, spec.raw_spec) == (None, None, None)
    assert spec == loc.ActuatorSpec(name="A") and spec != loc.ActuatorSpec("B")
    assert repr(spec) == "ActuatorSpec(name='A', dtwin_paths=None, mujoco_config=None, raw_spec=None)"
    spec.name = "C"  # mutable
    assert spec.name == "C"
    for record in (spec, loc.DTwinPaths(1, 2)):
        with pytest.raises(TypeError):
            hash(record)
    with pytest.raises(TypeError):
        loc.DTwinPaths(library="x")
    with pytest.raises(TypeError):
        loc.ActuatorSpec()


# --------------------------------------------------------------- models

MODEL_NAMES = [
    "ActuatorBaseModel", "DTwinPlatformSpec", "ProductOverview", "RatedOperatingPoint", "PeakOperatingPoint",
    "OperatingPoints", "PerformanceSpec", "TemperatureThresholds", "InternalTemperatureLimits", "SafetyLimits",
    "GeometrySpec", "InertiaSpec", "FrictionSpec", "PackagingConnectivity", "MechanicalSpec", "ElectricalSpec",
    "TechnicalSpecifications", "SimulationSpec", "ControlSpec", "ActuatorLibraryEntry",
]


def test_import_defines_names_in_order():
    names = [k for k in vars(loc) if not k.startswith("__")]
    head = ["os", "platform", "re", "dataclass", "lru_cache", "Path", "Any",
            "BaseModel", "ConfigDict", "ValidationError", "yaml", "DTwinPaths", "ActuatorSpec"] + MODEL_NAMES
    assert names[: len(head)] == head
    rest = names[len(head):]  # then the functions, and the limit constants among them
    assert "load_actuator_library" in rest and "SAFETY_FACTOR_PEAK_TO_STALL" in rest


def test_model_tree_uses_the_validation_library():
    assert loc.BaseModel is pydantic.BaseModel and loc.ValidationError is pydantic.ValidationError
    base = loc.ActuatorBaseModel
    assert base.__bases__ == (pydantic.BaseModel,) and base.model_config["extra"] == "allow"
    for name in MODEL_NAMES[1:]:
        model = getattr(loc, name)
        assert model.__bases__ == (base,) and model.__doc__ is None, name
        assert all(f.default is None for f in model.model_fields.values()), name
    assert loc.OperatingPoints.__annotations__ == {
        "rated": "RatedOperatingPoint | None",
        "peak": "PeakOperatingPoint | None",
    }
    assert list(loc.ProductOverview.__annotations__) == [
        "product_name", "description", "manufacturer", "actuator_type", "full_revision_id", "size_class"]
    assert loc.SimulationSpec.__annotations__["dtwin_model"] == "dict[str, DTwinPlatformSpec] | None"
    assert list(loc.ActuatorLibraryEntry.__annotations__)[-4:] == [
        "product_overview", "technical_specifications", "simulation", "control"]


@pytest.mark.parametrize(
    "entry, parsed",
    [
        ({}, {"": (loc.ActuatorLibraryEntry, {}), "gear_ratio": None, "technical_specifications": None,
              "simulation": None, "control": None}),
        ({"extra": 1, "technical_specifications": {"x": [1], "mechanical": {"y": 2, "geometry": {"z": "w"}}}},
         {"": (loc.ActuatorLibraryEntry, {"extra": 1}),
          "technical_specifications": (loc.TechnicalSpecifications, {"x": [1]}),
          "technical_specifications.mechanical": (loc.MechanicalSpec, {"y": 2}),
          "technical_specifications.mechanical.geometry": (loc.GeometrySpec, {"z": "w"}),
          "technical_specifications.performance": None}),
        ({"technical_specifications": None, "simulation": {"dtwin_model": None, "mujoco": None}},
         {"technical_specifications": None, "simulation": (loc.SimulationSpec, {}),
          "simulation.dtwin_model": None, "simulation.mujoco": None}),
        ({"gear_ratio": None, "control": {"default_parameters": {"kp": 1, "ki": 0.5, "kd": None}}},
         {"gear_ratio": None, "control": (loc.ControlSpec, {}),
          "control.default_parameters": {"kp": 1, "ki": 0.5, "kd": None}}),
        ({"simulation": {"dtwin_model": {"any_key": {"library": "a.so", "py_bindings": None}}, "mujoco": {"a": [1]}}},
         {"simulation.dtwin_model": {"any_key": loc.DTwinPlatformSpec(library="a.so", py_bindings=None)},
          "simulation.mujoco": {"a": [1]}}),
        ({"type": "servo", "gear_ratio": 9, "peak_torque": 9.5},
         {"type": "servo", "gear_ratio": 9.0, "peak_torque": 9.5, "simulation": None}),
    ],
)
def test_valid_entries(entry, parsed):
    """`parsed` maps a dotted path in the result to its value, or to (model
    class, its extra keys) for a section parsed into a model."""
    result = loc.ActuatorLibraryEntry.model_validate(entry)
    for path, expected in parsed.items():
        value = result
        for name in filter(None, path.split(".")):
            value = getattr(value, name)
        if isinstance(expected, tuple):
            cls, extra = expected
            assert type(value) is cls and value.model_extra == extra, path
        else:
            assert value == expected and type(value) is type(expected), path
    # Nothing given is lost, and nothing is added that was not given.
    assert result.model_dump(exclude_unset=True) == entry


@pytest.mark.parametrize(
    "entry",
    [
        {"gear_ratio": [1]},
        {"technical_specifications": "text"},
        {"simulation": {"dtwin_model": {"k": {"library": 5}}}},
        {"control": {"default_parameters": {"kp": "fast"}}},
    ],
)
def test_invalid_entries(entry):
    with pytest.raises(pydantic.ValidationError):
        loc.ActuatorLibraryEntry.model_validate(entry)


# ---------------------------------------------------- failure summary


class FakeError(Exception):
    def __init__(self, records):
        super().__init__("")
        self.records = records

    def errors(self):
        return self.records


def records(n):
    return [{"loc": ("f", i), "msg": f"bad {i}"} for i in range(n)]


@pytest.mark.parametrize(
    "exc, expected",
    [
        (FakeError(records(1)), "f.0: bad 0"),
        (FakeError(records(5)), "f.0: bad 0; f.1: bad 1; f.2: bad 2; f.3: bad 3; f.4: bad 4"),
        (FakeError(records(7)), "f.0: bad 0; f.1: bad 1; f.2: bad 2; f.3: bad 3; f.4: bad 4; ... (+2 more)"),
        (FakeError([{"loc": (), "msg": "whole"}, {"msg": "no loc"}]), "whole; no loc"),
        (FakeError([{"loc": ("a", "b")}]), "a.b: invalid value"),
        (FakeError([{"loc": ("n",), "msg": 3}]), "n: 3"),
        (FakeError([]), "Invalid SRC"),
        (ValueError(""), "Invalid SRC"),
        (ValueError("plain text"), "plain text"),
    ],
)
def test_format_validation_error(exc, expected):
    assert loc._format_validation_error(exc, "SRC") == expected


def test_summary_of_a_real_validation_error():
    with pytest.raises(pydantic.ValidationError) as info:
        loc.ActuatorLibraryEntry.model_validate({"gear_ratio": "x", "mass": "y"})
    summary = loc._format_validation_error(info.value, "S")
    assert summary.startswith("gear_ratio: ") and "; mass: " in summary


# ----------------------------------------------------------- validation


@pytest.mark.parametrize(
    "data, message",
    [
        ({"actuators": None}, "Invalid SRC: 'actuators' must be a mapping of name -> spec"),
        ({"actuators": [1]}, "Invalid SRC: 'actuators' must be a mapping of name -> spec"),
        ({"actuators": 3}, "Invalid SRC: 'actuators' must be a mapping of name -> spec"),
        ({"A": {}, "B": 5}, "Invalid SRC: actuator 'B' must map to a YAML object"),
        ({"actuators": {7: [1]}}, "Invalid SRC: actuator '7' must map to a YAML object"),
    ],
)
def test_validation_structure_errors(data, message):
    with pytest.raises(ValueError) as info:
        loc.validate_actuator_library_data(data, "SRC")
    assert str(info.value) == message


def test_validation_names_the_first_bad_entry_and_chains_the_cause():
    data = {"actuators": {"ok": {"extra": 1}, "bad": {"gear_ratio": [1]}, "worse": 5}, "other": 5}
    with pytest.raises(ValueError) as info:
        loc.validate_actuator_library_data(data, source="lib.yaml")
    text = str(info.value)
    assert text.startswith("Invalid actuator 'bad' in lib.yaml: gear_ratio: ")
    assert isinstance(info.value.__cause__, pydantic.ValidationError)


def test_validation_returns_the_data_unchanged():
    data = {"actuators": {"A": {"gear_ratio": "7.5"}}, "ignored": [1, 2]}
    assert loc.validate_actuator_library_data(data) is data
    assert data["actuators"]["A"]["gear_ratio"] == "7.5"
    assert loc.validate_actuator_library_data({"actuators": {}}) == {"actuators": {}}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: loc.validate_actuator_library_data(None), "expected dict, got NoneType)"),
        (lambda: loc.validate_actuator_library_data(DictSub()), "expected dict, got DictSub). Subclasses"),
        (lambda: loc.validate_actuator_library_data({}, Path("x")), "'source' has incorrect type (expected str, got PosixPath)"),
        (lambda: loc.validate_actuator_library_data(None, None), "'data' has incorrect type"),
        (lambda: loc._format_validation_error(ValueError(), StrSub("x")), "expected str, got StrSub). Subclasses"),
        (lambda: loc.iter_actuator_library_entries([("a", {})]), "'data' has incorrect type (expected dict, got list)"),
        (lambda: loc.validate_actuator_library_data({}, "s", "extra"), "positional argument"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


# -------------------------------------------------------------- walking


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"actuators": {1: {}, "B": 5}, "C": {}}, [(1, {}), ("B", 5)]),
        ({1: {"a": 1}, "B": 5, "C": {}}, [("1", {"a": 1}), ("C", {})]),
        ({"actuators": [1], "A": {}}, [("A", {})]),
        ({"actuators": {"x": {}}}, [("x", {})]),
        ({}, []),
    ],
)
def test_walk(data, expected):
    assert list(loc.iter_actuator_library_entries(data)) == expected


def test_walk_is_lazy_and_sees_size_changes():
    data = {"A": {}}
    walk = loc.iter_actuator_library_entries(data)
    assert isinstance(walk, types.GeneratorType) and walk.__name__ == "iter_actuator_library_entries"
    data["actuators"] = {"N": {}}  # decided at the first item, not at the call
    assert iter(walk) is walk
    assert next(walk) == ("N", {})
    data["actuators"]["M"] = {}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        next(walk)
    assert list(walk) == []  # finished for good, as a generator is after an error

    closed = loc.iter_actuator_library_entries({"A": {}, "B": {}})
    assert next(closed) == ("A", {})
    closed.close()
    assert list(closed) == []


# -------------------------------------------------------------- loading


@pytest.mark.parametrize("text", ["", "null\n", "false\n", "0\n", "''\n", "[]\n", "{}\n"])
def test_load_empty_documents(tmp_path, text):
    path = write_catalogue(tmp_path / "c.yaml", text)
    assert loc.load_actuator_library_data(str(path)) == {}


@pytest.mark.parametrize("text", ["[1, 2]\n", "5\n", "some text\n"])
def test_load_top_level_not_a_mapping(tmp_path, text):
    path = write_catalogue(tmp_path / "c.yaml", text)
    with pytest.raises(ValueError, match=f"^Invalid actuator library at {path}: top-level YAML must be a mapping$"):
        loc.load_actuator_library_data(path)


def test_load_reports_source_path_and_uses_the_safe_loader(tmp_path):
    path = write_catalogue(tmp_path / "c.yaml", {"A": 3})
    with pytest.raises(ValueError, match=f"^Invalid {path}: actuator 'A' must map to a YAML object$"):
        loc.load_actuator_library_data(path)
    unsafe = write_catalogue(tmp_path / "u.yaml", "A: !!python/object/apply:os.system ['true']\n")
    with pytest.raises(loc.yaml.YAMLError):
        loc.load_actuator_library_data(unsafe)


def test_load_missing_file_and_missing_reader(tmp_path, monkeypatch):
    monkeypatch.setattr(loc, "yaml", None)
    with pytest.raises(FileNotFoundError, match="^Actuator library not found: nope/c.yaml$"):
        loc.load_actuator_library_data("nope//c.yaml")
    path = write_catalogue(tmp_path / "c.yaml", "{}")
    with pytest.raises(ImportError, match=r"^PyYAML is required to load actuator library files\.$"):
        loc.load_actuator_library_data(path)


def test_load_directory_fails_when_opened(tmp_path):
    with pytest.raises(IsADirectoryError):
        loc.load_actuator_library_data(tmp_path)


def test_load_keeps_values_as_read(tmp_path):
    path = write_catalogue(tmp_path / "c.yaml", 'actuators:\n  A:\n    gear_ratio: "7.5"\nnotes: [1]\n')
    assert loc.load_actuator_library_data(path) == {"actuators": {"A": {"gear_ratio": "7.5"}}, "notes": [1]}


@pytest.mark.parametrize("failure", [None, ValueError("parser broke")])
def test_load_reads_utf8_and_always_closes_the_file(tmp_path, monkeypatch, failure):
    path = write_catalogue(tmp_path / "c.yaml", "{}")
    seen = []

    def safe_load(stream):
        seen.append(stream)
        assert stream.encoding == "utf-8" and not stream.closed
        if failure is not None:
            raise failure
        return {"A": {}}

    monkeypatch.setattr(loc, "yaml", types.SimpleNamespace(safe_load=safe_load))
    if failure is None:
        assert loc.load_actuator_library_data(path) == {"A": {}}
    else:
        with pytest.raises(ValueError) as info:
            loc.load_actuator_library_data(path)
        assert info.value is failure  # passed on unchanged
    assert len(seen) == 1 and seen[0].closed


# --------------------------------------------------------- catalogue lookup


def default_catalogue(site, data):
    return write_catalogue(site / "data" / "assets" / "actuators" / "actuators_library.yaml", data)


def test_default_catalogue_builds_specs(site, tmp_path):
    absolute = str(tmp_path / "abs" / "libA.so")
    default_catalogue(
        site,
        {
            "actuators": {
                "REL": twin_entry(KEY, library="x/lib.so", py_bindings="x/bindings.py",
                                  simulation_extra=1),
                "ABS": twin_entry(KEY, library=absolute),
                "EMPTY": twin_entry(KEY, library="", py_bindings=""),
                "OTHER": twin_entry("other_key", library="x/lib.so"),
                "BARE": {"type": "servo"},
            }
        },
    )
    specs = loc.load_actuator_library()
    assert list(specs) == ["REL", "ABS", "EMPTY", "OTHER", "BARE"]
    data_dir = site.resolve() / "data"
    rel = specs["REL"]
    assert rel.dtwin_paths == loc.DTwinPaths(library=data_dir / "x/lib.so", py_bindings=data_dir / "x/bindings.py")
    assert specs["ABS"].dtwin_paths == loc.DTwinPaths(library=Path(absolute), py_bindings=None)
    for name in ("EMPTY", "OTHER", "BARE"):
        assert specs[name].dtwin_paths is None
    assert specs["BARE"].raw_spec == {"type": "servo"} and specs["BARE"].mujoco_config is None
    data = loc.load_actuator_library_data(loc._get_library_path())
    assert rel.raw_spec == data["actuators"]["REL"]


def test_twin_paths_are_relative_to_the_resolved_catalogue(site, tmp_path, monkeypatch):
    real = write_catalogue(tmp_path / "real" / "x" / "y" / "c.yaml",
                           {"A": twin_entry(KEY, library="lib.so", py_bindings="b.py"), "B": {}})
    linked = tmp_path / "l1" / "l2" / "l3"
    linked.parent.mkdir(parents=True)
    linked.symlink_to(real.parent, target_is_directory=True)
    keys = []
    monkeypatch.setattr(loc, "_get_platform_key", lambda: keys.append(1) or KEY)
    specs = loc.load_actuator_library(linked / "c.yaml")
    base = (tmp_path / "real").resolve()  # links followed before going up
    assert specs["A"].dtwin_paths == loc.DTwinPaths(library=base / "lib.so", py_bindings=base / "b.py")
    loc.load_actuator_library(str(real))
    assert keys == [1, 1]  # asked once per load of two entries, not per entry


def test_spec_shares_raw_entry_and_mujoco_config(site, tmp_path, monkeypatch):
    path = write_catalogue(tmp_path / "a" / "b" / "c.yaml", {"M": {"simulation": {"mujoco": {"xml": "m.xml"}}}})
    loaded = {}
    real = loc.load_actuator_library_data

    def spy(p):
        loaded["data"] = real(p)
        return loaded["data"]

    monkeypatch.setattr(loc, "load_actuator_library_data", spy)
    spec = loc.get_actuator_spec("M", str(path))
    assert spec.raw_spec is loaded["data"]["M"]
    assert spec.mujoco_config is loaded["data"]["M"]["simulation"]["mujoco"]


@pytest.mark.parametrize(
    "entry",
    [
        {"simulation": None},
        {"simulation": {"dtwin_model": None, "mujoco": {"a": 1}}},
        {"simulation": {"dtwin_model": {KEY: None}}},
    ],
)
def test_null_sections_read_as_missing(site, tmp_path, permissive, entry):
    path = write_catalogue(tmp_path / "c.yaml", {"A": entry})
    spec = loc.get_actuator_spec("A", path)
    assert spec.dtwin_paths is None and spec.raw_spec == entry


@pytest.mark.parametrize(
    "entry, error",
    [
        ({"simulation": {"dtwin_model": {KEY: {"library": 5}}}}, TypeError),
        ({"simulation": {"dtwin_model": {KEY: "text"}}}, AttributeError),
    ],
)
def test_bad_twin_entries_abandon_the_load(site, tmp_path, permissive, entry, error):
    path = write_catalogue(tmp_path / "c.yaml", {"A": entry})
    with pytest.raises(error):
        loc.load_actuator_library(path)
    assert loc.load_actuator_library.cache_info().currsize == 0


def test_memoising_by_argument(site, tmp_path):
    path = write_catalogue(tmp_path / "c.yaml", {"A": {}})
    first = loc.load_actuator_library(str(path))
    assert loc.load_actuator_library(str(path)) is first
    by_path = loc.load_actuator_library(path)
    assert by_path == first and by_path is not first
    write_catalogue(path, {"B": {}})  # not seen while cached
    assert list(loc.load_actuator_library(str(path))) == ["A"]

    others = [write_catalogue(tmp_path / f"c{i}.yaml", {f"N{i}": {}}) for i in range(8)]
    for other in others:
        loc.load_actuator_library(str(other))
    reloaded = loc.load_actuator_library(str(path))  # evicted: read again
    assert reloaded is not first and list(reloaded) == ["B"]


def test_default_keys_and_shared_mutable_mapping(site):
    default_catalogue(site, {"B": {}, "A": {}})
    loc.load_actuator_library().pop("A")
    assert loc.get_actuator_spec("A").name == "A"
    loc.load_actuator_library(None).pop("A")
    with pytest.raises(KeyError):
        loc.get_actuator_spec("A")
    assert loc.list_available_actuators(library_path=None) == ["B"]  # no bindings root: catalogue road


def test_lookup_errors(site, tmp_path):
    path = write_catalogue(tmp_path / "c.yaml", {"B": {}, "A": {}})
    with pytest.raises(KeyError) as info:
        loc.get_actuator_spec("C", path)
    assert info.value.args == ("Actuator 'C' not found. Available: A, B",)
    empty = write_catalogue(tmp_path / "e.yaml", "")
    with pytest.raises(KeyError) as info:
        loc.get_actuator_spec("C", empty)
    assert info.value.args == ("Actuator 'C' not found. Available: ",)
    for bad, type_name in [(None, "NoneType"), (StrSub("A"), "StrSub"), (1, "int")]:
        with pytest.raises(TypeError, match=rf"'name' has incorrect type \(expected str, got {type_name}\)"):
            loc.get_actuator_spec(bad, path)


def test_number_names_in_a_nested_catalogue(site, tmp_path):
    path = write_catalogue(tmp_path / "c.yaml", "actuators:\n  1: {}\n  B: {}\n")
    assert list(loc.load_actuator_library(path)) == [1, "B"]
    with pytest.raises(TypeError):  # sorting names of mixed types for the message
        loc.get_actuator_spec("1", path)


def test_missing_catalogue_paths(site, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match="^Actuator library not found: rel/c.yaml$"):
        loc.load_actuator_library("./rel//c.yaml")
    with pytest.raises(IsADirectoryError):
        loc.load_actuator_library("")
    with pytest.raises(TypeError):
        loc.load_actuator_library([])  # unhashable: refused before anything is read
    with pytest.raises(FileNotFoundError, match="^Could not find a project root with data/assets"):
        loc.get_actuator_spec("A")
    # the failure was not memoised: the catalogue is found once it exists
    default_catalogue(site, {"A": {}})
    assert loc.get_actuator_spec("A").name == "A"


def test_default_path_is_memoised(site, tmp_path, monkeypatch):
    (site / "data" / "assets").mkdir(parents=True)
    first = loc._get_library_path()
    assert first == site.resolve() / "data" / "assets" / "actuators" / "actuators_library.yaml"
    other = tmp_path / "other"
    (other / "data" / "assets").mkdir(parents=True)
    monkeypatch.setenv("TWX_API_VIRTUAL_ASSETS_ROOT", str(other))
    assert loc._get_library_path() is first
    loc._get_library_path.cache_clear()
    assert loc._get_library_path() == other / "data" / "assets" / "actuators" / "actuators_library.yaml"


def test_listing_roads(site, tmp_path, monkeypatch):
    path = write_catalogue(tmp_path / "c.yaml", {"Z": {}, "A": {}})
    default_catalogue(site, {"Z": {}, "A": {}})
    assert loc.list_available_actuators() == ["Z", "A"]  # no bindings root anywhere

    bindings = site / "data" / "assets" / "actuators" / "digital_twin_libs_bindings"
    touch(bindings / "bindings_x.py")
    touch(bindings / "libfoo")
    assert loc.list_available_actuators() == []  # a root without models: catalogue not consulted

    monkeypatch.setattr(loc, "list_available_dtwin_artifacts", lambda: None)
    assert loc.list_available_actuators() is None
    monkeypatch.setattr(loc, "list_available_dtwin_artifacts", lambda: [])
    assert loc.list_available_actuators() == []
    assert loc.list_available_actuators(str(path)) == ["Z", "A"]  # a path takes the catalogue road

    monkeypatch.setattr(loc, "list_available_dtwin_artifacts", lambda: ("X",))
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        loc.list_available_actuators()
    # the interpreter's full type name, as every "Expected X, got Y" gives it
    monkeypatch.setattr(loc, "list_available_dtwin_artifacts", lambda: collections.OrderedDict())
    with pytest.raises(TypeError, match="^Expected list, got collections.OrderedDict$"):
        loc.list_available_actuators()

    def broken():
        raise PermissionError("denied")

    monkeypatch.setattr(loc, "list_available_dtwin_artifacts", broken)
    with pytest.raises(PermissionError):
        loc.list_available_actuators()


def test_signatures_and_docstrings():
    import inspect

    assert str(inspect.signature(loc.get_actuator_spec)) == (
        "(name: 'str', library_path: 'str | Path | None' = None) -> 'ActuatorSpec'")
    assert str(inspect.signature(loc.validate_actuator_library_data)) == (
        "(data: 'dict[str, Any]', source: 'str' = 'actuators_library.yaml') -> 'dict[str, Any]'")
    assert loc._get_library_path.__doc__ == "Get the default path to ``actuators_library.yaml``."
    assert loc.load_actuator_library.__doc__.startswith("Load the actuator library from YAML.")
    assert loc.load_actuator_library.cache_info().maxsize == 8
    assert loc.iter_actuator_library_entries.__doc__ == (
        "Yield ``(name, spec)`` pairs from validated actuator-library data.")
    assert not hasattr(loc, "__all__")


def test_loads_under_bare_and_package_names(bare_path, monkeypatch):
    import importlib
    import sys

    monkeypatch.delitem(sys.modules, "_twin_locator", raising=False)
    bare = importlib.import_module("_twin_locator")
    try:
        assert bare is not loc and bare.ActuatorLibraryEntry is not loc.ActuatorLibraryEntry
        assert bare.ActuatorSpec.__module__ == "_twin_locator"
        assert bare.load_actuator_library is not loc.load_actuator_library  # separate caches
        nested_bad = {"technical_specifications": {"performance": {"operating_points": {"rated": {"rated_torque_Nm": "x"}}}}}
        for module in (bare, loc):  # nested models resolved in each module's own namespace
            with pytest.raises(pydantic.ValidationError):
                module.ActuatorLibraryEntry.model_validate(nested_bad)
    finally:
        sys.modules.pop("_twin_locator", None)
