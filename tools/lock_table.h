// SPDX-License-Identifier: MIT
// The kernel's lock table, /proc/locks, as the entries for one file.
#ifndef OPENLOCK_TOOLS_LOCK_TABLE_H
#define OPENLOCK_TOOLS_LOCK_TABLE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// One line of /proc/locks: a lock, or a request waiting for one.
struct LockEntry {
  char kind[16];           // POSIX, OFDLCK, FLOCK, LEASE, ...
  char type[16];           // READ or WRITE (or a lease's state)
  long pid;                // -1 where the lock has no owning process
  char start[24], end[24]; // the range as the table gives it: END may be "EOF"
  bool waiting;
};

// The entries of the lock table for one file.
class LockEntries {
public:
  LockEntries() = default;
  LockEntries(const LockEntries &) = delete;
  LockEntries &operator=(const LockEntries &) = delete;
  ~LockEntries();

  // Reads the table, each lock listed once; false with errno set if it
  // cannot be read.
  bool read(const struct stat &file);

  const LockEntry *begin() const { return entries_; }
  const LockEntry *end() const { return entries_ + count_; }

private:
  enum class Reading { whole, spoilt, failed };

  // Where a record of the table starts in a chunk, and its text past the
  // ordinal: a record is a lock's line, followed by the lines of the requests
  // waiting for it ("N: -> ..."), which share its ordinal.
  struct Record {
    size_t start;
    const char *text;
    size_t length;
  };

  Reading read_table(int fd, const struct stat &file, bool checked);
  bool split_records(size_t length);
  size_t find_anchor(off_t offset) const;
  bool take_entries(char *text, size_t length, const struct stat &file);
  bool append(const LockEntry &entry);
  void keep_entries();
  void swap_kept_entries();
  bool join_kept_entries();
  void drop_repeated_record_locks();

  LockEntry *entries_ = nullptr;
  size_t count_ = 0, capacity_ = 0;
  LockEntry *kept_ = nullptr; // the entries of an earlier reading
  size_t kept_count_ = 0, kept_capacity_ = 0;
  char *chunk_ = nullptr; // one read of the table
  size_t chunk_capacity_ = 0;
  Record *records_ = nullptr; // the records of chunk_
  size_t record_count_ = 0, record_capacity_ = 0;
  char anchor_[256] = {}; // the text of the last record taken
  size_t anchor_length_ = 0;
};

#endif
