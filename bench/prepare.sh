# Sourced by the benchmarks' entry scripts (run.sh, latency.sh): installs the
# Debian packages that are missing, without starting their system services,
# builds the harness when BUILD_DIR has none, and compiles the relay and the
# traffic tool into BUILD_DIR/bench-tools.
#
#   bench_prepare BUILD_DIR "COMMAND:PACKAGE ..." "PATH:PACKAGE ..."
#
# A command counts as present when it is on PATH or in /usr/sbin; a path when
# it exists. Sets tools_dir.

bench_prepare() {
    local build_dir="$1" commands="$2" paths="$3" pair
    local here source_dir
    here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
    source_dir="$(dirname "$here")"

    local need_packages=()
    for pair in $commands; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || [[ -x "/usr/sbin/${pair%%:*}" ]] ||
            need_packages+=("${pair#*:}")
    done
    for pair in $paths; do
        [[ -e "${pair%%:*}" ]] || need_packages+=("${pair#*:}")
    done
    if [[ ${#need_packages[@]} -gt 0 ]]; then
        mapfile -t need_packages < <(printf '%s\n' "${need_packages[@]}" | sort -u)
        echo "installing: ${need_packages[*]}"
        # A policy that forbids starting services during the install, unless
        # the machine already has one: the benchmarks run their own sshd and
        # nginx.
        local own_policy=
        if [[ ! -e /usr/sbin/policy-rc.d ]]; then
            printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
            chmod +x /usr/sbin/policy-rc.d
            own_policy=1
        fi
        # shellcheck source=../tools/apt_get.sh
        source "$source_dir/tools/apt_get.sh"
        apt_get update -qq
        apt_get install -y -qq "${need_packages[@]}"
        [[ -z "$own_policy" ]] || rm -f /usr/sbin/policy-rc.d
    fi

    if [[ ! -x "$build_dir/tests/tunnel_harness" ]]; then
        echo "building the harness in $build_dir"
        cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$build_dir" -j2 --target tunnel_harness
    fi

    tools_dir="$build_dir/bench-tools"
    mkdir -p "$tools_dir"
    local name flags
    for name in cloud_relay load_tool; do
        flags=(-lssl -lcrypto)
        [[ "$name" == load_tool ]] && flags=(-pthread)
        if [[ ! -x "$tools_dir/$name" || "$here/$name.c" -nt "$tools_dir/$name" ]]; then
            gcc -O2 -Wall -Wextra -o "$tools_dir/$name" "$here/$name.c" "${flags[@]}"
        fi
    done
}
