# The part the Linux cross toolchains share: Debian's cross compiler for
# quorvane_triplet, its sysroot /usr/<triplet>, and qemu-user to run what it
# builds, tests included. There is no binfmt_misc here, so every foreign
# binary is started through qemu explicitly.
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
# qemu runs the sysroot's dynamic loader, which loads the program and its
# libraries from the sysroot. qemu -L would do the same by sending every
# absolute path the program opens to the sysroot first, and "/" itself is
# there: a walk from the root directory would end in /usr/<triplet>. Naming
# the library path also puts the sysroot's libc ahead of any the machine has
# for the target through Debian multiarch (/usr/lib/<triplet>, ld.so.cache),
# whose other version would crash every program at start.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${quorvane_qemu} /usr/${quorvane_triplet}/lib/${quorvane_loader}
    --library-path /usr/${quorvane_triplet}/lib)
