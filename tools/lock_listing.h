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
// gives as pid -1.  So the held locks come from the descriptors of every
// process that has the file open, and the table, read once front to back,
// adds the requests waiting, which no fdinfo shows, when some thread waits in
// a system call on a descriptor of the file.  Where some process's
// descriptors cannot be read (another user's, to an ordinary user), its
// locks are taken from the table as it reads.
//
// Sources is ProcSources, or a stand-in for it.
#ifndef OPENLOCK_TOOLS_LOCK_LISTING_H
#define OPENLOCK_TOOLS_LOCK_LISTING_H

#include "lock_table.h"
#include "proc_sources.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>

namespace lock_listing_detail {

// A held lock and the descriptor it was seen through.
struct Seen {
  LockEntry entry;
  int fd;
};

// A total order on lock lines, the holder aside.
inline bool line_before(const LockEntry &a, const LockEntry &b) {
  if (a.kind != b.kind)
    return a.kind < b.kind;
  if (const int names = std::strcmp(a.kind_name, b.kind_name); names != 0)
    return names < 0;
  if (a.mode != b.mode)
    return a.mode < b.mode;
  if (a.start != b.start)
    return a.start < b.start;
  if (a.end != b.end)
    return static_cast<unsigned long long>(a.end) < static_cast<unsigned long long>(b.end);
  if (a.pid != b.pid)
    return a.pid < b.pid;
  if (a.file.inode != b.file.inode)
    return a.file.inode < b.file.inode;
  if (a.file.major != b.file.major)
    return a.file.major < b.file.major;
  return a.file.minor < b.file.minor;
}

template <typename Sources, typename EachLine>
bool read_text(Sources &sources, LineReader &lines, EachLine each_line) {
  const bool ok =
      lines.read_lines([&sources](char *buffer, size_t size) { return sources.read(buffer, size); },
                       [&each_line](const char *line, size_t length) {
                         LockEntry entry;
                         if (parse_lock_line(line, length, entry))
                           each_line(entry);
                       });
  sources.close_text();
  return ok;
}

// What the descriptors of the processes that have the file open show.
struct Descriptors {
  Array<Seen> seen;           // the held locks
  Array<long> inspected;      // the processes whose descriptors were read
  bool every_process = true;  // each process's descriptors could be read
  bool maybe_waiting = false; // some thread may wait for a lock on the file
};

template <typename Sources>
bool read_descriptors(Sources &sources, LineReader &lines, const struct stat &file,
                      Descriptors &found) {
  if (!sources.open_processes())
    return false;
  bool ok = true;
  Array<int> open_here; // the process's descriptors of the file
  for (long pid = sources.next_process(); ok && pid > 0; pid = sources.next_process()) {
    const Access access = sources.open_descriptors(pid);
    if (access == Access::denied)
      found.every_process = false;
    if (access != Access::open)
      continue;
    ok = found.inspected.push(pid);
    open_here.clear();
    for (int fd = sources.next_descriptor(); ok && fd >= 0; fd = sources.next_descriptor()) {
      if (!sources.refers_to(fd, file))
        continue;
      ok = open_here.push(fd);
      if (!sources.open_fdinfo(pid, fd))
        continue;
      // A process that ends meanwhile takes its locks along: a read that
      // fails loses nothing held throughout.
      read_text(sources, lines, [&](LockEntry &entry) {
        entry.holder = pid;
        ok = ok && found.seen.push(Seen{entry, fd});
      });
    }
    if (open_here.size() > 0 && !found.maybe_waiting)
      found.maybe_waiting = sources.may_wait(pid, open_here.begin(), open_here.size());
  }
  return ok;
}

// One lock seen through several descriptors is listed once: a record lock
// through each descriptor of its process that shares the open file
// description, an open file description or flock(2) lock through every
// descriptor, in any process, that shares it.
template <typename Sources> void drop_repeats(Sources &sources, Array<Seen> &seen) {
  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    if (line_before(a.entry, b.entry) || line_before(b.entry, a.entry))
      return line_before(a.entry, b.entry);
    return a.entry.holder != b.entry.holder ? a.entry.holder < b.entry.holder : a.fd < b.fd;
  });
  size_t kept = 0;
  for (size_t i = 0; i < seen.size(); i++) {
    Seen &s = seen[i];
    bool repeat = false;
    // Only the run of identical lines just kept can hold the same lock.
    for (size_t j = kept; j-- > 0 && !repeat && same_lock_line(seen[j].entry, s.entry);) {
      Seen &k = seen[j];
      if (s.entry.kind == LockKind::posix)
        repeat = k.entry.holder == s.entry.holder;
      else if (sources.same_description(k.entry.holder, k.fd, s.entry.holder, s.fd) == 1) {
        repeat = true;
        // The process that took a flock(2) lock is the one to name.
        if (s.entry.holder == s.entry.pid && k.entry.holder != k.entry.pid)
          k = s;
      }
    }
    if (!repeat)
      seen[kept++] = s;
  }
  seen.truncate(kept);
}

} // namespace lock_listing_detail

