/* SPDX-License-Identifier: MIT */
/*
 * bounded_wait_threads FILE SECONDS [SECONDS...]: one thread for each SECONDS
 * waits at most that long for an exclusive lock on FILE, while the main thread
 * sits in pthread_join and two more threads sleep in read(2).
 *
 * The recipe of bounded_wait.c (setitimer and SIGALRM) does not do this: its
 * signal goes to the process, the kernel hands it to whichever thread has it
 * unblocked, often the main thread, and the wait goes on.  Here each waiting
 * thread has a timer of its own whose signal is aimed at that thread
 * (SIGEV_THREAD_ID), and the signal is blocked everywhere else, so that no
 * other thread's blocking call fails with EINTR because of it.
 *
 * Exit status: 0 when every thread got the lock, 1 when one gave up, 2 for a
 * usage error, 3 for any other failure, a blocking call of another thread
 * interrupted, or a descriptor left open.
 */
#define _GNU_SOURCE /* SIGEV_THREAD_ID and gettid(2) are Linux's */

#include <openlock.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* glibc 2.36 (Debian 12) does not name the member; the kernel's headers do. */
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

/* Any signal that the program leaves to this use. */
#define WAIT_SIGNAL SIGALRM

static void on_wait_signal(int sig) {
  (void)sig;
}

/*
 * Once, in the main thread, before any other thread starts: the handler, and
 * the signal blocked in this thread and so in every thread created after.
 */
static int prepare_bounded_waits(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_wait_signal; /* no SA_RESTART, so the wait ends */
  sigemptyset(&sa.sa_mask);
  if (sigaction(WAIT_SIGNAL, &sa, NULL) != 0)
    return -1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, WAIT_SIGNAL);
  errno = pthread_sigmask(SIG_BLOCK, &set, NULL);
  return errno == 0 ? 0 : -1;
}

static void delete_timer(void *timer) {
  timer_delete(*(timer_t *)timer);
}

/*
 * openlock(path, flags, mode) from any thread, giving up after the given
 * time (0 to 1e9 seconds).  Returns -1 with ETIMEDOUT when it ran out, and
 * with EINTR when another signal, or one of WAIT_SIGNAL sent by someone else,
 * ended the wait first; nothing is left open then.  To stop a wait early from
 * another thread, cancel the waiting thread: openlock is a cancellation point.
 */
static int openlock_within(const char *path, int flags, mode_t mode, double seconds) {
  if (!(seconds >= 0 && seconds <= 1e9)) {
    errno = EINVAL;
    return -1;
  }
  struct sigevent sev;
  memset(&sev, 0, sizeof sev);
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = WAIT_SIGNAL;
  sev.sigev_notify_thread_id = gettid();
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &sev, &timer) != 0)
    return -1;

  /* An absolute deadline, so that the clock read after the wait says whether
     the timer fired.  The timer repeats: a signal that lands just before the
     wait begins interrupts nothing, and the next one ends the wait. */
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  clock_gettime(CLOCK_MONOTONIC, &when.it_value);
  time_t whole = (time_t)seconds;
  when.it_value.tv_sec += whole;
  when.it_value.tv_nsec += (long)((seconds - (double)whole) * 1e9);
  if (when.it_value.tv_nsec >= 1000000000L) {
    when.it_value.tv_sec++;
    when.it_value.tv_nsec -= 1000000000L;
  }
  when.it_interval.tv_nsec = 10000000L;
  const struct timespec deadline = when.it_value;

  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, WAIT_SIGNAL);
  int fd = -1;
  int saved = pthread_sigmask(SIG_UNBLOCK, &set, &old);
  if (saved == 0 && timer_settime(timer, TIMER_ABSTIME, &when, NULL) != 0)
    saved = errno;
  if (saved == 0) {
    /* A thread cancelled in the wait takes its timer with it. */
    pthread_cleanup_push(delete_timer, &timer);
    fd = openlock(path, flags, mode);
    saved = errno;
    pthread_cleanup_pop(0);
  }
  timer_delete(timer);
  /* A signal still pending once blocked again is taken, harmlessly, at the
     start of this thread's next bounded wait. */
  pthread_sigmask(SIG_SETMASK, &old, NULL);

  if (fd < 0 && saved == EINTR) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec ||
        (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
      saved = ETIMEDOUT;
  }
  errno = saved;
  return fd;
}

/* The demonstration. */

struct waiter {
  const char *path;
  double seconds;
  double waited;
  int err; /* 0 when it got the lock */
};

