// SPDX-License-Identifier: MIT
// The command's lines about a file: its messages on stderr, each starting
// "openlock: ", and the lines of --query and --check on stdout.
#ifndef OPENLOCK_TOOLS_MESSAGES_H
#define OPENLOCK_TOOLS_MESSAGES_H

// "openlock: NAME: " on stderr, then FORMAT's text, as warnx(3) writes.
[[gnu::format(printf, 2, 3)]] void warn_about(const char *name, const char *format, ...);

// "NAME: " on stdout, then FORMAT's text.
[[gnu::format(printf, 2, 3)]] void print_about(const char *name, const char *format, ...);

// "openlock: " and FORMAT's text on stderr, then where to read more; ends
// the process with exit_usage.
[[noreturn, gnu::format(printf, 1, 2)]] void usage_error(const char *format, ...);

#endif
