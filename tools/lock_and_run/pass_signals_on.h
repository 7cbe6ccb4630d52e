// SPDX-License-Identifier: MIT
// Running COMMAND while this process holds the lock, passing signals on to
// it, and ending as it ended.
#ifndef OPENLOCK_TOOLS_PASS_SIGNALS_ON_H
#define OPENLOCK_TOOLS_PASS_SIGNALS_ON_H

#include "command_line/command_line.h"

// Runs COMMAND in a child while this process holds the lock on LOCK_FD;
// returns its exit status, or -N when it was killed by signal N.
int run_command(const Options &o, int lock_fd);

// Ends this process by the signal that ended COMMAND.
void die_of(int sig);

#endif
