// SPDX-License-Identifier: MIT
// The signals that openlock passes on to COMMAND rather than end by.
#ifndef OPENLOCK_TOOLS_HANDLED_SIGNALS_H
#define OPENLOCK_TOOLS_HANDLED_SIGNALS_H

#include <csignal>

// Every signal that would end this process, and with it the lock, while
// COMMAND ran on, the realtime ones included.
sigset_t handled_set();

// Whether SIG is one that this process may bring on itself, and that is then
// no message for COMMAND.
bool own_is_ignored(int sig);

#endif
