#!/bin/bash
# Benchmark: the tunnel with TLS against OpenSSH remote forwarding, on loopback.
#
#   bench/run.sh [BUILD_DIR] [--quick] [options of tunnel_bench.py]
#
# BUILD_DIR defaults to /tmp/bench-build; it is configured (Release) and built
# when its tunnel_harness is missing. "--metrics SECONDS" runs the tunnel with
# its readiness and metrics endpoint on, scraped every SECONDS throughout, to
# set its figures beside those of a run without. Installs the Debian packages it needs
# when they are missing, without starting their system services. Prints
# figures only: it never judges them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"
build_dir=/tmp/bench-build
if [[ $# -gt 0 && "$1" != -* ]]; then
    build_dir="$1"
    shift
fi
build_dir="$(realpath -m "$build_dir")"

source "$here/prepare.sh"
bench_prepare "$build_dir" \
    "sshd:openssh-server ssh:openssh-client wrk:wrk nginx:nginx-light
     cmake:cmake gcc:gcc pkg-config:pkg-config" \
    "/usr/include/openssl/ssl.h:libssl-dev /usr/include/libwebsockets.h:libwebsockets-dev
     /usr/include/spdlog/spdlog.h:libspdlog-dev /usr/include/cjson/cJSON.h:libcjson-dev
     /usr/include/gtest/gtest.h:libgtest-dev
     /usr/lib/python3/dist-packages/websockets:python3-websockets"

exec /usr/bin/python3 "$here/tunnel_bench.py" --build-dir "$build_dir" --tools-dir "$tools_dir" "$@"
