#!/bin/bash
# Benchmark on the camera's instruction set: instructions executed by the
# armhf tunnel client and by Debian's armhf OpenSSH client (ssh -R) under
# qemu-arm, counted by a small TCG plugin (bench/insn_count.c), on a CPU model
# without AES instructions and one with them.
#
#   bench/arm_run.sh [BUILD_DIR] [options of arm_bench.py]
#   bench/arm_run.sh [BUILD_DIR] --floor-only          the AEAD floor alone
#   bench/arm_run.sh [BUILD_DIR] --bulk-only --profile 20   where the bulk goes
#   bench/arm_run.sh [BUILD_DIR] --reconnect [options of reconnect_cost.py]
#
# BUILD_DIR (default /tmp/arm-bench-build) holds the armhf Release build
# (tools/armhf.sh), the plugin and the unpacked ssh client; each is made when
# missing. The plugin is built against the plugin header of Debian's qemu
# source package, fetched with apt-get source (a deb-src entry is added for
# Debian's archive when there is none). Prints figures only.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$here")"
# shellcheck source=../tools/apt_get.sh
source "$source_dir/tools/apt_get.sh"
build_dir=/tmp/arm-bench-build
if [[ $# -gt 0 && "$1" != -* ]]; then
    build_dir="$1"
    shift
fi
build_dir="$(realpath -m "$build_dir")"
mkdir -p "$build_dir"
triplet=arm-linux-gnueabihf

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}
installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

# The cross toolchain, qemu-user and the armhf libraries of the agent.
"$source_dir/tools/armhf.sh" setup >/dev/null

# The host side (sshd, nginx, the helpers' headers) and the libraries the
# armhf ssh client needs beside those the agent brought; libc6-dbg for the
# names of libc's own functions in a profile (tb_symbols.py).
missing=()
for pkg in openssh-server openssh-client nginx-light gcc libssl-dev python3-websockets \
           libselinux1:armhf libgssapi-krb5-2:armhf zlib1g:armhf libssl3:armhf \
           libc6-dbg:armhf; do
    installed "$pkg" || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    own_policy=
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee /usr/sbin/policy-rc.d >/dev/null
        as_root chmod +x /usr/sbin/policy-rc.d
        own_policy=1
    fi
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    [[ -z "$own_policy" ]] || as_root rm -f /usr/sbin/policy-rc.d
fi

# The plugin header, from the qemu source package of the installed qemu-user.
header_dir="$build_dir/qemu-plugin-header"
if [[ ! -f "$header_dir/qemu-plugin.h" ]]; then
    download="$build_dir/qemu-source"
    rm -rf "$download"
    mkdir -p "$download"
    version="$(dpkg-query -W -f='${source:Version}' qemu-user)"
    fetch() { (cd "$download" && apt-get source --download-only -qq "qemu=$version" >/dev/null 2>&1); }
    if ! fetch; then
        if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
            # The source entries of the archives this machine already uses.
            echo "adding deb-src entries for this machine's apt sources"
            for sources in /etc/apt/sources.list.d/*.sources; do
                [[ -f "$sources" ]] || continue
                sed -e 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' "$sources" |
                    as_root tee "/etc/apt/sources.list.d/src-$(basename "$sources")" >/dev/null
            done
            if [[ -f /etc/apt/sources.list ]] && grep -qs '^deb ' /etc/apt/sources.list; then
                sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
                    as_root tee /etc/apt/sources.list.d/src-sources.list >/dev/null
            fi
        fi
        apt_get update -qq
        fetch || { echo "qemu $version: source package not found" >&2; exit 1; }
    fi
    mkdir -p "$header_dir"
    tar -xJf "$download"/qemu_*.orig.tar.xz -C "$header_dir" --strip-components=3 \
        --wildcards '*/include/qemu/qemu-plugin.h'
    rm -rf "$download"
fi
plugin="$build_dir/insn_count.so"
if [[ ! -f "$plugin" || "$here/insn_count.c" -nt "$plugin" ]]; then
    gcc -O2 -Wall -Wextra -shared -fPIC -pthread -I "$header_dir" -o "$plugin" "$here/insn_count.c"
fi
profile_plugin="$build_dir/tb_profile.so"
if [[ ! -f "$profile_plugin" || "$here/tb_profile.c" -nt "$profile_plugin" ]]; then
    gcc -O2 -Wall -Wextra -shared -fPIC -pthread -I "$header_dir" -o "$profile_plugin" \
        "$here/tb_profile.c"
fi

# The armhf harness, built as for the camera (Release).
harness="$build_dir/armhf/tests/tunnel_harness"
if [[ ! -x "$harness" ]]; then
    echo "building the armhf harness in $build_dir/armhf"
    ARMHF_BUILD_DIR="$build_dir/armhf" "$source_dir/tools/armhf.sh" setup >/dev/null
    ARMHF_BUILD_DIR="$build_dir/armhf" BUILD_TYPE=Release \
        "$source_dir/tools/armhf.sh" harness
fi

# Debian's armhf OpenSSH client, unpacked; it runs on the machine's armhf
# libraries through qemu-arm -L /.
ssh_root="$build_dir/openssh-armhf"
if [[ ! -x "$ssh_root/usr/bin/ssh" ]]; then
    rm -rf "$ssh_root" "$build_dir/openssh-deb"
    mkdir -p "$build_dir/openssh-deb"
    (cd "$build_dir/openssh-deb" && apt-get download -qq -o APT::Sandbox::User=root openssh-client:armhf)
    dpkg-deb -x "$build_dir"/openssh-deb/openssh-client_*_armhf.deb "$ssh_root"
    rm -rf "$build_dir/openssh-deb"
fi

tools_dir="$build_dir/bench-tools"
mkdir -p "$tools_dir"
for name in cloud_relay load_tool; do
    if [[ ! -x "$tools_dir/$name" || "$here/$name.c" -nt "$tools_dir/$name" ]]; then
        gcc -O2 -Wall -Wextra -pthread -o "$tools_dir/$name" "$here/$name.c" -lssl -lcrypto
    fi
done

# The AEAD floor, an armhf program on the armhf libcrypto.
floor="$tools_dir/aead_floor-armhf"
if [[ ! -x "$floor" || "$here/aead_floor.c" -nt "$floor" ]]; then
    "$triplet-gcc" -O2 -Wall -Wextra -o "$floor" "$here/aead_floor.c" -lcrypto
fi

# --reconnect: the cost of a reconnect, resumed and full (reconnect_cost.py).
if [[ "${1:-}" == --reconnect ]]; then
    shift
    exec /usr/bin/python3 "$here/reconnect_cost.py" --harness "$harness" --plugin "$plugin" "$@"
fi

exec /usr/bin/python3 "$here/arm_bench.py" --harness "$harness" --ssh "$ssh_root/usr/bin/ssh" \
    --plugin "$plugin" --profile-plugin "$profile_plugin" --floor-program "$floor" \
    --tools-dir "$tools_dir" "$@"
