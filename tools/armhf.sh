#!/usr/bin/env bash
# Cross build for the cameras (32-bit ARM Linux, glibc: Debian armhf, the
# default) or the newer 64-bit ones (PONTRA_ARCH=arm64: Debian arm64,
# aarch64; tools/arm64.sh), and its tests as ARM programs under qemu-user.
#   tools/armhf.sh setup   install the cross compiler, qemu-user and the
#                          target's libraries; unpack its libwebsockets-dev
#                          (idempotent)
#   tools/armhf.sh build   configure and build into build-armhf/ (build-arm64/),
#                          then report the programs' stripped sizes and
#                          needed libraries
#   tools/armhf.sh programs  the same for the two programs alone
#   tools/armhf.sh harness   configure and build the tunnel harness alone
#                          (bench/arm_run.sh runs it under qemu-arm)
#   tools/armhf.sh test    every test program (ctest) and the tunnel
#                          integration tests, under qemu-arm (qemu-aarch64);
#                          for armhf then the NEON-less masking and the
#                          cipher-order tests again on a Cortex-A7 model (no
#                          AES instructions)
#   tools/armhf.sh all     setup + build + test
# ARMHF_BUILD_DIR (ARM64_BUILD_DIR) overrides the build folder;
# PONTRA_ARMHF_PYTEST_ARGS replaces the default selection of integration tests.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=apt_get.sh
source "$ROOT/tools/apt_get.sh"
ARCH="${PONTRA_ARCH:-armhf}"
case "$ARCH" in
    armhf)
        BUILD_DIR="${ARMHF_BUILD_DIR:-$ROOT/build-armhf}"
        TRIPLET=arm-linux-gnueabihf
        QEMU=qemu-arm
        LOADER=/lib/ld-linux-armhf.so.3
        ELF_KIND="ELF 32-bit LSB*ARM"
        EXTRA_ROOT_VAR=PONTRA_ARMHF_EXTRA_ROOT
        ;;
    arm64)
        BUILD_DIR="${ARM64_BUILD_DIR:-$ROOT/build-arm64}"
        TRIPLET=aarch64-linux-gnu
        QEMU=qemu-aarch64
        LOADER=/lib/ld-linux-aarch64.so.1
        ELF_KIND="ELF 64-bit LSB*ARM aarch64"
        EXTRA_ROOT_VAR=PONTRA_ARM64_EXTRA_ROOT
        ;;
    *)
        printf 'armhf.sh: PONTRA_ARCH must be armhf or arm64, not %s\n' "$ARCH" >&2
        exit 2
        ;;
esac
EXTRA_ROOT="$BUILD_DIR/sysroot-extra"
# At most six compile jobs: the machine is shared with other builds.
JOBS="$(nproc 2>/dev/null || echo 2)"
((JOBS <= 6)) || JOBS=6
# libc6's loader for the target, not the (older) cross libc's: see the
# toolchain file.
LD_PREFIX=/
TOOLCHAIN="$ROOT/cmake/$ARCH-toolchain.cmake"
LWS_PC="$EXTRA_ROOT/usr/lib/$TRIPLET/pkgconfig/libwebsockets.pc"
PROGRAMS=(pontra-agent pontra-agent-cli)

# libcap-dev:armhf: libwebsockets' pkg-config entry requires it, and the lean
# programs link its static archive with libwebsockets' (CMakeLists.txt).
PACKAGES=(
    "crossbuild-essential-$ARCH" qemu-user file
    "libspdlog-dev:$ARCH" "libcjson-dev:$ARCH" "libssl-dev:$ARCH"
    "libwebsockets17:$ARCH" "libcap-dev:$ARCH"
)
# Tried on its own: when it cannot be installed GoogleTest is cross built
# from Debian's sources instead.
GTEST_PACKAGE="libgtest-dev:$ARCH"

# The only libraries the programs may need on the camera: the tunnel's
# dependencies and the C/C++ runtime.
ALLOWED_NEEDED='^(libwebsockets|libspdlog|libfmt|libcjson|libssl|libcrypto|libc|libm|libpthread|libdl|librt|libstdc\+\+|libgcc_s|ld-linux-armhf|ld-linux-aarch64)\.so(\.|$)'

