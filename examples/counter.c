/* SPDX-License-Identifier: MIT */
/*
 * counter: N processes each add 1 to a number kept in a shared file, M times,
 * taking turns through openlock.  Without the lock some of the updates would
 * be lost when two processes read the same value and both write it back + 1.
 *
 *   counter [-n WORKERS] [-m ROUNDS] [FILE]
 */
#define _POSIX_C_SOURCE 200809L

#include <openlock.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* A fixed width lets every write replace the whole number without a truncate. */
#define COUNTER_WIDTH 20

static int read_counter(int fd, unsigned long long *value) {
  char text[COUNTER_WIDTH + 2];
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got < 0)
    return -1;
  text[got] = '\0';
  *value = got == 0 ? 0 : strtoull(text, NULL, 10);
  return 0;
}

static int write_counter(int fd, unsigned long long value) {
  char text[COUNTER_WIDTH + 2];
  int len = snprintf(text, sizeof text, "%0*llu\n", COUNTER_WIDTH, value);
  return pwrite(fd, text, (size_t)len, 0) == len ? 0 : -1;
}

/* One round: lock, read, add one, write, unlock (by closing). */
static int increment(const char *path) {
  int fd = openlock(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  unsigned long long value;
  int rc = read_counter(fd, &value) == 0 && write_counter(fd, value + 1) == 0 ? 0 : -1;
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

static int worker(const char *path, long rounds) {
  for (long i = 0; i < rounds; i++) {
    if (increment(path) != 0) {
      fprintf(stderr, "counter: %s: %s\n", path, strerror(errno));
      return 1;
    }
  }
  return 0;
}

static long positive(const char *text, const char *what) {
  char *end;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 1000000) {
    fprintf(stderr, "counter: %s must be a whole number from 1 to 1000000, not '%s'\n", what, text);
    exit(2);
  }
  return value;
}

int main(int argc, char **argv) {
  long workers = 8, rounds = 1000;
  int opt;
  while ((opt = getopt(argc, argv, "n:m:h")) != -1) {
    switch (opt) {
    case 'n':
      workers = positive(optarg, "WORKERS");
      break;
    case 'm':
      rounds = positive(optarg, "ROUNDS");
      break;
    default:
      fprintf(opt == 'h' ? stdout : stderr, "usage: counter [-n WORKERS] [-m ROUNDS] [FILE]\n");
      return opt == 'h' ? 0 : 2;
    }
  }
  const char *path = optind < argc ? argv[optind] : "counter.dat";

  /* Start from zero, writing the zero under the lock. */
  int fd = openlock(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write_counter(fd, 0) != 0) {
    fprintf(stderr, "counter: %s: %s\n", path, strerror(errno));
    return 1;
  }
  close(fd);

  int failed = 0;
  for (long i = 0; i < workers; i++) {
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "counter: fork: %s\n", strerror(errno));
      failed = 1;
      break;
    }
    if (pid == 0)
      _exit(worker(path, rounds));
  }
  int status;
  while (wait(&status) > 0)
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed = 1;

  fd = openlock(path, O_RDONLY | O_CLOEXEC);
  unsigned long long final = 0;
  if (fd < 0 || read_counter(fd, &final) != 0) {
    fprintf(stderr, "counter: %s: %s\n", path, strerror(errno));
    return 1;
  }
  close(fd);

  unsigned long long expected = (unsigned long long)workers * (unsigned long long)rounds;
  printf("%ld processes x %ld rounds: counter is %llu, expected %llu: %s\n", workers, rounds, final,
         expected, final == expected ? "no update lost" : "UPDATES LOST");
  return failed || final != expected ? 1 : 0;
}
