// SPDX-License-Identifier: MIT
#include "opening.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

FileKind kind_of_file(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode))
    return FileKind::openable;
  if (S_ISFIFO(mode))
    return FileKind::fifo;
  if (S_ISSOCK(mode))
    return FileKind::socket;
  if (S_ISCHR(mode))
    return FileKind::character_device;
  if (S_ISBLK(mode))
    return FileKind::block_device;
  return FileKind::other;
}

int reopen_for_reading(int path_fd) {
  char name[32];
  // The prefix is 14 characters and a descriptor has at most 10 digits, so with the NUL 25 of the
  // 32 bytes suffice.
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", path_fd);
  // An O_PATH descriptor cannot be read from, so the file is opened anew.
  return ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}