say() { printf '==> %s\n' "$*"; }
fail() { printf '%s: FAILED: %s\n' "$ARCH" "$*" >&2; exit 1; }

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

apt_install() {
    apt_get install -y -qq --no-install-recommends "$@" >/dev/null
}

ensure_packages() {
    local updated=0
    if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
        say "enabling the $ARCH architecture"
        as_root dpkg --add-architecture "$ARCH"
        apt_get update -qq
        updated=1
    fi
    local missing=()
    for pkg in "${PACKAGES[@]}"; do
        installed "$pkg" || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        say "installing Debian packages: ${missing[*]}"
        ((updated)) || apt_get update -qq
        updated=1
        apt_install "${missing[@]}"
    fi
    if ! installed "$GTEST_PACKAGE" && [[ ! -f "$EXTRA_ROOT/usr/lib/cmake/GTest/GTestConfig.cmake" ]]; then
        say "installing $GTEST_PACKAGE"
        ((updated)) || apt_get update -qq
        if ! apt_install "$GTEST_PACKAGE"; then
            say "$GTEST_PACKAGE cannot be installed; building GoogleTest from /usr/src/googletest"
            installed googletest || apt_install googletest
            build_gtest_from_source
        fi
    fi
}

build_gtest_from_source() {
    local work="$BUILD_DIR/googletest-build"
    rm -rf "$work"
    cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -D"$EXTRA_ROOT_VAR"="$EXTRA_ROOT" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$EXTRA_ROOT/usr" \
        -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
    cmake --build "$work" -j "$JOBS" >/dev/null
    cmake --install "$work" >/dev/null
    rm -rf "$work"
}

# libwebsockets-dev:$ARCH conflicts with the host's libwebsockets-dev, so its
# headers and link files are unpacked here, matching the installed runtime.
ensure_lws_dev() {
    local version stamp
    version="$(dpkg-query -W -f='${Version}' libwebsockets17:$ARCH)"
    stamp="$EXTRA_ROOT/.libwebsockets-dev_$version"
    [[ -f "$stamp" && -f "$LWS_PC" && -f "$EXTRA_ROOT/usr/lib/$TRIPLET/libwebsockets.a" ]] && return 0
    say "unpacking libwebsockets-dev:$ARCH $version into $EXTRA_ROOT"
    local download
    download="$(mktemp -d)"
    if ! (cd "$download" && apt-get download -qq -o APT::Sandbox::User=root \
            "libwebsockets-dev:$ARCH=$version" >/dev/null 2>&1); then
        # The archive may only hold a newer build by now: move the runtime
        # of both architectures (they must match) and the host's headers
        # to it, and take that one.
        apt_get update -qq
        apt_install libwebsockets17:$ARCH libwebsockets17 libwebsockets-dev
        version="$(dpkg-query -W -f='${Version}' libwebsockets17:$ARCH)"
        stamp="$EXTRA_ROOT/.libwebsockets-dev_$version"
        (cd "$download" && apt-get download -qq -o APT::Sandbox::User=root \
            "libwebsockets-dev:$ARCH=$version" >/dev/null) ||
            fail "libwebsockets-dev:$ARCH $version cannot be downloaded"
    fi
    rm -rf "$EXTRA_ROOT/usr/include/libwebsockets" "$EXTRA_ROOT"/.libwebsockets-dev_*
    mkdir -p "$EXTRA_ROOT"
    dpkg-deb -x "$download"/libwebsockets-dev_*_"$ARCH".deb "$EXTRA_ROOT"
    rm -rf "$download"

    local libdir="$EXTRA_ROOT/usr/lib/$TRIPLET"
    [[ -e "/usr/lib/$TRIPLET/libwebsockets.so.17" ]] || fail "libwebsockets17:$ARCH runtime missing"
    # The package's link name is relative to a runtime not unpacked here;
    # without it the linker would quietly take the static archive where the
    # shared library is asked for. The archive stays: the lean programs link
    # it on purpose (CMakeLists.txt).
    ln -sfn "/usr/lib/$TRIPLET/libwebsockets.so.17" "$libdir/libwebsockets.so"
    sed -i "s|^prefix=.*|prefix=\"$EXTRA_ROOT/usr\"|" "$LWS_PC"
    touch "$stamp"
}

