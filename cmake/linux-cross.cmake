# The part the Linux cross toolchains share: Debian's cross compiler for
# quorvane_triplet, its sysroot /usr/<triplet>, and qemu-user to run what it
# builds, tests included. There is no binfmt_misc here, so every foreign
# binary is started through qemu explicitly, with -L naming the sysroot that
# holds the target's dynamic loader and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${quorvane_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${quorvane_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${quorvane_triplet})
# Libraries of the target are looked for in the cross sysroot, where .ci/run
# unpacks the few the build needs beside Debian's cross libc.
set(CMAKE_FIND_ROOT_PATH /usr/${quorvane_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The sysroot's libraries come first, ahead of any the machine has for the
# target in /usr/lib/<triplet> through Debian multiarch: a libc of another
# version than the sysroot's dynamic loader crashes every program at start.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${quorvane_qemu} -L /usr/${quorvane_triplet}
    -E LD_LIBRARY_PATH=/usr/${quorvane_triplet}/lib)
