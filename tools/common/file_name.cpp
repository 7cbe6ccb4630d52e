// SPDX-License-Identifier: MIT
#include "file_name.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// The length of the character at T if a terminal shows it as it is: a
// printable ASCII character, or a well-formed UTF-8 sequence that is no C1
// control (U+0080 to U+009F, which terminals obey as controls).  0 for a
// byte that must be quoted.  A sequence cut short stops at the NUL.
size_t shown_length(const unsigned char *t) {
  const unsigned lead = t[0];
  if (lead >= 0x20 && lead < 0x7f)
    return 1;
  if (lead < 0xc2 || lead > 0xf4) // a control, DEL, a continuation byte, or overlong
    return 0;
  const size_t n = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  for (size_t i = 1; i < n; i++)
    if ((t[i] & 0xc0U) != 0x80)
      return 0;
  const unsigned second = t[1];
  const bool c1_control = lead == 0xc2 && second < 0xa0;
  const bool overlong = (lead == 0xe0 && second < 0xa0) || (lead == 0xf0 && second < 0x90);
  const bool surrogate = lead == 0xed && second >= 0xa0;
  const bool beyond_unicode = lead == 0xf4 && second >= 0x90;
  return c1_control || overlong || surrogate || beyond_unicode ? 0 : n;
}

bool needs_quoting(const unsigned char *t) {
  while (*t != '\0') {
    const size_t n = shown_length(t);
    if (n == 0)
      return true;
    t += n;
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
  if (!terminal || !needs_quoting(t)) {
    put(name, std::strlen(name), context);
    return;
  }
  put("$'", 2, context);
  while (*t != '\0') {
    const size_t n = shown_length(t);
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
    t += n == 0 ? 1 : n;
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
  put_file_name(name, needs_quoting(t) && is_terminal(to), put_to_file, to);
  errno = saved;
}
