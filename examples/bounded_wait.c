/* SPDX-License-Identifier: MIT */
/*
 * bounded_wait FILE SECONDS: waits at most SECONDS for an exclusive lock on
 * FILE.  The wait stays in the kernel; a timer signal ends it with EINTR.
 */
#define _POSIX_C_SOURCE 200809L

#include <openlock.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

static void on_alarm(int sig) {
  (void)sig;
}

/* openlock, giving up after the given time.  Returns -1 with EINTR when it ran out. */
static int openlock_within(const char *path, int flags, double seconds) {
  struct sigaction sa, old_sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm; /* no SA_RESTART, so the wait ends */
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGALRM, &sa, &old_sa) != 0)
    return -1;

  /* The timer repeats: a signal that lands just before the wait begins
     interrupts nothing, and the next one ends the wait. */
  struct itimerval timer, off;
  memset(&off, 0, sizeof off);
  timer.it_value.tv_sec = (time_t)seconds;
  timer.it_value.tv_usec = (suseconds_t)((seconds - (double)(time_t)seconds) * 1e6);
  if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)
    timer.it_value.tv_usec = 1;
  timer.it_interval.tv_sec = 0;
  timer.it_interval.tv_usec = 10000;
  setitimer(ITIMER_REAL, &timer, NULL);

  /* The mode is read only with O_CREAT, and then it must be there. */
  int fd = openlock(path, flags, 0666);
  int saved = errno;
  setitimer(ITIMER_REAL, &off, NULL);
  sigaction(SIGALRM, &old_sa, NULL);
  errno = saved;
  return fd;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bounded_wait FILE SECONDS\n");
    return 2;
  }
  int fd = openlock_within(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, strtod(argv[2], NULL));
  if (fd < 0) {
    fprintf(stderr, "bounded_wait: %s: %s\n", argv[1],
            errno == EINTR ? "still locked, gave up" : strerror(errno));
    return 1;
  }
  printf("bounded_wait: %s locked\n", argv[1]);
  close(fd);
  return 0;
}
