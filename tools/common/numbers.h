// SPDX-License-Identifier: MIT
// Numbers as the command's options give them.
#ifndef OPENLOCK_TOOLS_NUMBERS_H
#define OPENLOCK_TOOLS_NUMBERS_H

// Seconds that are not negative, fractions allowed ("5", "0.25", "1e-3"),
// into *SECONDS; false for anything else.
bool parse_seconds(const char *text, double *seconds);

// An exit status, 0 to 255, into *STATUS; false for anything else.
bool parse_exit_status(const char *text, int *status);

#endif
