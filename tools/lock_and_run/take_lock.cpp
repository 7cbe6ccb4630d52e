// SPDX-License-Identifier: MIT
#include "take_lock.h"

#include "common/exit_status.h"
#include "common/messages.h"
#include "common/opening.h"
#include "common/small_file.h"
#include "query/lock_holder.h"

#include <openlock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

// The -w timer: a POSIX timer, whose SIGALRM says SI_TIMER and carries the
// timer's id and the value it was made with.  Another process may send
// SIGALRM too (kill -ALRM, sigqueue(3), tgkill(2)), and that must not end the
// wait; rt_sigqueueinfo(2) even lets it claim SI_TIMER, but not this timer's
// value, the address of this variable.  The id is not asked for: under
// qemu-user the signal carries the host's id of the timer, and the program
// holds another, qemu's own.
struct WaitTimer {
  timer_t id{};
  bool armed = false;
};
WaitTimer wait_timer;

volatile sig_atomic_t timer_fired = 0;
extern "C" void on_timer(int /*sig*/, siginfo_t *info, void * /*context*/) {
  if (info->si_code == SI_TIMER && info->si_value.sival_ptr == &wait_timer)
    timer_fired = 1;
}

// SIGALRM's disposition and the signal mask as this process was started
// with them, which COMMAND is to start with too.
struct Inherited {
  struct sigaction alarm {};
  sigset_t mask{};
};

// The timer repeats after its first shot: a signal that lands just before the
// lock request starts waiting interrupts nothing, and the next one does.
// Seconds beyond what the timer can count wait as long as it can.  SIGALRM
// is unblocked for the wait, or a mask that blocks it (it survives exec)
// would keep the timer from ending anything.  The monotonic clock: setting
// the time of day neither ends the wait early nor draws it out.
Inherited arm_timer(double seconds) {
  Inherited inherited;
  struct sigaction sa {};
  sa.sa_sigaction = on_timer;
  sa.sa_flags = SA_SIGINFO; // no SA_RESTART: the wait must end
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, &inherited.alarm);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, &inherited.mask);
  sigevent shot{};
  shot.sigev_notify = SIGEV_SIGNAL;
  shot.sigev_signo = SIGALRM;
  shot.sigev_value.sival_ptr = &wait_timer;
  if (::timer_create(CLOCK_MONOTONIC, &shot, &wait_timer.id) != 0) {
    std::fprintf(stderr, "openlock: timer_create: %s\n", std::strerror(errno));
    ::sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
    ::sigaction(SIGALRM, &inherited.alarm, nullptr);
    std::exit(exit_os_error);
  }
  wait_timer.armed = true;
  itimerspec t{};
  constexpr auto longest = std::numeric_limits<time_t>::max();
  if (seconds >= static_cast<double>(longest)) {
    t.it_value.tv_sec = longest;
  } else {
    t.it_value.tv_sec = static_cast<time_t>(seconds);
    t.it_value.tv_nsec =
        static_cast<long>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e9);
  }
  if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0)
    t.it_value.tv_nsec = 1;
  t.it_interval.tv_nsec = 10000000; // 10 ms
  ::timer_settime(wait_timer.id, 0, &t, nullptr);
  return inherited;
}

// Neither the timer nor its handler may reach COMMAND.  A shot that the
// timer fired before it was deleted is taken by the handler as timer_delete
// returns, while SIGALRM is still unblocked: none is left pending for
// COMMAND (deleting a timer also drops its signal that is still queued).
void disarm_timer(const Inherited &inherited) {
  if (wait_timer.armed)
    ::timer_delete(wait_timer.id);
  wait_timer.armed = false;
  ::sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
  ::sigaction(SIGALRM, &inherited.alarm, nullptr);
}

double seconds_since(const timespec &start) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Errors of the lock request rather than of open(2).  On Linux a refused
// F_SETLK says EAGAIN; EACCES there can only be open(2)'s permission error.
bool is_conflict(int error) {
#ifdef __linux__
  return error == EAGAIN;
#else
  return error == EAGAIN || error == EACCES;
#endif
}
bool is_lock_error(int error) {
  return is_conflict(error) || error == EINTR || error == EDEADLK || error == ENOLCK;
}

