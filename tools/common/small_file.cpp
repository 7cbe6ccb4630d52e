// SPDX-License-Identifier: MIT
#include "small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

ssize_t read_small_file(int dir_fd, const char *path, char *text, size_t size) {
  // SIZE - 1 below would wrap to a huge count.
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const ssize_t n = ::read(fd, text, size - 1);
  const int error = errno;
  ::close(fd);
  // A failed or empty read leaves an empty string; a failed open leaves TEXT untouched.
  text[n > 0 ? n : 0] = '\0';
  errno = error;
  return n;
}
