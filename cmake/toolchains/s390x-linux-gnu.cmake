# SPDX-License-Identifier: MIT
# s390x, big-endian, with Debian's s390x-linux-gnu cross compiler
# (g++-s390x-linux-gnu), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(openlock_triplet s390x-linux-gnu)
set(openlock_emulator qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
