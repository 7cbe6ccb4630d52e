// SPDX-License-Identifier: MIT
#include "run_command.h"

#include "exit_status.h"
#include "file_name.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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

namespace {

// What a signal does to this process while COMMAND runs.  Each of them would
// end it, and with it the lock, while COMMAND ran on: a signal that another
// process sends, or the terminal, is passed on to COMMAND instead, so that
// the lock lasts exactly as long as COMMAND does.  A signal that this
// process brings on itself is no message for COMMAND: a failed write's
// SIGPIPE or SIGXFSZ is ignored (the write fails and says so), as is SIGXCPU
// for its own CPU time, which COMMAND counts apart; a fault or an abort of
// its own is held off until COMMAND has ended, and then ends this process.
enum class Own { forwarded, ignored, held };

// cppcheck reads own_action's lambda as no use of the members.
struct Handled {
  int sig;
  // cppcheck-suppress unusedStructMember
  Own own; // when this process brought it on itself
};

constexpr Handled handled_signals[] = {
    {SIGHUP, Own::forwarded},    {SIGINT, Own::forwarded},    {SIGQUIT, Own::forwarded},
    {SIGTERM, Own::forwarded},   {SIGUSR1, Own::forwarded},   {SIGUSR2, Own::forwarded},
    {SIGALRM, Own::forwarded},   {SIGVTALRM, Own::forwarded}, {SIGPROF, Own::forwarded},
    {SIGIO, Own::forwarded},
#ifdef SIGPWR
    {SIGPWR, Own::forwarded},
#endif
#ifdef SIGSTKFLT
    {SIGSTKFLT, Own::forwarded},
#endif
    {SIGPIPE, Own::ignored},     {SIGXFSZ, Own::ignored},     {SIGXCPU, Own::ignored},
    {SIGSYS, Own::held},         {SIGTRAP, Own::held},        {SIGABRT, Own::held},
    {SIGSEGV, Own::held},        {SIGBUS, Own::held},         {SIGILL, Own::held},
    {SIGFPE, Own::held},
};

// The realtime signals' numbers are known only at run time; each of them
// ends a process by default, and is passed on.
Own own_action(int sig) {
  const auto *found = std::find_if(std::begin(handled_signals), std::end(handled_signals),
                                   [sig](const Handled &h) { return h.sig == sig; });
  return found == std::end(handled_signals) ? Own::forwarded : found->own;
}

sigset_t handled_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const Handled &h : handled_signals)
    sigaddset(&set, h.sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
    sigaddset(&set, sig);
  return set;
}

volatile pid_t command_pid = 0;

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
struct Probe {
  pid_t pid = -1;
  int ask = -1;    // this process writes a signal's number
  int answer = -1; // the probe writes whether it had that signal pending
};
Probe probe;

// Keeps nothing of this process's open but its own pipes: the lock's
// descriptor and the standard streams (a pipe that a shell reads to its end,
// say) are no business of the probe's.
void close_all_but(int a, int b, int lock_fd) {
  const auto lo = static_cast<unsigned>(a < b ? a : b), hi = static_cast<unsigned>(a < b ? b : a);
  const bool closed = (lo == 0 || ::close_range(0, lo - 1, 0) == 0) &&
                      (hi == lo + 1 || ::close_range(lo + 1, hi - 1, 0) == 0) &&
                      ::close_range(hi + 1, ~0U, 0) == 0;
  if (!closed) // a kernel without close_range(2)
    for (int fd = 0; fd <= 3; fd++)
      if (const int which = fd < 3 ? fd : lock_fd; which != a && which != b)
        ::close(which);
}

[[noreturn]] void run_probe(pid_t parent, int lock_fd, int ask, int answer) {
  close_all_but(ask, answer, lock_fd);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    ::_exit(0);
  int sig;
  while (::read(ask, &sig, sizeof sig) == static_cast<ssize_t>(sizeof sig)) {
    ::setpgid(0, ::getpgrp()); // the barrier: a send to the group has reached every member
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    const timespec now{};
    const char had = ::sigtimedwait(&one, nullptr, &now) == sig ? 1 : 0;
    if (::write(answer, &had, 1) != 1)
      break;
  }
  ::_exit(0); // this process has closed its end, or ended
}

