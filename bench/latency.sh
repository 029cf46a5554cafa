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

source "$here/prepare.sh"
bench_prepare "$build_dir" \
    "sshd:openssh-server ssh:openssh-client tc:iproute2 ip:iproute2 ss:iproute2
     unshare:util-linux cmake:cmake gcc:gcc pkg-config:pkg-config" \
    "/usr/include/openssl/ssl.h:libssl-dev /usr/include/libwebsockets.h:libwebsockets-dev
     /usr/include/spdlog/spdlog.h:libspdlog-dev /usr/include/cjson/cJSON.h:libcjson-dev
     /usr/include/gtest/gtest.h:libgtest-dev
     /usr/lib/python3/dist-packages/matplotlib:python3-matplotlib"

exec /usr/bin/python3 "$here/latency.py" --build-dir "$build_dir" --tools-dir "$tools_dir" \
    ${args[@]+"${args[@]}"}
