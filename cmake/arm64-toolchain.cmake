# Cross build for the newer cameras: 64-bit ARM Linux with glibc (Debian
# arm64, aarch64), its programs run under qemu-aarch64; the arrangement is
# debian-cross.cmake's. tools/armhf.sh with PONTRA_ARCH=arm64 (or
# tools/arm64.sh) installs the cross compiler and the arm64 libraries and
# unpacks libwebsockets-dev:arm64 into PONTRA_ARM64_EXTRA_ROOT.
set(PONTRA_CROSS_PROCESSOR aarch64)
set(PONTRA_CROSS_TRIPLET aarch64-linux-gnu)
set(PONTRA_CROSS_QEMU qemu-aarch64)
set(PONTRA_CROSS_EXTRA_ROOT PONTRA_ARM64_EXTRA_ROOT)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
