// SPDX-License-Identifier: MIT
// Taking FILE's lock as the options ask: at once, waiting, or waiting for
// at most -w SECONDS.
#ifndef OPENLOCK_TOOLS_TAKE_LOCK_H
#define OPENLOCK_TOOLS_TAKE_LOCK_H

#include "command_line/command_line.h"

// Returns the descriptor, or -1 after setting *status to the exit status to
// leave with.
int take_lock(const Options &o, int *status);

#endif
