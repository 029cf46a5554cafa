# The Debian multiarch cross build both camera toolchain files share
# (armhf-toolchain.cmake, arm64-toolchain.cmake). The including file sets
#   PONTRA_CROSS_PROCESSOR   CMAKE_SYSTEM_PROCESSOR of the target
#   PONTRA_CROSS_TRIPLET     Debian's triplet (arm-linux-gnueabihf, ...)
#   PONTRA_CROSS_QEMU        the user-mode emulator that runs its programs
#   PONTRA_CROSS_EXTRA_ROOT  the name of the setting that holds the folder
#                            libwebsockets-dev of the target is unpacked into
#
# Expects Debian's cross compiler and the target's (multiarch) libraries
# under /usr/lib/<triplet>; tools/armhf.sh setup installs them. The
# libwebsockets headers and link files cannot be installed beside the
# host's, so they come from the target's package unpacked into the folder
# the extra-root setting names (default: sysroot-extra in the build folder).
#
# Test programs run under the emulator (CMAKE_CROSSCOMPILING_EMULATOR),
# which GoogleTest discovery at build time needs as well.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PONTRA_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${PONTRA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PONTRA_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PONTRA_CROSS_TRIPLET})

# Debian multiarch: target libraries live in the host's tree, under the
# triplet's lib folders, so the root is "/" and the architecture picks them.
# Host programs (python3, pkg-config) are found as usual.
set(CMAKE_FIND_ROOT_PATH /usr/${PONTRA_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link only what is used: libwebsockets' pkg-config entry names libcap,
# which a program linking the shared libwebsockets never calls (the lean
# programs link both statically, CMakeLists.txt).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--as-needed")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--as-needed")

# Programs run with the target libc6's own loader (prefix "/"). The cross
# libc under /usr/<triplet> can be older than the multiarch libc6 on an
# updated system, and its loader would pair with the newer libc.so.6 from
# the multiarch folders and crash during start-up.
set(CMAKE_CROSSCOMPILING_EMULATOR ${PONTRA_CROSS_QEMU} -L /)

set(extra_root_name ${PONTRA_CROSS_EXTRA_ROOT})
if(NOT ${extra_root_name})
    if(DEFINED ENV{${extra_root_name}})
        set(${extra_root_name} "$ENV{${extra_root_name}}")
    else()
        set(${extra_root_name} "${CMAKE_BINARY_DIR}/sysroot-extra")
    endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ${extra_root_name})
set(extra_root "${${extra_root_name}}")
# A GoogleTest cross built from source (when the target's package cannot be
# installed) is installed there too.
list(APPEND CMAKE_PREFIX_PATH "${extra_root}/usr")

# pkg-config sees only the target's entries: the unpacked libwebsockets
# first (its .pc was pointed at that folder when it was unpacked), then
# Debian's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${extra_root}/usr/lib/${PONTRA_CROSS_TRIPLET}/pkgconfig:/usr/lib/${PONTRA_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
