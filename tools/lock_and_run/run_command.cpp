// SPDX-License-Identifier: MIT
#include "run_command.h"

#include "common/exit_status.h"
#include "common/file_name.h"
#include "common/small_file.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

[[noreturn]] void exec_command(const Options &o) {
  const char *name;
  if (o.shell_command != nullptr) {
    // The user's shell, as flock(1) runs it: a script may count on it.
    const char *shell = std::getenv("SHELL");
    name = shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh";
    const char *slash = std::strrchr(name, '/');
    ::execl(name, slash != nullptr ? slash + 1 : name, "-c", o.shell_command,
            static_cast<char *>(nullptr));
  } else {
    name = o.command[0];
    ::execvp(o.command[0], o.command);
  }
  const int error = errno;
  std::fputs("openlock: cannot run ", stderr);
  write_file_name(stderr, name);
  std::fprintf(stderr, ": %s%s\n", std::strerror(error),
               name[0] == '-' ? " (options go before FILE)" : "");
  std::fflush(stderr);
  ::_exit(error == ENOENT ? exit_not_found : exit_cannot_run);
}

#if defined(__SANITIZE_ADDRESS__)
#define OPENLOCK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OPENLOCK_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// The signals that would end this process, and with it the lock, while
// COMMAND ran on: one that another process sends, or the terminal, is passed
// on to COMMAND instead, so that the lock lasts exactly as long as COMMAND
// does.  This process blocks them all while COMMAND runs and takes them one
// by one with sigwaitinfo(2): no handler is installed, so nothing of this
// process's dispositions needs putting back for COMMAND, and no signal can
// land between two steps of the bookkeeping.  The fault signals come only as
// sent by another process: a fault of this process's own, with the signal
// blocked, ends it at once, but its wait does nothing that can fault.
constexpr int handled_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
    SIGPIPE,   SIGXFSZ, SIGXCPU, SIGSYS,  SIGTRAP, SIGABRT, SIGSEGV, SIGBUS,    SIGILL,  SIGFPE,
};

// Those that this process may bring on itself, and that are then no message
// for COMMAND: a failed write's SIGPIPE or SIGXFSZ (the write fails and says
// so), SIGXCPU for its own CPU time, which COMMAND counts apart.
bool own_is_ignored(int sig) {
  return sig == SIGPIPE || sig == SIGXFSZ || sig == SIGXCPU;
}

// The realtime signals' numbers are known only at run time; each of them
// ends a process by default, and is passed on.
sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : handled_signals)
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
    sigaddset(&set, sig);
  return set;
}

// A signal sent to this process's group reaches COMMAND too, if COMMAND is
// in that group, and must not be passed on a second time; but nothing in a
// signal tells whether it was sent to the group or to this process alone.
// The probe tells: a child of this process in its group that blocks every
// handled signal, so that what reaches the group stays pending there.  The
// kernel sends to a whole group under one hold of the task list lock, which
// setpgid() takes for writing: once the probe's setpgid() has returned, a
// signal sent to the group has reached the probe too.  Putting COMMAND in a
// group of its own would make the question moot, but would take it out of
// the terminal's foreground: it could not read the terminal, and a shell
// running openlock would no longer see ^C.
//
// The probe shares this process's memory (clone with CLONE_VM, on a stack of
// its own): no page tables are copied, as a fork would, and this process's
// end leaves the unmapping of its memory to the probe, after openlock has
// ended.  The question and the answer pass through that memory, woken by
// futex(2), which needs no descriptor: with as few as flock(1) needs, the
// probe still runs.  Such a child runs on this process's thread pointer, and
// so on its errno: every call that the probe makes either cannot fail (the
// descriptors are closed by close_range(2), which this process has tried
// first, and which cannot fail after that) or fails only while this process
// waits for its answer, reading no errno.  Where the memory cannot be shared
// (under AddressSanitizer, which follows no child onto a stack of its own;
// under qemu-user, which refuses CLONE_VM without a thread; on a kernel
// without close_range), the probe is a fork, the channel a shared mapping.
struct Channel {
  std::atomic<int> asked{0};    // how many questions this process has asked
  std::atomic<int> answered{0}; // how many of them the probe has answered
  std::atomic<int> question{0}; // a signal's number
  std::atomic<bool> had{false}; // whether the probe had it pending
  // The probe holds none of this process's descriptors any more: no copy
  // of the lock's descriptor keeps FILE open for writing once openlock has
  // ended (a script run right after would fail with "Text file busy"), and
  // no copy of a pipe's end keeps its reader waiting.
  std::atomic<bool> closed{false};
};
static_assert(std::atomic<int>::is_always_lock_free, "futex(2) waits on a plain int");

