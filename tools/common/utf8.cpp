// SPDX-License-Identifier: MIT
#include "utf8.h"

size_t utf8_length(const unsigned char *t, size_t left) {
  const unsigned char c = t[0];
  size_t n;
  unsigned min, value;
  if (c < 0x80)
    return 1;
  // 0xc0 and 0xc1 are left out: they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf)
    n = 2, min = 0x80, value = c & 0x1fU;
  else if (c >= 0xe0 && c <= 0xef)
    n = 3, min = 0x800, value = c & 0x0fU;
  else if (c >= 0xf0 && c <= 0xf4)
    n = 4, min = 0x10000, value = c & 0x07U;
  else
    return 0;
  if (left < n)
    return 0;
  for (size_t i = 1; i < n; i++) {
    if ((t[i] & 0xc0U) != 0x80)
      return 0;
    // Each continuation byte adds six bits: c3 a9 starts with 3 and gives 3 << 6 | 0x29, U+00E9.
    value = value << 6U | (t[i] & 0x3fU);
  }
  return value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff) ? 0 : n;
}
