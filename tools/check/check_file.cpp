// SPDX-License-Identifier: MIT
#include "check_file.h"

#include "common/exit_status.h"
#include "common/line_reader.h"
#include "common/messages.h"
#include "common/network_filesystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The mount that FILE is on, as /proc/self/mountinfo gives it.
struct Mount {
  char type[64] = "";     // "ext4", "nfs4", "fuse.glusterfs", ...
  char options[512] = ""; // the filesystem's own options, where NFS and SMB show theirs
};

// Copies the text up to the next space of LINE (of LENGTH) from AT into TO.
size_t copy_field(const char *line, size_t length, size_t at, char *to, size_t size) {
  size_t n = 0;
  while (at < length && line[at] != ' ') {
    if (n + 1 < size)
      to[n++] = line[at];
    ++at;
  }
  to[n] = '\0';
  return at + 1;
}

// The mount of the device DEV: its line's third field is "MAJOR:MINOR", and
// after " - " come the type, the source and the filesystem's options.  Bind
// mounts of one filesystem share all three; a later mount over an earlier
// one is listed after it.
// OPEN_ERROR gets the errno of a mount table that could not be opened, 0
// where it was read.
bool find_mount(dev_t dev, Mount &found, int &open_error) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  open_error = fd < 0 ? errno : 0;
  if (fd < 0)
    return false;
  char device[32];
  std::snprintf(device, sizeof device, " %u:%u ", major(dev), minor(dev));
  bool seen = false;
  LineReader lines;
  lines.read_lines([fd](char *buffer, size_t size) { return ::read(fd, buffer, size); },
                   [&](const char *line, size_t length) {
                     const char *dash = static_cast<const char *>(memmem(line, length, " - ", 3));
                     const char *id = static_cast<const char *>(
                         memmem(line, length, device, std::strlen(device)));
                     if (dash == nullptr || id == nullptr || id > dash)
                       return;
                     auto at = static_cast<size_t>(dash - line) + 3;
                     at = copy_field(line, length, at, found.type, sizeof found.type);
                     char source[8];
                     at = copy_field(line, length, at, source, sizeof source);
                     copy_field(line, length, at, found.options, sizeof found.options);
                     seen = true;
                   });
  ::close(fd);
  return seen;
}

// Whether OPTIONS, comma-separated, hold NAME, or NAME=VALUE when VALUE is
// given.
bool has_option(const char *options, const char *name, const char *value = nullptr) {
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, value != nullptr ? "%s=%s" : "%s", name,
                value != nullptr ? value : "");
  const size_t n = std::strlen(wanted);
  for (const char *at = options; *at != '\0';) {
    const char *comma = std::strchr(at, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at);
    if (length == n && std::strncmp(at, wanted, n) == 0)
      return true;
    if (comma == nullptr)
      break;
    at = comma + 1;
  }
  return false;
}

// Whether FD's reads and writes bypass the page cache.  A FUSE descriptor
// opened for direct I/O refuses a shared mapping with ENODEV; a cached one
// maps, and the mapping is never touched.
enum class PageCache { bypassed, used, unknown };
PageCache page_cache_of(int fd) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const auto length = static_cast<size_t>(page > 0 ? page : 4096);
  void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map != MAP_FAILED) {
    ::munmap(map, length);
    return PageCache::used;
  }
  return errno == ENODEV ? PageCache::bypassed : PageCache::unknown;
}

enum Verdict { safe = 0, unsafe = 1, unknown = 2 };

// What --check says: the verdict, whether locks on FILE are carried between
// hosts (the "locks:" line), and why the verdict is what it is.
struct Finding {
  Verdict verdict = unknown;
  const char *about_locks = "cannot tell whether they are carried between hosts";
  const char *why = nullptr;
};

// What GlusterFS's and ceph-fuse's FUSE clients carry, by this host's
// descriptors of FILE, which bypass the page cache or not.
Finding on_fuse(const char *type, int fd) {
  Finding f;
  const bool gluster = std::strcmp(type, "fuse.glusterfs") == 0;
  const bool ceph = std::strcmp(type, "fuse.ceph-fuse") == 0 || std::strcmp(type, "fuse.ceph") == 0;
  if (!gluster && !ceph) {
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
  f.about_locks = gluster ? "carried between hosts (GlusterFS's locks translator)"
                          : "carried between hosts (CephFS's metadata servers)";
  const PageCache cache = page_cache_of(fd);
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
    f.why = "whether this host's descriptors of FILE bypass the page cache cannot be told";
  }
  return f;
}

