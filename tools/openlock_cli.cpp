// SPDX-License-Identifier: MIT
// openlock(1): hold a POSIX record lock on a file while a command runs.
//
//   openlock [options] FILE COMMAND [ARG...]
//   openlock [options] FILE -c STRING
//   openlock --query FILE
#include "lock_table.h"

#include <openlock.h>

#include <getopt.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#ifndef OPENLOCK_VERSION
#define OPENLOCK_VERSION "unknown"
#endif

namespace {

// Exit statuses, as sysexits(3), env(1) and timeout(1) use them.
constexpr int exit_usage = 64;
constexpr int exit_no_input = 66;
constexpr int exit_os_error = 71;
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

const char *const usage_text =
    "Usage:\n"
    "  openlock [options] FILE COMMAND [ARG...]\n"
    "  openlock [options] FILE -c STRING\n"
    "  openlock --query FILE\n"
    "\n"
    "Runs COMMAND while holding a POSIX record lock (fcntl) on all of FILE, the\n"
    "lock that openlock(3), lockf(3) and fcntl(2) take.  FILE is created if missing.\n"
    "\n"
    "Options:\n"
    "  -x, -e, --exclusive     exclusive lock; FILE is opened write-only (default),\n"
    "                          so it must be writable: else use -s\n"
    "  -s, --shared            shared lock; FILE is opened read-only\n"
    "  -n, --nb, --nonblock    fail at once if the lock is held\n"
    "  -w, --wait, --timeout SECONDS\n"
    "                          give up after SECONDS (fractions allowed; 0 is -n)\n"
    "  -o, --close             accepted for flock(1)'s sake: COMMAND never gets\n"
    "                          the lock's descriptor anyway\n"
    "  -E, --conflict-exit-code N\n"
    "                          exit status when the lock is held (default 1)\n"
    "  -c, --command STRING    run STRING with /bin/sh -c\n"
    "  -F, --no-fork           run COMMAND in this process, which keeps the lock\n"
    "  -q, --query             take no lock: list the locks on FILE, and which of\n"
    "                          them conflict with the lock -s or -x asks for\n"
    "  -r, --raw               with --query: in columns, KIND TYPE START END PID\n"
    "                          STATE CONFLICTS, under a header line\n"
    "  -v, --verbose           name the holder when the lock is held, and say how\n"
    "                          long a wait took\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n"
    "\n"
    "Exit status: COMMAND's own; if COMMAND was killed by a signal, openlock ends\n"
    "by the same signal (a shell shows 128+N); the conflict status if the lock is\n"
    "held (nothing is printed without -v); 126 if COMMAND cannot be run, 127 if\n"
    "it is not found; 64 for a usage error; 66 if FILE cannot be opened; 71\n"
    "otherwise, or when the output cannot be written.\n";

struct Options {
  bool shared = false;
  bool nonblock = false;
  double timeout = -1; // seconds; negative: wait for as long as it takes
  int conflict_status = 1;
  bool no_fork = false;
  bool query = false;
  bool raw = false; // --query in columns
  bool verbose = false;
  const char *file = nullptr;
  const char *shell_command = nullptr;
  char **command = nullptr; // argv of COMMAND, when not -c
};

[[noreturn]] void usage_error(const char *fmt, const char *arg) {
  std::fprintf(stderr, "openlock: ");
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, "\nTry 'openlock --help' for more information.\n");
  std::exit(exit_usage);
}

// The shortest wait the timer can count; a shorter one (or one that
// underflows) waits that long rather than not at all.
constexpr double shortest_wait = 1e-6;

// Any non-negative number of seconds: one too large for a double (1e400)
// waits as long as the timer can count, which arm_timer clamps to.
double parse_seconds(const char *text) {
  char *end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  const bool out_of_range = errno == ERANGE;
  const bool is_number = end != text && *end == '\0' && value == value; // not NaN
  if (!is_number || std::signbit(value) ||
      (value == std::numeric_limits<double>::infinity() && !out_of_range))
    usage_error("invalid timeout '%s': want seconds, such as 5 or 0.25", text);
  if (out_of_range && value < 1)
    value = shortest_wait; // underflow: a positive number below what a double holds
  return value;
}

