// SPDX-License-Identifier: MIT
// --check's verdicts on the mounts that cannot be made here (NFS, SMB,
// Lustre, GlusterFS, ceph-fuse and MooseFS), from the type and options that
// /proc/self/mountinfo gives for each, as the kernel's clients write them.
#include "check/filesystem_verdict.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

PageCache bypassed(int) {
  return PageCache::bypassed;
}
PageCache used(int) {
  return PageCache::used;
}
PageCache out_of_descriptors(int) {
  errno = EMFILE;
  return PageCache::out_of_descriptors;
}
PageCache never_asked(int) {
  ADD_FAILURE() << "the page cache was probed";
  return PageCache::unknown;
}

Mount mount_of(const char *type, const char *options, const char *source = "") {
  Mount m;
  std::snprintf(m.type, sizeof m.type, "%s", type);
  std::snprintf(m.options, sizeof m.options, "%s", options);
  std::snprintf(m.source, sizeof m.source, "%s", source);
  return m;
}

// The options that NFS shows of a mount over TCP, with what the case adds.
std::string nfs(const char *vers, const char *added) {
  return std::string("rw,vers=") + vers +
         ",rsize=1048576,wsize=1048576,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys" +
         added + ",addr=127.0.0.1";
}

struct Case {
  const char *name;
  const char *network; // nullptr: local
  const char *type;
  std::string options;
  PageCache (*page_cache)(int);
  Verdict verdict;
  const char *about_locks; // how the "locks:" line starts
  const char *source = ""; // the start of what was mounted, as mountinfo escapes it
};

TEST(FilesystemVerdict, EachMountAsItsClientShowsIt) {
  const Case cases[] = {
      {"NFSv4 local_lock=all", "NFS", "nfs4", nfs("4.2", ",local_lock=all"), never_asked, unsafe,
       "kept to this host"},
      {"NFSv4 local_lock=posix", "NFS", "nfs4", nfs("4.2", ",local_lock=posix"), never_asked,
       unsafe, "kept to this host"},
      {"NFSv3 nolock", "NFS", "nfs", nfs("3", ",nolock,mountproto=tcp,local_lock=all"), never_asked,
       unsafe, "kept to this host"},
      // flock(2) locks kept local, record locks still the server's.
      {"NFSv4 local_lock=flock", "NFS", "nfs4", nfs("4.2", ",local_lock=flock"), never_asked,
       unknown, "carried between hosts"},
      {"NFSv4", "NFS", "nfs4", nfs("4.2", ""), never_asked, unknown, "carried between hosts"},
      {"an option that only starts like local_lock=all", "NFS", "nfs4",
       nfs("4.2", ",local_lock=allx"), never_asked, unknown, "carried between hosts"},
      {"SMB nobrl", "SMB", "cifs", "rw,vers=3.1.1,cache=strict,nobrl,actimeo=1", never_asked,
       unsafe, "kept to this host"},
      {"SMB cache=none", "SMB", "cifs", "rw,vers=3.1.1,cache=none,actimeo=1", never_asked, unknown,
       "carried between hosts"},
      {"Lustre localflock", "Lustre", "lustre", "rw,localflock", never_asked, unsafe,
       "kept to this host"},
      {"Lustre flock", "Lustre", "lustre", "rw,flock", never_asked, unknown,
       "carried between hosts"},
      {"GlusterFS bypassing the page cache", "FUSE", "fuse.glusterfs", "rw,user_id=0", bypassed,
       safe, "carried between hosts"},
      // ceph-fuse lets a lock go after the close has returned.
      {"ceph-fuse bypassing the page cache", "FUSE", "fuse.ceph-fuse", "rw,user_id=0", bypassed,
       unsafe, "carried between hosts"},
      {"ceph-fuse with the page cache", "FUSE", "fuse.ceph-fuse", "rw,user_id=0", used, unsafe,
       "carried between hosts"},
      // MooseFS lost updates even where no page cache served old data.
      {"MooseFS as mfsmount mounts it, bypassing the page cache", "FUSE", "fuse", "rw,user_id=0",
       bypassed, unsafe, "carried between hosts", "mfs\\043mfsmaster:9421"},
      {"MooseFS mounted with subtype=mfs, with the page cache", "FUSE", "fuse.mfs", "rw,user_id=0",
       used, unsafe, "carried between hosts"},
      {"a plain FUSE mount of another server", "FUSE", "fuse", "rw,user_id=0", never_asked, unknown,
       "cannot tell", "sshfs\\043"},
      {"sshfs", "FUSE", "fuse.sshfs", "rw,user_id=0", never_asked, unsafe, "kept to this host"},
      {"a local filesystem", nullptr, "ext4", "rw", never_asked, safe, "local"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Mount mount = mount_of(c.type, c.options.c_str(), c.source);
    const Finding f = judge_file(FileKind::openable, c.network, &mount, c.page_cache, 3);
    EXPECT_EQ(f.verdict, c.verdict);
    EXPECT_EQ(std::strncmp(f.about_locks, c.about_locks, std::strlen(c.about_locks)), 0)
        << f.about_locks;
    EXPECT_NE(f.why, nullptr);
    EXPECT_EQ(f.error, 0);
  }
}

TEST(FilesystemVerdict, WhatCannotBeSeenIsNotCalledSafe) {
  // NFS whose options the mount table did not give.
  Finding f = judge_file(FileKind::openable, "NFS", nullptr, never_asked, 3);
  EXPECT_EQ(f.verdict, unknown);
  EXPECT_STREQ(f.why, "the mount's options cannot be read");
  // GlusterFS out of descriptors: no verdict, and why.
  const Mount gluster = mount_of("fuse.glusterfs", "rw");
  f = judge_file(FileKind::openable, "FUSE", &gluster, out_of_descriptors, 3);
  EXPECT_EQ(f.error, EMFILE);
  // A FIFO, a socket or a device, on any filesystem: unsafe, never opened.
  for (const FileKind kind :
       {FileKind::fifo, FileKind::socket, FileKind::character_device, FileKind::block_device}) {
    f = judge_file(kind, "NFS", &gluster, never_asked, 3);
    EXPECT_EQ(f.verdict, unsafe);
    EXPECT_EQ(std::strncmp(f.about_locks, "not looked at", 13), 0) << f.about_locks;
  }
}

} // namespace