// Whether the probe had SIG pending, that is whether SIG was sent to this
// process's group; asking takes it from the probe's pending signals.
bool sent_to_the_group(int sig) {
  char had = 0;
  return probe.pid > 0 &&
         ::write(probe.ask, &sig, sizeof sig) == static_cast<ssize_t>(sizeof sig) &&
         ::read(probe.answer, &had, 1) == 1 && had == 1;
}

bool start_probe(int lock_fd) {
  int ask[2], answer[2];
  if (::pipe2(ask, O_CLOEXEC) != 0)
    return false;
  if (::pipe2(answer, O_CLOEXEC) != 0) {
    ::close(ask[0]);
    ::close(ask[1]);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    run_probe(parent, lock_fd, ask[0], answer[1]);
  }
  ::close(ask[0]);
  ::close(answer[1]);
  if (pid < 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    return false;
  }
  probe.pid = pid;
  probe.ask = ask[1];
  probe.answer = answer[0];
  return true;
}

// The probe ends once it reads the end of its pipe; nothing waits for it.
void stop_probe() {
  if (probe.pid <= 0)
    return;
  ::close(probe.ask);
  ::close(probe.answer);
  probe.pid = -1;
}

// A fault or the kernel's own report says a code above zero; a write's
// SIGPIPE and SIGXFSZ, and abort(3), come as sent by this very process.
bool sent_by_another_process(const siginfo_t *info) {
  const bool sent =
      info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
  return sent && info->si_pid != ::getpid();
}

// Ends this process by SIG's default action, whatever its disposition and
// this process's signal mask.
void raise_by_default(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// A fault or abort of this process's own: the lock must outlast COMMAND, so
// this process waits for COMMAND to end (passing signals on meanwhile), and
// then ends as the signal would have ended it.
void hold_until_the_command_ends(int sig) {
  sigset_t others = handled_set();
  sigdelset(&others, sig);
  ::sigprocmask(SIG_UNBLOCK, &others, nullptr);
  int status;
  while (::waitpid(command_pid, &status, 0) < 0 && errno == EINTR) {
  }
  command_pid = 0;
  raise_by_default(sig);
}

extern "C" void on_signal(int sig, siginfo_t *info, void * /*context*/) {
  const int saved = errno;
  const Own own = own_action(sig);
  if (own != Own::forwarded && !sent_by_another_process(info)) {
    if (own == Own::held)
      hold_until_the_command_ends(sig); // and ends this process
    errno = saved;
    return;
  }
  // Asked whatever COMMAND's group, so that no stale answer waits in the probe.
  const bool to_the_group = sent_to_the_group(sig);
  if (command_pid > 0 && !(to_the_group && ::getpgid(command_pid) == ::getpgrp()))
    ::kill(command_pid, sig);
  errno = saved;
}

} // namespace

// Ends this process by the signal that ended COMMAND, as COMMAND itself would
// have ended, so that a shell that runs openlock sees the signal: a loop
// stops at ^C.  A core dump is COMMAND's to write, not this process's.
void die_of(int sig) {
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  raise_by_default(sig);
}

// Runs COMMAND in a child; returns its exit status, or -N when it was killed
// by signal N.
int run_command(const Options &o, int lock_fd) {
  const sigset_t handled = handled_set();
  sigset_t old_mask;
  // No signal may slip in before the probe listens and the handlers know the
  // child: the probe and COMMAND are started with them blocked.
  ::sigprocmask(SIG_BLOCK, &handled, &old_mask);
  std::fflush(nullptr);
  if (!start_probe(lock_fd)) {
    std::fprintf(stderr, "openlock: fork: %s\n", std::strerror(errno));
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return exit_os_error;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "openlock: fork: %s\n", std::strerror(errno));
    stop_probe();
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return exit_os_error;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    exec_command(o);
  }
  command_pid = pid;
  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  // One signal at a time: the probe answers one question at a time, and a
  // signal passed on reaches COMMAND after those that came before it.
  sa.sa_mask = handled;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&handled, sig) == 1)
      ::sigaction(sig, &sa, nullptr);
  // An inherited SIG_IGN would have the kernel reap COMMAND unasked, and
  // waitpid fail; COMMAND itself was started with the disposition inherited.
  ::signal(SIGCHLD, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);

  // Waited for without reaping first: until its pid is blocked from the
  // handlers, it must not be free for another process to take.
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "openlock: waitid: %s\n", std::strerror(errno));
      return exit_os_error;
    }
  }
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  command_pid = 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  stop_probe();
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
