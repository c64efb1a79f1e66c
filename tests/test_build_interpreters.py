"""The interpreters the build serves.

The modules are built for CPython with its GIL, in the versions that
pyproject.toml's classifiers list (the ones CI tests). A CMake configure, and
with it pip and tools/devbuild.sh, refuses any other interpreter with one
message before a compiler is looked for; the header every module includes
refuses them at compile time. Other interpreters are played by the running
one, made to describe itself as another (support/fake_interpreter).
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
FAKE_SITE = Path(__file__).resolve().parent / "support" / "fake_interpreter"
SCRIPTS = sysconfig.get_path("scripts")
HERE = "%d.%d" % sys.version_info[:2]


def served_versions():
    """The (3, minor) versions pyproject.toml's classifiers list, in order."""
    pyproject = (ROOT / "pyproject.toml").read_text()
    found = re.findall(r'"Programming Language :: Python :: 3\.(\d+)"', pyproject)
    return sorted((3, int(minor)) for minor in found)


SERVED = served_versions()
SERVED_TEXT = f"CPython 3.{SERVED[0][1]} to 3.{SERVED[-1][1]} with the GIL"

CMAKE = shutil.which("cmake", path=os.pathsep.join([SCRIPTS, os.environ.get("PATH", "")]))
CXX = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
needs_cmake = pytest.mark.skipif(CMAKE is None, reason="needs CMake")
needs_cxx = pytest.mark.skipif(CXX is None, reason="needs a C++ compiler")

# (what the interpreter says it is, what the refusal calls it)
UNSERVED = [
    pytest.param("free-threaded", f"a free-threaded CPython {HERE} ({HERE}t)", id="free-threaded"),
    pytest.param("3.14", "CPython 3.14", id="cpython-3.14"),
    pytest.param("3.9", "CPython 3.9", id="cpython-3.9"),
    pytest.param("pypy", f"PyPy {HERE}", id="pypy"),
]


def posing_as(kind):
    """The environment in which this interpreter says it is `kind` ("" for itself)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(FAKE_SITE), env.get("PYTHONPATH", "")) if p)
    env["TWX_FAKE_INTERPRETER"] = kind
    return env


def one_line(text):
    """CMake wraps its messages; the words, in one line."""
    return " ".join(text.split())


def configure(build_dir, env):
    return subprocess.run(
        [CMAKE, "-S", str(ROOT), "-B", str(build_dir), f"-DPython_EXECUTABLE={sys.executable}"],
        env=env, capture_output=True, text=True, timeout=300,
    )


@needs_cmake
@pytest.mark.parametrize("kind, called", UNSERVED)
def test_configure_refuses_an_unserved_interpreter_before_looking_for_compilers(tmp_path, kind, called):
    run = configure(tmp_path / "build", posing_as(kind))
    assert run.returncode != 0
    message = one_line(run.stderr)
    assert f"twx_api: cannot build for {sys.executable}, which is {called}." in message
    assert f"The modules are built for {SERVED_TEXT}" in message
    assert "compiler identification" not in run.stdout


@needs_cmake
def test_configure_goes_on_for_the_running_interpreter(tmp_path):
    run = configure(tmp_path / "build", posing_as(""))
    assert "twx_api: cannot build" not in run.stderr
    assert "The CXX compiler identification" in run.stdout


@needs_cmake
@pytest.mark.skipif(
    importlib.util.find_spec("pybind11") is None
    or shutil.which("ninja", path=os.pathsep.join([SCRIPTS, os.environ.get("PATH", "")])) is None,
    reason="devbuild would install its build requirements first",
)
def test_devbuild_stops_with_the_configure_refusal(tmp_path):
    env = posing_as("free-threaded")
    env["PYTHON"] = sys.executable
    run = subprocess.run(
        ["bash", str(ROOT / "tools" / "devbuild.sh"), str(tmp_path / "build")],
        env=env, capture_output=True, text=True, timeout=300,
    )
    assert run.returncode == 1
    assert f"which is a free-threaded CPython {HERE} ({HERE}t)." in one_line(run.stderr)


def compile_only(source, *flags):
    includes = ["-isystem", sysconfig.get_paths()["include"]]
    if importlib.util.find_spec("pybind11") is not None:
        import pybind11

        includes += ["-isystem", pybind11.get_include()]
    return subprocess.run(
        [CXX, "-std=c++17", "-fsyntax-only", "-I", str(ROOT / "src"), *includes, *flags, "-x", "c++", "-"],
        input=source, capture_output=True, text=True, timeout=300,
    )


@needs_cxx
def test_module_header_refuses_a_free_threaded_build():
    run = compile_only('#include "pyglue/pyglue.hpp"\n', "-DPy_GIL_DISABLED=1")
    assert run.returncode != 0
    assert "free-threaded CPython builds are not served" in run.stderr


@needs_cxx
@pytest.mark.skipif(importlib.util.find_spec("pybind11") is None, reason="needs pybind11's headers")
def test_headers_compile_without_warnings():
    # Deprecations included: a function the interpreter deprecates is replaced
    # where the interpreter has its successor, in pyglue and in the modules'
    # own headers alike.
    src = ROOT / "src"
    headers = sorted(h for folder in ("pyglue", "twx_api/transport", "twx_api/virtual")
                     for h in (src / folder).rglob("*.hpp"))
    source = "".join(f'#include "{h.relative_to(src).as_posix()}"\n' for h in headers)
    run = compile_only(source, "-Wall", "-Werror")
    assert run.returncode == 0, run.stderr


def test_header_guard_serves_the_versions_of_the_classifiers():
    oldest, newest = SERVED[0][1], SERVED[-1][1]
    assert SERVED == [(3, minor) for minor in range(oldest, newest + 1)]
    pyproject = (ROOT / "pyproject.toml").read_text()
    required = re.search(r'requires-python = ">=3\.(\d+),<3\.(\d+)"', pyproject)
    assert (int(required.group(1)), int(required.group(2)) - 1) == (oldest, newest)
    guard = (ROOT / "src" / "pyglue" / "cpython" / "supported.hpp").read_text()
    too_old = re.search(r"PY_VERSION_HEX < 0x03([0-9A-F]{2})0000", guard)
    too_new = re.search(r"PY_VERSION_HEX >= 0x03([0-9A-F]{2})0000", guard)
    assert int(too_old.group(1), 16) == oldest
    assert int(too_new.group(1), 16) - 1 == newest


def test_the_pybind11_requirement_is_the_release_its_call_hook_is_written_for():
    # pyglue/pybind11_calls.hpp defines a member of pybind11's argument
    # collector; the build may fetch only releases whose collector it was
    # checked against.
    pyproject = (ROOT / "pyproject.toml").read_text()
    required = re.search(r'"pybind11>=3\.(\d+),<3\.(\d+)"', pyproject)
    guard = (ROOT / "src" / "pyglue" / "pybind11_calls.hpp").read_text()
    oldest = re.search(r"PYBIND11_VERSION_HEX < 0x03([0-9A-F]{2})0000", guard)
    too_new = re.search(r"PYBIND11_VERSION_HEX >= 0x03([0-9A-F]{2})0000", guard)
    assert (int(required.group(1)), int(required.group(2))) == (int(oldest.group(1), 16), int(too_new.group(1), 16))
