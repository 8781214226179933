#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Sourced by run.sh and test.sh.

TMV_PACKAGES=(build-essential cmake pkg-config zlib1g-dev libssl-dev libcurl4-openssl-dev
              libpcre3-dev librapidxml-dev libffi-dev libgtest-dev libbenchmark-dev
              binutils python3 lua5.4 zip unzip openssl libxml2-utils rapidjson-dev
              liblua5.4-dev ca-certificates curl)

tmv_install_deps() {
    local missing=()
    local pkg
    for pkg in "${TMV_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Configures and builds into the given directory; further arguments go to cmake.
tmv_build() {
    local dir=$1
    shift
    cmake -S "$TMV_ROOT" -B "$TMV_ROOT/$dir" "$@" >/dev/null &&
        cmake --build "$TMV_ROOT/$dir" -j "$(nproc)"
}

# Configures and builds only the named targets into the given directory, the
# output of both steps going to the log file, which is shown when either fails.
#   tmv_build_targets DIR LOG "TARGET ..." [CMAKE_ARGUMENT ...]
tmv_build_targets() {
    local dir=$1 log=$2 targets=$3
    shift 3
    local target_list
    read -r -a target_list <<<"$targets"
    mkdir -p "$(dirname "$log")"
    if ! { cmake -S "$TMV_ROOT" -B "$TMV_ROOT/$dir" "$@" &&
           cmake --build "$TMV_ROOT/$dir" -j "$(nproc)" --target "${target_list[@]}"; } >"$log" 2>&1; then
        cat "$log" >&2
        echo "The build failed; its output is in $log" >&2
        return 1
    fi
}
