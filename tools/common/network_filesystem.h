// SPDX-License-Identifier: MIT
// Whether a file is on a filesystem that other hosts reach, whose locks a
// server or a daemon holds.
#ifndef OPENLOCK_TOOLS_NETWORK_FILESYSTEM_H
#define OPENLOCK_TOOLS_NETWORK_FILESYSTEM_H

// The network or cluster filesystem that FD is on, by its statfs magic
// ("NFS", "FUSE", "SMB", ...), or nullptr for one that only this host reaches.
const char *network_filesystem(int fd);

#endif
