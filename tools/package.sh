#!/usr/bin/env bash
# What users install, built into dist/.
#   tools/package.sh setup    install the packaging tools (idempotent)
#   tools/package.sh bundle [ARCH]
#                             the camera bundle: the camera agent and
#                             the command-line agent (for --diagnose, which
#                             the script "diagnose" runs with the camera's
#                             forwards), with every library they need but
#                             glibc, found
#                             through its RUNPATH ($ORIGIN/lib), stripped,
#                             as dist/pontra-agent-VERSION-ARCH.tar.gz;
#                             checks the library closure and the oldest
#                             glibc it runs on. ARCH is armhf (the default,
#                             needs tools/armhf.sh programs) or arm64 (the
#                             64-bit cameras, needs tools/arm64.sh programs)
#   tools/package.sh deb [ARCH...]
#                             the command-line agent's Debian package from
#                             debian/ with dpkg-buildpackage, for each ARCH
#                             (default: this machine's and armhf), as
#                             dist/pontra-agent-cli_VERSION_ARCH.deb
#   tools/package.sh all      setup + bundle + deb
# ARMHF_BUILD_DIR names the armhf build (default build-armhf), ARM64_BUILD_DIR
# the arm64 one (default build-arm64), DEB_BUILD_DIR
# the Debian packages' build folder (default build-deb), DIST_DIR the output.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=apt_get.sh
source "$ROOT/tools/apt_get.sh"
ARMHF_BUILD_DIR="${ARMHF_BUILD_DIR:-$ROOT/build-armhf}"
ARM64_BUILD_DIR="${ARM64_BUILD_DIR:-$ROOT/build-arm64}"
DEB_BUILD_DIR="${DEB_BUILD_DIR:-$ROOT/build-deb}"
DIST_DIR="${DIST_DIR:-$ROOT/dist}"
JOBS="$(nproc 2>/dev/null || echo 2)"
VERSION="$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")"

# The camera bundle's target: the Debian architecture, its build and what
# the manifest calls it. The newest glibc symbol version the bundle may need,
# as the README states it: the camera's C library must be this one or newer.
# The program and most libraries need 2.34 (the release that moved libpthread
# and libdl into libc); Debian 12's libstdc++ needs 2.36 (arc4random, for
# random_device), on either architecture.
bundle_target() {
    BUNDLE_ARCH="$1"
    case "$BUNDLE_ARCH" in
        armhf)
            BUNDLE_BUILD_DIR="$ARMHF_BUILD_DIR"
            TRIPLET=arm-linux-gnueabihf
            BUNDLE_SYSTEM="32-bit ARM Linux (armhf, hard float)"
            ;;
        arm64)
            BUNDLE_BUILD_DIR="$ARM64_BUILD_DIR"
            TRIPLET=aarch64-linux-gnu
            BUNDLE_SYSTEM="64-bit ARM Linux (arm64, aarch64)"
            ;;
        *) fail "camera bundles are built for armhf and arm64, not $BUNDLE_ARCH" ;;
    esac
    BUNDLE_NAME="pontra-agent-$VERSION-$BUNDLE_ARCH"
    GLIBC_FLOOR=2.36
}
bundle_target armhf

# lintian and man-db: the package tests check the packages and the manual
# page as Debian's archive and man would.
PACKAGES=(debhelper dpkg-dev fakeroot patchelf binutils-arm-linux-gnueabihf binutils-aarch64-linux-gnu
          systemd file lintian man-db)

