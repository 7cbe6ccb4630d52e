// SPDX-License-Identifier: MIT
#include "take_lock.h"

#include "exit_status.h"
#include "lock_holder.h"

#include <openlock.h>

#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace {

// Another process may send SIGALRM too (kill -ALRM), and that must not end
// the wait.  On Linux the timer's SIGALRM comes from the kernel as SI_KERNEL
// (not SI_TIMER, which is timer_create's); kill(2), sigqueue(3) and tgkill(2)
// say SI_USER, SI_QUEUE and SI_TKILL.  Elsewhere the timer's code is
// unmeasured, so only what a process sends is turned away.
bool sent_by_the_timer(int code) {
#ifdef __linux__
  return code == SI_KERNEL;
#else
  bool from_a_process = code == SI_USER || code == SI_QUEUE;
#ifdef SI_LWP
  from_a_process = from_a_process || code == SI_LWP;
#endif
  return !from_a_process;
#endif
}

volatile sig_atomic_t timer_fired = 0;
extern "C" void on_timer(int /*sig*/, siginfo_t *info, void * /*context*/) {
  if (sent_by_the_timer(info->si_code))
    timer_fired = 1;
}

// The timer repeats after its first shot: a signal that lands just before the
// lock request starts waiting interrupts nothing, and the next one does.
// Seconds beyond what the timer can count wait as long as it can.  Returns
// SIGALRM's disposition as it was, for disarm_timer to put back.
struct sigaction arm_timer(double seconds) {
  struct sigaction sa {
  }, inherited{};
  sa.sa_sigaction = on_timer;
  sa.sa_flags = SA_SIGINFO; // no SA_RESTART: the wait must end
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

} // namespace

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
