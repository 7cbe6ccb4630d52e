// SPDX-License-Identifier: MIT
// The device that the kernel's lock table names a file's filesystem by, asked
// of the mount that the file is on, with no descriptor of the file.
#ifndef OPENLOCK_TOOLS_SUPERBLOCK_DEVICE_H
#define OPENLOCK_TOOLS_SUPERBLOCK_DEVICE_H

// The device of the superblock of FILE's filesystem, which the lock table
// gives for each of its locks.  stat(2) may give another: a btrfs
// subvolume's own, say.  Reaching FILE takes search permission on its
// directories only.  False where the kernel will not say.
bool superblock_device(const char *file, unsigned &major, unsigned &minor);

#endif
