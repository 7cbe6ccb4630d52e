// SPDX-License-Identifier: MIT
// UTF-8 as the command's output checks it: a name, a process's command.
#ifndef OPENLOCK_TOOLS_UTF8_H
#define OPENLOCK_TOOLS_UTF8_H

#include <cstddef>

// The length of the UTF-8 character that starts T, of at most LEFT bytes, or
// 0 where T does not start one: a stray continuation byte, an overlong
// form, a surrogate, a value past U+10FFFF, or a sequence cut short.
size_t utf8_length(const unsigned char *t, size_t left);

#endif
