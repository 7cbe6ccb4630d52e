/* SPDX-License-Identifier: MIT */
// Helpers for tests that need more than one process: a scratch directory,
// child processes that talk over pipes, and views of the kernel's lock table.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace openlock_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Creates (or replaces) a regular file with the given contents.
  std::string make_file(const std::string &name, const std::string &contents = "data\n") const;

private:
  std::string path_;
};

// The descriptors open in this process, as a sorted list.
std::vector<int> open_descriptors();

// How many descriptors this process has open, however many and however high,
// from /proc/self/fd (the listing's own descriptor not counted).
size_t count_open_descriptors();

// What another process sees of this process's locks on the file behind fd:
// F_GETLK for a write lock over [start, start+len) from a forked child.
struct flock lock_seen_from_outside(int fd, off_t start = 0, off_t len = 0);

// A forked child that runs a function and talks to the parent in lines.
class Child {
public:
  class Link {
  public:
    void say(const std::string &line) const;
    // Blocks for the next line from the parent; empty once the parent has gone.
    std::string hear() const;

  private:
    friend class Child;
    int in_ = -1, out_ = -1;
  };

  // The body's return value becomes the child's exit status.
  explicit Child(std::function<int(const Link &)> body);
  ~Child(); // kills and reaps the child if it is still running
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  void tell(const std::string &line) const;
  // The next line from the child; nullopt when none came within the deadline
  // or the child closed its end.
  std::optional<std::string>
  hear(std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  // True when the child has written something not yet read.
  bool has_spoken() const;
  // Waits for the child to end and returns its raw wait status.
  int wait();

private:
  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  mutable std::string buffered_;
};

// The outcome of one openlock call, as a child reports it.
struct CallResult {
  int fd;
  int error;
  bool table_unchanged; // on failure: the descriptor table is as it was before
};
std::string describe(const CallResult &r);
CallResult parse_call_result(const std::string &line);

// A child that calls openlock(path, flags), reports the result, keeps the
// descriptor until told "release", then closes it and says "released".
std::unique_ptr<Child> start_locker(const std::string &path, int flags);

// Waits until a thread of process pid sleeps in a lock request that waits
// (from /proc/PID/task/TID/syscall or wchan, never the whole machine's
// /proc/locks). False if none did before the deadline.
bool wait_until_blocked(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The kernel's lines ("lock: 1: POSIX ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF")
// for the locks held through the file behind fd, from /proc/self/fdinfo/FD.
std::vector<std::string> fdinfo_locks(int fd);

// Runs body in a child process as an unprivileged user (when this process is
// root) and returns its exit status; nullopt if no such user can be had.
std::optional<int> run_as_unprivileged(const std::function<int()> &body);

std::string flags_name(int flags);

} // namespace openlock_test
