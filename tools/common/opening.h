// SPDX-License-Identifier: MIT
// Which files the command opens, and how it opens one only to look at it.
#ifndef OPENLOCK_TOOLS_OPENING_H
#define OPENLOCK_TOOLS_OPENING_H

#include <sys/types.h>

// A file as its opening goes: a regular file or a directory opens with no
// effect of its own; a FIFO's open waits for its other end (or releases a
// writer waiting for it), a device's acts on the device (a tape rewound, a
// modem dialled), and a socket cannot be opened at all.  The command opens
// only the first kind, to lock it or to look at it.
enum class FileKind { openable, fifo, socket, character_device, block_device, other };

FileKind kind_of_file(mode_t mode);

inline bool is_openable(mode_t mode) {
  return kind_of_file(mode) == FileKind::openable;
}

// Opens for reading, without waiting (O_NONBLOCK), the file that PATH_FD,
// an O_PATH descriptor, reached: through /proc/self/fd, so that what the
// name points to now does not matter.  Returns the descriptor, or -1 with
// errno set (ENOENT where /proc is not there).
int reopen_for_reading(int path_fd);

#endif