say() { printf '==> %s\n' "$*"; }
fail() { printf 'package: FAILED: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

cmd_setup() {
    local missing=()
    for pkg in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    say "installing Debian packages: ${missing[*]}"
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# --- the camera bundle ------------------------------------------------------

readelf_() { "$TRIPLET-readelf" "$@"; }

needed_of() {
    readelf_ -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

runpath_of() {
    readelf_ -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p'
}

# The target's library the loader would take for a soname, from Debian's
# multiarch folder.
find_library() {
    local dir
    for dir in "/usr/lib/$TRIPLET" "/lib/$TRIPLET"; do
        [[ -e "$dir/$1" ]] && { readlink -f "$dir/$1"; return 0; }
    done
    return 1
}

# A path that the bundle's build configuration found.
cache_value() {
    local value
    value="$(sed -n "s/^$1:[A-Z]*=//p" "$BUNDLE_BUILD_DIR/CMakeCache.txt")"
    [[ -n "$value" && -e "$value" ]] || fail "the $BUNDLE_ARCH build has no $1 (run tools/$BUNDLE_ARCH.sh build)"
    printf '%s\n' "$value"
}

# The package (with its architecture when it has one) holding a file.
owner_name() {
    local owner
    owner="$(owner_of "$1")" || exit 1
    printf '%s\n' "${owner%% *}"
}

# "package:arch version" of the Debian package holding a file (dpkg knows
# merged-/usr files by either spelling).
owner_of() {
    local path="$1" owner
    owner="$(dpkg-query -S "$path" 2>/dev/null || dpkg-query -S "${path#/usr}" 2>/dev/null)" ||
        fail "no Debian package holds $path"
    owner="$(head -1 <<< "$owner")"
    owner="${owner%%: /*}"
    printf '%s %s\n' "$owner" "$(dpkg-query -W -f='${Version}' "$owner")"
}

# Every soname glibc itself provides: what the camera's own C library has.
glibc_sonames() {
    dpkg-query -L "libc6:$BUNDLE_ARCH" | sed -n 's|.*/\([^/]*\.so[.0-9]*\)$|\1|p' | sort -u
}

# The newest GLIBC_ symbol version an ELF file needs, or nothing.
glibc_needed() {
    readelf_ -W --version-info "$1" | sed -n 's/.*Name: GLIBC_\([0-9][0-9.]*\).*/\1/p' |
        sort -V | tail -1
}

# The programs of the bundle, each beside lib/.
BUNDLE_PROGRAMS=(pontra-agent pontra-agent-cli)

# What a field engineer runs on a camera whose tunnel stays down: the
# command-line agent's diagnosis with the camera agent's forwards; the rest
# of the settings are the same for both (identity from /etc/hostname, the
# built-in token service, the proxy and TLS variables of the environment).
write_diagnose_script() {
    cat > "$1/diagnose" <<'SCRIPT'
#!/bin/sh
# Checks once, step by step, why the camera's tunnel does not come up, with
# the camera agent's settings and forwards; one line per step, and the exit
# status of the first stage that failed (0: every step passed). "--json" as
# an argument prints one JSON document instead. Carries no client.
here=$(dirname "$0")
exec "$here/pontra-agent-cli" --diagnose \
    -f axisHTTP:http:127.0.0.1:80 -f axisRTSP:tcp:127.0.0.1:554 "$@"
SCRIPT
    chmod 0755 "$1/diagnose"
}

cmd_bundle() {
    bundle_target "${1:-armhf}"
    local name
    for name in "${BUNDLE_PROGRAMS[@]}"; do
        [[ -x "$BUNDLE_BUILD_DIR/$name" ]] ||
            fail "$BUNDLE_BUILD_DIR/$name not built (run 'tools/$BUNDLE_ARCH.sh programs')"
    done
    local token_host
    token_host="$(sed -n 's/^QEL_API_HOST:[A-Z]*=//p' "$BUNDLE_BUILD_DIR/CMakeCache.txt")"

    local stage="$BUNDLE_BUILD_DIR/bundle" top
    top="$stage/$BUNDLE_NAME"
    rm -rf "$stage"
    mkdir -p "$top/lib" "$top/licenses"
    for name in "${BUNDLE_PROGRAMS[@]}"; do
        cp "$BUNDLE_BUILD_DIR/$name" "$top/$name"
        "$TRIPLET-strip" --strip-all "$top/$name"
        patchelf --set-rpath '$ORIGIN/lib' "$top/$name"
    done
    write_diagnose_script "$top"

    # Breadth-first over NEEDED: every library that is not glibc's goes to
    # lib/ under its soname; a library needing another bundled one finds it
    # beside itself ($ORIGIN), because the program's RUNPATH only applies to
    # the program's own NEEDED entries.
    local glibc queue=("${BUNDLE_PROGRAMS[@]}") seen=" " manifest=()
    glibc="$(glibc_sonames)"
    while ((${#queue[@]})); do
        local file="${queue[0]}" path needs_sibling=0
        queue=("${queue[@]:1}")
        path="$top/$file"
        for soname in $(needed_of "$path"); do
            grep -qxF "$soname" <<< "$glibc" && continue
            needs_sibling=1
            [[ "$seen" == *" $soname "* ]] && continue
            seen+="$soname "
            local source owner
            source="$(find_library "$soname")" || fail "$file needs $soname, which no $BUNDLE_ARCH package provides"
            owner="$(owner_of "$source")"
            [[ "$owner" == libc6:* ]] && fail "$soname belongs to glibc but is not in its soname list"
            cp "$source" "$top/lib/$soname"
            chmod 0644 "$top/lib/$soname"
            "$TRIPLET-strip" --strip-unneeded "$top/lib/$soname"
            local package="${owner%% *}"
            package="${package%%:*}"
            cp -L "/usr/share/doc/$package/copyright" "$top/licenses/$package.copyright" ||
                fail "no copyright file for $package"
            manifest+=("lib/$soname $owner")
            queue+=("lib/$soname")
        done
        if [[ "$file" == lib/* ]] && ((needs_sibling)); then
            patchelf --set-rpath '$ORIGIN' "$path"
        fi
    done

    # What the program carries inside it instead of beside it: the C++
    # runtime, libwebsockets and libcap linked statically and the logging
    # libraries compiled in from their headers (the build's default); their
    # licenses ship all the same.
    if grep -q '^PONTRA_LEAN_RUNTIME:BOOL=ON$' "$BUNDLE_BUILD_DIR/CMakeCache.txt"; then
        local package version
        for package in "$(owner_name "$("$TRIPLET-g++" -print-file-name=libstdc++.a)")" \
                       "$(owner_name "$("$TRIPLET-gcc" -print-libgcc-file-name)")" \
                       "$(owner_name "$(cache_value PONTRA_CAP_ARCHIVE)")" \
                       "libspdlog-dev:$BUNDLE_ARCH" "libfmt-dev:$BUNDLE_ARCH"; do
            version="$(dpkg-query -W -f='${Version}' "$package")" || fail "$package is not installed"
            cp -L "/usr/share/doc/${package%%:*}/copyright" "$top/licenses/${package%%:*}.copyright" ||
                fail "no copyright file for $package"
            manifest+=("compiled in: $package $version")
        done
        # libwebsockets-dev is unpacked beside the build, not installed
        # (tools/armhf.sh), at the version of the installed runtime.
        local archive lws_doc
        archive="$(cache_value PONTRA_LWS_ARCHIVE)"
        lws_doc="${archive%/lib/*}/share/doc/libwebsockets-dev/copyright"
        version="$(dpkg-query -W -f='${Version}' "libwebsockets17:$BUNDLE_ARCH")" ||
            fail "libwebsockets17:$BUNDLE_ARCH is not installed"
        cp -L "$lws_doc" "$top/licenses/libwebsockets-dev.copyright" ||
            fail "no copyright file for the libwebsockets archive $archive"
        manifest+=("compiled in: libwebsockets-dev:$BUNDLE_ARCH $version")
    fi

    check_bundle "$top" "$glibc"
    write_manifest "$top" "$token_host" "${manifest[@]}"

    # The same bytes for the same inputs: sorted, owned by root, dated by
    # the last commit.
    local epoch archive="$DIST_DIR/$BUNDLE_NAME.tar.gz"
    epoch="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)"
    mkdir -p "$DIST_DIR"
    rm -f "$DIST_DIR"/pontra-agent-*-"$BUNDLE_ARCH".tar.gz
    tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        -cf - "$BUNDLE_NAME" | gzip -9n > "$archive"
    report_bundle "$top" "$archive"
}

# The closure and the RUNPATHs as the loader will see them, and the glibc
# floor as stated.
check_bundle() {
    local top="$1" glibc="$2" floor="" file name
    for name in "${BUNDLE_PROGRAMS[@]}"; do
        [[ "$(runpath_of "$top/$name")" == '$ORIGIN/lib' ]] ||
            fail "$name's RUNPATH is not \$ORIGIN/lib"
    done
    for file in "${BUNDLE_PROGRAMS[@]/#/$top/}" "$top"/lib/*; do
        local name="${file#"$top"/}" runpath needed
        runpath="$(runpath_of "$file")"
        [[ -z "$(readelf_ -d "$file" | grep '(RPATH)')" ]] || fail "$name has an RPATH"
        for needed in $(needed_of "$file"); do
            grep -qxF "$needed" <<< "$glibc" && continue
            [[ -e "$top/lib/$needed" ]] || fail "$name needs $needed, which the bundle lacks"
            [[ "$name" == pontra-agent* || "$runpath" == '$ORIGIN' ]] ||
                fail "$name needs $needed but does not look beside itself"
        done
        readelf_ -W --version-info "$file" | grep -q 'Name: GLIBC_PRIVATE' &&
            fail "$name uses glibc's private symbols: it would only run on one glibc build"
        [[ "$(file -b "$file")" == *"not stripped"* ]] && fail "$name is not stripped"
        local need
        need="$(glibc_needed "$file")"
        [[ -n "$need" ]] && floor="$(printf '%s\n%s\n' "$floor" "$need" | sed '/^$/d' | sort -V | tail -1)"
    done
    [[ "$floor" == "$GLIBC_FLOOR" ]] ||
        fail "the bundle needs GLIBC_$floor, not the GLIBC_$GLIBC_FLOOR stated (update GLIBC_FLOOR and the README)"
}

write_manifest() {
    local top="$1" token_host="$2"
    shift 2
    {
        echo "pontra-agent $VERSION for $BUNDLE_SYSTEM with glibc $GLIBC_FLOOR or newer"
        echo "token service built in: $token_host"
        echo
        echo "Run ./pontra-agent from wherever this folder is unpacked; it finds the libraries"
        echo "in lib/ beside it. ./diagnose checks once, step by step, why the tunnel does not"
        echo "come up (pontra-agent-cli --diagnose with the camera's settings and forwards)."
        echo "The libraries' Debian packages, and those of the libraries compiled into the"
        echo "programs, with their copyright files (licenses/):"
        local entry
        for entry in "$@"; do
            echo "  $entry"
        done
        echo
        echo "newest glibc symbol version needed, by file:"
        local file
        for file in "${BUNDLE_PROGRAMS[@]/#/$top/}" "$top"/lib/*; do
            printf '  %-22s GLIBC_%s\n' "${file#"$top"/}" "$(glibc_needed "$file")"
        done
    } > "$top/MANIFEST"
}

report_bundle() {
    local top="$1" archive="$2" file unpacked=0
    say "camera bundle $archive"
    for file in "${BUNDLE_PROGRAMS[@]/#/$top/}" "$top"/lib/*; do
        printf '  %-22s %9d bytes  needs GLIBC_%s\n' "${file#"$top"/}" "$(stat -c %s "$file")" \
            "$(glibc_needed "$file")"
    done
    while IFS= read -r -d '' file; do
        unpacked=$((unpacked + $(stat -c %s "$file")))
    done < <(find "$top" -type f -print0)
    printf '  unpacked %d bytes, archive %d bytes; oldest glibc: %s\n' "$unpacked" \
        "$(stat -c %s "$archive")" "$GLIBC_FLOOR"
}

# --- the Debian package -------------------------------------------------------

# The source tree as committed plus uncommitted work, without build folders,
# copied where dpkg-buildpackage may write beside it.
copy_source() {
    local dest="$1"
    mkdir -p "$dest"
    if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
            tar -C "$ROOT" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$dest" -xf -
    else
        tar -C "$ROOT" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$dest" -xf -
    fi
}

build_deb() {
    local arch="$1" build_arch work src deb options=(-b -us -uc "-j$JOBS")
    build_arch="$(dpkg --print-architecture)"
    work="$DEB_BUILD_DIR/$arch"
    src="$work/pontra-agent-$VERSION"
    deb="pontra-agent-cli_${VERSION}_$arch.deb"
    local changelog_version
    changelog_version="$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)"
    [[ "$changelog_version" == "$VERSION" ]] ||
        fail "debian/changelog is at $changelog_version, CMakeLists.txt at $VERSION"

    rm -rf "$work"
    copy_source "$src"
    local env=(DEB_BUILD_OPTIONS="nocheck parallel=$JOBS")
    if [[ "$arch" != "$build_arch" ]]; then
        # A cross build: the armhf libwebsockets headers are not an
        # installed package (tools/armhf.sh setup unpacks them), so the
        # build dependencies cannot be checked by dpkg.
        [[ "$arch" == armhf ]] || fail "cross builds are set up for armhf only, not $arch"
        local extra="$ARMHF_BUILD_DIR/sysroot-extra"
        [[ -f "$extra/usr/lib/$TRIPLET/pkgconfig/libwebsockets.pc" ]] ||
            fail "run 'tools/armhf.sh setup' first"
        options+=("-a$arch" -d)
        env+=(PONTRA_ARMHF_EXTRA_ROOT="$extra" CC="$TRIPLET-gcc" CXX="$TRIPLET-g++")
    fi
    say "building $deb (log: $work/build.log)"
    if ! (cd "$src" && env "${env[@]}" dpkg-buildpackage "${options[@]}") > "$work/build.log" 2>&1; then
        tail -40 "$work/build.log" >&2
        fail "dpkg-buildpackage for $arch"
    fi
    mkdir -p "$DIST_DIR"
    cp "$work/$deb" "$DIST_DIR/"
    printf '  %s: %d bytes, Depends: %s\n' "$deb" "$(stat -c %s "$DIST_DIR/$deb")" \
        "$(dpkg-deb -f "$DIST_DIR/$deb" Depends)"
}

cmd_deb() {
    local arches=("$@")
    ((${#arches[@]})) || arches=("$(dpkg --print-architecture)" armhf)
    for arch in "${arches[@]}"; do
        build_deb "$arch"
    done
}

case "${1:-}" in
    setup) cmd_setup ;;
    bundle) shift; cmd_bundle "$@" ;;
    deb) shift; cmd_deb "$@" ;;
    all) cmd_setup; cmd_bundle; cmd_deb ;;
    *)
        sed -n '2,/^set /{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
