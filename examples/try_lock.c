/* SPDX-License-Identifier: MIT */
/*
 * try_lock FILE: takes an exclusive lock on FILE without waiting, and says
 * which of three things happened: it got the lock (exit 0), another process
 * holds it (exit 1), or FILE could not be opened (exit 2, with open(2)'s
 * reason).  A refused open is never taken for a held lock.
 */
#define _POSIX_C_SOURCE 200809L /* O_CLOEXEC, faccessat */

#include <openlock.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Whether a failed openlock(path, flags | O_NONBLOCK) met another process's
   lock.  Linux's F_SETLK refuses with EAGAIN alone, and EACCES there is
   open(2)'s: the file's permission bits refused the access mode.  POSIX lets
   other systems' F_SETLK refuse with EACCES too: there EACCES is a held lock
   only when this process may open the file as asked. */
static int lock_is_held(const char *path, int flags, int error) {
  if (error == EAGAIN || error == EWOULDBLOCK)
    return 1;
#ifdef __linux__
  (void)path;
  (void)flags;
  return 0;
#else
  if (error != EACCES)
    return 0;
  int mode = (flags & O_ACCMODE) == O_RDONLY   ? R_OK
             : (flags & O_ACCMODE) == O_WRONLY ? W_OK
                                               : R_OK | W_OK;
  return faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0;
#endif
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: try_lock FILE\n");
    return 2;
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  int fd = openlock(argv[1], flags | O_NONBLOCK, 0666);
  if (fd < 0) {
    int error = errno;
    if (lock_is_held(argv[1], flags, error)) {
      fprintf(stderr, "try_lock: %s: held by another process\n", argv[1]);
      return 1;
    }
    fprintf(stderr, "try_lock: %s: %s\n", argv[1], strerror(error));
    return 2;
  }
  printf("try_lock: %s locked\n", argv[1]);
  close(fd);
  return 0;
}