struct Probe {
  pid_t pid = -1;
  pid_t parent = -1;
  int lock_fd = -1;
  Channel *channel = nullptr;
};
Probe probe;
#ifndef OPENLOCK_ADDRESS_SANITIZER
Channel shared_channel;
alignas(16) char probe_stack[16 * 1024];
#endif

// How long this process waits for the probe's answer: a probe that is
// stopped, or starved of the processor, must not hold up a signal for
// COMMAND.  Past it the probe is given up, and every signal is passed on.
constexpr int probe_patience_ms = 1000;

// A 32-bit system with a 64-bit time_t has its own futex call for it.
#if !defined(SYS_futex)
constexpr long futex_call = SYS_futex_time64;
#elif defined(SYS_futex_time64)
constexpr long futex_call = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long futex_call = SYS_futex;
#endif

// Sleeps while *WORD holds VALUE, for at most TIMEOUT (none: no end), or
// until woken; whoever calls it looks at the word again, not at errno.
void futex_wait(std::atomic<int> *word, int value, const timespec *timeout) {
  ::syscall(futex_call, word, FUTEX_WAIT, value, timeout, nullptr, 0);
}
void futex_wake(std::atomic<int> *word) {
  ::syscall(futex_call, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

int run_probe(void * /*unused*/) {
  // Keeps nothing of this process's open: the lock's descriptor and the
  // standard streams (a pipe that a shell reads to its end, say) are no
  // business of the probe's.
  Channel &channel = *probe.channel;
  if (::close_range(0, ~0U, 0) != 0) // a kernel without it, and so a forked probe
    for (int fd = 0; fd <= 3; fd++)
      ::close(fd == 3 ? probe.lock_fd : fd);
  channel.closed.store(true, std::memory_order_release);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != probe.parent)
    ::_exit(0);
  int seen = 0;
  for (;;) {
    const int asked = channel.asked.load(std::memory_order_acquire);
    if (asked == seen) {
      futex_wait(&channel.asked, seen, nullptr);
      continue;
    }
    seen = asked;
    const int sig = channel.question.load(std::memory_order_relaxed);
    ::setpgid(0, ::getpgrp()); // the barrier: a send to the group has reached every member
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const timespec now{};
    channel.had.store(::sigtimedwait(&one, nullptr, &now) == sig, std::memory_order_relaxed);
    channel.answered.store(seen, std::memory_order_release);
    futex_wake(&channel.answered);
  }
}

// A probe that did not get to close its copies of this process's
// descriptors is ended, and waited for, before this process ends; else it
// ends with this process, by the signal that it asked for at its start.
void stop_probe() {
  if (probe.pid <= 0)
    return;
  if (!probe.channel->closed.load(std::memory_order_acquire)) {
    ::kill(probe.pid, SIGKILL);
    ::waitpid(probe.pid, nullptr, 0);
  }
  probe.pid = -1;
}

double monotonic_ms() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Whether the probe had SIG pending, that is whether SIG was sent to this
// process's group; asking takes it from the probe's pending signals.  A
// probe that cannot answer in time is given up: false.
bool sent_to_the_group(int sig) {
  if (probe.pid <= 0)
    return false;
  Channel &channel = *probe.channel;
  channel.question.store(sig, std::memory_order_relaxed);
  const int asked = channel.asked.load(std::memory_order_relaxed) + 1;
  channel.asked.store(asked, std::memory_order_release);
  futex_wake(&channel.asked);
  const double deadline = monotonic_ms() + probe_patience_ms;
  for (;;) {
    if (channel.answered.load(std::memory_order_acquire) == asked)
      return channel.had.load(std::memory_order_relaxed);
    const double left = deadline - monotonic_ms();
    if (left <= 0)
      break;
    const auto whole = static_cast<time_t>(left / 1e3);
    const timespec wait{whole, static_cast<long>((left - static_cast<double>(whole) * 1e3) * 1e6)};
    futex_wait(&channel.answered, asked - 1, &wait);
  }
  ::kill(probe.pid, SIGKILL); // a stopped probe would otherwise stay for COMMAND's whole run
  stop_probe();
  return false;
}

#ifndef OPENLOCK_ADDRESS_SANITIZER
// The probe in this process's memory, where close_range(2) is there for it.
pid_t clone_probe() {
  if (::close_range(~0U, ~0U, 0) != 0) // closes nothing, where the call is known
    return -1;
  probe.channel = &shared_channel;
  return ::clone(run_probe, probe_stack + sizeof probe_stack, CLONE_VM | SIGCHLD, nullptr);
}
#endif

// The probe as a process of its own, its channel in a shared mapping.
pid_t fork_probe() {
  void *page =
      ::mmap(nullptr, sizeof(Channel), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED)
    return -1;
  probe.channel = new (page) Channel;
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(run_probe(nullptr));
  if (pid < 0)
    ::munmap(page, sizeof(Channel));
  return pid;
}

// Without a probe (no process left for it), COMMAND still runs: every
// signal is then passed on, and one sent to the group reaches COMMAND
// twice, which is better than not at all.
void start_probe(pid_t parent, int lock_fd) {
  probe.parent = parent;
  probe.lock_fd = lock_fd;
#ifdef OPENLOCK_ADDRESS_SANITIZER
  probe.pid = fork_probe();
#else
  probe.pid = clone_probe();
  if (probe.pid < 0)
    probe.pid = fork_probe();
#endif
}

// What the child that becomes COMMAND finds out before its exec, for this
// process, which it shares its memory with until then.
struct Start {
  const Options *options;
  pid_t parent;
  sigset_t mask;                // this process's, as it was started: COMMAND's
  struct sigaction child_ended; // SIGCHLD's disposition, likewise
  // The signals pending for this process that COMMAND did not get: sent
  // before COMMAND joined the group, or to this process alone.
  sigset_t missed;
  // Those of them that COMMAND got from its own side before its exec.
  sigset_t given;
  // Where the child runs beside this process until its exec: this
  // process's pending signals, read by this process once the child is in
  // the group and handed over through GO; RUNNING, cleared and woken by the
  // kernel when the child execs or ends (CLONE_CHILD_CLEARTID).
  bool beside;
  sigset_t parent_pending;
  std::atomic<int> go;
  std::atomic<int> running;
};
Start start;

// The signals in /proc/PID/status's hexadecimal masks SigPnd and ShdPnd.
// False where they cannot be read.
bool pending_of(pid_t pid, sigset_t *set) {
  char path[32] = "/proc/", digits[16], text[4096];
  int length = 0;
  for (auto rest = static_cast<unsigned long>(pid); length == 0 || rest != 0; rest /= 10)
    digits[length++] = static_cast<char>('0' + rest % 10);
  char *at = path + std::strlen(path);
  while (length > 0)
    *at++ = digits[--length];
  std::strcpy(at, "/status");
  if (read_small_file(AT_FDCWD, path, text, sizeof text) <= 0)
    return false;
  sigemptyset(set);
  int found = 0;
  static const char *const fields[] = {"\nSigPnd:", "\nShdPnd:"};
  for (const char *field : fields) {
    const char *line = std::strstr(text, field);
    if (line == nullptr)
      continue;
    found++;
    const unsigned long long bits = std::strtoull(line + std::strlen(field), nullptr, 16);
    for (int sig = 1; sig < NSIG && sig <= 64; sig++)
      if ((bits >> (sig - 1)) & 1U)
        sigaddset(set, sig);
  }
  return found == 2;
}

// COMMAND's side of the start.  A signal sent to the group before COMMAND
// joined it is pending for this process but not for COMMAND; one sent after
// it joined is pending for both, since the kernel puts a new child in its
// parent's group and sends to a group under the same lock.  So the parent's
// pending signals, read first (once the child exists), less the child's
// own, read after a barrier that lets every send to the group in flight
// arrive, are those that COMMAND missed, and which the parent passes on.
// The parent reads its own and hands them over; where it waits suspended
// instead (vfork), the child reads them from /proc, which costs it the
// making of the parent's /proc entries.  Unreadable, all of the parent's
// count as missed: a second copy is better than none.
int start_command(void * /*unused*/) {
  sigset_t parent_pending, own;
  bool known = true;
  if (start.beside) {
    while (start.go.load(std::memory_order_acquire) == 0)
      futex_wait(&start.go, 0, nullptr);
    parent_pending = start.parent_pending;
  } else {
    known = pending_of(start.parent, &parent_pending);
  }
  if (!known)
    sigfillset(&parent_pending);
  ::setpgid(0, ::getpgrp());
  ::sigpending(&own);
  const sigset_t handled = handled_set();
  sigemptyset(&start.missed);
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&handled, sig) == 1 && sigismember(&parent_pending, sig) == 1 &&
        sigismember(&own, sig) != 1)
      sigaddset(&start.missed, sig);
  // One that COMMAND starts with blocked is made pending for it here, and
  // the exec keeps it: sent by this process after the exec, it could come
  // only once COMMAND had looked at what is pending for it.  Those that this
  // process may have brought on itself are left to it, which alone can tell.
  sigemptyset(&start.given);
  for (int sig = 1; known && sig < NSIG; sig++)
    if (sigismember(&start.missed, sig) == 1 && sigismember(&start.mask, sig) == 1 &&
        !own_is_ignored(sig) && ::kill(::getpid(), sig) == 0)
      sigaddset(&start.given, sig);
  if (start.child_ended.sa_handler != SIG_DFL)
    ::sigaction(SIGCHLD, &start.child_ended, nullptr);
  ::sigprocmask(SIG_SETMASK, &start.mask, nullptr);
  exec_command(*start.options);
}