int parse_status(const char *text) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 255)
    usage_error("invalid exit code '%s': want 0 to 255", text);
  return static_cast<int>(value);
}

// Every path that prints ends here: output that could not be written is a
// failure, not a success.
int flushed(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "openlock: write error: %s\n", std::strerror(errno));
    return exit_os_error;
  }
  return status;
}

Options parse(int argc, char **argv) {
  static const option long_options[] = {
      {"exclusive", no_argument, nullptr, 'x'},
      {"shared", no_argument, nullptr, 's'},
      {"nb", no_argument, nullptr, 'n'},
      {"nonblock", no_argument, nullptr, 'n'},
      {"wait", required_argument, nullptr, 'w'},
      {"timeout", required_argument, nullptr, 'w'},
      {"conflict-exit-code", required_argument, nullptr, 'E'},
      {"command", required_argument, nullptr, 'c'},
      {"no-fork", no_argument, nullptr, 'F'},
      {"close", no_argument, nullptr, 'o'},
      {"unlock", no_argument, nullptr, 'u'},
      {"query", no_argument, nullptr, 'q'},
      {"raw", no_argument, nullptr, 'r'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;
  int c;
  // "+": stop at FILE, so that COMMAND's own options stay COMMAND's.
  while ((c = getopt_long(argc, argv, "+:xesnw:E:c:FoqruvhV", long_options, nullptr)) != -1) {
    switch (c) {
    case 'x':
    case 'e':
      o.shared = false;
      break;
    case 's':
      o.shared = true;
      break;
    case 'n':
      o.nonblock = true;
      break;
    case 'w':
      o.timeout = parse_seconds(optarg);
      break;
    case 'E':
      o.conflict_status = parse_status(optarg);
      break;
    case 'c':
      o.shell_command = optarg;
      break;
    case 'F':
      o.no_fork = true;
      break;
    case 'o':
      break; // COMMAND never gets the lock's descriptor
    case 'u':
      usage_error("%s", "-u: there is nothing to unlock: a record lock ends with the process "
                        "that takes it, so no lock outlives an openlock that held it");
    case 'r':
      o.raw = true;
      break;
    case 'q':
      o.query = true;
      break;
    case 'v':
      o.verbose = true;
      break;
    case 'h':
      std::fputs(usage_text, stdout);
      std::exit(flushed(0));
    case 'V':
      std::printf("openlock %s\n", OPENLOCK_VERSION);
      std::exit(flushed(0));
    case ':':
      usage_error("option '%s' needs an argument", argv[optind - 1]);
    default:
      if (optopt != 0) {
        const char name[] = {'-', static_cast<char>(optopt), '\0'};
        usage_error("unknown option '%s'", name);
      }
      usage_error("unknown option '%s'", argv[optind - 1]);
    }
  }
  if (o.timeout == 0)
    o.nonblock = true;

  char **rest = argv + optind;
  const int left = argc - optind;
  if (left < 1)
    usage_error("%s", "missing FILE");
  o.file = rest[0];
  if (o.raw && !o.query)
    usage_error("%s", "--raw goes with --query");
  if (o.query) {
    if (left > 1 || o.shell_command != nullptr)
      usage_error("%s", "--query takes FILE and nothing else");
    return o;
  }
  if (left >= 2 && (std::strcmp(rest[1], "-c") == 0 || std::strcmp(rest[1], "--command") == 0)) {
    if (left != 3 || o.shell_command != nullptr)
      usage_error("%s", "-c takes exactly one STRING");
    o.shell_command = rest[2];
  } else if (left >= 2) {
    if (o.shell_command != nullptr)
      usage_error("%s", "give either -c STRING or COMMAND, not both");
    o.command = rest + 1;
  } else if (o.shell_command == nullptr) {
    if (std::strspn(o.file, "0123456789") == std::strlen(o.file))
      usage_error("%s: there is no descriptor mode: a record lock ends with the process that "
                  "takes it, so openlock cannot hold one for the shell; give FILE and COMMAND",
                  o.file);
    usage_error("%s", "missing COMMAND after FILE");
  }
  return o;
}

const char *kind_name(short type) {
  return type == F_RDLCK ? "shared" : "exclusive";
}

// Filesystems whose locks are held for them by a server or a daemon, which
// may grant them to processes of other hosts.  F_GETLK's pid is then the one
// the filesystem reports: it may number a process of another host, or a
// process of this host that has nothing to do with the lock.
struct NetworkFilesystem {
  unsigned long magic;
  const char *name;
};
constexpr NetworkFilesystem network_filesystems[] = {
    {NFS_SUPER_MAGIC, "NFS"},  {FUSE_SUPER_MAGIC, "FUSE"},   {CIFS_SUPER_MAGIC, "SMB"},
    {SMB2_SUPER_MAGIC, "SMB"}, {CEPH_SUPER_MAGIC, "CephFS"}, {V9FS_MAGIC, "9P"},
    {AFS_SUPER_MAGIC, "AFS"},  {CODA_SUPER_MAGIC, "Coda"},   {OCFS2_SUPER_MAGIC, "OCFS2"},
    {0x01161970UL, "GFS2"},    {0x0BD00BD0UL, "Lustre"},     {0x47504653UL, "GPFS"},
};

const char *network_filesystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0)
    return nullptr;
  // A plain loop over a small table, as the rest of this file has them.
  for (const auto &known : network_filesystems)
    // cppcheck-suppress useStlAlgorithm
    if (static_cast<unsigned long>(fs.f_type) == known.magic)
      return known.name;
  return nullptr;
}

