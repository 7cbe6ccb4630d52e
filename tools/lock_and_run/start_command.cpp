// SPDX-License-Identifier: MIT
#include "start_command.h"

#include "address_sanitizer.h"
#include "common/exit_status.h"
#include "common/file_name.h"
#include "common/small_file.h"
#include "futex_word.h"
#include "handled_signals.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A line written with write(2) alone, from a buffer on the stack: no stdio,
// whose state this process's memory holds.
struct Line {
  char text[512];
  size_t length = 0;

  void flush() {
    for (size_t done = 0; done < length;) {
      const ssize_t n = ::write(STDERR_FILENO, text + done, length - done);
      if (n <= 0 && errno != EINTR)
        break;
      if (n > 0)
        done += static_cast<size_t>(n);
    }
    length = 0;
  }
  void add(const char *piece, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if (length == sizeof text)
        flush();
      text[length++] = piece[i];
    }
  }
  void add(const char *piece) { add(piece, std::strlen(piece)); }
};

// The reason for ERROR as strerror(3) gives it in the C locale, which the
// command keeps, but with no locale or thread state of the C library's.
void add_reason(Line &line, int error) {
  const char *reason = ::strerrordesc_np(error);
  if (reason != nullptr) {
    line.add(reason);
    return;
  }
  char digits[16];
  size_t n = 0;
  for (auto rest = static_cast<unsigned>(error < 0 ? -error : error); n == 0 || rest != 0;
       rest /= 10)
    digits[n++] = static_cast<char>('0' + rest % 10);
  line.add(error < 0 ? "Unknown error -" : "Unknown error ");
  while (n > 0)
    line.add(&digits[--n], 1);
}

void add_to_line(const char *piece, size_t n, void *line) {
  static_cast<Line *>(line)->add(piece, n);
}

} // namespace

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
  Line line;
  line.add("openlock: cannot run ");
  put_file_name(name, ::isatty(STDERR_FILENO) == 1, add_to_line, &line);
  line.add(": ");
  add_reason(line, error);
  line.add(name[0] == '-' ? " (options go before FILE)\n" : "\n");
  line.flush();
  ::_exit(error == ENOENT ? exit_not_found : exit_cannot_run);
}

namespace {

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

// Where the child runs beside this process until its exec: this process's
// pending signals, read by this process once the child is in its group and
// handed over through GO; RUNNING, cleared and woken by the kernel when the
// child execs or ends (CLONE_CHILD_CLEARTID).
struct Beside {
  std::atomic<int> go{0};
  std::atomic<int> running{1};
  sigset_t parent_pending{};
};

// Where the child tells what it found: this process's memory (beside it, or
// vfork), a pipe that its exec closes (fork), or nowhere (fork, with no
// descriptor left for the pipe).
struct Child {
  const CommandStart *start;
  pid_t parent;
  MissedSignals *found;
  int report_fd;
  Beside *beside;
};

// COMMAND's side of the start.  A signal sent to the group before COMMAND
// joined it is pending for this process but not for COMMAND; one sent after
// it joined is pending for both, since the kernel puts a new child in its
// parent's group and sends to a group under the same lock.  So the parent's
// pending signals, read first (once the child exists: by the parent, or
// where it is suspended, from /proc), less the child's own, read after a
// barrier (setpgid) that lets every send to the group in flight arrive, are
// those that COMMAND missed, and which the parent passes on.  Unreadable,
// all of the parent's count as missed: a second copy is better than none.
[[noreturn]] void become_command(const Child &child) {
  const CommandStart &start = *child.start;
  sigset_t parent_pending, own;
  bool known = true;
  if (child.beside != nullptr) {
    while (child.beside->go.load(std::memory_order_acquire) == 0)
      futex_wait(&child.beside->go, 0, nullptr);
    parent_pending = child.beside->parent_pending;
  } else {
    known = pending_of(child.parent, &parent_pending);
  }
  if (!known)
    sigfillset(&parent_pending);
  ::setpgid(0, ::getpgrp());
  ::sigpending(&own);
  const sigset_t handled = handled_set();
  MissedSignals found;
  sigemptyset(&found.missed);
  sigemptyset(&found.given);
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&handled, sig) == 1 && sigismember(&parent_pending, sig) == 1 &&
        sigismember(&own, sig) != 1)
      sigaddset(&found.missed, sig);
  // One that COMMAND starts with blocked is made pending for it here, and
  // the exec keeps it: sent by this process after the exec, it could come
  // only once COMMAND had looked at what is pending for it.  Those that this
  // process may have brought on itself are left to it, which alone can tell.
  // Only where the parent will hear of it: else it passes each on itself.
  const bool heard = child.found != nullptr || child.report_fd >= 0;
  for (int sig = 1; known && heard && sig < NSIG; sig++)
    if (sigismember(&found.missed, sig) == 1 && sigismember(&start.mask, sig) == 1 &&
        !own_is_ignored(sig) && ::kill(::getpid(), sig) == 0)
      sigaddset(&found.given, sig);
  if (child.found != nullptr)
    *child.found = found;
  if (child.report_fd >= 0) {
    const auto *bytes = reinterpret_cast<const char *>(&found);
    for (size_t done = 0; done < sizeof found;) {
      const ssize_t n = ::write(child.report_fd, bytes + done, sizeof found - done);
      if (n <= 0 && errno != EINTR)
        break;
      if (n > 0)
        done += static_cast<size_t>(n);
    }
  }
  if (start.child_ended.sa_handler != SIG_DFL)
    ::sigaction(SIGCHLD, &start.child_ended, nullptr);
  ::sigprocmask(SIG_SETMASK, &start.mask, nullptr);
  exec_command(*start.options);
}

