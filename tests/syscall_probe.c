/* SPDX-License-Identifier: MIT */
/*
 * syscall_probe CASE FILE: makes one openlock call between two marker writes
 * to descriptor -1, so that a tracer can see exactly which system calls the
 * call made.  CASE is granted, refused, missing, accmode, truncated or
 * truncate-refused; the refused cases call while another process holds the
 * lock, and truncate-refused then checks that FILE kept its data.
 */
#define _POSIX_C_SOURCE 200809L

#include <openlock.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

struct probe_case {
  const char *name;
  int flags;
  int holder; /* another process holds the lock during the call */
  int granted;
};

static const struct probe_case cases[] = {
    {"granted", O_RDWR | O_NONBLOCK, 0, 1},
    {"refused", O_RDWR | O_NONBLOCK, 1, 0},
    {"missing", O_RDWR | O_NONBLOCK, 0, 0},
    {"accmode", O_ACCMODE | O_CREAT, 0, 0},
    {"truncated", O_RDWR | O_TRUNC | O_NONBLOCK, 0, 1},
    {"truncate-refused", O_WRONLY | O_TRUNC | O_NONBLOCK, 1, 0},
};

static void marker(const char *text) {
  /* Fails with EBADF, which is the point: it only shows up in the trace. */
  if (write(-1, text, strlen(text)) != -1)
    _exit(3);
}

static off_t size_of(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size : -1;
}

int main(int argc, char **argv) {
  const struct probe_case *c = NULL;
  for (size_t i = 0; argc == 3 && i < sizeof cases / sizeof cases[0]; ++i)
    if (strcmp(argv[1], cases[i].name) == 0)
      c = &cases[i];
  if (c == NULL) {
    fprintf(stderr, "usage: syscall_probe granted|refused|missing|accmode|truncated|"
                    "truncate-refused FILE\n");
    return 2;
  }
  const char *path = argv[2];
  int ready[2], done[2];
  pid_t holder = -1;
  if (c->holder) {
    if (pipe(ready) != 0 || pipe(done) != 0)
      return 3;
    holder = fork();
    if (holder == 0) {
      int fd = openlock(path, O_RDWR | O_CREAT, 0600);
      char byte = fd >= 0 && write(fd, "held", 4) == 4 ? 'y' : 'n';
      if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) < 0)
        _exit(3);
      _exit(0);
    }
    char byte;
    if (holder < 0 || read(ready[0], &byte, 1) != 1 || byte != 'y')
      return 3;
  }
  if ((c->flags & O_TRUNC) != 0 && !c->holder) {
    /* Something to truncate. */
    FILE *f = fopen(path, "w");
    if (f == NULL || fputs("data", f) < 0 || fclose(f) != 0)
      return 3;
  }
  const char *target = strcmp(c->name, "missing") == 0 ? "/nonexistent/openlock-probe" : path;
  const off_t before = size_of(path);

  marker("begin");
  int fd = openlock(target, c->flags, 0600);
  marker("end");

  const off_t after = size_of(path);
  if (holder > 0) {
    if (write(done[1], "x", 1) != 1)
      return 3;
    waitpid(holder, NULL, 0);
  }
  if ((fd >= 0) != c->granted)
    return 1;
  if ((c->flags & O_TRUNC) != 0 && after != (c->granted ? 0 : before)) {
    fprintf(stderr, "%s: size %lld before, %lld after\n", c->name, (long long)before,
            (long long)after);
    return 1;
  }
  return 0;
}
