// SPDX-License-Identifier: MIT
#include "openlock.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// open(2) reads a mode for O_TMPFILE as well as for O_CREAT; O_TMPFILE shares
// its O_DIRECTORY bit with plain directory opens, so all of its bits must be set.
constexpr bool open_takes_mode(int flags) noexcept {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE)
    return true;
#endif
  return (flags & O_CREAT) != 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int openlock(const char *path, int flags, ...) {
  const int accmode = flags & O_ACCMODE;
  // No lock type fits this access mode; refuse it before open(2) can create or
  // truncate a file that could never be locked.
  if (accmode == O_ACCMODE) {
    errno = EINVAL;
    return -1;
  }

  const int open_flags = flags & ~O_NONBLOCK;
  int fd;
  if (open_takes_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    // Fetched as int, as open(2) does: a narrower mode_t arrives promoted.
    const auto mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    fd = open(path, open_flags, mode);
  } else {
    fd = open(path, open_flags);
  }
  if (fd < 0)
    return -1;

  struct flock lock {};
  lock.l_type = static_cast<short>(accmode == O_RDONLY ? F_RDLCK : F_WRLCK);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0; // to the end of the file, however far it grows

  if (fcntl(fd, (flags & O_NONBLOCK) != 0 ? F_SETLK : F_SETLKW, &lock) < 0) {
    const int lock_errno = errno;
    close(fd);
    errno = lock_errno;
    return -1;
  }
  return fd;
}
