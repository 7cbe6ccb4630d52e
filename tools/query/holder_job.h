// SPDX-License-Identifier: MIT
// What an openlock that holds a lock runs under it.
#ifndef OPENLOCK_TOOLS_HOLDER_JOB_H
#define OPENLOCK_TOOLS_HOLDER_JOB_H

#include <cstddef>

// Whether COMMAND, a holder's command name, is this program's: a holder
// that runs a job under its lock.
bool is_openlock(const char *command);

// The command name of the job that the openlock of process PID runs, into
// NAME; false where it runs none (yet), or this host cannot tell.  Costs the
// reading of two small files of /proc, however many processes there are.
bool job_of(long pid, char *name, size_t size);

// The same for a process whose command name is not known yet: false too
// where it is no openlock.  NAME is left as it was where false.
bool openlock_job(long pid, char *name, size_t size);

#endif
