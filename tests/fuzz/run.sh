#!/usr/bin/env bash
# Runs the fuzz harnesses with libFuzzer for a bounded time each, several at once.
#   tests/fuzz/run.sh [--seconds 60] [--jobs N] [HARNESS...]
# Installs clang and libFuzzer when missing (tools/deps.sh), builds build-fuzz/
# with TMV_FUZZ, runs each harness over a copy of its seed corpus and prints per
# harness the runs, executions per second, coverage, corpus size and findings.
# Each finding is kept under build-fuzz/findings/HARNESS/; the exit code is 1
# when there is any. A finding is minimised with
#   build-fuzz/bin/fuzz_HARNESS -minimize_crash=1 -runs=10000 FINDING
# and the result kept in tests/fuzz/regress/HARNESS/, which CTest replays.
set -euo pipefail
TMV_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
source "$TMV_ROOT/tools/deps.sh"

HARNESSES=(image asm debuginfo json xml regex pattern zip rcp dbgframe)
seconds=60
jobs=4
chosen=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        -h|--help)
            sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
            exit 0 ;;
        -*) echo "usage: $0 [--seconds N] [--jobs N] [HARNESS...]" >&2; exit 2 ;;
        *)
            if [[ ! " ${HARNESSES[*]} " =~ " $1 " ]]; then
                echo "unknown harness: $1 (one of: ${HARNESSES[*]})" >&2
                exit 2
            fi
            chosen+=("$1"); shift ;;
    esac
done
[ ${#chosen[@]} -eq 0 ] && chosen=("${HARNESSES[@]}")

TMV_PACKAGES+=(clang-14 libclang-rt-14-dev)
tmv_install_deps

build=$TMV_ROOT/build-fuzz
targets=""
for h in "${chosen[@]}"; do targets+="fuzz_$h "; done
# CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (all processors by default).
echo "Building ${build#$TMV_ROOT/}/ ..."
mkdir -p "$build"
read -r -a target_list <<<"$targets"
if ! { cmake -S "$TMV_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMV_FUZZ=ON \
           -DTMV_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 &&
       cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
           --target "${target_list[@]}"; } >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    echo "The build failed; its output is in $build/build.log" >&2
    exit 1
fi

work=$build/runs
findings=$build/findings
rm -rf "$work"
mkdir -p "$work" "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One harness: a copy of its corpus grows in the work folder; findings land in
# findings/HARNESS/. The fuzzer's own exit code is kept beside its log.
run_one() {
    local h=$1
    local corpus=$work/$h/corpus
    rm -rf "$findings/$h"
    mkdir -p "$corpus" "$findings/$h"
    cp "$TMV_ROOT/tests/fuzz/corpus/$h/"* "$corpus/" 2>/dev/null || true
    local dict=()
    [ -f "$TMV_ROOT/tests/fuzz/dict/$h.dict" ] && dict=(-dict="$TMV_ROOT/tests/fuzz/dict/$h.dict")
    local status=0
    "$build/bin/fuzz_$h" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$findings/$h/" >"$work/$h/log" 2>&1 || status=$?
    echo "$status" >"$work/$h/status"
}

echo "Running ${chosen[*]} for $seconds s each, $jobs at once ..."
running=0
for h in "${chosen[@]}"; do
    run_one "$h" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

# The table: the fuzzer's last status line gives coverage and corpus, its final
# statistics the runs and the rate.
any=0
printf '%-10s %10s %8s %6s %6s %8s %10s  %s\n' harness runs exec/s cov ft corpus "size" findings
for h in "${chosen[@]}"; do
    log=$work/$h/log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | grep -E ' (cov|ft): ' | tail -1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    units=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
    size=$(sed -n 's/.* corp: [0-9]*\/\([0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
    found=$(find "$findings/$h" -type f | wc -l)
    status=$(cat "$work/$h/status")
    if [ "$found" -ne 0 ] || [ "$status" -ne 0 ]; then
        any=1
    fi
    printf '%-10s %10s %8s %6s %6s %8s %10s  %s\n' "$h" "${runs:--}" "${rate:--}" "${cov:--}" \
        "${ft:--}" "${units:--}" "${size:--}" "$found"
done
if [ "$any" -ne 0 ]; then
    echo "Findings (or a harness that failed to run) are under ${findings#$TMV_ROOT/}/;" \
         "the logs under ${work#$TMV_ROOT/}/." >&2
    exit 1
fi
