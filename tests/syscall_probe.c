/* SPDX-License-Identifier: MIT */
/*
 * syscall_probe CASE FILE: makes one openlock call between two marker writes
 * to descriptor -1, so that a tracer can see exactly which system calls the
 * call made.  CASE is granted, refused, missing or accmode.
 */
#define _POSIX_C_SOURCE 200809L

#include <openlock.h>

#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void marker(const char *text) {
  /* Fails with EBADF, which is the point: it only shows up in the trace. */
  if (write(-1, text, strlen(text)) != -1)
    _exit(3);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: syscall_probe granted|refused|missing|accmode FILE\n");
    return 2;
  }
  const char *what = argv[1], *path = argv[2];
  int ready[2], done[2];
  pid_t holder = -1;
  if (strcmp(what, "refused") == 0) {
    if (pipe(ready) != 0 || pipe(done) != 0)
      return 3;
    holder = fork();
    if (holder == 0) {
      int fd = openlock(path, O_RDWR | O_CREAT, 0600);
      char c = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) < 0)
        _exit(3);
      _exit(0);
    }
    char c;
    if (holder < 0 || read(ready[0], &c, 1) != 1 || c != 'y')
      return 3;
  }
  int flags = strcmp(what, "accmode") == 0 ? O_ACCMODE | O_CREAT : O_RDWR | O_NONBLOCK;
  const char *target = strcmp(what, "missing") == 0 ? "/nonexistent/openlock-probe" : path;

  marker("begin");
  int fd = openlock(target, flags, 0600);
  marker("end");

  if (holder > 0) {
    if (write(done[1], "x", 1) != 1)
      return 3;
    waitpid(holder, NULL, 0);
  }
  int granted = strcmp(what, "granted") == 0;
  return (fd >= 0) == granted ? 0 : 1;
}