// The child shares this process's memory until its exec, as posix_spawn's
// does: no copy of the page tables, and this process waits until COMMAND
// runs.  Its stack is this one, which nothing else uses meanwhile.  Like
// the probe it runs on this process's errno; this process reads none while
// the child runs.
#ifndef OPENLOCK_ADDRESS_SANITIZER
alignas(16) char command_stack[64 * 1024];
#endif

// The child on this process's own stack, as vfork has it: where
// AddressSanitizer cannot follow a child onto a stack of its own, and where
// COMMAND's arguments would not fit the child's.  (glibc's execvp runs a
// script without "#!" through the shell with a copy of the argument list on
// its stack: 20,000 arguments overflowed the 64 KiB above.)
pid_t start_on_own_stack() {
  start.beside = false;
  const pid_t pid = ::vfork();
  if (pid == 0)
    ::_exit(start_command(nullptr));
  return pid;
}

// Whether COMMAND's argument list takes at most a quarter of the child's
// own stack.
bool fits_command_stack(const Options &o) {
  size_t count = 3; // sh -c COMMAND, or the shell that execvp may put first
  for (char **arg = o.command; o.shell_command == nullptr && arg != nullptr && *arg != nullptr;
       arg++)
    count++;
#ifdef OPENLOCK_ADDRESS_SANITIZER
  (void)count;
  return false;
#else
  return count * sizeof(char *) <= sizeof command_stack / 4;
#endif
}