// The locks on the file: each held lock once, its holder named where this
// host can tell, then the requests waiting for them, as the table lists
// them.  A lock taken or dropped meanwhile may or may not be listed.  False
// with errno set if /proc cannot be read.
template <typename Sources>
bool list_locks(Sources &sources, const struct stat &file, Array<LockEntry> &out) {
  using namespace lock_listing_detail;
  out.clear();
  LineReader lines;
  Descriptors found;
  if (!read_descriptors(sources, lines, file, found))
    return false;
  Array<Seen> &seen = found.seen;
  Array<long> &inspected = found.inspected;
  const bool every_process = found.every_process;
  // A comparator of its own: libc++ would sort plain longs in its shared
  // library, which the command does not link.
  std::sort(inspected.begin(), inspected.end(), [](long a, long b) { return a < b; });
  drop_repeats(sources, seen);

  // The table names the file as the kernel does, which a descriptor's own
  // lock lines give best: some filesystems report another device to stat.
  FileId id{::major(file.st_dev), ::minor(file.st_dev),
            static_cast<unsigned long long>(file.st_ino)};
  if (seen.size() > 0)
    id = seen[0].entry.file;
  Array<LockEntry> table;
  bool ok = true;
  // The whole machine's table is read only when it can add something: a
  // request waiting, or the locks of a process out of sight.  A request
  // waits in a system call on a descriptor of the file.
  if (!every_process || found.maybe_waiting) {
    if (!sources.open_table())
      return false;
    if (!read_text(sources, lines,
                   [&](const LockEntry &entry) {
                     if (same_file(entry.file, id) && (entry.waiting || !every_process))
                       ok = ok && table.push(entry);
                   }) ||
        !ok)
      return false;
  }

  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    if (a.entry.holder != b.entry.holder)
      return a.entry.holder < b.entry.holder;
    return line_before(a.entry, b.entry);
  });
  for (Seen &s : seen) {
    sources.command(s.entry.holder, s.entry.command, sizeof s.entry.command);
    ok = ok && out.push(s.entry);
  }

  if (!every_process) {
    // The held locks of the processes out of sight: each line of the table
    // that the descriptors do not account for.
    Array<LockEntry> held;
    for (const LockEntry &entry : table)
      if (!entry.waiting && (entry.kind != LockKind::posix ||
                             !std::binary_search(inspected.begin(), inspected.end(), entry.pid)))
        ok = ok && held.push(entry);
    std::sort(held.begin(), held.end(), line_before);
    size_t f = 0; // through the held locks already listed, in line order
    Array<LockEntry> listed;
    for (const Seen &s : seen)
      ok = ok && listed.push(s.entry);
    std::sort(listed.begin(), listed.end(), line_before);
    for (size_t i = 0; ok && i < held.size();) {
      size_t run = i + 1;
      while (run < held.size() && same_lock_line(held[run], held[i]))
        run++;
      while (f < listed.size() && line_before(listed[f], held[i]))
        f++;
      size_t accounted = 0;
      while (f < listed.size() && same_lock_line(listed[f], held[i]))
        f++, accounted++;
      // One process's record locks on a file never overlap: a record lock
      // listed twice is the same lock, read twice.
      const size_t count = held[i].kind == LockKind::posix ? 1 : run - i;
      for (size_t n = accounted; ok && n < count; n++) {
        LockEntry entry = held[i];
        entry.holder = entry.pid > 0 ? entry.pid : -1;
        if (entry.holder > 0)
          sources.command(entry.holder, entry.command, sizeof entry.command);
        ok = out.push(entry);
      }
      i = run;
    }
  }

  for (LockEntry &entry : table) {
    if (!entry.waiting)
      continue;
    entry.holder = entry.pid > 0 ? entry.pid : -1;
    if (entry.holder > 0)
      sources.command(entry.holder, entry.command, sizeof entry.command);
    ok = ok && out.push(entry);
  }
  if (!ok)
    errno = ENOMEM;
  return ok;
}

// Whether this host's tables show pid holding a record lock on the file:
// then pid is this host's process, whatever filesystem the file is on.  Looks
// through pid's own descriptors only, and stops at the first such lock.
template <typename Sources>
bool holds_record_lock(Sources &sources, const struct stat &file, long pid) {
  if (sources.open_descriptors(pid) != Access::open)
    return false;
  LineReader lines;
  bool found = false;
  for (int fd = sources.next_descriptor(); !found && fd >= 0; fd = sources.next_descriptor()) {
    if (!sources.refers_to(fd, file) || !sources.open_fdinfo(pid, fd))
      continue;
    lock_listing_detail::read_text(sources, lines, [&](const LockEntry &entry) {
      found = found || (entry.kind == LockKind::posix && !entry.waiting && entry.pid == pid);
    });
  }
  return found;
}

#endif