// Whether this host's lock table lists a record lock of pid on the file: then
// pid is this host's process, whatever filesystem the file is on.
bool holds_lock_here(const struct stat &file, pid_t pid) {
  LockEntries table;
  if (!table.read(file))
    return false;
  for (const LockEntry &entry : table)
    if (!entry.waiting && std::strcmp(entry.kind, "POSIX") == 0 && entry.pid == pid)
      return true;
  return false;
}

// The lock that stands in the way, and what can be said of its holder.
struct Holder {
  struct flock lock;
  const char *network = nullptr; // the network filesystem FILE is on, if any
  bool pid_is_ours = true;       // lock.l_pid numbers a process of this host
};

// Asks F_GETLK which lock stands in the way of a lock of `type` on all of
// FILE.  FILE is opened for reading only for the question; this process holds
// no lock on it then, so closing that descriptor loses nothing.  Returns 0, or
// the exit status for the failure with errno set.
int find_holder(const char *file, short type, Holder &found) {
  found = {};
  found.lock.l_type = type;
  found.lock.l_whence = SEEK_SET;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return exit_no_input;
  const int rc = ::fcntl(fd, F_GETLK, &found.lock);
  const int error = errno;
  if (rc == 0 && found.lock.l_type != F_UNLCK && found.lock.l_pid > 0) {
    found.network = network_filesystem(fd);
    struct stat st;
    if (found.network != nullptr)
      found.pid_is_ours = ::fstat(fd, &st) == 0 && holds_lock_here(st, found.lock.l_pid);
  }
  ::close(fd);
  errno = error;
  return rc == 0 ? 0 : exit_os_error;
}

// "FILE: locked by process PID (exclusive)"; or, on a network filesystem, that
// the pid is the filesystem's and may be another host's; or that the holder
// has no pid to give: an open file description lock, or a process in another
// PID namespace or on another host.
void print_holder(FILE *to, const char *prefix, const char *file, const Holder &holder,
                  const char *then) {
  const struct flock &lock = holder.lock;
  if (lock.l_pid > 0 && holder.pid_is_ours)
    std::fprintf(to, "%s%s: locked by process %ld (%s)%s\n", prefix, file,
                 static_cast<long>(lock.l_pid), kind_name(lock.l_type), then);
  else if (lock.l_pid > 0)
    std::fprintf(to,
                 "%s%s: locked by process %ld (%s) as the %s filesystem numbers it, which may be "
                 "a process of another host%s\n",
                 prefix, file, static_cast<long>(lock.l_pid), kind_name(lock.l_type),
                 holder.network, then);
  else
    std::fprintf(to, "%s%s: locked (%s); the holder cannot be named%s\n", prefix, file,
                 kind_name(lock.l_type), then);
}

