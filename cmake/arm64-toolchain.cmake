# Cross build for the newer cameras: 64-bit ARM Linux with glibc (Debian
# arm64, aarch64). The same arrangement as armhf-toolchain.cmake, which says
# why each setting is there; tools/armhf.sh with PONTRA_ARCH=arm64 (or
# tools/arm64.sh) installs the cross compiler and the arm64 libraries and
# unpacks libwebsockets-dev:arm64 into PONTRA_ARM64_EXTRA_ROOT (default:
# sysroot-extra in the build folder).
#
# Test programs run under qemu-aarch64 (CMAKE_CROSSCOMPILING_EMULATOR).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PONTRA_ARM64_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PONTRA_ARM64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PONTRA_ARM64_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PONTRA_ARM64_TRIPLET})

# Debian multiarch: the arm64 libraries live under the host's triplet folders.
set(CMAKE_FIND_ROOT_PATH /usr/${PONTRA_ARM64_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--as-needed")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--as-needed")

# libc6:arm64's own loader (prefix "/"), not the cross libc's: they may
# differ in version, and the loader must match libc.so.6.
set(PONTRA_ARM64_LD_PREFIX /)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${PONTRA_ARM64_LD_PREFIX})

if(NOT PONTRA_ARM64_EXTRA_ROOT)
    if(DEFINED ENV{PONTRA_ARM64_EXTRA_ROOT})
        set(PONTRA_ARM64_EXTRA_ROOT "$ENV{PONTRA_ARM64_EXTRA_ROOT}")
    else()
        set(PONTRA_ARM64_EXTRA_ROOT "${CMAKE_BINARY_DIR}/sysroot-extra")
    endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PONTRA_ARM64_EXTRA_ROOT)
list(APPEND CMAKE_PREFIX_PATH "${PONTRA_ARM64_EXTRA_ROOT}/usr")

set(ENV{PKG_CONFIG_LIBDIR}
    "${PONTRA_ARM64_EXTRA_ROOT}/usr/lib/${PONTRA_ARM64_TRIPLET}/pkgconfig:/usr/lib/${PONTRA_ARM64_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