Finding on_network(const char *name, const Mount &mount, bool known, int fd) {
  Finding f;
  const char *opts = mount.options;
  if (std::strcmp(name, "FUSE") == 0)
    return known ? on_fuse(mount.type, fd) : f;
  if (std::strcmp(name, "NFS") == 0) {
    if (!known) {
      f.why = "the mount's options cannot be read";
    } else if (has_option(opts, "nolock") || has_option(opts, "local_lock", "posix") ||
               has_option(opts, "local_lock", "all")) {
      f.verdict = unsafe;
      f.about_locks = "kept to this host: mounted nolock or local_lock=posix/all";
      f.why = "processes of other hosts are not kept out";
    } else {
      f.about_locks = "carried between hosts (NFS's lock protocol); on NFSv3 only with rpc.statd";
      f.why = "NFS was never tried here: check that every host mounts it without nolock or "
              "local_lock, that data written under the lock reaches the next holder (NFS is "
              "to write back before an unlock and revalidate after a lock; no nocto), and "
              "which errors mean the lock was lost (EIO, ENOLCK after the server's grace period)";
    }
    return f;
  }
  if (std::strcmp(name, "SMB") == 0) {
    if (known && has_option(opts, "nobrl")) {
      f.verdict = unsafe;
      f.about_locks = "kept to this host: mounted nobrl";
      f.why = "processes of other hosts are not kept out";
    } else if (known && has_option(opts, "cache", "none")) {
      f.about_locks = "carried between hosts (SMB's byte-range locks)";
      f.why = "mounted cache=none, but SMB was never tried here: check that data written under "
              "the lock reaches another host, and which errors mean the lock was lost";
    } else {
      f.about_locks = "carried between hosts (SMB's byte-range locks), unless mounted nobrl";
      f.why = "whether the client's cache keeps data written under the lock from another "
              "host cannot be told";
    }
    return f;
  }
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
  if (std::strcmp(name, "GFS2") == 0 || std::strcmp(name, "OCFS2") == 0) {
    f.about_locks = "carried between hosts (the cluster's lock manager)";
    f.why = "never tried here: the filesystem is to keep its hosts' caches coherent; check that "
            "data written under the lock reaches another host, and which errors mean the lock "
            "was lost";
    return f;
  }
  f.why = "a network filesystem whose locks openlock does not know";
  return f;
}

// A FIFO, a socket or a device is never opened to be checked, nor locked by
// the command: opening a FIFO may wait, opening a device acts on it.
Finding on_special_file(const struct stat &st) {
  Finding f;
  f.verdict = unsafe;
  if (S_ISFIFO(st.st_mode)) {
    f.about_locks = "not looked at: FILE is a FIFO, which is not opened";
    f.why = "openlock does not lock a FIFO (66): opening one may wait for the other end; lock a "
            "regular file beside it";
  } else if (S_ISSOCK(st.st_mode)) {
    f.about_locks = "not looked at: FILE is a socket, which cannot be opened";
    f.why = "openlock does not lock a socket (66); lock a regular file beside it";
  } else {
    f.about_locks = "not looked at: FILE is a device, which is not opened";
    f.why = "openlock does not lock a device (66): opening one acts on the device; lock a "
            "regular file beside it";
  }
  return f;
}

} // namespace

int check_file(const Options &o) {
  // O_PATH opens nothing behind the name: a FIFO does not wait, a device's
  // driver is not called.  Only a regular file or a directory is opened.
  int fd = ::open(o.file, O_PATH | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    ::close(fd);
    fd = ::open(o.file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    const int error = errno;
    warn_about(o.file, "%s; --check creates nothing\n", std::strerror(error));
    return open_failure_status(error);
  }
  struct statfs fs;
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) {
    warn_about(o.file, "%s\n", std::strerror(errno));
    ::close(fd);
    return exit_os_error;
  }
  Mount mount;
  int mounts_error = 0;
  const bool known = find_mount(st.st_dev, mount, mounts_error);
  // Without /proc the filesystem's type is unknown, and the answer says so;
  // out of descriptors, the answer would be a guess.
  if (out_of_descriptors(mounts_error)) {
    warn_about("/proc/self/mountinfo", "%s\n", std::strerror(mounts_error));
    ::close(fd);
    return exit_os_error;
  }
  const char *network = network_filesystem(fd);
  Finding f;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    f = on_special_file(st);
  } else if (network == nullptr) {
    f.verdict = safe;
    f.about_locks = "local: no other host reaches this filesystem";
    f.why = "only this host's processes take the lock";
  } else {
    f = on_network(network, mount, known, fd);
  }
  ::close(fd);

  static const char *const verdicts[] = {"safe", "unsafe", "cannot tell"};
  print_about(o.file, "filesystem: %s (%s, statfs magic 0x%lx)\n", known ? mount.type : "?",
              network != nullptr ? network : "local", static_cast<unsigned long>(fs.f_type));
  print_about(o.file, "locks: %s\n", f.about_locks);
  print_about(o.file, "%s: %s\n", verdicts[f.verdict], f.why);
  return static_cast<int>(f.verdict);
}