// Creates FILE if missing, and keeps no descriptor that created it: on
// GlusterFS's FUSE bridge a descriptor that comes from a create is served
// from the page cache even under direct-io-mode=enable, and while one stays
// open every later open of the file on this host is too, so data written
// under the lock would not reach the next holder on another host.  Even
// closed at once, such a descriptor lives on in the FUSE server until its
// release, which the kernel sends later, unawaited.  mknod(2) makes the file
// with no descriptor at all, and needs no privilege for a regular file;
// where the filesystem has no mknod, O_CREAT|O_EXCL does, closed at once.
// Neither opens a file that exists, so no lease is broken; EEXIST means
// another process made it first.  A dangling symbolic link is EEXIST for
// both, and O_CREAT alone creates the file it names, as opening FILE with
// O_CREAT always did.  Returns 0 or the error.
int create_missing(const char *file) {
  if (::mknod(file, S_IFREG | 0666, 0) == 0)
    return 0;
  constexpr int create = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = -1;
  if (errno == EPERM || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
    fd = ::open(file, create, 0666);
  struct stat st;
  if (fd < 0 && errno == EEXIST && ::lstat(file, &st) == 0 && S_ISLNK(st.st_mode) &&
      ::stat(file, &st) != 0)
    fd = ::open(file, create & ~O_EXCL, 0666);
  if (fd < 0)
    return errno == EEXIST ? 0 : errno;
  ::close(fd);
  return 0;
}

// Whether the umask takes from FILE's owner the permission that opening FILE
// for the lock needs.  A file that mknod made under it could not then be
// opened by the very process that made it, where flock(1), opening with
// O_CREAT, gets its descriptor anyway: such a FILE is made by the lock's
// own open, and the descriptor that created it kept, the price of which
// (the page cache, on GlusterFS) a umask like that pays.
bool umask_withholds(mode_t bit) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return (mask & bit) != 0;
}

// Opening a FIFO waits for its other end and opening a device may wait for
// the device, whatever -n and -w say, and a socket cannot be opened at all:
// openlock locks regular files, and directories (common/opening.h).
const char *unlockable_kind(mode_t mode) {
  switch (kind_of_file(mode)) {
  case FileKind::fifo:
    return "a FIFO, whose opening waits for its other end";
  case FileKind::socket:
    return "a socket, which cannot be opened";
  case FileKind::character_device:
    return "a character device, whose opening may wait for the device";
  case FileKind::block_device:
    return "a block device, whose opening may wait for the device";
  case FileKind::openable:
  case FileKind::other:
    break;
  }
  return nullptr;
}

