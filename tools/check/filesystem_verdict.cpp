// SPDX-License-Identifier: MIT
#include "filesystem_verdict.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Whether OPTIONS, comma-separated, hold NAME, or NAME=VALUE when VALUE is
// given.
bool has_option(const char *options, const char *name, const char *value = nullptr) {
  char wanted[64];
  // The longest text asked for here is "local_lock=posix", 16 characters, so 64 bytes leave room;
  // a name and value of more than 63 characters together would be cut short and never match.
  // Without a value the format is just "%s", and printf ignores the extra empty argument.
  std::snprintf(wanted, sizeof wanted, value != nullptr ? "%s=%s" : "%s", name,
                value != nullptr ? value : "");
  const size_t n = std::strlen(wanted);
  // Each turn looks at one item between commas. An empty list, which on_network passes when the
  // mount table could not be read, skips the loop, so no option is found.
  for (const char *at = options; *at != '\0';) {
    const char *comma = std::strchr(at, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at);
    // Both length and text must agree, so an option is never found inside a longer one: in
    // "rw,localflock" the items are 2 and 10 characters long, and a search for "flock", with 5,
    // fails. The Lustre branch depends on this to tell its two options apart.
    if (length == n && std::strncmp(at, wanted, n) == 0)
      return true;
    if (comma == nullptr)
      break;
    at = comma + 1;
  }
  return false;
}

// mfsmount mounts as plain "fuse" with "mfs#MASTER:PORT" as its source ('#'
// shows as \043 in mountinfo), or as "fuse.mfs" when given subtype=mfs.
bool is_moosefs(const Mount &mount) {
  // The seven characters compared are m, f, s, a backslash, 0, 4 and 3. The test needs no more
  // than the start of the source, which is all that Mount keeps, and the master's name after it is
  // not looked at.
  return std::strcmp(mount.type, "fuse.mfs") == 0 ||
         (std::strcmp(mount.type, "fuse") == 0 && std::strncmp(mount.source, "mfs\\043", 7) == 0);
}

// Unsafe whatever the mount's cache mode: with mfscachemode=DIRECT, where no
// page cache serves old data, one exclusive lock was still handed to two
// waiting processes at once now and then.
Finding on_moosefs(PageCache (*page_cache)(int fd), int fd) {
  Finding f;
  f.verdict = unsafe;
  f.about_locks = "carried between hosts (MooseFS's master), but not dependably";
  const PageCache cache = page_cache(fd);
  // errno is read straight after page_cache returns, before another call can change it. The
  // verdict stays unsafe even with an error set, as it does not hang on the answer.
  f.error = cache == PageCache::out_of_descriptors ? errno : 0;
  // The answer only picks the reason to print. Bypassed, unknown and out_of_descriptors all take
  // the second one, which holds whatever the cache does.
  if (cache == PageCache::used)
    f.why = "this host's descriptors of FILE use the page cache: mfsmount without "
            "mfscachemode=DIRECT; data written under the lock may not reach another host";
  else
    f.why = "MooseFS was seen to hand one exclusive lock to two waiting processes at once, "
            "even with mfscachemode=DIRECT; updates made under the lock may be lost";
  return f;
}