// Passes SIG on to COMMAND, unless it was sent to the group that COMMAND is
// in, or this process brought it on itself.  Asked whatever COMMAND's
// group, so that no stale answer waits in the probe.
void pass_on(pid_t command, const siginfo_t &info, bool missed) {
  const int sig = info.si_signo;
  const bool by_another =
      (info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL) &&
      info.si_pid != start.parent;
  if (own_is_ignored(sig) && !by_another)
    return;
  const bool to_the_group = sent_to_the_group(sig);
  if (missed || !(to_the_group && ::getpgid(command) == ::getpgrp()))
    ::kill(command, sig);
}

} // namespace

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
int run_command(const Options &o, int lock_fd) {
  sigset_t waited = handled_set();
  sigaddset(&waited, SIGCHLD);
  // From here on a signal stays pending until this process takes it.
  ::sigprocmask(SIG_BLOCK, &waited, &start.mask);
  // An inherited SIG_IGN would have the kernel reap the children unasked;
  // COMMAND gets it back before its exec.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &child_default, &start.child_ended);
  std::fflush(nullptr);
  start.options = &o;
  start.parent = ::getpid();
  start_probe(start.parent, lock_fd); // the lock's descriptor is not inherited by COMMAND
  pid_t pid = -1;
  if (!fits_command_stack(o)) {
    pid = start_on_own_stack();
  } else {
#ifndef OPENLOCK_ADDRESS_SANITIZER
    // This process reads its own pending signals once the child is in its
    // group, and waits until the child's exec; where a child may not run
    // beside it (qemu-user), the child reads them from /proc while this
    // process waits, as vfork has it.
    start.beside = true;
    start.go.store(0, std::memory_order_relaxed);
    start.running.store(1, std::memory_order_relaxed);
    pid = ::clone(start_command, command_stack + sizeof command_stack,
                  CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, nullptr, nullptr, nullptr,
                  &start.running);
    if (pid > 0) {
      ::sigpending(&start.parent_pending);
      start.go.store(1, std::memory_order_release);
      futex_wake(&start.go);
      while (start.running.load(std::memory_order_acquire) != 0)
        futex_wait(&start.running, 1, nullptr);
    } else if (pid < 0 && errno == EINVAL) {
      start.beside = false;
      pid = ::clone(start_command, command_stack + sizeof command_stack,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    }
#endif
  }
  if (pid < 0) {
    std::fprintf(stderr, "openlock: clone: %s\n", std::strerror(errno));
    stop_probe();
    return exit_os_error;
  }
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&start.missed, sig) == 1) {
      siginfo_t info{};
      const sigset_t one = [sig] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        return set;
      }();
      const timespec now{};
      if (::sigtimedwait(&one, &info, &now) == sig && sigismember(&start.given, sig) != 1)
        pass_on(pid, info, true);
    }

  // COMMAND is reaped only here, after which no signal is passed on: its pid
  // is never free for another process to take while this one may send to it.
  int status = 0;
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "openlock: sigwaitinfo: %s\n", std::strerror(errno));
      return exit_os_error;
    }
    if (sig != SIGCHLD) {
      pass_on(pid, info, false);
      continue;
    }
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid)
      break;
    if (ended < 0) {
      std::fprintf(stderr, "openlock: waitpid: %s\n", std::strerror(errno));
      return exit_os_error;
    }
  }
  stop_probe();
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return -WTERMSIG(status);
}
