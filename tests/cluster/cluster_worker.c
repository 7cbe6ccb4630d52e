/* SPDX-License-Identifier: MIT */
/*
 * cluster_worker: what the cross-host tests run on each host, through openlock.
 *
 *   cluster_worker lock FILE rdonly|wronly|rdwr wait|nowait
 *       Prints "pid PID", then asks for the lock.  Refused: prints "refused
 *       ERRNO-NAME" and exits 1.  Granted: prints "held", then obeys one word
 *       a line on stdin (read, write, fsync, relock, close) with "ok" or an errno
 *       name, and at the end of its input closes the descriptor and exits.
 *   cluster_worker count FILE WORKERS ROUNDS
 *       WORKERS processes each add 1 to the record in FILE, ROUNDS times, each
 *       time under the exclusive lock, which it lets go by F_UNLCK before the
 *       close.  Prints the torn records it read.  A missing FILE is made as
 *       the README says, with no descriptor that comes from a create.
 *   cluster_worker turns FILE HOST TURNS plain|fsync|child|unlock
 *       Takes TURNS turns at the exclusive lock, adding 1 to the record each
 *       time (with fsync: an fsync(2) after the write, before the unlock;
 *       with child: each turn in a child process of its own; with unlock:
 *       an F_UNLCK before the close);
 *       then prints one line a turn, "HOST PID GRANTED LETGO CLOSED READ
 *       WRITTEN": GRANTED once openlock returned, LETGO before the close
 *       that unlocks, CLOSED once it returned, each CLOCK_MONOTONIC in ns
 *       (every namespace host shares this machine's clock), READ the value
 *       read (-1 for a torn record) and WRITTEN the value written.  Nothing
 *       but the read and the write happens under the lock: the history is
 *       kept in memory and printed once the turns are over.
 *   cluster_worker check FILE ROUNDS
 *       Reads the record ROUNDS times under the shared lock; prints
 *       "torn N last VALUE".
 *   cluster_worker cycle FILE ROUNDS
 *       Times ROUNDS uncontended exclusive openlock + close cycles; prints
 *       "ns-per-cycle N".
 *
 * The record is RECORD_LINES lines that all hold the same number, written in
 * two halves: a reader that gets past the lock, or a cache that serves part
 * of an old record, sees lines that disagree.
 */
#define _XOPEN_SOURCE 700

#include <openlock.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define LINE_WIDTH 16
#define RECORD_LINES 1024
#define RECORD_SIZE (LINE_WIDTH * RECORD_LINES)

static const char *errno_name(int error) {
  switch (error) {
  case EAGAIN:
    return "EAGAIN";
  case EACCES:
    return "EACCES";
  case EINTR:
    return "EINTR";
  case EDEADLK:
    return "EDEADLK";
  case ENOLCK:
    return "ENOLCK";
  case ENOTCONN:
    return "ENOTCONN";
  case EBADF:
    return "EBADF";
  case EBADFD:
    return "EBADFD";
  case EIO:
    return "EIO";
  case ENOENT:
    return "ENOENT";
  case ESTALE:
    return "ESTALE";
  case ETIMEDOUT:
    return "ETIMEDOUT";
  case ESHUTDOWN:
    return "ESHUTDOWN";
  default:
    return strerror(error);
  }
}

/* The record's value, 0 for an empty file, or -1 (and *torn set) when its
   lines disagree. */
static long long read_record(int fd, int *torn) {
  static char text[RECORD_SIZE + 1];
  ssize_t got = pread(fd, text, RECORD_SIZE, 0);
  *torn = 0;
  if (got < 0)
    return -1;
  if (got == 0)
    return 0;
  if (got != RECORD_SIZE) {
    *torn = 1;
    return -1;
  }
  for (int i = 1; i < RECORD_LINES; i++) {
    if (memcmp(text, text + i * LINE_WIDTH, LINE_WIDTH) != 0) {
      *torn = 1;
      return -1;
    }
  }
  text[LINE_WIDTH] = '\0';
  return strtoll(text, NULL, 10);
}

static int write_record(int fd, long long value) {
  static char text[RECORD_SIZE];
  char line[32];
  snprintf(line, sizeof line, "%0*lld\n", LINE_WIDTH - 1, value % 1000000000000000LL);
  for (int i = 0; i < RECORD_LINES; i++)
    memcpy(text + i * LINE_WIDTH, line, LINE_WIDTH);
  const size_t half = RECORD_SIZE / 2;
  return pwrite(fd, text, half, 0) == (ssize_t)half &&
                 pwrite(fd, text + half, half, (off_t)half) == (ssize_t)half
             ? 0
             : -1;
}