// What GlusterFS's, ceph-fuse's and MooseFS's FUSE clients carry, by this
// host's descriptors of FILE, which bypass the page cache or not.
Finding on_fuse(const Mount &mount, PageCache (*page_cache)(int fd), int fd) {
  // A Finding starts out as unknown, so a branch below that sets only texts leaves the verdict at
  // "cannot tell".
  Finding f;
  const char *type = mount.type;
  const bool gluster = std::strcmp(type, "fuse.glusterfs") == 0;
  const bool ceph = std::strcmp(type, "fuse.ceph-fuse") == 0 || std::strcmp(type, "fuse.ceph") == 0;
  // This has to come before the test for unknown types: MooseFS is neither gluster nor ceph, and
  // its plain "fuse" type would otherwise end as a filesystem openlock does not know.
  if (is_moosefs(mount))
    return on_moosefs(page_cache, fd);
  if (!gluster && !ceph) {
    // For these types the answer is the same with or without the page cache, so page_cache is not
    // asked.
    const bool local = std::strcmp(type, "fuse.sshfs") == 0 ||
                       std::strcmp(type, "fuse.s3fs") == 0 || std::strcmp(type, "fuse.rclone") == 0;
    if (local) {
      f.verdict = unsafe;
      f.about_locks = "kept to this host: its FUSE server does not carry them to others";
      f.why = "processes of other hosts are not kept out";
    } else {
      f.why = "a FUSE filesystem that openlock does not know";
    }
    return f;
  }
  // From here on the type is one of GlusterFS or ceph-fuse, which is why each choice below may
  // take "not gluster" to mean ceph.
  f.about_locks = gluster ? "carried between hosts (GlusterFS's locks translator)"
                          : "carried between hosts (CephFS's metadata servers)";
  const PageCache cache = page_cache(fd);
  // Bypassing the cache settles the matter for GlusterFS but not for ceph-fuse, so ceph is tested
  // first; the next branch, which calls the file safe, must not be reached by it.
  if (cache == PageCache::bypassed && ceph) {
    // ceph-fuse frees a descriptor's locks when the kernel's release of it
    // arrives, after close(2) has returned; a lock that the same process
    // takes again meanwhile is merged with the old one and freed with it.
    f.verdict = unsafe;
    f.why = "this host's descriptors of FILE bypass the page cache, but ceph-fuse lets a lock "
            "go only after the close that unlocks it has returned, and drops with it a lock "
            "that the same process took again meanwhile: two hosts held the lock at once; "
            "unlock with F_UNLCK before the close (doc/across-machines.md)";
  } else if (cache == PageCache::bypassed) {
    // This is the one place where a network filesystem is judged safe. It takes both GlusterFS and
    // a page cache known to be bypassed.
    f.verdict = safe;
    f.why = "this host's descriptors of FILE bypass the page cache; the volume's "
            "caching options (doc/across-machines.md) cannot be seen from here";
  } else if (cache == PageCache::used) {
    f.verdict = unsafe;
    f.why = gluster ? "this host's descriptors of FILE use the page cache: a mount without "
                      "direct-io-mode=enable, or a descriptor of FILE that came from a create "
                      "is open on this host; data written under the lock may not reach "
                      "another host"
                    : "this host's descriptors of FILE use the page cache: ceph-fuse without "
                      "fuse_disable_pagecache; data written under the lock may not reach "
                      "another host";
  } else {
    // Two answers end here: unknown, which leaves error at 0, and out_of_descriptors, whose errno
    // must be saved before anything else runs. The verdict stays unknown for both.
    f.error = cache == PageCache::out_of_descriptors ? errno : 0;
    f.why = "whether this host's descriptors of FILE bypass the page cache cannot be told";
  }
  return f;
}

