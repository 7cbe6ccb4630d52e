// SPDX-License-Identifier: MIT
//
// The probe, and why it shares this process's memory.
//
// What it answers.  A signal sent to this process's group reaches COMMAND
// too, if COMMAND is in that group, and must not be passed on a second time;
// but nothing in a signal tells whether it was sent to the group or to this
// process alone.  The probe tells: a child of this process in its group that
// blocks every handled signal, so that what reaches the group stays pending
// there.  The kernel sends to a whole group under one hold of the task list
// lock, which setpgid(2) takes for writing: once the probe's setpgid() has
// returned, a signal sent to the group has reached the probe too.  Putting
// COMMAND in a group of its own would make the question moot, but would take
// it out of the terminal's foreground: it could not read the terminal, and a
// shell running openlock would no longer see ^C.
//
// The clever part, and what it earns.  The probe is a clone(CLONE_VM) child:
// it shares this process's memory, so no page tables are copied and none are
// torn down at its end, which a fork would cost (about 0.1 ms a run, 7% of
// openlock's start-up, doc/performance.md).  The question and the answer pass
// through that memory, woken by futex(2), which needs no descriptor: with as
// few as flock(1) needs, the probe still runs.  What this rests on:
// - Its stack is a mapping of its own with an inaccessible page below it: an
//   overflow faults, and kills the probe, instead of writing over this
//   process's memory.  It needs little: a loop of a few system calls.
// - A CLONE_VM child without a thread of its own runs on this process's
//   thread pointer, and so on its errno.  The probe reads no errno, and its
//   calls fail only where no call of this process's reads errno meanwhile:
//   close_range(2) cannot fail after this process has tried it; its waits
//   (futex, a sigtimedwait(2) that finds nothing) fail only after a question,
//   while this process waits for the answer, reading no errno until then.
// - It shares this process's signal dispositions and working directory too
//   (CLONE_SIGHAND, CLONE_FS), so that neither is copied for it and freed at
//   its end (0.01 of flock(1)'s start-up, doc/performance.md).  Neither
//   side changes them while it lives: this process sets SIGCHLD's before
//   the probe starts and sets a disposition again (to die of COMMAND's
//   signal) only once the probe has been reaped; the command's child has
//   its own copies, and COMMAND's own are what its exec makes of them.
// - futex(2) is tried here before the probe is started, for each operation
//   the two sides use: where a seccomp filter refuses it, there is no probe,
//   rather than one that spins on a wait that returns at once.
// Where CLONE_VM is refused (a seccomp filter; qemu-user, which refuses it
// without a thread; under AddressSanitizer, which follows no child onto a
// stack of its own; a kernel without close_range), the probe is a fork, its
// channel a shared mapping: the same answers, at the cost of the copy.
//
// The guarantee.  The probe is SIGKILLed and waited for before this process
// ends (and given up if it does not answer within a second): no process of
// openlock's outlives it, none is left a zombie under a subreaper or a PID
// namespace's init that never reaps, and none holds a copy of FILE's
// descriptor or of a pipe's end past openlock's end.  Should openlock itself
// be killed, the probe dies with it by its parent-death signal.
#include "group_signal_probe.h"

#include "address_sanitizer.h"
#include "futex_word.h"

#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <new>

namespace {

struct Channel {
  std::atomic<int> asked{0};    // how many questions this process has asked
  std::atomic<int> answered{0}; // how many of them the probe has answered
  std::atomic<int> question{0}; // a signal's number
  std::atomic<bool> had{false}; // whether the probe had it pending
};

struct Probe {
  pid_t pid = -1;
  pid_t parent = -1;
  int lock_fd = -1;
  Channel *channel = nullptr;
};
Probe probe;
#ifndef OPENLOCK_ADDRESS_SANITIZER
Channel shared_channel;
#endif

constexpr size_t probe_stack_size = size_t{16} * 1024;

// How long this process waits for the probe's answer: a probe that is
// stopped, or starved of the processor, must not hold up a signal for
// COMMAND.  Past it the probe is given up, and every signal is passed on.
constexpr int probe_patience_ms = 1000;

int run_probe(void * /*unused*/) {
  // Keeps nothing of this process's open: the lock's descriptor and the
  // standard streams (a pipe that a shell reads to its end, say) are no
  // business of the probe's.
  Channel &channel = *probe.channel;
  if (::close_range(0, ~0U, 0) != 0) // a kernel without it, and so a forked probe
    for (int fd = 0; fd <= 3; fd++)
      ::close(fd == 3 ? probe.lock_fd : fd);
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

#ifndef OPENLOCK_ADDRESS_SANITIZER
// The probe in this process's memory, where close_range(2) is there for it,
// on a stack of its own below which a page faults.
pid_t clone_probe() {
  if (::close_range(~0U, ~0U, 0) != 0) // closes nothing, where the call is known
    return -1;
  const auto page = static_cast<size_t>(::getauxval(AT_PAGESZ));
  const size_t mapped = page + probe_stack_size;
  void *at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (at == MAP_FAILED)
    return -1;
  auto *stack = static_cast<char *>(at);
  if (::mprotect(stack, page, PROT_NONE) != 0) {
    ::munmap(stack, mapped);
    return -1;
  }
  probe.channel = new (&shared_channel) Channel;
  const pid_t pid =
      ::clone(run_probe, stack + mapped, CLONE_VM | CLONE_SIGHAND | CLONE_FS | SIGCHLD, nullptr);
  if (pid < 0) {
    ::munmap(stack, mapped);
    return -1;
  }
  return pid;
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
  if (pid < 0) {
    ::munmap(page, sizeof(Channel));
    return -1;
  }
  return pid;
}

double monotonic_ms() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace

void start_probe(pid_t parent, int lock_fd) {
  if (!futex_allowed())
    return;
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

bool stop_probe() {
  if (probe.pid <= 0)
    return false;
  // Its exit on this processor, which this process leaves to it while it
  // waits, rather than on one that would first have to be woken for it
  // (half the wait, measured: doc/performance.md).
  const int here = ::sched_getcpu();
  if (here >= 0) {
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(here, &only);
    ::sched_setaffinity(probe.pid, sizeof only, &only);
  }
  ::kill(probe.pid, SIGKILL);
  while (::waitpid(probe.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Its stack and channel stay mapped: this process's end frees them, or
  // they wait idle for it where a late probe was given up.
  probe.pid = -1;
  return true;
}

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
  stop_probe(); // a stopped probe would otherwise stay for COMMAND's whole run
  return false;
}
