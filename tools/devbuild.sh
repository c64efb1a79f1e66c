#!/usr/bin/env bash
# Developer build without pip: configures and builds into BUILD_DIR (default build/dev)
# and leaves a runnable package tree in BUILD_DIR/pkg.
#   tools/devbuild.sh build/dev-me "_protocol;_transport"
#   PYTHONPATH=build/dev-me/pkg python -m pytest tests/test_protocol.py
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bdir=${1:-build/dev}
only=${2:-}
cmake -S "$here" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTWX_ONLY="$only" >/dev/null
cmake --build "$bdir" -j"$(nproc)"
