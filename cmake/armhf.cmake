# Cross-compiles quorvane for 32-bit ARM Linux with hardware floating point
# (Raspberry Pi OS 32-bit, Debian armhf) and runs it under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(quorvane_triplet arm-linux-gnueabihf)
set(quorvane_loader ld-linux-armhf.so.3)
set(quorvane_qemu arm)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
