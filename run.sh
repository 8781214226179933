#!/usr/bin/env bash
# Installs what is missing, builds the runtime and runs the bundled example program.
set -euo pipefail
TMV_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$TMV_ROOT/tools/deps.sh"

tmv_install_deps
# Only the runtime and the two tools this script uses; the tests are built by test.sh.
echo "Building the runtime (output in build/build.log)"
tmv_build_targets build "$TMV_ROOT/build/build.log" "tmv tmv-asm tmv-pack" -DCMAKE_BUILD_TYPE=Release

BIN="$TMV_ROOT/build/bin"
if [ ! -x "$BIN/tmv" ]; then
    echo "The runtime was not built, so there is nothing to run."
    exit 1
fi

# Assemble the example, attach it to the runtime and run the program it makes.
OUT="$TMV_ROOT/build/examples"
mkdir -p "$OUT"
"$BIN/tmv-asm" "$TMV_ROOT/examples/hello.tasm" -o "$OUT/hello.xb"
"$BIN/tmv-pack" "$OUT/hello.xb" -o "$OUT/hello" --runtime "$BIN/tmv"
set +e
"$OUT/hello" "$@"
code=$?
set -e
echo "examples/hello.tasm ended with exit code $code"
