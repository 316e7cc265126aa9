# Cross-compiles quorvane for 64-bit ARM Linux (a Raspberry Pi 3, 4 or 5
# running a 64-bit system) and runs it under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(quorvane_triplet aarch64-linux-gnu)
set(quorvane_loader ld-linux-aarch64.so.1)
set(quorvane_qemu aarch64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
