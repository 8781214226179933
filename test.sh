#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh          plain build in build/
#   ./test.sh --asan   AddressSanitizer with UndefinedBehaviorSanitizer in build-asan/
#   ./test.sh --tsan   ThreadSanitizer in build-tsan/
set -euo pipefail
TMV_ROOT=$(cd "$(dirname "$0")" && pwd)
source "$TMV_ROOT/tools/deps.sh"

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
case "${1:-}" in
    "") ;;
    --asan) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMV_SANITIZE=address -DTMV_BUILD_BENCH=OFF) ;;
    --tsan) dir=build-tsan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMV_SANITIZE=thread -DTMV_BUILD_BENCH=OFF) ;;
    *) echo "usage: $0 [--asan|--tsan]" >&2; exit 2 ;;
esac

tmv_install_deps
tmv_build "$dir" "${flags[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$TMV_ROOT/$dir"
ctest --output-on-failure -j "$(nproc)"
