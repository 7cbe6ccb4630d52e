// SPDX-License-Identifier: MIT
#include "lock_table.h"

#include <climits>

namespace {

// A cursor over one line; every step fails rather than run past its end.
class Cursor {
public:
  Cursor(const char *text, size_t length) : at_(text), end_(text + length) {}

  void skip_blanks() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t'))
      at_++;
  }
  // Moves past the word only on a full match and otherwise stays put, so a caller can try an
  // optional prefix such as "lock:" or "->" and carry on.
  bool take(const char *word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - at_) < n || std::memcmp(at_, word, n) != 0)
      return false;
    at_ += n;
    return true;
  }
  // The next blank-separated word.
  bool word(const char *&text, size_t &length) {
    skip_blanks();
    text = at_;
    while (at_ < end_ && *at_ != ' ' && *at_ != '\t')
      at_++;
    length = static_cast<size_t>(at_ - text);
    return length > 0;
  }
  // Stops at the first character that is not a digit of the base and leaves it for the next step;
  // with no digit at all it fails without moving.
  bool number(unsigned long long &value, unsigned base) {
    value = 0;
    const char *first = at_;
    for (; at_ < end_; at_++) {
      unsigned digit;
      if (*at_ >= '0' && *at_ <= '9')
        digit = static_cast<unsigned>(*at_ - '0');
      else if (base == 16 && *at_ >= 'a' && *at_ <= 'f')
        digit = static_cast<unsigned>(*at_ - 'a' + 10);
      else
        break;
      // Tests before multiplying, since the product would wrap: in base 10 with a 64-bit value,
      // 1844674407370955161 may still take a 5, but a 6 is refused.
      if (value > (ULLONG_MAX - digit) / base)
        return false;
      value = value * base + digit;
    }
    return at_ > first;
  }
  bool signed_number(long long &value) {
    const bool negative = take("-");
    unsigned long long magnitude;
    // The limit holds for both signs, so the negation below cannot overflow; LLONG_MIN itself is
    // refused.
    if (!number(magnitude, 10) || magnitude > static_cast<unsigned long long>(LLONG_MAX))
      return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
  }
  bool at_end() const { return at_ == end_; }

private:
  const char *at_;
  const char *end_;
};

// The text is a slice of the line with no terminator, so the lengths must match before the bytes
// are compared.
bool word_is(const char *text, size_t length, const char *word) {
  return length == std::strlen(word) && std::memcmp(text, word, length) == 0;
}

LockKind kind_of(const char *text, size_t length) {
  if (word_is(text, length, "POSIX"))
    return LockKind::posix;
  if (word_is(text, length, "OFDLCK"))
    return LockKind::ofd;
  if (word_is(text, length, "FLOCK"))
    return LockKind::flock;
  if (word_is(text, length, "LEASE"))
    return LockKind::lease;
  if (word_is(text, length, "DELEG"))
    return LockKind::delegation;
  return LockKind::other;
}

} // namespace

bool parse_lock_line(const char *line, size_t length, LockEntry &entry) {
  Cursor c(line, length);
  // Clears what an earlier line left; after a false return the entry may be partly filled.
  entry = LockEntry{};
  c.skip_blanks();
  if (c.take("lock:"))
    c.skip_blanks();
  // Without digits the ordinal stays 0 and parsing goes on; after digits the colon is required.
  if (c.number(entry.ordinal, 10) && !c.take(":"))
    return false;
  c.skip_blanks();
  // Requests waiting behind a waiting request are indented one more step.
  entry.waiting = c.take("->");
  const char *text;
  size_t n;
  // At most 7 characters fit, so the last byte stays zero and ends the string that same_lock_line
  // compares with strcmp.
  if (!c.word(text, n) || n >= sizeof entry.kind_name)
    return false;
  std::memcpy(entry.kind_name, text, n);
  entry.kind = kind_of(text, n);
  if (!c.word(text, n)) // ADVISORY, or a lease's state
    return false;
  entry.breaking = word_is(text, n, "BREAKING") || word_is(text, n, "BREAKER");
  if (!c.word(text, n))
    return false;
  if (word_is(text, n, "READ"))
    entry.mode = LockMode::read;
  else if (word_is(text, n, "WRITE"))
    entry.mode = LockMode::write;
  else if (word_is(text, n, "UNLCK"))
    entry.mode = LockMode::unlocked;
  else
    return false;
  long long pid;
  unsigned long long major, minor, inode;
  c.skip_blanks();
  if (!c.signed_number(pid) || pid < LONG_MIN || pid > LONG_MAX)
    return false;
  entry.pid = static_cast<long>(pid);
  c.skip_blanks();
  // Device numbers are hexadecimal and the inode decimal: "08:10:1234" gives 8, 16 and 1234.
  if (!c.number(major, 16) || !c.take(":") || !c.number(minor, 16) || !c.take(":") ||
      !c.number(inode, 10) || major > UINT_MAX || minor > UINT_MAX)
    return false;
  entry.file = FileId{static_cast<unsigned>(major), static_cast<unsigned>(minor), inode};
  c.skip_blanks();
  if (!c.signed_number(entry.start))
    return false;
  c.skip_blanks();
  // A negative number is refused, so -1 can only come from "EOF".
  if (c.take("EOF"))
    entry.end = -1;
  else if (!c.signed_number(entry.end) || entry.end < 0)
    return false;
  c.skip_blanks();
  return c.at_end();
}
