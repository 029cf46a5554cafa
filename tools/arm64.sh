#!/usr/bin/env bash
# The 64-bit ARM cameras' build (Debian arm64, aarch64) in build-arm64/ and
# its tests under qemu-aarch64: tools/armhf.sh for that architecture, with
# the same commands (setup, build, programs, harness, test, all).
# ARM64_BUILD_DIR overrides the build folder.
PONTRA_ARCH=arm64 exec "$(dirname "${BASH_SOURCE[0]}")/armhf.sh" "$@"