static double seconds_since(const struct timespec *start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

static int fail(const char *what, const char *path) {
  fprintf(stderr, "cluster_worker: %s %s: %s\n", what, path, strerror(errno));
  return 2;
}

static int lock_and_serve(const char *path, int access, int nonblock) {
  printf("pid %ld\n", (long)getpid());
  fflush(stdout);
  int fd = openlock(path, access | O_CREAT | (nonblock ? O_NONBLOCK : 0), 0644);
  if (fd < 0) {
    printf("refused %s\n", errno_name(errno));
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char buf[64];
    int rc = -1;
    if (strncmp(line, "read", 4) == 0)
      rc = pread(fd, buf, sizeof buf, 0) >= 0 ? 0 : -1;
    else if (strncmp(line, "write", 5) == 0)
      rc = pwrite(fd, "written\n", 8, 0) == 8 ? 0 : -1;
    else if (strncmp(line, "fsync", 5) == 0)
      rc = fsync(fd);
    else if (strncmp(line, "relock", 6) == 0) {
      /* Asks again for the lock this process holds: granted at once while
         the lock is still this process's, refused once it is another's. */
      struct flock lock = {.l_type = (short)(access == O_RDONLY ? F_RDLCK : F_WRLCK),
                           .l_whence = SEEK_SET};
      rc = fcntl(fd, F_SETLK, &lock);
    } else if (strncmp(line, "close", 5) == 0) {
      rc = close(fd);
      fd = -1;
    } else
      errno = EINVAL;
    printf("%s\n", rc == 0 ? "ok" : errno_name(errno));
    fflush(stdout);
  }
  if (fd >= 0)
    close(fd);
  return 0;
}

/* A FUSE filesystem may page-cache every descriptor of a file on this host
   while one that came from a create is open, so a missing file is made by
   mknod(2), which opens nothing; whichever host makes it, the others see
   EEXIST. */
static int make_file(const char *path) {
  if (mknod(path, S_IFREG | 0644, 0) == 0 || errno == EEXIST)
    return 0;
  return fail("mknod", path);
}

/* Lets go of the lock before the close does.  ceph-fuse lets a close's lock
   go only once the kernel's release of the descriptor reaches it, after
   close(2) returned; a lock that this process takes again meanwhile merges
   with the old one, and the late release drops both, while another host is
   granted the lock. */
static int unlock_before_close(int fd) {
  struct flock lock = {.l_type = F_UNLCK, .l_whence = SEEK_SET};
  return fcntl(fd, F_SETLK, &lock);
}

static int count(const char *path, long rounds) {
  int torn_seen = 0;
  if (make_file(path) != 0)
    return 2;
  for (long i = 0; i < rounds; i++) {
    int fd = openlock(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return fail("lock", path);
    int torn;
    long long value = read_record(fd, &torn);
    if (torn) {
      torn_seen++;
      value = 0;
    }
    if (value < 0 || write_record(fd, value + 1) != 0)
      return fail("update", path);
    if (unlock_before_close(fd) != 0)
      return fail("unlock", path);
    close(fd);
  }
  return torn_seen > 0 ? 3 : 0;
}

static int count_in_processes(const char *path, long workers, long rounds) {
  int failed = 0, torn = 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < workers; i++) {
    pid_t pid = fork();
    if (pid < 0)
      return fail("fork", path);
    if (pid == 0)
      _exit(count(path, rounds));
  }
  int status;
  while (wait(&status) > 0) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
      torn++;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed = 1;
  }
  printf("torn-workers %d ns-per-turn %.0f\n", torn,
         seconds_since(&start) * 1e9 / (double)(workers * rounds));
  return failed;
}

struct turn {
  long long granted, letgo, closed, read, written;
};

static long long now_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* One turn: the lock, the record read and written again plus 1, the
   unlock. */
