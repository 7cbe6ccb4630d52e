// SPDX-License-Identifier: MIT
#include "handled_signals.h"

namespace {

// The signals that would end this process, and with it the lock, while
// COMMAND ran on: one that another process sends, or the terminal, is passed
// on to COMMAND instead, so that the lock lasts exactly as long as COMMAND
// does.  The fault signals come only as sent by another process: a fault of
// this process's own, with the signal blocked, ends it at once, but its wait
// does nothing that can fault.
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

} // namespace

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

// A failed write's SIGPIPE or SIGXFSZ (the write fails and says so), SIGXCPU
// for its own CPU time, which COMMAND counts apart.
bool own_is_ignored(int sig) {
  return sig == SIGPIPE || sig == SIGXFSZ || sig == SIGXCPU;
}
