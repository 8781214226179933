#!/usr/bin/env bash
# Installs what is missing, builds the runtime and runs the bundled example program.
set -euo pipefail
TMV_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$TMV_ROOT/tools/deps.sh"

tmv_install_deps
tmv_build build -DCMAKE_BUILD_TYPE=Release

BIN="$TMV_ROOT/build/bin"
if [ ! -x "$BIN/tmv" ]; then
    echo "The runtime was not built, so there is nothing to run."
    exit 1
fi

# Assemble the example, attach it to the runtime and run the program it makes.
OUT="$TMV_ROOT/build/examples"
mkdir -p "$OUT"
"$BIN/tmv-asm" "$TMV_ROOT/examples/answer.tasm" -o "$OUT/answer.xb"
"$BIN/tmv-pack" "$OUT/answer.xb" -o "$OUT/answer" --runtime "$BIN/tmv"
set +e
"$OUT/answer" "$@"
code=$?
set -e
echo "examples/answer.tasm ended with exit code $code"
