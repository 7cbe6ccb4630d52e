// SPDX-License-Identifier: MIT
#include "lock_query.h"

#include "lock_holder.h"
#include "lock_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char *kind_title(const char *kind) {
  if (std::strcmp(kind, "POSIX") == 0)
    return "POSIX record lock";
  if (std::strcmp(kind, "OFDLCK") == 0)
    return "open file description lock";
  if (std::strcmp(kind, "FLOCK") == 0)
    return "flock(2) lock";
  if (std::strcmp(kind, "LEASE") == 0 || std::strcmp(kind, "DELEG") == 0)
    return "lease";
  return kind;
}

// Prints one line for a lock on FILE, and says whether it conflicts with a
// lock of `asked` type taken the way openlock takes it.  --raw: the columns
// KIND TYPE START END PID STATE CONFLICTS, as the kernel names them.
bool print_lock_entry(const char *file, const LockEntry &e, short asked, bool raw) {
  const bool record = std::strcmp(e.kind, "POSIX") == 0 || std::strcmp(e.kind, "OFDLCK") == 0;
  const bool exclusive = std::strcmp(e.type, "WRITE") == 0;
  const bool conflicts = record && !e.waiting && (exclusive || asked == F_WRLCK);
  if (raw) {
    std::printf("%s %s %s %s %ld %s %s\n", e.kind, e.type, e.start, e.end, e.pid > 0 ? e.pid : -1,
                e.waiting ? "waiting" : "held", conflicts ? "yes" : "no");
    return conflicts;
  }
  std::printf("%s: %s%s, %s", file, kind_title(e.kind), e.waiting ? " request" : "",
              exclusive                          ? "exclusive"
              : std::strcmp(e.type, "READ") == 0 ? "shared"
                                                 : e.type);
  if (std::strcmp(e.start, "0") != 0 || std::strcmp(e.end, "EOF") != 0)
    std::printf(", bytes %s to %s", e.start, e.end);
  if (e.pid > 0)
    std::printf(", process %ld", e.pid);
  if (e.waiting)
    std::printf(": waiting\n");
  else if (conflicts)
    std::printf(": conflicts\n");
  else if (!record)
    std::printf(": does not conflict (%s and record locks ignore each other)\n",
                std::strcmp(e.kind, "FLOCK") == 0 ? "flock(2) locks" : "leases");
  else
    std::printf(": does not conflict\n");
  return conflicts;
}

} // namespace

// Lists every lock on FILE from /proc/locks, each saying whether it conflicts
// with the lock that -s or -x asks for; F_GETLK has the last word, since a
// network filesystem may hold locks that this host's table never lists.
int query(const Options &o) {
  const short asked = o.shared ? F_RDLCK : F_WRLCK;
  Holder holder;
  if (const int status = find_holder(o.file, asked, holder); status != 0) {
    std::fprintf(stderr, "openlock: %s: %s\n", o.file, std::strerror(errno));
    return status;
  }
  bool listed = false, listed_conflict = false;
  if (o.raw)
    std::printf("KIND TYPE START END PID STATE CONFLICTS\n");
  struct stat st;
  LockEntries table;
  if (::stat(o.file, &st) == 0 && table.read(st)) {
    for (const LockEntry &entry : table) {
      listed = true;
      listed_conflict = print_lock_entry(o.file, entry, asked, o.raw) || listed_conflict;
    }
  }
  const bool conflict = holder.lock.l_type != F_UNLCK;
  const struct flock &lock = holder.lock;
  if (conflict && !listed_conflict && o.raw) {
    // Known only through F_GETLK: the pid is the filesystem's.
    char end[24] = "EOF";
    if (lock.l_len != 0)
      std::snprintf(end, sizeof end, "%lld", static_cast<long long>(lock.l_start + lock.l_len - 1));
    std::printf("POSIX %s %lld %s %ld held yes\n", lock.l_type == F_RDLCK ? "READ" : "WRITE",
                static_cast<long long>(lock.l_start), end,
                lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : -1L);
  } else if (conflict && !listed_conflict) {
    print_holder(stdout, "", o.file, holder, "");
  } else if (!listed && !o.raw) {
    std::printf("%s: not locked\n", o.file);
  }
  return conflict || listed_conflict ? o.conflict_status : 0;
}
