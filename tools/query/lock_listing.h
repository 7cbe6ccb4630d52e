// SPDX-License-Identifier: MIT
// The locks on one file, each held lock listed once.
//
// /proc/locks alone cannot say that: the kernel hands it out a page per
// read, each read going on from an ordinal position, so a lock taken or
// dropped on any file between two reads shifts the rest, and a plain reading
// may list an entry twice or miss it; going back to read again costs a walk
// of the whole table, under the semaphore that every lock and unlock on the
// machine takes.  The lock lines of a descriptor's fdinfo, though, come from
// the file's own lock list at one moment, and name the process holding each
// lock, open file description and flock(2) locks included, which the table
// gives as pid -1.  So the table, read once front to back with markers that
// show where two reads met (see Seams), names the processes holding record
// and flock(2) locks on the file; their descriptors give the held locks,
// and the table adds the requests waiting, which no fdinfo shows.  Where
// two reads may not have met, or the table cannot name a holder, every
// process's descriptors are read, and where the table skipped a record,
// which took those waiting along, the waiting threads' own /proc entries
// tell them.  Where some process's descriptors cannot be read (another
// user's, to an ordinary user), its locks are taken from the table as it
// reads.
//
// The sources are this host's /proc (ProcSources), or a test's stand-in.
#ifndef OPENLOCK_TOOLS_LOCK_LISTING_H
#define OPENLOCK_TOOLS_LOCK_LISTING_H

#include "lock_sources.h"

#include <sys/stat.h>

// The locks on the file: each held lock once, its holder named where this
// host can tell, then the requests waiting for them, as the table lists
// them.  The table is read once, front to back: it alone lists a lock kept
// by a mapping, by a descriptor in flight, or by a process out of sight.  A
// lock taken or dropped meanwhile may or may not be listed.  False with
// errno set if /proc cannot be read.
bool list_locks(LockSources &sources, const struct stat &file, Array<LockEntry> &out);

// Whether this host's tables show pid holding a record lock on the file:
// then pid is this host's process, whatever filesystem the file is on.  Looks
// through pid's own descriptors only, and stops at the first such lock.
bool holds_record_lock(LockSources &sources, const struct stat &file, long pid);

#endif