// Says on stderr which process's lock stands in the way, or that it cannot.
void say_holder(const char *file, short type, const char *then) {
  Holder holder;
  if (find_holder(file, type, holder) != 0)
    std::fprintf(stderr, "openlock: %s: locked; the holder cannot be named%s\n", file, then);
  else if (holder.lock.l_type == F_UNLCK)
    std::fprintf(stderr, "openlock: %s: locked by a process that has let go since%s\n", file, then);
  else
    print_holder(stderr, "openlock: ", file, holder, then);
}

const char *kind_title(const char *kind) {
  if (std::strcmp(kind, "POSIX") == 0)
    return "POSIX record lock";
  if (std::strcmp(kind, "OFDLCK") == 0)
    return "open file description lock";
  if (std::strcmp(kind, "FLOCK") == 0)
    return "flock(2) lock";
  if (std::strcmp(kind, "LEASE") == 0 || std::strcmp(kind, "DELEG") == 0)
    return "lease";
  return kind;
}

// Prints one line for a lock on FILE, and says whether it conflicts with a
// lock of `asked` type taken the way openlock takes it.  --raw: the columns
// KIND TYPE START END PID STATE CONFLICTS, as the kernel names them.
bool print_lock_entry(const char *file, const LockEntry &e, short asked, bool raw) {
  const bool record = std::strcmp(e.kind, "POSIX") == 0 || std::strcmp(e.kind, "OFDLCK") == 0;
  const bool exclusive = std::strcmp(e.type, "WRITE") == 0;
  const bool conflicts = record && !e.waiting && (exclusive || asked == F_WRLCK);
  if (raw) {
    std::printf("%s %s %s %s %ld %s %s\n", e.kind, e.type, e.start, e.end, e.pid > 0 ? e.pid : -1,
                e.waiting ? "waiting" : "held", conflicts ? "yes" : "no");
    return conflicts;
  }
  std::printf("%s: %s%s, %s", file, kind_title(e.kind), e.waiting ? " request" : "",
              exclusive                          ? "exclusive"
              : std::strcmp(e.type, "READ") == 0 ? "shared"
                                                 : e.type);
  if (std::strcmp(e.start, "0") != 0 || std::strcmp(e.end, "EOF") != 0)
    std::printf(", bytes %s to %s", e.start, e.end);
  if (e.pid > 0)
    std::printf(", process %ld", e.pid);
  if (e.waiting)
    std::printf(": waiting\n");
  else if (conflicts)
    std::printf(": conflicts\n");
  else if (!record)
    std::printf(": does not conflict (%s and record locks ignore each other)\n",
                std::strcmp(e.kind, "FLOCK") == 0 ? "flock(2) locks" : "leases");
  else
    std::printf(": does not conflict\n");
  return conflicts;
}

// Lists every lock on FILE from /proc/locks, each saying whether it conflicts
// with the lock that -s or -x asks for; F_GETLK has the last word, since a
// network filesystem may hold locks that this host's table never lists.
int query(const Options &o) {
  const short asked = o.shared ? F_RDLCK : F_WRLCK;
  Holder holder;
  if (const int status = find_holder(o.file, asked, holder); status != 0) {
    std::fprintf(stderr, "openlock: %s: %s\n", o.file, std::strerror(errno));
    return status;
  }
  bool listed = false, listed_conflict = false;
  if (o.raw)
    std::printf("KIND TYPE START END PID STATE CONFLICTS\n");
  struct stat st;
  LockEntries table;
  if (::stat(o.file, &st) == 0 && table.read(st)) {
    for (const LockEntry &entry : table) {
      listed = true;
      listed_conflict = print_lock_entry(o.file, entry, asked, o.raw) || listed_conflict;
    }
  }
  const bool conflict = holder.lock.l_type != F_UNLCK;
  const struct flock &lock = holder.lock;
  if (conflict && !listed_conflict && o.raw) {
    // Known only through F_GETLK: the pid is the filesystem's.
    char end[24] = "EOF";
    if (lock.l_len != 0)
      std::snprintf(end, sizeof end, "%lld", static_cast<long long>(lock.l_start + lock.l_len - 1));
    std::printf("POSIX %s %lld %s %ld held yes\n", lock.l_type == F_RDLCK ? "READ" : "WRITE",
                static_cast<long long>(lock.l_start), end,
                lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : -1L);
  } else if (conflict && !listed_conflict) {
    print_holder(stdout, "", o.file, holder, "");
  } else if (!listed && !o.raw) {
    std::printf("%s: not locked\n", o.file);
  }
  return conflict || listed_conflict ? o.conflict_status : 0;
}

