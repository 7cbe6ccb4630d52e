// SPDX-License-Identifier: MIT
// openlock --check: whether a lock on FILE keeps other hosts out, and whether
// data written under it reaches the next holder on another host.
#ifndef OPENLOCK_TOOLS_CHECK_FILE_H
#define OPENLOCK_TOOLS_CHECK_FILE_H

#include "command_line/command_line.h"

// Says on stdout what FILE's filesystem is, whether it carries record locks
// between hosts, and the verdict; returns 0 for safe, 1 for unsafe, 2 where
// it cannot tell, 66 if FILE cannot be opened (it is never created).
int check_file(const Options &o);

#endif