cmd_setup() {
    ensure_packages
    ensure_lws_dev
}

check_program() {
    local prog="$1" path="$BUILD_DIR/$1" stripped="$BUILD_DIR/stripped/$1"
    [[ -x "$path" ]] || fail "$path was not built"
    mkdir -p "$BUILD_DIR/stripped"
    cp "$path" "$stripped"
    "$TRIPLET-strip" "$stripped"

    local description needed bad=()
    description="$(file -b "$stripped")"
    needed="$("$TRIPLET-readelf" -d "$stripped" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    printf '%s: %s bytes stripped (%s unstripped)\n' "$prog" \
        "$(stat -c %s "$stripped")" "$(stat -c %s "$path")"
    printf '  file: %s\n' "$description"
    printf '  needs: %s\n' "$(echo $needed)"

    # shellcheck disable=SC2053 # ELF_KIND is a pattern
    [[ "$description" == *$ELF_KIND* ]] || fail "$prog is not a $ARCH ELF program"
    [[ "$description" == *"$LOADER"* ]] || fail "$prog does not use the $ARCH glibc loader $LOADER"
    for lib in $needed; do
        [[ "$lib" =~ $ALLOWED_NEEDED ]] || bad+=("$lib")
    done
    ((${#bad[@]} == 0)) || fail "$prog links libraries the camera does not ship: ${bad[*]}"
}

configure() {
    [[ -f "$LWS_PC" ]] || fail "run 'tools/$ARCH.sh setup' first ($LWS_PC missing)"
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
        -D"$EXTRA_ROOT_VAR"="$EXTRA_ROOT" \
        -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
}

cmd_build() {
    configure "$@"
    cmake --build "$BUILD_DIR" -j "$JOBS"
    say "$ARCH programs"
    for prog in "${PROGRAMS[@]}"; do
        check_program "$prog"
    done
}

# The programs alone, for the camera bundle (tools/package.sh bundle).
cmd_programs() {
    configure "$@"
    cmake --build "$BUILD_DIR" -j "$JOBS" --target "${PROGRAMS[@]}"
    say "$ARCH programs"
    for prog in "${PROGRAMS[@]}"; do
        check_program "$prog"
    done
}

cmd_harness() {
    configure "$@"
    cmake --build "$BUILD_DIR" -j "$JOBS" --target tunnel_harness
}

# True when the kernel hands the target's programs to qemu by itself
# (binfmt_misc).
binfmt_registered() {
    local entry names=(qemu-arm arm)
    [[ "$ARCH" == arm64 ]] && names=(qemu-aarch64 aarch64)
    for entry in "${names[@]/#//proc/sys/fs/binfmt_misc/}"; do
        [[ -r "$entry" ]] && grep -qx enabled "$entry" && return 0
    done
    return 1
}

cmd_test() {
    local unit="$BUILD_DIR/tests/unit_tests" probe="$BUILD_DIR/tests/logger_probe"
    for binary in "$unit" "$probe" "$BUILD_DIR/tests/tunnel_harness"; do
        [[ -x "$binary" ]] || fail "$binary not built (run 'tools/$ARCH.sh build')"
    done
    export QEMU_LD_PREFIX="$LD_PREFIX"
    local emulator=("$QEMU" -L "$LD_PREFIX")

    # The logger tests start the probe themselves (posix_spawn). An ARM
    # program exec'ing another only works through binfmt_misc; without it
    # the probe is reached through a host script that starts it under qemu.
    local probe_path="$probe"
    if binfmt_registered; then
        say "binfmt_misc runs $ARCH programs through qemu; the logger probe runs directly"
    else
        probe_path="$BUILD_DIR/qemu-wrappers/logger_probe"
        mkdir -p "$(dirname "$probe_path")"
        printf '#!/bin/sh\nexec %s -L %s %s "$@"\n' "$QEMU" "$LD_PREFIX" "$probe" > "$probe_path"
        chmod +x "$probe_path"
        say "no binfmt_misc entry for $ARCH; the logger probe runs through $probe_path"
    fi

    # ctest runs every test program of the build (the unit tests one case
    # each, the fuzz replays) through the toolchain's emulator; its
    # integration entry would run files that start the programs directly,
    # so those tests run below instead.
    say "$ARCH unit tests and replays under $QEMU"
    (cd "$BUILD_DIR" && LOGGER_PROBE_PATH="$probe_path" \
        ctest --output-on-failure -j 1 --timeout 600 -E '^integration$')

    # The masking loop has a NEON build chosen by the CPU on armhf; qemu's
    # default model has NEON, so the other build runs here on a core
    # without it. AArch64 always has NEON (Advanced SIMD): one build only.
    if [[ "$ARCH" == armhf ]]; then
        say "armhf masking on a CPU without NEON (qemu-arm -cpu cortex-r5f)"
        qemu-arm -cpu cortex-r5f -L "$LD_PREFIX" "$unit" --gtest_filter='ws_frame.mask*:ws_frame.masked*'
    fi

    say "$ARCH tunnel integration tests under $QEMU"
    local selection
    if [[ -n "${PONTRA_ARMHF_PYTEST_ARGS:-}" ]]; then
        read -r -a selection <<< "$PONTRA_ARMHF_PYTEST_ARGS"
    else
        # Every file that drives the client through the harness fixture:
        # the others run no ARM code (the peer's self-test) or start the
        # programs themselves, which the emulator wrapper does not reach.
        mapfile -t selection < <(grep -lw harness "$ROOT"/tests/integration/test_*.py)
        ((${#selection[@]})) || fail "no integration test file uses the harness"
    fi
    PONTRA_BUILD_DIR="$BUILD_DIR" PONTRA_SOURCE_DIR="$ROOT" \
        PONTRA_HARNESS_WRAPPER="${emulator[*]}" \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider "${selection[@]}"

    # The network-change files start the programs themselves, each in its
    # namespaces: here they start the ARM programs through qemu (a folder
    # of wrappers named as the programs), the routing socket, the dialer's
    # thread and the resumed sessions included.
    say "$ARCH programs under $QEMU on the changing network"
    local wrappers="$BUILD_DIR/qemu-programs"
    mkdir -p "$wrappers"
    local program
    for program in pontra-agent pontra-agent-cli; do
        printf '#!/bin/sh\nexec %s -L %s %s "$@"\n' "$QEMU" "$LD_PREFIX" "$BUILD_DIR/$program" > "$wrappers/$program"
        chmod +x "$wrappers/$program"
    done
    PONTRA_BUILD_DIR="$wrappers" PONTRA_SOURCE_DIR="$ROOT" \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider -n 4 \
        "$ROOT/tests/integration/test_network_changes.py" "$ROOT/tests/integration/test_network_events.py" \
        "$ROOT/tests/integration/test_address_families.py" "$ROOT/tests/integration/test_tls_resumption.py"

    # qemu's default model has every extension; many cameras' cores lack the
    # AES instructions. On such a model the client provisions and carries
    # bytes with ChaCha20-Poly1305 offered first. Every AArch64 model of
    # qemu-aarch64 has the crypto extension, so arm64 has no such run.
    if [[ "$ARCH" == armhf ]]; then
        say "armhf client on a CPU without AES instructions (qemu-arm -cpu cortex-a7)"
        PONTRA_BUILD_DIR="$BUILD_DIR" PONTRA_SOURCE_DIR="$ROOT" \
            PONTRA_HARNESS_WRAPPER="qemu-arm -cpu cortex-a7 -L $LD_PREFIX" \
            /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/integration/test_cipher_order.py"
    fi
}

case "${1:-}" in
    setup) cmd_setup ;;
    build) shift; cmd_build "$@" ;;
    programs) shift; cmd_programs "$@" ;;
    harness) shift; cmd_harness "$@" ;;
    test) cmd_test ;;
    all) cmd_setup; cmd_build; cmd_test ;;
    *)
        sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
