// SPDX-License-Identifier: MIT
// --check's verdict: what FILE's kind, its filesystem and the mount's options
// say of a lock on it across hosts.  No system call of its own: what it
// needs of the host (the page cache's use) it is handed.
#ifndef OPENLOCK_TOOLS_FILESYSTEM_VERDICT_H
#define OPENLOCK_TOOLS_FILESYSTEM_VERDICT_H

#include "common/opening.h"

// The mount that FILE is on, as /proc/self/mountinfo gives it.
struct Mount {
  char type[64] = "";     // "ext4", "nfs4", "fuse.glusterfs", ...
  char source[16] = "";   // the start of what was mounted, as mountinfo escapes it
  char options[512] = ""; // the filesystem's own options, where NFS and SMB show theirs
};

// Whether this host's reads and writes of FILE bypass the page cache.
enum class PageCache { bypassed, used, unknown, out_of_descriptors };

enum Verdict { safe = 0, unsafe = 1, unknown = 2 };

// What --check says: the verdict, whether locks on FILE are carried between
// hosts (the "locks:" line), and why the verdict is what it is.
struct Finding {
  Verdict verdict = unknown;
  const char *about_locks = "cannot tell whether they are carried between hosts";
  const char *why = nullptr;
  int error = 0; // descriptors ran out (EMFILE, ENFILE): a verdict would be a guess
};

// The verdict on a file of KIND, on the network filesystem NETWORK
// (network_filesystem()'s name, or nullptr for one that only this host
// reaches), mounted as MOUNT says (nullptr where the mount table cannot be
// read).  PAGE_CACHE(FD) is asked only on GlusterFS, ceph-fuse and MooseFS, whose
// verdict it decides; out_of_descriptors leaves its errno in error.
Finding judge_file(FileKind kind, const char *network, const Mount *mount,
                   PageCache (*page_cache)(int fd), int fd);

#endif
