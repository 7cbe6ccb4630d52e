// SPDX-License-Identifier: MIT
// openlock --query: the locks on FILE, and which of them conflict.
#ifndef OPENLOCK_TOOLS_LOCK_QUERY_H
#define OPENLOCK_TOOLS_LOCK_QUERY_H

#include "command_line/command_line.h"

// Lists every lock on FILE from /proc/locks, each saying whether it conflicts
// with the lock that -s or -x asks for; returns the exit status.
int query_locks(const Options &o);

#endif