volatile sig_atomic_t timer_fired = 0;
extern "C" void on_timer(int /*sig*/) {
  timer_fired = 1;
}

// The timer repeats after its first shot: a signal that lands just before the
// lock request starts waiting interrupts nothing, and the next one does.
// Seconds beyond what the timer can count wait as long as it can.  Returns
// SIGALRM's disposition as it was, for disarm_timer to put back.
struct sigaction arm_timer(double seconds) {
  struct sigaction sa {
  }, inherited{};
  sa.sa_handler = on_timer; // no SA_RESTART: the wait must end
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, &inherited);
  itimerval t{};
  constexpr auto longest = std::numeric_limits<time_t>::max();
  if (seconds >= static_cast<double>(longest)) {
    t.it_value.tv_sec = longest;
  } else {
    t.it_value.tv_sec = static_cast<time_t>(seconds);
    t.it_value.tv_usec =
        static_cast<suseconds_t>((seconds - static_cast<double>(t.it_value.tv_sec)) * 1e6);
  }
  if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0)
    t.it_value.tv_usec = 1;
  t.it_interval.tv_usec = 10000;
  ::setitimer(ITIMER_REAL, &t, nullptr);
  return inherited;
}

// Neither the timer nor its handler may reach COMMAND.
void disarm_timer(const struct sigaction &inherited) {
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &inherited, nullptr);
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

// open(2) refuses O_CREAT on a directory, which a shared lock can still hold.
int lock_file(const char *file, int flags) {
  const int fd = ::openlock(file, flags, 0666);
  if (fd < 0 && errno == EISDIR && (flags & O_ACCMODE) == O_RDONLY)
    return ::openlock(file, flags & ~O_CREAT);
  return fd;
}

// open(2)'s refusals that an exclusive lock brings on itself: it needs FILE
// open for writing, where a shared lock (or flock(1)) needs only to read it.
bool needs_write_access(int error) {
  return error == EACCES || error == EISDIR || error == EROFS || error == ETXTBSY;
}

// Takes the lock as the options ask; returns the descriptor, or -1 after
// setting *status to the exit status to leave with.  Says nothing of a
// conflict unless -v asks, as flock(1) does: the exit status tells.
int take_lock(const Options &o, int *status) {
  const short type = o.shared ? F_RDLCK : F_WRLCK;
  // With -F the descriptor must survive exec, or the lock ends there.
  const int flags =
      (o.shared ? O_RDONLY : O_WRONLY) | O_CREAT | O_NOCTTY | (o.no_fork ? 0 : O_CLOEXEC);

  int fd = lock_file(o.file, flags | O_NONBLOCK);
  bool named = false; // the holder line is printed once at most
  if (fd < 0 && is_conflict(errno) && !o.nonblock) {
    if (o.verbose) {
      say_holder(o.file, type, "; waiting");
      named = true;
    }
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    struct sigaction inherited {};
    if (o.timeout > 0)
      inherited = arm_timer(o.timeout);
    do {
      fd = lock_file(o.file, flags);
      // Only our timer ends the wait; any other interruption waits on.
    } while (fd < 0 && errno == EINTR && !timer_fired);
    const int error = errno;
    if (o.timeout > 0)
      disarm_timer(inherited);
    if (o.verbose)
      std::fprintf(stderr, "openlock: %s: %s after %.3f s\n", o.file,
                   fd >= 0 ? "got the lock" : "gave up", seconds_since(start));
    errno = error;
  }
  if (fd >= 0)
    return fd;

  const int error = errno;
  if (is_conflict(error) || (error == EINTR && timer_fired)) {
    if (o.verbose && !named)
      say_holder(o.file, type, "");
    *status = o.conflict_status;
  } else if (!o.shared && needs_write_access(error)) {
    std::fprintf(stderr,
                 "openlock: %s: %s: an exclusive lock needs FILE open for writing; use -s for "
                 "a shared lock, or a lock file that you can write\n",
                 o.file, std::strerror(error));
    *status = exit_no_input;
  } else {
    std::fprintf(stderr, "openlock: %s: %s\n", o.file, std::strerror(error));
    *status = is_lock_error(error) ? exit_os_error : exit_no_input;
  }
  return -1;
}