// -n's lock: FILE opened with O_NONBLOCK, so that where a lease is in the
// way the kernel says so at once (EWOULDBLOCK) rather than wait for the
// lease to go; such an open starts the lease's break, as any open of FILE
// does.  openlock() clears O_NONBLOCK before its open, so -n opens and locks
// by itself: a probe closed before openlock() opened FILE again would let a
// lease in between, and one closed after would end the lock.  The
// descriptor leaves as openlock() gives it, O_NONBLOCK cleared (none of the
// flags is another that F_SETFL sets).  *leased says that the open was
// refused.  Returns the descriptor, or -1 with errno set and nothing open.
int lock_at_once(const char *file, int flags, short type, bool *leased) {
  const int fd = ::open(file, flags | O_NONBLOCK, 0666);
  *leased = fd < 0 && errno == EWOULDBLOCK;
  if (fd < 0)
    return -1;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET; // l_start and l_len 0: all of FILE, however far it grows
  if (::fcntl(fd, F_SETFL, 0) == 0 && ::fcntl(fd, F_SETLK, &lock) == 0)
    return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// FILE's directory, into BUFFER.
const char *directory_of(const char *file, char *buffer, size_t size) {
  const char *slash = std::strrchr(file, '/');
  if (slash == nullptr)
    return ".";
  const auto length = slash == file ? size_t{1} : static_cast<size_t>(slash - file);
  if (length >= size)
    return nullptr;
  std::memcpy(buffer, file, length);
  buffer[length] = '\0';
  return buffer;
}

// A world-writable sticky directory, in which fs.protected_symlinks refuses
// to follow a link that neither this user nor the directory's owner owns.
bool protects(const char *directory, const struct stat &link) {
  struct stat dir;
  if (directory == nullptr || ::stat(directory, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0)
    return false;
  return (dir.st_mode & S_IWOTH) != 0 && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid;
}

// A number that /proc/sys gives, or -1 where it cannot be read.
int sysctl_value(const char *path) {
  char text[16];
  const ssize_t n = read_small_file(AT_FDCWD, path, text, sizeof text);
  char *end = nullptr;
  const long value = n > 0 ? std::strtol(text, &end, 10) : -1;
  return end != text && value >= 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
}

// EACCES for an open that the permission bits allow comes from
// fs.protected_symlinks: a link that another user owns, followed in such a
// directory.  (fs.protected_regular refuses only opens with O_CREAT, and
// openlock opens an existing FILE without it.)  Says so, or returns false.
bool warned_of_protected_link(const char *file) {
  char buffer[PATH_MAX];
  struct stat st;
  // faccessat follows the link as open does, and is refused the same way.
  if (::lstat(file, &st) == 0 && S_ISLNK(st.st_mode) &&
      sysctl_value("/proc/sys/fs/protected_symlinks") != 0 &&
      protects(directory_of(file, buffer, sizeof buffer), st)) {
    warn_about(file, "Permission denied: fs.protected_symlinks forbids following this link; "
                     "name the file it points to\n");
    return true;
  }
  return false;
}

// The name that DATABASE (/etc/passwd, /etc/group) gives ID, into NAME, or
// the number where it gives none: names kept elsewhere (LDAP, say) would
// need NSS, which a static command cannot load.
const char *name_of(const char *database, unsigned long id, char *name, size_t size) {
  std::snprintf(name, size, "%lu", id);
  FILE *f = std::fopen(database, "re");
  if (f == nullptr)
    return name;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // NAME:PASSWORD:ID:...
    char *first = std::strchr(line, ':');
    char *second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
    if (second == nullptr)
      continue;
    char *end = nullptr;
    const unsigned long found = std::strtoul(second + 1, &end, 10);
    if (end != second + 1 && *end == ':' && found == id &&
        static_cast<size_t>(first - line) < size) {
      *first = '\0';
      std::snprintf(name, size, "%s", line);
      break;
    }
  }
  std::fclose(f);
  return name;
}

// Why an exclusive lock's open of FILE failed where a shared lock's might
// not, and what makes it succeed: never -s, which would let two runs of a
// job that must run alone in at once.  nullptr for another error.
const char *exclusive_refusal(int error) {
  if (error == EISDIR)
    return "an exclusive lock needs FILE open for writing, which a directory cannot be; "
           "lock a regular file that every user of the job can write";
  if (error == EROFS)
    return "an exclusive lock needs FILE open for writing; "
           "lock a file on a writable filesystem that every user of the job can write";
  if (error == ETXTBSY)
    return "an exclusive lock needs FILE open for writing, and FILE is a running program; "
           "lock a file beside it";
  return nullptr;
}

// Says why FILE could not be opened, and returns the exit status.  Where
// the permission bits refuse the open, FILE's owner, group and mode say
// why, and the second line how every user of the job comes to lock one and
// the same file: a job's first run, root's under umask 022 say, makes FILE
// writable by its owner alone.
int open_failed(const Options &o, int error) {
  if (error == EACCES && warned_of_protected_link(o.file))
    return exit_no_input;
  struct stat st;
  if (error == EACCES && ::stat(o.file, &st) == 0) {
    char owner[64];
    char group[64];
    warn_about(o.file, "%s: a%s lock needs FILE open for %s; FILE is %s:%s, mode %04o\n",
               std::strerror(error), o.shared ? " shared" : "n exclusive",
               o.shared ? "reading" : "writing",
               name_of("/etc/passwd", st.st_uid, owner, sizeof owner),
               name_of("/etc/group", st.st_gid, group, sizeof group),
               static_cast<unsigned>(st.st_mode & 07777));
    warn_about(o.file,
               "every user of the job must be able to %s this one file: as its owner or root, "
               "chgrp GROUP FILE && chmod g+%s FILE, for a group that all of them are in\n",
               o.shared ? "read" : "write", o.shared ? "r" : "w");
    return exit_no_input;
  }
  if (const char *why = o.shared ? nullptr : exclusive_refusal(error)) {
    warn_about(o.file, "%s: %s\n", std::strerror(error), why);
    return exit_no_input;
  }
  if (error == ENOENT && o.no_create)
    warn_about(o.file, "%s, and -N creates no FILE\n", std::strerror(error));
  else
    warn_about(o.file, "%s\n", std::strerror(error));
  return is_lock_error(error) ? exit_os_error : open_failure_status(error);
}

} // namespace

