/* SPDX-License-Identifier: MIT */
/*
 * A caller built without 64-bit offsets (no _FILE_OFFSET_BITS=64: on a 32-bit
 * system its off_t has 32 bits) locks a sparse file beyond 4 GiB: open(2)
 * without O_LARGEFILE would refuse it with EOVERFLOW, and a 32-bit lock record
 * could not reach past 2 GiB.  The library, built with 64-bit offsets, opens
 * and locks it whole all the same.  Exit status 0 when it does.
 *
 * The checks themselves use the explicit 64-bit calls, which leave off_t as
 * the caller has it.
 */
#define _LARGEFILE64_SOURCE 1
#define _POSIX_C_SOURCE 200809L

#include <openlock.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static const long long beyond_4_gib = 5LL << 30;

static int fail(const char *what) {
  fprintf(stderr, "large_file_caller: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(void) {
  const char *tmp = getenv("TMPDIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/openlock-large-XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
  int fd = mkstemp64(path);
  if (fd < 0)
    return fail("mkstemp64");
  if (ftruncate64(fd, beyond_4_gib) != 0) {
    unlink(path);
    return fail("ftruncate64");
  }
  close(fd);

  printf("off_t has %u bits in this caller\n", (unsigned)(sizeof(off_t) * 8));
  int status = 1;
  fd = openlock(path, O_RDWR);
  if (fd < 0) {
    fail("openlock");
  } else {
    pid_t child = fork();
    if (child == 0) {
      /* Another process asks about one byte past 4.5 GiB: the lock is there. */
      int probe = open64(path, O_RDONLY);
      struct flock64 q;
      memset(&q, 0, sizeof q);
      q.l_type = F_WRLCK;
      q.l_whence = SEEK_SET;
      q.l_start = beyond_4_gib - (1LL << 29);
      q.l_len = 1;
      _exit(probe >= 0 && fcntl(probe, F_GETLK64, &q) == 0 && q.l_type == F_WRLCK ? 0 : 1);
    }
    int wstatus = 0;
    if (child > 0 && waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus) &&
        WEXITSTATUS(wstatus) == 0)
      status = 0;
    else
      fprintf(stderr, "large_file_caller: the lock does not reach past 4 GiB\n");
    close(fd);
  }
  unlink(path);
  if (status == 0)
    printf("a file of %lld bytes opened and locked whole\n", beyond_4_gib);
  return status;
}
