// SPDX-License-Identifier: MIT
#include "network_filesystem.h"

#include <linux/magic.h>
#include <sys/statfs.h>

namespace {

// Filesystems whose locks are held for them by a server or a daemon, which
// may grant them to processes of other hosts.  F_GETLK's pid is then the one
// the filesystem reports: it may number a process of another host, or a
// process of this host that has nothing to do with the lock.
struct NetworkFilesystem {
  unsigned long magic;
  const char *name;
};
constexpr NetworkFilesystem network_filesystems[] = {
    {NFS_SUPER_MAGIC, "NFS"},  {FUSE_SUPER_MAGIC, "FUSE"},   {CIFS_SUPER_MAGIC, "SMB"},
    {SMB2_SUPER_MAGIC, "SMB"}, {CEPH_SUPER_MAGIC, "CephFS"}, {V9FS_MAGIC, "9P"},
    {AFS_SUPER_MAGIC, "AFS"},  {CODA_SUPER_MAGIC, "Coda"},   {OCFS2_SUPER_MAGIC, "OCFS2"},
    {0x01161970UL, "GFS2"},    {0x0BD00BD0UL, "Lustre"},     {0x47504653UL, "GPFS"},
};

} // namespace

const char *network_filesystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0)
    return nullptr;
  for (const auto &known : network_filesystems)
    // cppcheck-suppress useStlAlgorithm
    if (static_cast<unsigned long>(fs.f_type) == known.magic)
      return known.name;
  return nullptr;
}