// Reads the child's report from FD until its exec or end closes the pipe:
// false where none came.
bool read_report(int fd, MissedSignals *found) {
  auto *bytes = reinterpret_cast<char *>(found);
  size_t done = 0;
  while (done < sizeof *found) {
    const ssize_t n = ::read(fd, bytes + done, sizeof *found - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  return done == sizeof *found;
}

#ifndef OPENLOCK_ADDRESS_SANITIZER
int run_beside(void *child) {
  become_command(*static_cast<const Child *>(child));
}

// The stack of a child beside this process: a mapping of its own with an
// inaccessible page below it, so that an overflow faults instead of writing
// over this process's memory.  Sized for what the exec may put on it:
// glibc's execvp runs a script without "#!" through the shell with a copy
// of the argument list on its stack, and builds each path it tries there.
struct Stack {
  char *mapped = nullptr;
  size_t length = 0;
};

Stack map_stack(const Options &o) {
  size_t count = 3; // sh -c COMMAND, or the shell that execvp may put first
  for (char **arg = o.command; o.shell_command == nullptr && arg != nullptr && *arg != nullptr;
       arg++)
    count++;
  const auto page = static_cast<size_t>(::getauxval(AT_PAGESZ));
  const size_t needed = size_t{64} * 1024 + 2 * count * sizeof(char *) + PATH_MAX;
  const size_t length = page + (needed + page - 1) / page * page;
  void *at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (at == MAP_FAILED)
    return {};
  Stack stack{static_cast<char *>(at), length};
  if (::mprotect(stack.mapped, page, PROT_NONE) != 0) {
    ::munmap(stack.mapped, length);
    return {};
  }
  return stack;
}

// The child beside this process (clone with CLONE_VM, on a stack of its
// own), which reads its own pending signals itself, while the child is in
// its group, and waits until the child's exec: -1 where it cannot be made.
pid_t start_beside(Child &child) {
  if (!futex_allowed())
    return -1;
  const Stack stack = map_stack(*child.start->options);
  if (stack.mapped == nullptr)
    return -1;
  Beside beside;
  child.beside = &beside;
  const pid_t pid =
      ::clone(run_beside, stack.mapped + stack.length, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD,
              &child, nullptr, nullptr, &beside.running);
  if (pid > 0) {
    ::sigpending(&beside.parent_pending);
    beside.go.store(1, std::memory_order_release);
    futex_wake(&beside.go);
    while (beside.running.load(std::memory_order_acquire) != 0)
      futex_wait(&beside.running, 1, nullptr);
  }
  child.beside = nullptr;
  // Left mapped once the child has run on it: this process's end frees it.
  if (pid < 0)
    ::munmap(stack.mapped, stack.length);
  return pid;
}
#endif

} // namespace

// The child beside this process, sharing its memory until its exec: no copy
// of the page tables, and this process reads its own pending signals,
// where a child suspended by vfork would have to make this process's /proc
// entries to read them (about 2% of flock(1)'s start-up).  Like the probe
// (group_signal_probe.cpp) it runs on this process's thread pointer, and so
// on its errno; this process writes none while the child runs: the calls it
// makes meanwhile (sigpending, a futex wake, the wait for the exec, which
// the kernel ends only once the child has gone) cannot fail, and the
// child's exec failure is written with write(2) from its own stack.
//
// Where it cannot be had (CLONE_VM refused by a seccomp filter or by
// qemu-user, futex(2) refused, no memory for its stack, AddressSanitizer,
// which follows no child onto a stack of its own), vfork(2), as
// posix_spawn(3) starts a child: the child on this process's own stack, and
// this process suspended by the kernel until the child's exec or end, so
// that the child may write its findings into this memory and run on this
// thread's errno.  Where vfork is refused too, a fork, which reports
// through a pipe that its exec closes; with no descriptor left for it,
// every signal pending here when the child exists is passed on.
pid_t start_command(const CommandStart &start, MissedSignals *found) {
  sigemptyset(&found->missed);
  sigemptyset(&found->given);
  Child child{&start, start.parent, found, -1, nullptr};
  pid_t pid = -1;
#ifndef OPENLOCK_ADDRESS_SANITIZER
  pid = start_beside(child);
  if (pid > 0)
    return pid;
#endif
  pid = ::vfork();
  if (pid == 0)
    become_command(child);
  if (pid > 0)
    return pid;
  int ends[2];
  const bool piped = ::pipe2(ends, O_CLOEXEC) == 0;
  child.found = nullptr;
  child.report_fd = piped ? ends[1] : -1;
  pid = ::fork();
  if (pid == 0) {
    if (piped)
      ::close(ends[0]);
    become_command(child);
  }
  const int error = errno;
  bool heard = false;
  if (piped) {
    ::close(ends[1]);
    heard = pid > 0 && read_report(ends[0], found);
    ::close(ends[0]);
  }
  if (pid > 0 && !heard) {
    found->missed = handled_set();
    sigemptyset(&found->given);
  }
  errno = error;
  return pid;
}