static double monotonic_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void *wait_for_lock(void *arg) {
  struct waiter *w = arg;
  double start = monotonic_seconds();
  int fd = openlock_within(w->path, O_RDWR | O_CREAT | O_CLOEXEC, 0644, w->seconds);
  w->err = fd < 0 ? errno : 0;
  w->waited = monotonic_seconds() - start;
  if (fd >= 0)
    close(fd);
  return NULL;
}

/* A thread that the timers must leave alone: it sleeps in read(2) until main
   writes, and notes whether the call came back with its byte. */
struct sleeper {
  int fd;
  int err; /* 0 when the read got its byte */
};

static void *sleep_in_read(void *arg) {
  struct sleeper *s = arg;
  char byte;
  ssize_t got = read(s->fd, &byte, 1);
  s->err = got == 1 ? 0 : got < 0 ? errno : EIO;
  return NULL;
}

/* Open descriptors, counted, so that one left open by a wait shows. */
static int open_descriptors(void) {
  int count = 0;
  for (int fd = 0; fd < 1024; fd++)
    count += fcntl(fd, F_GETFD) != -1;
  return count;
}

#define MAX_WAITERS 16
#define SLEEPERS 2

int main(int argc, char **argv) {
  int waiters = argc - 2;
  if (waiters < 1 || waiters > MAX_WAITERS) {
    fprintf(stderr, "usage: bounded_wait_threads FILE SECONDS [SECONDS...] (at most %d)\n",
            MAX_WAITERS);
    return 2;
  }
  struct waiter w[MAX_WAITERS];
  for (int i = 0; i < waiters; i++) {
    char *end;
    w[i].path = argv[1];
    w[i].seconds = strtod(argv[i + 2], &end);
    if (*end != '\0' || end == argv[i + 2]) {
      fprintf(stderr, "bounded_wait_threads: not a number of seconds: %s\n", argv[i + 2]);
      return 2;
    }
  }
  /* Each thread's line as soon as it is known, also through a pipe. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (prepare_bounded_waits() != 0) {
    perror("bounded_wait_threads: signal");
    return 3;
  }

  int descriptors = open_descriptors();
  int ends[2];
  if (pipe(ends) != 0) {
    perror("bounded_wait_threads: pipe");
    return 3;
  }
  struct sleeper s[SLEEPERS];
  pthread_t sleepers[SLEEPERS], threads[MAX_WAITERS];
  for (int i = 0; i < SLEEPERS; i++) {
    s[i].fd = ends[0];
    int err = pthread_create(&sleepers[i], NULL, sleep_in_read, &s[i]);
    if (err != 0) {
      fprintf(stderr, "bounded_wait_threads: thread: %s\n", strerror(err));
      return 3;
    }
  }
  for (int i = 0; i < waiters; i++) {
    int err = pthread_create(&threads[i], NULL, wait_for_lock, &w[i]);
    if (err != 0) {
      fprintf(stderr, "bounded_wait_threads: thread: %s\n", strerror(err));
      return 3;
    }
  }

  int status = 0;
  for (int i = 0; i < waiters; i++) {
    pthread_join(threads[i], NULL);
    if (w[i].err == 0) {
      printf("bounded_wait_threads: thread %d: %s locked after %.3f s\n", i + 1, w[i].path,
             w[i].waited);
    } else if (w[i].err == ETIMEDOUT) {
      printf("bounded_wait_threads: thread %d: %s still locked, gave up after %.3f s of %g\n",
             i + 1, w[i].path, w[i].waited, w[i].seconds);
      if (status == 0)
        status = 1;
    } else {
      fprintf(stderr, "bounded_wait_threads: thread %d: %s: %s\n", i + 1, w[i].path,
              strerror(w[i].err));
      status = 3;
    }
  }
  static const char wake[SLEEPERS] = {0};
  if (write(ends[1], wake, sizeof wake) != (ssize_t)sizeof wake) {
    perror("bounded_wait_threads: pipe");
    return 3;
  }
  for (int i = 0; i < SLEEPERS; i++) {
    pthread_join(sleepers[i], NULL);
    if (s[i].err != 0) {
      fprintf(stderr, "bounded_wait_threads: a sleeping thread's read(2): %s\n",
              strerror(s[i].err));
      status = 3;
    }
  }
  close(ends[0]);
  close(ends[1]);
  if (open_descriptors() != descriptors) {
    fprintf(stderr, "bounded_wait_threads: %d descriptors open before, %d after\n", descriptors,
            open_descriptors());
    status = 3;
  }
  return status;
}
