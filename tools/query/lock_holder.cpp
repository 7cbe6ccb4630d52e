// SPDX-License-Identifier: MIT
#include "lock_holder.h"

#include "common/exit_status.h"
#include "common/file_name.h"
#include "common/messages.h"
#include "common/network_filesystem.h"
#include "common/opening.h"
#include "holder_job.h"
#include "lock_listing.h"
#include "proc_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char *shared_or_exclusive(short type) {
  return type == F_RDLCK ? "shared" : "exclusive";
}

// Whether process PID of this host has FILE open.
bool has_open(ProcSources &sources, const struct stat &file, long pid) {
  if (sources.open_descriptors(pid) != Access::open)
    return false;
  for (int fd = sources.next_descriptor(); fd >= 0; fd = sources.next_descriptor())
    if (sources.refers_to(fd, file))
      return true;
  return false;
}

// Whether the pid that the filesystem gives is this host's process that
// holds the lock.  This host's kernel keeps a lock taken through it in the
// file's own lock list, which the holder's descriptors show, except on FUSE:
// a FUSE server that keeps the locks itself (as GlusterFS does) leaves that
// list empty, and then a process of this host that has FILE open under that
// pid is the holder.
bool is_this_hosts_holder(ProcSources &sources, const struct stat &file, const Holder &found) {
  const long pid = found.lock.l_pid;
  // F_GETLK never reports this process's own locks: a pid that numbers this
  // process here is another host's, whose PID namespace counts from 1 too.
  if (pid == ::getpid())
    return false;
  if (holds_record_lock(sources, file, pid))
    return true;
  return std::strcmp(found.network, "FUSE") == 0 && has_open(sources, file, pid);
}

// F_GETLK gives no pid for an open file description lock; the tables name
// its holder as --query does, at the cost of reading every process's
// descriptors, once a lock stands in the way.  Named only where every
// process that the tables show holding such a lock is the same one.
long holder_in_tables(const char *file, const struct flock &lock) {
  struct stat st;
  Array<LockEntry> locks;
  ProcSources sources(file);
  if (::stat(file, &st) != 0 || !list_locks(sources, st, locks))
    return -1;
  const long long start = static_cast<long long>(lock.l_start);
  const long long end = lock.l_len == 0 ? -1 : start + static_cast<long long>(lock.l_len) - 1;
  long named = -1;
  for (const LockEntry &e : locks) {
    if (e.waiting || e.kind != LockKind::ofd || e.start != start || e.end != end ||
        e.mode != (lock.l_type == F_RDLCK ? LockMode::read : LockMode::write))
      continue;
    if (e.holder <= 0 || (named > 0 && named != e.holder))
      return -1;
    named = e.holder;
  }
  return named;
}

} // namespace

// The file is first reached with O_PATH, which opens nothing of the file
// itself, and opened for reading through that only once it shows as a
// regular file or a directory: it cannot be swapped for a FIFO meanwhile.
// Without /proc to reopen it through, it is opened by name, looked at first
// and checked after, which a swap between the two can still defeat.
int open_to_ask(const char *file) {
  const int path = ::open(file, O_PATH | O_CLOEXEC);
  if (path < 0)
    return -1;
  struct stat st;
  int fd = -1;
  if (::fstat(path, &st) != 0) {
    fd = -1;
  } else if (!is_openable(st.st_mode)) {
    errno = ENXIO;
  } else {
    fd = reopen_for_reading(path);
    if (fd < 0 && errno == ENOENT) {
      struct stat again;
      fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd >= 0 && (::fstat(fd, &again) != 0 || !is_openable(again.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = ENXIO;
      }
    }
  }
  const int error = errno;
  ::close(path);
  errno = error;
  return fd;
}

// Asks F_GETLK which lock stands in the way of a lock of `type` on all of
// FILE.  FILE is opened for reading only for the question; this process holds
// no lock on it then, so closing that descriptor loses nothing.  Returns 0, or
// the exit status for the failure with errno set.
int find_holder(const char *file, short type, Holder &found) {
  found = {};
  found.lock.l_type = type;
  found.lock.l_whence = SEEK_SET;
  const int fd = open_to_ask(file);
  if (fd < 0)
    return open_failure_status(errno);
  const int rc = ::fcntl(fd, F_GETLK, &found.lock);
  const int error = errno;
  if (rc == 0 && found.lock.l_type != F_UNLCK && found.lock.l_pid > 0) {
    found.network = network_filesystem(fd);
    if (found.network != nullptr) {
      ProcSources sources;
      struct stat st;
      found.pid_is_ours = ::fstat(fd, &st) == 0 && is_this_hosts_holder(sources, st, found);
    }
  }
  ::close(fd);
  errno = error;
  return rc == 0 ? 0 : exit_os_error;
}

// "FILE: locked by process PID (exclusive)", and the job where the holder is
// an openlock; or, on a network filesystem, that the pid is the filesystem's
// and may be another host's; or that the holder has no pid to give: an open
// file description lock that no table names, or a process in another PID
// namespace or on another host.
void print_holder(FILE *to, const char *prefix, const char *file, const Holder &holder,
                  const char *then) {
  const struct flock &lock = holder.lock;
  std::fputs(prefix, to);
  write_file_name(to, file);
  if (holder.named > 0 || (lock.l_pid > 0 && holder.pid_is_ours)) {
    std::fprintf(to, ": locked by process %ld (%s)",
                 holder.named > 0 ? holder.named : static_cast<long>(lock.l_pid),
                 shared_or_exclusive(lock.l_type));
    if (holder.job[0] != '\0') {
      std::fputs(", openlock running ", to);
      write_file_name(to, holder.job);
    }
    std::fprintf(to, "%s\n", then);
  } else if (lock.l_pid > 0) {
    std::fprintf(to,
                 ": locked by process %ld (%s) as the %s filesystem numbers it, which may be a "
                 "process of another host%s\n",
                 static_cast<long>(lock.l_pid), shared_or_exclusive(lock.l_type), holder.network,
                 then);
  } else {
    std::fprintf(to, ": locked (%s); the holder cannot be named%s\n",
                 shared_or_exclusive(lock.l_type), then);
  }
}

// Says on stderr which process's lock stands in the way, or that it cannot.
void warn_about_holder(const char *file, short type, const char *then) {
  Holder holder;
  if (find_holder(file, type, holder) != 0) {
    warn_about(file, "locked; the holder cannot be named%s\n", then);
  } else if (holder.lock.l_type == F_UNLCK) {
    warn_about(file, "locked by a process that has let go since%s\n", then);
  } else {
    if (holder.lock.l_pid == -1)
      holder.named = holder_in_tables(file, holder.lock);
    const long pid = holder.named > 0 ? holder.named : static_cast<long>(holder.lock.l_pid);
    if (pid > 0 && (holder.named > 0 || holder.pid_is_ours))
      openlock_job(pid, holder.job, sizeof holder.job); // leaves it empty where there is none
    print_holder(stderr, "openlock: ", file, holder, then);
  }
}
