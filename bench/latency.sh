#!/bin/bash
# A small message's round trip while bulk traffic fills a narrow, shaped
# uplink: the tunnel and ssh -R side by side, in network namespaces of their own.
#
#   bench/latency.sh [--build-dir BUILD_DIR] [--quick] [options of latency.py]
#
# BUILD_DIR defaults to /tmp/bench-build; it is configured (Release) and built
# when its tunnel_harness is missing. Installs the Debian packages it needs
# when they are missing, without starting their system services. Run as root:
# it makes network namespaces, shapes their loopback and runs sshd. Prints
# figures only: it never judges them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"
build_dir=/tmp/bench-build
args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --build-dir) build_dir="$2"; shift 2 ;;
        --build-dir=*) build_dir="${1#*=}"; shift ;;
        *) args+=("$1"); shift ;;
    esac
done
build_dir="$(realpath -m "$build_dir")"

need_packages=()
for pair in sshd:openssh-server ssh:openssh-client tc:iproute2 ip:iproute2 ss:iproute2 \
            unshare:util-linux cmake:cmake gcc:gcc pkg-config:pkg-config; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || [[ -x "/usr/sbin/${pair%%:*}" ]] ||
        need_packages+=("${pair#*:}")
done
for pair in /usr/include/openssl/ssl.h:libssl-dev \
            /usr/include/libwebsockets.h:libwebsockets-dev \
            /usr/include/spdlog/spdlog.h:libspdlog-dev \
            /usr/include/cjson/cJSON.h:libcjson-dev \
            /usr/include/gtest/gtest.h:libgtest-dev \
            /usr/lib/python3/dist-packages/matplotlib:python3-matplotlib; do
    [[ -e "${pair%%:*}" ]] || need_packages+=("${pair#*:}")
done
if [[ ${#need_packages[@]} -gt 0 ]]; then
    mapfile -t need_packages < <(printf '%s\n' "${need_packages[@]}" | sort -u)
    echo "installing: ${need_packages[*]}"
    # The benchmark runs its own sshd: the package's must not start.
    own_policy=
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        own_policy=1
    fi
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need_packages[@]}"
    [[ -z "$own_policy" ]] || rm -f /usr/sbin/policy-rc.d
fi

if [[ ! -x "$build_dir/tests/tunnel_harness" ]]; then
    echo "building the harness in $build_dir"
    cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build_dir" -j2 --target tunnel_harness
fi

tools_dir="$build_dir/bench-tools"
mkdir -p "$tools_dir"
build_tool() {
    local name="$1"; shift
    if [[ ! -x "$tools_dir/$name" || "$here/$name.c" -nt "$tools_dir/$name" ]]; then
        gcc -O2 -Wall -Wextra -o "$tools_dir/$name" "$here/$name.c" "$@"
    fi
}
build_tool cloud_relay -lssl -lcrypto
build_tool load_tool -pthread

exec /usr/bin/python3 "$here/latency.py" --build-dir "$build_dir" --tools-dir "$tools_dir" \
    ${args[@]+"${args[@]}"}
