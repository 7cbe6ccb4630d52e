# SPDX-License-Identifier: MIT
# arm64, with Debian's aarch64-linux-gnu cross compiler (g++-aarch64-linux-gnu),
# run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(openlock_triplet aarch64-linux-gnu)
set(openlock_emulator qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
