// SPDX-License-Identifier: MIT
// Starting COMMAND: in this process (-F), or in a child in its process group.
#ifndef OPENLOCK_TOOLS_START_COMMAND_H
#define OPENLOCK_TOOLS_START_COMMAND_H

#include "command_line/command_line.h"

#include <sys/types.h>

#include <csignal>

// Runs COMMAND in this process; where it cannot run, says why and exits 126,
// or 127 when it was not found.  Safe in a child that shares this process's
// memory: it writes with write(2) alone, and reads only what no other
// process of openlock's changes.
[[noreturn]] void exec_command(const Options &o);

// What COMMAND starts with: this process's signal mask and SIGCHLD's
// disposition as they were when it was started.
struct CommandStart {
  const Options *options;
  pid_t parent; // this process
  sigset_t mask;
  struct sigaction child_ended;
};

// What the start found of the signals pending for this process: those that
// COMMAND did not get from their sender (sent before it joined the group, or
// to this process alone), which this process takes from its pending set, and
// among them those that COMMAND was given already, which it is not to pass
// on again.
struct MissedSignals {
  sigset_t missed;
  sigset_t given;
};

// Starts COMMAND in a child of this process, in its process group, and
// returns its pid: -1, errno set, where no child could be made.
pid_t start_command(const CommandStart &start, MissedSignals *found);

#endif