// Takes the lock as the options ask; returns the descriptor, or -1 after
// setting *status to the exit status to leave with.  Says nothing of a
// conflict unless -v asks, as flock(1) does: the exit status tells.  Nothing
// before the lock request may wait: with -n nothing waits at all, and -w
// bounds the whole of it, the open included.
int take_lock(const Options &o, int *status) {
  const short type = o.shared ? F_RDLCK : F_WRLCK;
  // With -F the descriptor must survive exec, or the lock ends there.
  const int flags = (o.shared ? O_RDONLY : O_WRONLY) | O_NOCTTY | (o.no_fork ? 0 : O_CLOEXEC);

  struct stat st;
  // Another error of stat's (EOVERFLOW of a 32-bit stat, say) is left for
  // the open to give.
  if (::stat(o.file, &st) != 0) {
    if (errno == ENOENT && o.no_create) {
      *status = open_failed(o, ENOENT);
      return -1;
    }
  } else {
    if (const char *kind = unlockable_kind(st.st_mode)) {
      warn_about(o.file, "%s; lock a regular file beside it\n", kind);
      *status = exit_no_input;
      return -1;
    }
  }

  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const bool timed = o.timeout > 0;
  Inherited inherited;
  if (timed)
    inherited = arm_timer(o.timeout);
  bool waiting = false; // past the first, non-blocking request
  int fd;
  int create_error = 0;
  bool leased = false; // -n's open refused for a lease
  int create = 0;      // O_CREAT, where the lock's own open makes FILE
  for (;;) {
    fd = o.nonblock ? lock_at_once(o.file, flags | create, type, &leased)
                    : ::openlock(o.file, flags | create | (waiting ? 0 : O_NONBLOCK), 0666);
    if (fd >= 0 || timer_fired)
      break;
    // FILE is missing (or was removed since it was made): make it, and open
    // it again.  A create that fails says why.
    if (errno == ENOENT && !o.no_create && create_error == 0 && create == 0) {
      if (umask_withholds(o.shared ? S_IRUSR : S_IWUSR)) {
        create = O_CREAT;
        continue;
      }
      create_error = create_missing(o.file);
      if (create_error != 0)
        errno = create_error;
      else
        continue;
    }
    // Only our timer ends the wait; any other interruption waits on.
    if (errno == EINTR)
      continue;
    if (waiting || !is_conflict(errno) || o.nonblock)
      break;
    if (o.verbose)
      warn_about_holder(o.file, type, "; waiting"); // the holder line is printed once at most
    waiting = true;
  }
  const int error = errno;
  if (timed)
    disarm_timer(inherited);
  const bool gave_up = fd < 0 && timer_fired;
  // The timer may end the wait before the first request came back refused
  // (a short -w, or a request held up behind a reader of /proc/locks): the
  // holder is named all the same.
  if (o.verbose && gave_up && !waiting && is_conflict(error))
    warn_about_holder(o.file, type, "");
  if (o.verbose && (waiting || gave_up))
    warn_about(o.file, "%s after %.3f s\n", fd >= 0 ? "got the lock" : "gave up",
               seconds_since(start));
  if (fd >= 0)
    return fd;

  if (gave_up || is_conflict(error)) {
    if (o.verbose && leased)
      warn_about(o.file, "leased: -n has started the lease's break, and does not wait for it\n");
    else if (o.verbose && !waiting && !gave_up)
      warn_about_holder(o.file, type, "");
    *status = o.conflict_status;
    return -1;
  }
  *status = open_failed(o, error);
  return -1;
}
