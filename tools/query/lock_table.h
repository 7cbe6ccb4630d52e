// SPDX-License-Identifier: MIT
// The kernel's lock lines, as /proc/locks and /proc/PID/fdinfo/FD give them,
// parsed once into typed entries.
#ifndef OPENLOCK_TOOLS_LOCK_TABLE_H
#define OPENLOCK_TOOLS_LOCK_TABLE_H

#include <cstddef>
#include <cstring>

enum class LockKind : unsigned char { posix, ofd, flock, lease, delegation, other };
enum class LockMode : unsigned char { read, write, unlocked };

// A file as the kernel's lock lines name it: its filesystem's device and its
// inode number.
struct FileId {
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
};

// One lock, or one request waiting for a lock.
struct LockEntry {
  LockKind kind = LockKind::other;
  char kind_name[8] = {}; // as the kernel spells it: POSIX, OFDLCK, FLOCK, ...
  LockMode mode = LockMode::read;
  bool waiting = false;
  bool breaking = false; // a lease being broken, whose mode is the one it is broken to
  long long start = 0;
  long long end = -1; // -1: to the end of the file, however far it grows
  long pid = -1;      // as the line gives it: -1 for an open file description lock
  FileId file;
  unsigned long long ordinal = 0; // the record's number in the table; 0 where none is given
  long holder = -1;               // the process found holding it, or -1 where none was
  char command[16] = {};          // the holder's command name; empty where it cannot be read
  bool unseen = false;            // held, and listed from the table alone: no descriptor showed it
  long blocker = -1;              // a request's: the holder of the lock it waits behind, or -1
  char job[16] = {};              // what the holder runs under its lock, where it is an openlock
};

// Parses one lock line without its newline, "1: POSIX  ADVISORY  WRITE 4242
// 08:01:1234 0 EOF", "1: -> FLOCK ..." for a waiting request.  The ordinal
// and the "lock:" of fdinfo are optional.  False for anything else.
bool parse_lock_line(const char *line, size_t length, LockEntry &entry);

inline bool same_file(const FileId &a, const FileId &b) {
  return a.major == b.major && a.minor == b.minor && a.inode == b.inode;
}

// The same lock as a lock line shows it, the holder aside.
inline bool same_lock_line(const LockEntry &a, const LockEntry &b) {
  return a.kind == b.kind && a.mode == b.mode && a.waiting == b.waiting && a.start == b.start &&
         a.end == b.end && a.pid == b.pid && same_file(a.file, b.file) &&
         std::strcmp(a.kind_name, b.kind_name) == 0;
}

#endif
