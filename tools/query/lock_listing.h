// SPDX-License-Identifier: MIT
// The locks on one file, each held lock listed once.
//
// /proc/locks alone cannot say that: the kernel hands it out a page per
// read, and a lock taken or dropped between two reads shifts the rest, so
// that a plain reading may list an entry twice or miss it.  The lock lines
// of a descriptor's fdinfo come from the file's own lock list at one moment
// and name the process holding each lock.  So the table names the holders,
// their descriptors give the held locks, and the table adds the requests
// waiting and what no descriptor shows; where two of its reads may not have
// met, it is read again, and every process's descriptors are read.
// doc/lock-listing.md gives the kernel's side and the guarantee.
//
// The sources are this host's /proc (ProcSources), or a test's stand-in.
#ifndef OPENLOCK_TOOLS_LOCK_LISTING_H
#define OPENLOCK_TOOLS_LOCK_LISTING_H

#include "lock_sources.h"

#include <sys/stat.h>

// How far list_locks goes to find the holders: the processes that the table
// names where that is proven enough, or every process's descriptors.
enum class Listing { cheapest, every_process };

// The locks on the file: each held lock once, its holder named where this
// host can tell, then the requests waiting for them.  The table alone lists
// a lock kept by a mapping, by a descriptor in flight, or by a process out
// of sight, and a request that no thread shows.  Each lock held and each
// request waiting throughout is listed once; one taken or dropped meanwhile
// may or may not be.  False with errno set if /proc cannot be read.
bool list_locks(LockSources &sources, const struct stat &file, Array<LockEntry> &out,
                Listing how = Listing::cheapest);

// Whether this host's tables show pid holding a record lock on the file:
// then pid is this host's process, whatever filesystem the file is on.  Looks
// through pid's own descriptors only, and stops at the first such lock.
bool holds_record_lock(LockSources &sources, const struct stat &file, long pid);

#endif
