// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

// The shortest wait the timer can count; a shorter one (or one that
// underflows) waits that long rather than not at all.
constexpr double shortest_wait = 1e-6;

} // namespace

// Any number of seconds that is not negative: one too large for a double
// (1e400) waits as long as the timer can count, which arm_timer clamps to.
// -0 is zero, as -n; a negative number too small for a double (-1e-400)
// reads as -0 too, and is still negative.
bool parse_seconds(const char *text, double *seconds) {
  char *end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  const bool out_of_range = errno == ERANGE;
  const bool is_number = end != text && *end == '\0' && value == value; // not NaN
  const bool negative = value < 0 || (std::signbit(value) && out_of_range);
  if (!is_number || negative || (value == std::numeric_limits<double>::infinity() && !out_of_range))
    return false;
  if (out_of_range && value < 1)
    value = shortest_wait; // underflow: a positive number below what a double holds
  *seconds = value;
  return true;
}

bool parse_exit_status(const char *text, int *status) {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 255)
    return false;
  *status = static_cast<int>(value);
  return true;
}
