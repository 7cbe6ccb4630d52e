// SPDX-License-Identifier: MIT
// A text read front to back, split into lines.
#ifndef OPENLOCK_TOOLS_LINE_READER_H
#define OPENLOCK_TOOLS_LINE_READER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

#endif
