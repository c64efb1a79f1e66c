"""Cost of the locator calls a user may loop over, each against the same
logic written as ordinary Python and measured in the same run.

1. get_actuator_spec on a memoised catalogue (one lookup per actuator object).
2. resolve_torque_limit and resolve_speed_limit on a full catalogue entry.
3. resolve_dtwin_artifacts on a small artifact tree (file-system bound).

    PYTHONPATH=build/dev-loc/pkg python3 bench/bench_twin_locator.py
"""

import glob
import os
import sys
import tempfile
from functools import lru_cache
from pathlib import Path

import yaml

from benchutil import best
from twx_api import _twin_locator as loc

ENTRY = {
    "technical_specifications": {
        "performance": {
            "operating_points": {
                "rated": {"rated_torque_Nm": 6.0, "rated_speed_rpm": 180.0},
                "peak": {"peak_torque_Nm": 18.0, "maximum_speed_rpm": None},
            }
        }
    }
}


# ------------------------------------------------------- Python baselines


@lru_cache(maxsize=8)
def py_load(library_path=None):
    return loc.load_actuator_library.__wrapped__(library_path)


def py_get_spec(name, library_path=None):
    if type(name) is not str:
        raise TypeError("name")
    library = py_load(library_path)
    if name not in library:
        raise KeyError(f"Actuator '{name}' not found. Available: {', '.join(sorted(library))}")
    return library[name]


def _points(raw_spec):
    if type(raw_spec) is not dict:
        raise TypeError("raw_spec")
    points = raw_spec.get("technical_specifications", {}).get("performance", {}).get("operating_points", {})
    return points.get("rated", {}) or {}, points.get("peak", {}) or {}


def py_torque(raw_spec):
    rated, peak = _points(raw_spec)
    if peak.get("stall_torque_Nm") is not None:
        return float(peak["stall_torque_Nm"])
    if peak.get("peak_torque_Nm") is not None:
        return float(peak["peak_torque_Nm"]) * loc.SAFETY_FACTOR_PEAK_TO_STALL
    if rated.get("rated_torque_Nm") is not None:
        return float(rated["rated_torque_Nm"]) * loc.SAFETY_FACTOR_RATED_TO_STALL
    return None


def py_speed(raw_spec):
    rated, peak = _points(raw_spec)
    if peak.get("maximum_speed_rpm") is not None:
        return float(peak["maximum_speed_rpm"]) * loc._RPM_TO_RAD_S
    if rated.get("rated_speed_rpm") is not None:
        return float(rated["rated_speed_rpm"]) * loc.SAFETY_FACTOR_RATED_TO_MAX_SPEED * loc._RPM_TO_RAD_S
    return None


def py_under(base):
    found = [base / "digital_twin_libs_bindings"]
    if base.is_dir():
        found += [p for p in sorted(base.glob("digital_twin_libs_bindings_*")) if p.is_dir()]
    return found


def py_find_root(search_root):
    roots = [Path(search_root)]
    env = os.environ.get("TWX_API_VIRTUAL_ASSETS_ROOT")
    if env:
        roots.append(Path(env))
    here = Path(loc.__file__).resolve().parents[1]
    for p in (here, here.parent):
        if p.resolve() not in roots:
            roots.append(p.resolve())
    candidates = []
    for r in roots:
        expanded = [r] + py_under(r) + py_under(r / "assets" / "actuators")
        expanded += py_under(r / "data" / "assets" / "actuators") + py_under(r / "actuators")
        for p in expanded:
            p = p.resolve()
            if p not in candidates:
                candidates.append(p)
    for d in candidates:
        if d.is_dir() and any(True for _ in d.glob("bindings_*.py")) and any(True for _ in d.glob("lib*")):
            return d
    raise FileNotFoundError(search_root)


def py_resolve(model_name, root):
    if type(model_name) is not str:
        raise TypeError("model_name")
    root = py_find_root(root)
    pattern = glob.escape(model_name)
    for target in loc.platform_artifact_targets():
        bindings = root / f"bindings_{model_name}_{target}.py"
        libraries = sorted(root.glob(f"lib{pattern}_{target}.*"))
        if bindings.exists() and libraries:
            return loc.DTwinPaths(library=libraries[0], py_bindings=bindings)
    raise FileNotFoundError(model_name)


# ---------------------------------------------------------------- runner


def measure(label, ours, baseline, number):
    t_ours = best(ours, number)
    t_base = best(baseline, number)
    print(f"{label:<34} {t_ours * 1e9:10.0f} ns {t_base * 1e9:10.0f} ns   ratio {t_ours / t_base:5.2f}")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        names = [f"M{i}" for i in range(9)]
        catalogue = tmp / "a" / "b" / "c.yaml"
        catalogue.parent.mkdir(parents=True)
        catalogue.write_text(yaml.safe_dump({"actuators": {n: ENTRY for n in names}}))
        path = str(catalogue)
        root = tmp / "bindings"
        root.mkdir()
        target = loc.platform_artifact_targets()[0]
        for n in names:
            (root / f"bindings_{n}_{target}.py").write_text("")
            (root / f"lib{n}_{target}.so").write_text("")

        assert loc.get_actuator_spec("M4", path) == py_get_spec("M4", path)
        assert loc.resolve_torque_limit(ENTRY) == py_torque(ENTRY)
        assert loc.resolve_speed_limit(ENTRY) == py_speed(ENTRY)
        assert loc.resolve_dtwin_artifacts("M4", root) == py_resolve("M4", root)

        print(f"{'call':<34} {'ours':>13} {'Python':>13}")
        measure("get_actuator_spec (memoised)", lambda: loc.get_actuator_spec("M4", path),
                lambda: py_get_spec("M4", path), 20000)
        measure("resolve_torque_limit", lambda: loc.resolve_torque_limit(ENTRY), lambda: py_torque(ENTRY), 20000)
        measure("resolve_speed_limit", lambda: loc.resolve_speed_limit(ENTRY), lambda: py_speed(ENTRY), 20000)
        measure("resolve_dtwin_artifacts", lambda: loc.resolve_dtwin_artifacts("M4", root),
                lambda: py_resolve("M4", root), 200)
    return 0


if __name__ == "__main__":
    sys.exit(main())
