// SPDX-License-Identifier: MIT
#include "run_command.h"

#include "exit_status.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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

namespace {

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
