// SPDX-License-Identifier: MIT
// The command's exit statuses, as sysexits(3), env(1) and timeout(1) use them.
#ifndef OPENLOCK_TOOLS_EXIT_STATUS_H
#define OPENLOCK_TOOLS_EXIT_STATUS_H

constexpr int exit_usage = 64;
constexpr int exit_no_input = 66;
constexpr int exit_os_error = 71;
constexpr int exit_cannot_run = 126;
constexpr int exit_not_found = 127;

#endif