[[noreturn]] void exec_command(const Options &o) {
  const char *name;
  if (o.shell_command != nullptr) {
    name = "/bin/sh";
    ::execl("/bin/sh", "sh", "-c", o.shell_command, static_cast<char *>(nullptr));
  } else {
    name = o.command[0];
    ::execvp(o.command[0], o.command);
  }
  const int error = errno;
  std::fprintf(stderr, "openlock: cannot run %s: %s%s\n", name, std::strerror(error),
               name[0] == '-' ? " (options go before FILE)" : "");
  std::fflush(stderr);
  ::_exit(error == ENOENT ? exit_not_found : exit_cannot_run);
}

const int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
volatile pid_t command_pid = 0;

extern "C" void forward_signal(int sig, siginfo_t *info, void * /*context*/) {
  // The terminal sends its signals to the whole foreground process group:
  // passing those on to a COMMAND in this process's group would deliver them
  // twice, but one in a group of its own gets them only from here.
  const int saved = errno;
  if (command_pid > 0 &&
      (info == nullptr || info->si_code != SI_KERNEL || ::getpgid(command_pid) != ::getpgrp()))
    ::kill(command_pid, sig);
  errno = saved;
}

// Ends this process by the signal that ended COMMAND, as COMMAND itself would
// have ended, so that a shell that runs openlock sees the signal: a loop
// stops at ^C.  A core dump is COMMAND's to write, not this process's.
void die_of(int sig) {
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// Runs COMMAND in a child; returns its exit status, or -N when it was killed
// by signal N.
int run_command(const Options &o) {
  sigset_t forwarded, old_mask;
  sigemptyset(&forwarded);
  for (int sig : forwarded_signals)
    sigaddset(&forwarded, sig);
  // No signal may slip in between fork and the handlers knowing the child.
  ::sigprocmask(SIG_BLOCK, &forwarded, &old_mask);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "openlock: fork: %s\n", std::strerror(errno));
    return exit_os_error;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    exec_command(o);
  }
  command_pid = pid;
  struct sigaction sa {};
  sa.sa_sigaction = forward_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : forwarded_signals)
    ::sigaction(sig, &sa, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "openlock: waitpid: %s\n", std::strerror(errno));
      return exit_os_error;
    }
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return -WTERMSIG(status);
}

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed: else the
// lock's descriptor could take one of their numbers, and messages meant for
// stderr, or with -F COMMAND's output, would be written into FILE.
bool open_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
      continue;
    const int null = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null != fd) {
      if (null >= 0)
        ::close(null);
      return false;
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (!open_standard_streams())
    return exit_os_error;
  const Options o = parse(argc, argv);
  if (o.query)
    return flushed(query(o));

  int status = 0;
  const int fd = take_lock(o, &status);
  if (fd < 0)
    return status;
  if (o.no_fork)
    exec_command(o); // the descriptor, and with it the lock, stays open
  status = run_command(o);
  ::close(fd);
  if (status < 0) {
    die_of(-status);
    status = 128 - status; // only if the signal did not end this process
  }
  return status;
}
