// SPDX-License-Identifier: MIT
// The kernel's lock lines, as /proc/locks and /proc/PID/fdinfo/FD give them,
// parsed once into typed entries, and the reading of such a text front to
// back.
#ifndef OPENLOCK_TOOLS_LOCK_TABLE_H
#define OPENLOCK_TOOLS_LOCK_TABLE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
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
  long holder = -1;      // the process found holding it, or -1 where none was
  char command[16] = {}; // the holder's command name; empty where it cannot be read
  bool unseen = false;   // held, and listed from the table alone: no descriptor showed it
};

// Parses one lock line without its newline, "1: POSIX  ADVISORY  WRITE 4242
// 08:01:1234 0 EOF", "1: -> FLOCK ..." for a waiting request.  The ordinal
// and the "lock:" of fdinfo are optional.  False for anything else.
bool parse_lock_line(const char *line, size_t length, LockEntry &entry);

// An array that grows by doubling, for entries and the like; empty on a
// failed growth, which push reports.
template <typename T> class Array {
public:
  Array() = default;
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  ~Array() { std::free(items_); }

  bool push(const T &item) {
    if (count_ == capacity_) {
      const size_t wanted = capacity_ == 0 ? 16 : capacity_ * 2;
      void *grown = std::realloc(items_, wanted * sizeof(T));
      if (grown == nullptr)
        return false;
      items_ = static_cast<T *>(grown);
      capacity_ = wanted;
    }
    items_[count_++] = item;
    return true;
  }
  void clear() { count_ = 0; }
  void truncate(size_t count) { count_ = count < count_ ? count : count_; }
  size_t size() const { return count_; }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }
  T *begin() { return items_; }
  T *end() { return items_ + count_; }
  const T *begin() const { return items_; }
  const T *end() const { return items_ + count_; }

private:
  T *items_ = nullptr;
  size_t count_ = 0, capacity_ = 0;
};

// Splits a text read front to back into lines, whatever the size of each
// read: a line cut between two reads is joined again.  A last line without
// its newline was cut short and is dropped.
class LineReader {
public:
  LineReader() = default;
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  ~LineReader() { std::free(buffer_); }

  // Calls read(char *, size_t) -> ssize_t until it returns 0, and each_line
  // (const char *, size_t) for every whole line.  False with errno set when
  // a read fails or memory runs out.
  template <typename Read, typename EachLine> bool read_lines(Read read, EachLine each_line) {
    size_t kept = 0; // the start of a line that the last read cut
    for (;;) {
      if (capacity_ - kept < minimum_read && !grow())
        return false;
      const ssize_t n = read(buffer_ + kept, capacity_ - kept);
      if (n < 0)
        return false;
      if (n == 0)
        return true;
      const size_t length = kept + static_cast<size_t>(n);
      size_t at = 0;
      for (;;) {
        const auto *newline =
            static_cast<const char *>(std::memchr(buffer_ + at, '\n', length - at));
        if (newline == nullptr)
          break;
        const auto line_length = static_cast<size_t>(newline - (buffer_ + at));
        each_line(static_cast<const char *>(buffer_ + at), line_length);
        at += line_length + 1;
      }
      kept = length - at;
      std::memmove(buffer_, buffer_ + at, kept);
    }
  }

private:
  static constexpr size_t minimum_read = size_t{64} * 1024;
  bool grow() {
    const size_t wanted = capacity_ == 0 ? 4 * minimum_read : capacity_ * 2;
    void *grown = std::realloc(buffer_, wanted);
    if (grown == nullptr)
      return false;
    buffer_ = static_cast<char *>(grown);
    capacity_ = wanted;
    return true;
  }

  char *buffer_ = nullptr;
  size_t capacity_ = 0;
};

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
