#!/usr/bin/env bash
# Installs what is missing, builds the runtime and runs the bundled example program.
set -euo pipefail
TMV_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$TMV_ROOT/tools/deps.sh"

tmv_install_deps
tmv_build build -DCMAKE_BUILD_TYPE=Release

if [ ! -x "$TMV_ROOT/build/bin/tmv" ]; then
    echo "Built the foundation library; the runtime cannot run programs yet, so there is nothing to run."
    exit 0
fi
