// SPDX-License-Identifier: MIT
// Who holds the lock that stands in the way: F_GETLK's answer, and what can
// be said of it on a network filesystem.
#ifndef OPENLOCK_TOOLS_LOCK_HOLDER_H
#define OPENLOCK_TOOLS_LOCK_HOLDER_H

#include <fcntl.h>

#include <cstdio>

// The lock that stands in the way, and what can be said of its holder.
struct Holder {
  struct flock lock;
  const char *network = nullptr; // the network filesystem FILE is on, if any
  bool pid_is_ours = true;       // lock.l_pid numbers a process of this host
  long named = -1;               // the holder that this host's tables name, where F_GETLK has none
  char job[16] = {};             // what the holder runs, where it is an openlock
};

// Opens FILE for reading, to ask of its locks, without ever opening a FIFO,
// a socket or a device, whose open has effects of its own (a FIFO's writer
// released, a tape rewound, a modem dialled): those fail with ENXIO.
// Returns the descriptor, or -1 with errno set.
int open_to_ask(const char *file);

// Asks F_GETLK which lock stands in the way of a lock of `type` on all of
// FILE.  Returns 0, or the exit status for the failure with errno set.
int find_holder(const char *file, short type, Holder &found);

// "FILE: locked by process PID (exclusive)", or what can be said instead.
void print_holder(FILE *to, const char *prefix, const char *file, const Holder &holder,
                  const char *then);

// Says on stderr which process's lock stands in the way, or that it cannot.
void warn_about_holder(const char *file, short type, const char *then);

#endif
