// SPDX-License-Identifier: MIT
// What this host's /proc tells of locks: the lock table, the processes, their
// descriptors and the lock lines of each descriptor.
#ifndef OPENLOCK_TOOLS_PROC_SOURCES_H
#define OPENLOCK_TOOLS_PROC_SOURCES_H

#include "lock_table.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// A process's descriptors: open to read, none to read (it has ended, or has
// none open), or not to be read by this user.
enum class Access { open, none, denied };

constexpr int description_unknown = -2;

// What a thread asleep in a lock request that waits asks for, as its own
// /proc entry shows: fcntl with F_SETLKW or F_OFD_SETLKW, or flock without
// LOCK_NB.  The request's lock line is known where the thread's memory could
// be read for a record lock's struct flock, and its start is absolute.
struct WaitingCall {
  int fd = -1;
  bool known = false;
  LockEntry request; // kind, mode, start and end where known
};

// The numbered entries of a directory of /proc, read with getdents64: a
// process or descriptor each, in as few system calls as there can be.
class NumberedEntries {
public:
  NumberedEntries() = default;
  NumberedEntries(const NumberedEntries &) = delete;
  NumberedEntries &operator=(const NumberedEntries &) = delete;
  ~NumberedEntries() { close(); }

  // Takes over the directory's descriptor.
  void open(int fd);
  // The next entry's number, or -1 after the last.
  long next();
  int fd() const { return fd_; }
  void close();

private:
  int fd_ = -1;
  size_t at_ = 0, length_ = 0;
  alignas(8) char buffer_[16384] = {};
};

class ProcSources {
public:
  ProcSources() = default;
  ProcSources(const ProcSources &) = delete;
  ProcSources &operator=(const ProcSources &) = delete;
  ~ProcSources();

  // The processes in turn; next_process gives -1 after the last.
  bool open_processes();
  long next_process();

  // The descriptors of one process in turn; next_descriptor gives -1 after
  // the last.
  Access open_descriptors(long pid);
  int next_descriptor();
  // Whether a descriptor of the process last opened refers to the file,
  // asked of what the kernel keeps of the file without a call to its
  // filesystem, which might hang on a network filesystem.
  bool refers_to(int fd, const struct stat &file);

  // One text at a time, read front to back with read() until it gives 0.
  bool open_table();                  // /proc/locks
  bool open_fdinfo(long pid, int fd); // the lock lines of one descriptor
  ssize_t read(char *buffer, size_t size) const;
  void close_text();

  // The threads of one process in turn; next_thread gives -1 after the last.
  bool open_threads(long pid);
  long next_thread();
  // Whether the thread, of the process whose threads were opened last,
  // sleeps in a lock request that waits, and what it asks for; true with a
  // descriptor of -1 where the thread cannot be read.
  bool waiting_call(long tid, WaitingCall &call);

  // How many descriptors the process has open, or -1 where this host does
  // not count them without a walk.
  long descriptor_count(long pid);

  // The order of two descriptors' open file descriptions, as the kernel
  // keeps one: below 0, 0 for one and the same, above 0; or
  // description_unknown where this host will not say.
  static int compare_descriptions(long pid_a, int fd_a, long pid_b, int fd_b);
  // The process's command name, or false where it cannot be read.
  bool command(long pid, char *name, size_t size);

private:
  bool without_descriptors(const char *fd_dir);
  bool counts_descriptors();

  int proc_ = -1;
  NumberedEntries processes_;
  NumberedEntries descriptors_;
  NumberedEntries threads_;
  long threads_pid_ = -1;
  int text_ = -1;
  int counts_descriptors_ = -1; // whether /proc/PID/fd's size counts them
  long command_pid_ = -1;       // the command name read last, and its process
  char command_[16] = {};
};

#endif
