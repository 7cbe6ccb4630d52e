// SPDX-License-Identifier: MIT
#include "file_name.h"

#include "utf8.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// The length of the character at T, of at most LEFT bytes, if a terminal
// shows it as it is: a printable ASCII character, or a well-formed UTF-8
// sequence that is no C1 control (U+0080 to U+009F, which terminals obey as
// controls).  0 for a byte that must be quoted.
size_t shown_length(const unsigned char *t, size_t left) {
  if (t[0] < 0x80)
    return t[0] >= 0x20 && t[0] < 0x7f ? 1 : 0; // a control or DEL: 0
  const size_t n = utf8_length(t, left);
  const bool c1_control = n == 2 && t[0] == 0xc2 && t[1] < 0xa0;
  return c1_control ? 0 : n;
}

bool needs_quoting(const unsigned char *t, size_t left) {
  while (left > 0) {
    const size_t n = shown_length(t, left);
    if (n == 0)
      return true;
    t += n, left -= n;
  }
  return false;
}

// Asked once for each standard stream: a name may be written many times.
bool is_terminal(FILE *to) {
  static int known[3] = {-1, -1, -1};
  const int fd = ::fileno(to);
  if (fd < 0)
    return false;
  if (fd > 2)
    return ::isatty(fd) == 1;
  if (known[fd] < 0)
    known[fd] = ::isatty(fd) == 1 ? 1 : 0;
  return known[fd] == 1;
}

} // namespace

void put_file_name(const char *name, bool terminal, FileNamePut put, void *context) {
  const auto *t = reinterpret_cast<const unsigned char *>(name);
  size_t left = std::strlen(name);
  if (!terminal || !needs_quoting(t, left)) {
    put(name, left, context);
    return;
  }
  put("$'", 2, context);
  while (left > 0) {
    const size_t n = shown_length(t, left);
    if (n == 0 && *t == '\n') {
      put("\\n", 2, context);
    } else if (n == 0 && *t == '\t') {
      put("\\t", 2, context);
    } else if (n == 0) {
      static const char digits[] = "0123456789abcdef";
      const char hex[] = {'\\', 'x', digits[*t >> 4U], digits[*t & 0xfU]};
      put(hex, sizeof hex, context);
    } else if (*t == '\\' || *t == '\'') {
      const char quoted[] = {'\\', static_cast<char>(*t)};
      put(quoted, sizeof quoted, context);
    } else {
      put(reinterpret_cast<const char *>(t), n, context);
    }
    const size_t step = n == 0 ? 1 : n;
    t += step, left -= step;
  }
  put("'", 1, context);
}

namespace {

void put_to_file(const char *piece, size_t n, void *file) {
  std::fwrite(piece, 1, n, static_cast<FILE *>(file));
}

} // namespace

void write_file_name(FILE *to, const char *name) {
  const int saved = errno; // a caller may still be about to report it
  const auto *t = reinterpret_cast<const unsigned char *>(name);
  put_file_name(name, needs_quoting(t, std::strlen(name)) && is_terminal(to), put_to_file, to);
  errno = saved;
}
