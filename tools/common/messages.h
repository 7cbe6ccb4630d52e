// SPDX-License-Identifier: MIT
// The command's messages on stderr, each a line that starts "openlock: ".
#ifndef OPENLOCK_TOOLS_MESSAGES_H
#define OPENLOCK_TOOLS_MESSAGES_H

// "openlock: NAME: " on stderr, then FORMAT's text.
[[gnu::format(printf, 2, 3)]] void say_about(const char *name, const char *format, ...);

// "openlock: " and FORMAT's text on stderr, then where to read more; ends
// the process with exit_usage.
[[noreturn, gnu::format(printf, 1, 2)]] void usage_error(const char *format, ...);

#endif