// MOUNT: nullptr where the mount table could not be read.
Finding on_network(const char *name, const Mount *mount, PageCache (*page_cache)(int fd), int fd) {
  Finding f;
  const bool known = mount != nullptr;
  // With an empty list has_option finds nothing, but that does not show that an option is absent.
  // Branches that draw a conclusion from a missing option must therefore look at known as well.
  const char *opts = known ? mount->options : "";
  if (std::strcmp(name, "FUSE") == 0)
    return known ? on_fuse(*mount, page_cache, fd) : f;
  if (std::strcmp(name, "NFS") == 0) {
    if (!known) {
      // Locks kept to this host cannot be ruled out without the options, so about_locks keeps its
      // default "cannot tell" text too.
      f.why = "the mount's options cannot be read";
    } else if (has_option(opts, "nolock") || has_option(opts, "local_lock", "posix") ||
               has_option(opts, "local_lock", "all")) {
      // local_lock=flock is not among the values tested, because it keeps only flock(2) locks
      // local and still sends record locks to the server.
      f.verdict = unsafe;
      f.about_locks = "kept to this host: mounted nolock or local_lock=posix/all";
      f.why = "processes of other hosts are not kept out";
    } else {
      // The verdict is left unknown on purpose: the options show that locks are carried, not that
      // data written under them arrives.
      f.about_locks = "carried between hosts (NFS's lock protocol); on NFSv3 only with rpc.statd";
      f.why = "NFS was never tried here: check that every host mounts it without nolock or "
              "local_lock, that data written under the lock reaches the next holder (NFS is "
              "to write back before an unlock and revalidate after a lock; no nocto), and "
              "which errors mean the lock was lost (EIO, ENOLCK after the server's grace period)";
    }
    return f;
  }
  if (std::strcmp(name, "SMB") == 0) {
    // nobrl is tested before cache=none, so a mount with both is unsafe: without byte-range locks
    // on the server, an uncached client still keeps nobody out.
    if (known && has_option(opts, "nobrl")) {
      f.verdict = unsafe;
      f.about_locks = "kept to this host: mounted nobrl";
      f.why = "processes of other hosts are not kept out";
    } else if (known && has_option(opts, "cache", "none")) {
      f.about_locks = "carried between hosts (SMB's byte-range locks)";
      f.why = "mounted cache=none, but SMB was never tried here: check that data written under "
              "the lock reaches another host, and which errors mean the lock was lost";
    } else {
      // Other cache modes, such as cache=strict, come here, and so does a mount whose options
      // could not be read. The text says "unless mounted nobrl" because in the second case that
      // was not checked.
      f.about_locks = "carried between hosts (SMB's byte-range locks), unless mounted nobrl";
      f.why = "whether the client's cache keeps data written under the lock from another "
              "host cannot be told";
    }
    return f;
  }
  // Without the mount's options Lustre skips this block and gets the general answer at the end,
  // since whether its locks leave the host depends on them.
  if (std::strcmp(name, "Lustre") == 0 && known) {
    if (has_option(opts, "localflock")) {
      f.verdict = unsafe;
      f.about_locks = "kept to this host: mounted localflock";
      f.why = "processes of other hosts are not kept out";
    } else if (has_option(opts, "flock")) {
      f.about_locks = "carried between hosts (mounted flock)";
      f.why = "Lustre was never tried here: its locks are to keep its caches coherent; check "
              "that data written under the lock reaches another host, and which errors mean "
              "the lock was lost";
    }
    return f;
  }
  // Only ceph-fuse was tried, which shows as FUSE: the kernel's client (mount
  // -t ceph) caches, fails and recovers in its own ways.
  if (std::strcmp(name, "CephFS") == 0) {
    f.about_locks = "carried between hosts (CephFS's metadata servers)";
    f.why = "the kernel's CephFS client (mount -t ceph) was never tried here, only ceph-fuse: "
            "check that data written under the lock reaches another host, and which errors "
            "mean the lock was lost (EIO and ESHUTDOWN through ceph-fuse)";
    return f;
  }
  // No option is looked at for these two, so the answer is the same when mount is nullptr.
  if (std::strcmp(name, "GFS2") == 0 || std::strcmp(name, "OCFS2") == 0) {
    f.about_locks = "carried between hosts (the cluster's lock manager)";
    f.why = "never tried here: the filesystem is to keep its hosts' caches coherent; check that "
            "data written under the lock reaches another host, and which errors mean the lock "
            "was lost";
    return f;
  }
  // Any name not handled above ends here with an unknown verdict, so a filesystem newly added to
  // network_filesystem() is not called safe before it has a branch of its own.
  f.why = "a network filesystem whose locks openlock does not know";
  return f;
}

// A FIFO, a socket or a device is never opened to be checked, nor locked by
// the command (common/opening.h).
Finding on_special_file(FileKind kind) {
  Finding f;
  // Unsafe rather than unknown, because the answer is certain: the command refuses such a file
  // with 66 on whatever filesystem it lies.
  f.verdict = unsafe;
  if (kind == FileKind::fifo) {
    f.about_locks = "not looked at: FILE is a FIFO, which is not opened";
    f.why = "openlock does not lock a FIFO (66): opening one may wait for the other end; lock a "
            "regular file beside it";
  } else if (kind == FileKind::socket) {
    f.about_locks = "not looked at: FILE is a socket, which cannot be opened";
    f.why = "openlock does not lock a socket (66); lock a regular file beside it";
  } else {
    // Whatever is neither openable, a FIFO nor a socket is reported as a device, so a new FileKind
    // needs its own branch before this one.
    f.about_locks = "not looked at: FILE is a device, which is not opened";
    f.why = "openlock does not lock a device (66): opening one acts on the device; lock a "
            "regular file beside it";
  }
  return f;
}

} // namespace

// Chooses the verdict from the most certain fact to the least: the kind of file, then whether
// other hosts reach the filesystem, then its name and options. The texts in the result are string
// literals, so a Finding can be copied and kept without owning anything.
Finding judge_file(FileKind kind, const char *network, const Mount *mount,
                   PageCache (*page_cache)(int fd), int fd) {
  // The kind comes first because a special file is not opened: fd is then neither used nor handed
  // to page_cache.
  if (kind != FileKind::openable)
    return on_special_file(kind);
  // A local filesystem needs neither the mount nor the page cache, as processes on one host share
  // that cache. An unreadable mount table does not weaken this answer.
  if (network == nullptr) {
    Finding f;
    f.verdict = safe;
    f.about_locks = "local: no other host reaches this filesystem";
    f.why = "only this host's processes take the lock";
    return f;
  }
  return on_network(network, mount, page_cache, fd);
}
