// SPDX-License-Identifier: MIT
#include "pass_signals_on.h"

#include "common/exit_status.h"
#include "group_signal_probe.h"
#include "handled_signals.h"
#include "start_command.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Passes SIG on to COMMAND, unless it was sent to the group that COMMAND is
// in, or this process brought it on itself.  The probe is asked whatever
// COMMAND's group, so that no stale answer waits in it.
void pass_on(pid_t command, const siginfo_t &info, bool missed) {
  const int sig = info.si_signo;
  const bool by_another =
      (info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL) &&
      info.si_pid != ::getpid();
  if (own_is_ignored(sig) && !by_another)
    return;
  const bool to_the_group = sent_to_the_group(sig);
  if (missed || !(to_the_group && ::getpgid(command) == ::getpgrp()))
    ::kill(command, sig);
}

// Takes from this process's pending set each signal that COMMAND missed at
// its start, and passes on those that it was not given already.
void pass_on_missed(pid_t command, const MissedSignals &found) {
  for (int sig = 1; sig < NSIG; sig++) {
    if (sigismember(&found.missed, sig) != 1)
      continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    siginfo_t info{};
    const timespec now{};
    if (::sigtimedwait(&one, &info, &now) == sig && sigismember(&found.given, sig) != 1)
      pass_on(command, info, true);
  }
}

} // namespace

// Ends this process by the signal that ended COMMAND, as COMMAND itself would
// have ended, so that a shell that runs openlock sees the signal: a loop
// stops at ^C.  A core dump is COMMAND's to write, not this process's: no
// core file (RLIMIT_CORE), and none for a core_pattern pipe either, which
// the limit does not stop (a process that is not dumpable dumps nothing).
void die_of(int sig) {
  struct rlimit no_core {};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// This process blocks every handled signal while COMMAND runs and takes them
// one by one with sigwaitinfo(2): no handler is installed, so nothing of this
// process's dispositions needs putting back for COMMAND, and no signal can
// land between two steps of the bookkeeping.
int run_command(const Options &o, int lock_fd) {
  CommandStart start{};
  start.options = &o;
  start.parent = ::getpid();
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
  // The probe first, so that it is in the group before COMMAND is: COMMAND
  // is told what reached the group before it joined.
  start_probe(start.parent, lock_fd);
  MissedSignals found;
  pid_t pid = start_command(start, &found);
  // With one process left (RLIMIT_NPROC), COMMAND takes it, and runs
  // without a probe: every signal is then passed on, and one sent to the
  // group reaches COMMAND twice, which is better than not at all.
  if (pid < 0 && errno == EAGAIN && stop_probe())
    pid = start_command(start, &found);
  if (pid < 0) {
    std::fprintf(stderr, "openlock: fork: %s\n", std::strerror(errno));
    stop_probe();
    return exit_os_error;
  }
  pass_on_missed(pid, found);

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
      stop_probe();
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
      stop_probe();
      return exit_os_error;
    }
  }
  stop_probe();
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return -WTERMSIG(status);
}
