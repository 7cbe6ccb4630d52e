// SPDX-License-Identifier: MIT
// The probe: a process of openlock's in its process group that tells a
// signal sent to the whole group from one sent to openlock alone.
#ifndef OPENLOCK_TOOLS_GROUP_SIGNAL_PROBE_H
#define OPENLOCK_TOOLS_GROUP_SIGNAL_PROBE_H

#include <sys/types.h>

// Starts the probe, once the signals it is asked about are blocked; PARENT
// is this process, LOCK_FD the lock's descriptor, which the probe does not
// keep.  Where it cannot be started, there is none, and every question is
// answered false.
void start_probe(pid_t parent, int lock_fd);

// Whether SIG, taken by this process, was sent to its whole process group;
// asking takes SIG from the probe's pending signals.  False without a probe,
// or from one that does not answer in time (which is then ended).
bool sent_to_the_group(int sig);

// Ends the probe and waits for it, so that no process of openlock's
// outlives it; true if there was one.
bool stop_probe();

#endif
