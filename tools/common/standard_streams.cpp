// SPDX-License-Identifier: MIT
#include "standard_streams.h"

#include "exit_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed: else the
// lock's descriptor could take one of their numbers, and messages meant for
// stderr, or with -F COMMAND's output, would be written into FILE.
bool open_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null != fd) {
      if (null >= 0)
        ::close(null);
      return false;
    }
  }
  return true;
}

int with_stdout_flushed(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "openlock: write error: %s\n", std::strerror(errno));
    return exit_os_error;
  }
  return status;
}
