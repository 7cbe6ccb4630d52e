// SPDX-License-Identifier: MIT
// A small file of the kernel's (in /proc, /proc/sys), read whole.
#ifndef OPENLOCK_TOOLS_SMALL_FILE_H
#define OPENLOCK_TOOLS_SMALL_FILE_H

#include <sys/types.h>

#include <cstddef>

// Reads PATH, relative to DIR_FD (AT_FDCWD for a plain path), in one read of
// at most SIZE - 1 bytes into TEXT, which it ends with a NUL, and closes it
// again: the kernel hands such a file out whole in one read.  Only open(2)
// and read(2), so a signal handler or a child before its exec may call it.
// Returns the bytes read, or -1 with errno set.
ssize_t read_small_file(int dir_fd, const char *path, char *text, size_t size);

#endif
