# Cross build for the cameras: 32-bit ARM Linux with glibc (Debian armhf).
#
# Expects Debian's cross compiler and the armhf (multiarch) libraries under
# /usr/lib/arm-linux-gnueabihf; tools/armhf.sh setup installs them. The
# libwebsockets headers and link files cannot be installed beside the
# host's, so they come from the armhf package unpacked into a folder given
# by PONTRA_ARMHF_EXTRA_ROOT (default: sysroot-extra in the build folder).
#
# Test programs run under qemu-arm (CMAKE_CROSSCOMPILING_EMULATOR), which
# GoogleTest discovery at build time needs as well.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PONTRA_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PONTRA_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PONTRA_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PONTRA_ARMHF_TRIPLET})

# Debian multiarch: target libraries live in the host's tree, under the
# triplet's lib folders, so the root is "/" and the architecture picks them.
# Host programs (python3, pkg-config) are found as usual.
set(CMAKE_FIND_ROOT_PATH /usr/${PONTRA_ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link only what is used: libwebsockets' pkg-config entry names libcap,
# which a program linking the shared libwebsockets never calls (the lean
# programs link both statically, CMakeLists.txt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--as-needed")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--as-needed")

# Programs run with libc6:armhf's own loader (prefix "/"). The cross libc
# under /usr/arm-linux-gnueabihf is older than libc6:armhf on an updated
# system, and its loader would pair with the newer libc.so.6 from the
# multiarch folders and crash during start-up.
set(PONTRA_ARMHF_LD_PREFIX /)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${PONTRA_ARMHF_LD_PREFIX})

if(NOT PONTRA_ARMHF_EXTRA_ROOT)
    if(DEFINED ENV{PONTRA_ARMHF_EXTRA_ROOT})
        set(PONTRA_ARMHF_EXTRA_ROOT "$ENV{PONTRA_ARMHF_EXTRA_ROOT}")
    else()
        set(PONTRA_ARMHF_EXTRA_ROOT "${CMAKE_BINARY_DIR}/sysroot-extra")
    endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PONTRA_ARMHF_EXTRA_ROOT)
# A GoogleTest cross built from source (when its armhf package cannot be
# installed) is installed there too.
list(APPEND CMAKE_PREFIX_PATH "${PONTRA_ARMHF_EXTRA_ROOT}/usr")

# pkg-config sees only armhf entries: the unpacked libwebsockets first
# (its .pc was pointed at that folder when it was unpacked), then Debian's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${PONTRA_ARMHF_EXTRA_ROOT}/usr/lib/${PONTRA_ARMHF_TRIPLET}/pkgconfig:/usr/lib/${PONTRA_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
