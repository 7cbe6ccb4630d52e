// SPDX-License-Identifier: MIT
// What the listing of a file's locks reads: the lock table, the processes,
// their descriptors and threads, and the lock lines of each descriptor.
// ProcSources reads them from this host's /proc; a test gives a kernel of
// its own making.
#ifndef OPENLOCK_TOOLS_LOCK_SOURCES_H
#define OPENLOCK_TOOLS_LOCK_SOURCES_H

#include "common/array.h"
#include "lock_table.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// A process's descriptors: open to read, or none to read (it has ended, has
// none open, or is another user's, whose locks the table gives).
enum class Access { open, none };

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

class LockSources {
public:
  // The processes in turn; next_process gives -1 after the last.
  virtual bool open_processes() = 0;
  virtual long next_process() = 0;

  // The descriptors of one process in turn; next_descriptor gives -1 after
  // the last.
  virtual Access open_descriptors(long pid) = 0;
  virtual int next_descriptor() = 0;
  // Whether a descriptor of the process last opened refers to the file,
  // asked of what the kernel keeps of the file without a call to its
  // filesystem, which might hang on a network filesystem.
  virtual bool refers_to(int fd, const struct stat &file) = 0;

  // One text at a time, read front to back with read() until it gives 0.
  virtual bool open_table() = 0;                  // /proc/locks
  virtual bool open_fdinfo(long pid, int fd) = 0; // the lock lines of one descriptor
  virtual ssize_t read(char *buffer, size_t size) = 0;
  virtual void close_text() = 0;
  // Has the next read of the table start at byte OFFSET of the table as it
  // is now, within a line where it falls there; false where it cannot.
  virtual bool read_table_from(size_t offset) = 0;
  // What one read of the table hands out at least, as the kernel pages it.
  virtual size_t page_size() const = 0;

  // Takes COUNT more locks of this process's own, each a record of the
  // table that comes before every other lock's where the host lets it, to
  // move the table's records on between two reads; gives how many it took.
  // drop_markers lets them go again, and puts back where this process may
  // run.
  virtual int add_markers(int count) = 0;
  virtual bool is_marker(const LockEntry &entry) const = 0;
  virtual void drop_markers() = 0;

  // The threads of one process in turn; next_thread gives -1 after the last.
  virtual bool open_threads(long pid) = 0;
  virtual long next_thread() = 0;
  // Whether the thread, of the process whose threads were opened last,
  // sleeps in a lock request that waits, and what it asks for; true with a
  // descriptor of -1 where the thread cannot be read.
  virtual bool waiting_call(long tid, WaitingCall &call) = 0;

  // How many descriptors the process has open, or -1 where the host does
  // not count them without a walk.
  virtual long descriptor_count(long pid) = 0;

  // The order of two descriptors' open file descriptions, as the kernel
  // keeps one: below 0, 0 for one and the same, above 0; or
  // description_unknown where the host will not say.
  virtual int compare_descriptions(long pid_a, int fd_a, long pid_b, int fd_b) = 0;
  // The process's command name, or false where it cannot be read.
  virtual bool command(long pid, char *name, size_t size) = 0;
  // The device that the table gives for the file, where the host can tell
  // it without a descriptor of the file; false where it cannot.
  virtual bool table_device(unsigned & /*major*/, unsigned & /*minor*/) { return false; }

protected:
  LockSources() = default;
  LockSources(const LockSources &) = default;
  LockSources &operator=(const LockSources &) = default;
  ~LockSources() = default;
};

#endif
