# Cross build for the cameras: 32-bit ARM Linux with glibc (Debian armhf),
# its programs run under qemu-arm; the arrangement is debian-cross.cmake's.
set(PONTRA_CROSS_PROCESSOR arm)
set(PONTRA_CROSS_TRIPLET arm-linux-gnueabihf)
set(PONTRA_CROSS_QEMU qemu-arm)
set(PONTRA_CROSS_EXTRA_ROOT PONTRA_ARMHF_EXTRA_ROOT)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
