// SPDX-License-Identifier: MIT
// The command's exit statuses, as sysexits(3), env(1) and timeout(1) use them.
#ifndef OPENLOCK_TOOLS_EXIT_STATUS_H
#define OPENLOCK_TOOLS_EXIT_STATUS_H

#include <cerrno>

constexpr int exit_usage = 64;
constexpr int exit_no_input = 66;
constexpr int exit_os_error = 71;
constexpr int exit_cannot_run = 126;

// Whether an open failed because this process, or the system, ran out of
// descriptors: the file opened is not at fault.
constexpr bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}

// An open that failed: FILE cannot be opened (66), unless no descriptor
// could be had (EX_OSERR, 71).
constexpr int open_failure_status(int error) {
  return out_of_descriptors(error) ? exit_os_error : exit_no_input;
}
constexpr int exit_not_found = 127;

#endif
