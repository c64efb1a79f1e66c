#!/usr/bin/env bash
# Developer build without pip: configures and builds into BUILD_DIR (default build/dev)
# and leaves a runnable package tree in BUILD_DIR/pkg.
#   tools/devbuild.sh build/dev-me "_protocol;_transport"
#   PYTHONPATH=build/dev-me/pkg python -m pytest tests/test_protocol.py
# The modules are built for the interpreter that `python3` runs (set PYTHON to
# choose another): inside a virtual environment, such as the README's .venv,
# the build requirements that are missing (pybind11, CMake, Ninja) are
# installed into it first; elsewhere the script names the command that would.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bdir=${1:-build/dev}
only=${2:-}
py=${PYTHON:-python3}

pyexe=$("$py" -c 'import sys; print(sys.executable)')
scripts=$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
export PATH="$scripts:$PATH"  # where pip puts cmake and ninja

# The pybind11 requirement of the package build, so both builds agree.
pybind11_req=$(grep -o '"pybind11[^"]*"' "$here/pyproject.toml" | tr -d '"')
missing=()
"$py" - "$pybind11_req" <<'EOF' || missing+=("$pybind11_req")
import re
import sys
from importlib.metadata import PackageNotFoundError, version

def release(text):
    return tuple(int(n) for n in re.findall(r"\d+", text)[:3])

try:
    have = release(version("pybind11"))
except PackageNotFoundError:
    sys.exit(1)
# The ">=X.Y" and "<X.Y" bounds of the requirement, both kept.
low = re.search(r">=\s*([\d.]+)", sys.argv[1])
high = re.search(r"<(?!=)\s*([\d.]+)", sys.argv[1])
sys.exit(0 if (not low or have >= release(low.group(1))) and (not high or have < release(high.group(1))) else 1)
EOF
cmake_version=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p' || true)
if [ -z "$cmake_version" ] || ! printf '%s\n' 3.18 "$cmake_version" | sort -C -V; then
    missing+=("cmake>=3.18")
fi
ninja --version >/dev/null 2>&1 || missing+=("ninja")

if [ "${#missing[@]}" -ne 0 ]; then
    install=("$py" -m pip install "${missing[@]}")
    if "$py" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
        echo "devbuild: installing the build requirements: ${missing[*]}" >&2
        "${install[@]}"
    else
        echo "devbuild: missing build requirements: ${missing[*]}" >&2
        echo "devbuild: activate a virtual environment (the README's: . .venv/bin/activate) and run" >&2
        echo "  python3 -m pip install$(printf " '%s'" "${missing[@]}")" >&2
        exit 1
    fi
fi

# A build directory configured for another interpreter or generator is
# started afresh rather than half reused. The interpreter it was configured
# for is the Python_EXECUTABLE this script names on every configure (whatever
# type the cache gives it); a directory configured without one starts afresh.
cache="$bdir/CMakeCache.txt"
if [ -f "$cache" ] && ! { [ "$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$cache")" = "$pyexe" ] &&
                          grep -qxF "CMAKE_GENERATOR:INTERNAL=Ninja" "$cache"; }; then
    rm -rf "$cache" "$bdir/CMakeFiles"
fi

pybind11_dir=$("$py" -m pybind11 --cmakedir)
# A failed configure leaves its findings (a missing compiler, a missing
# package) in the cache, where they would outlive the fix: drop them.
# The configure refuses an interpreter the modules are not built for (see
# CMakeLists.txt), with its message on stderr.
if ! cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTWX_ONLY="$only" \
        -DPython_EXECUTABLE="$pyexe" -Dpybind11_DIR="$pybind11_dir" >/dev/null; then
    rm -rf "$cache" "$bdir/CMakeFiles"
    echo "devbuild: configuring $bdir failed; its cache was removed, so the next run starts afresh" >&2
    exit 1
fi
cmake --build "$bdir" -j"$(nproc)"