static int take_turn(const char *path, int sync, int unlock, struct turn *t) {
  int fd = openlock(path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return fail("lock", path);
  t->granted = now_ns();
  int torn;
  long long value = read_record(fd, &torn);
  t->read = torn ? -1 : value;
  if (value < 0 && !torn)
    return fail("read", path);
  /* A torn record counts as 0, as `count` does: the history shows it. */
  t->written = (torn ? 0 : value) + 1;
  if (write_record(fd, t->written) != 0 || (sync && fsync(fd) != 0))
    return fail("update", path);
  t->letgo = now_ns();
  if (unlock && unlock_before_close(fd) != 0)
    return fail("unlock", path);
  close(fd);
  t->closed = now_ns();
  return 0;
}

/* The turn in a child process of its own, which hands it back through a
   pipe: every turn's lock has an owner of its own, as the command's has. */
static int take_turn_in_child(const char *path, int sync, struct turn *t, long *pid) {
  int ends[2];
  if (pipe(ends) != 0)
    return fail("pipe for", path);
  pid_t child = fork();
  if (child < 0)
    return fail("fork for", path);
  if (child == 0) {
    close(ends[0]);
    int rc = take_turn(path, sync, 0, t);
    _exit(rc == 0 && write(ends[1], t, sizeof *t) == (ssize_t)sizeof *t ? 0 : 2);
  }
  close(ends[1]);
  ssize_t got = read(ends[0], t, sizeof *t);
  close(ends[0]);
  int status;
  if (waitpid(child, &status, 0) != child || got != (ssize_t)sizeof *t || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fprintf(stderr, "cluster_worker: a turn on %s failed\n", path);
    return 2;
  }
  *pid = (long)child;
  return 0;
}

static int turns(const char *path, const char *host, long count, const char *how) {
  const int sync = strcmp(how, "fsync") == 0, in_child = strcmp(how, "child") == 0,
            unlock = strcmp(how, "unlock") == 0;
  struct turn *history = calloc((size_t)(count > 0 ? count : 1), sizeof *history);
  long *pids = calloc((size_t)(count > 0 ? count : 1), sizeof *pids);
  if (history == NULL || pids == NULL)
    return fail("history of", path);
  if (make_file(path) != 0)
    return 2;
  for (long i = 0; i < count; i++) {
    pids[i] = (long)getpid();
    int rc = in_child ? take_turn_in_child(path, sync, &history[i], &pids[i])
                      : take_turn(path, sync, unlock, &history[i]);
    if (rc != 0)
      return rc;
  }
  for (long i = 0; i < count; i++)
    printf("%s %ld %lld %lld %lld %lld %lld\n", host, pids[i], history[i].granted, history[i].letgo,
           history[i].closed, history[i].read, history[i].written);
  free(history);
  free(pids);
  return fflush(stdout) == 0 ? 0 : fail("print history of", path);
}

static int cycle(const char *path, long rounds) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < rounds; i++) {
    int fd = openlock(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return fail("lock", path);
    close(fd);
  }
  printf("ns-per-cycle %.0f\n", seconds_since(&start) * 1e9 / (double)rounds);
  return 0;
}

static int check(const char *path, long rounds) {
  long torn_count = 0;
  long long last = 0;
  for (long i = 0; i < rounds; i++) {
    int fd = openlock(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return fail("lock", path);
    int torn;
    long long value = read_record(fd, &torn);
    close(fd);
    if (torn)
      torn_count++;
    else if (value < 0)
      return fail("read", path);
    else
      last = value;
  }
  printf("torn %ld last %lld\n", torn_count, last);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 5 && strcmp(argv[1], "lock") == 0) {
    const int access = strcmp(argv[3], "rdonly") == 0   ? O_RDONLY
                       : strcmp(argv[3], "wronly") == 0 ? O_WRONLY
                                                        : O_RDWR;
    return lock_and_serve(argv[2], access, strcmp(argv[4], "nowait") == 0);
  }
  if (argc == 5 && strcmp(argv[1], "count") == 0)
    return count_in_processes(argv[2], atol(argv[3]), atol(argv[4]));
  if (argc == 6 && strcmp(argv[1], "turns") == 0)
    return turns(argv[2], argv[3], atol(argv[4]), argv[5]);
  if (argc == 4 && strcmp(argv[1], "check") == 0)
    return check(argv[2], atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "cycle") == 0)
    return cycle(argv[2], atol(argv[3]));
  fprintf(stderr, "usage: cluster_worker lock FILE rdonly|wronly|rdwr wait|nowait\n"
                  "       cluster_worker count FILE WORKERS ROUNDS\n"
                  "       cluster_worker turns FILE HOST TURNS plain|fsync|child|unlock\n"
                  "       cluster_worker check FILE ROUNDS\n"
                  "       cluster_worker cycle FILE ROUNDS\n");
  return 2;
}
