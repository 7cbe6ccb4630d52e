// SPDX-License-Identifier: MIT
#include "openlock.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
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

// O_TRUNC is kept from open(2), which would cut the file before the lock is
// asked for, under the feet of the process that holds it, and is done once
// the lock is held instead.  A file that the open itself has just made is
// empty (O_CREAT with O_EXCL, O_TMPFILE), and truncating it under the lock
// could only cut what another process wrote since: nothing to do.
constexpr bool truncates_when_locked(int flags) noexcept {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE)
    return false;
#endif
  constexpr int made_here = O_CREAT | O_EXCL;
  return (flags & O_TRUNC) != 0 && (flags & made_here) != made_here;
}

// What open(2) would have truncated: a regular file, the only kind that
// Linux truncates (FIFOs and terminals ignore O_TRUNC, as POSIX says, and
// so do devices there).  Returns false with errno set on failure.
bool truncate_if_regular(int fd) noexcept {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return false;
  return !S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0;
}

// open(2) and close(2) are cancellation points, and glibc can act on a
// cancellation there after the kernel has opened the file or before it has
// closed it, with no cleanup handler that could close it: the descriptor would
// outlive the thread.  They run with cancellation off.
int cancellation_off() noexcept {
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  return state;
}

// Leaves errno as the call before it left it.
void cancellation_back(int state) noexcept {
  const int saved = errno;
  pthread_setcancelstate(state, nullptr);
  errno = saved;
}

// A thread cancelled while it waits in fcntl(2) leaves through here, and so
// leaves nothing open.  Built without exceptions, pthread_cleanup_push is
// glibc's setjmp form: no unwinder, no C++ runtime, no system call.
extern "C" void close_on_cancel(void *fd) noexcept {
  close(*static_cast<const int *>(fd));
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
  // Linux truncates on O_RDONLY | O_TRUNC (POSIX leaves it undefined): here
  // that would cut the file under a shared lock, which other readers hold
  // too, through a descriptor that cannot write.  Refused, the file as it was.
  if (accmode == O_RDONLY && (flags & O_TRUNC) != 0) {
    errno = EINVAL;
    return -1;
  }

  const bool takes_mode = open_takes_mode(flags);
  mode_t mode = 0;
  if (takes_mode) {
    va_list ap;
    va_start(ap, flags);
    // Fetched as int, as open(2) does: a narrower mode_t arrives promoted.
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }

  // The call's cancellation point ahead of open(2), while nothing is open.
  pthread_testcancel();
  const int open_flags = flags & ~(O_NONBLOCK | O_TRUNC);
  int cancel_state = cancellation_off();
  int fd = takes_mode ? open(path, open_flags, mode) : open(path, open_flags);
  cancellation_back(cancel_state);
  if (fd < 0)
    return -1;

  struct flock lock {};
  lock.l_type = static_cast<short>(accmode == O_RDONLY ? F_RDLCK : F_WRLCK);
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0; // to the end of the file, however far it grows

  int granted;
  pthread_cleanup_push(close_on_cancel, &fd);
  granted = fcntl(fd, (flags & O_NONBLOCK) != 0 ? F_SETLK : F_SETLKW, &lock);
  pthread_cleanup_pop(0);
  if (granted < 0 || (truncates_when_locked(flags) && !truncate_if_regular(fd))) {
    const int failed_errno = errno;
    cancel_state = cancellation_off();
    close(fd);
    cancellation_back(cancel_state);
    errno = failed_errno;
    return -1;
  }
  return fd;
}
