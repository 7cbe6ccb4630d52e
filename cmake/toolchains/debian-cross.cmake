# SPDX-License-Identifier: MIT
# What the cross toolchain files share: Debian's cross compilers for
# ${openlock_triplet}, its target libraries under /usr/${openlock_triplet},
# and, where the build machine cannot run the target's code, qemu-user to run
# the tests (CTest and gtest_discover_tests use CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${openlock_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${openlock_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${openlock_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(openlock_emulator)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${openlock_emulator} -L /usr/${openlock_triplet})
endif()
