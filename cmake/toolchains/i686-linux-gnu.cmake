# SPDX-License-Identifier: MIT
# i386, with Debian's i686-linux-gnu cross compiler (g++-i686-linux-gnu); an
# x86_64 kernel runs its programs natively.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(openlock_triplet i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
