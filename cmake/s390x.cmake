# Cross-compiles quorvane for IBM Z Linux, the big-endian machine Debian
# cross-builds for, and runs it under qemu-s390x: the keys and their order
# must come out as on a little-endian machine.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(quorvane_triplet s390x-linux-gnu)
set(quorvane_loader ld64.so.1)
set(quorvane_qemu s390x)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
