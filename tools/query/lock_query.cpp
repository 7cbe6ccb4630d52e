// SPDX-License-Identifier: MIT
#include "lock_query.h"

#include "common/array.h"
#include "common/exit_status.h"
#include "common/file_name.h"
#include "common/messages.h"
#include "common/opening.h"
#include "common/utf8.h"
#include "holder_job.h"
#include "lock_columns.h"
#include "lock_holder.h"
#include "lock_listing.h"
#include "proc_sources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The columns' table, and what its rows are made of.
using namespace lock_columns;

// --raw's columns are split at blanks: a blank, a backslash or a byte that
// is not printable ASCII is written as \xHH.
void print_raw_text(const char *t) {
  for (; *t != '\0'; t++) {
    const auto c = static_cast<unsigned char>(*t);
    if (c <= ' ' || c >= 0x7f || c == '\\')
      std::printf("\\x%02x", c);
    else
      std::putchar(c);
  }
}

// JSON text is Unicode: a name's bytes that are no UTF-8 are written as
// U+FFFD, and a character cut short at the end is left out, since the
// kernel cuts a command name at 15 bytes, inside a character or not.
void print_json_text(const char *text) {
  const auto *t = reinterpret_cast<const unsigned char *>(text);
  size_t left = std::strlen(text);
  std::putchar('"');
  while (left > 0) {
    const size_t n = utf8_length(t, left);
    if (n == 0) {
      // A lead byte with fewer continuation bytes after it than it needs,
      // and nothing else, was cut there.
      const size_t needed = t[0] >= 0xf0 ? 4 : t[0] >= 0xe0 ? 3 : 2;
      bool cut = t[0] >= 0xc2 && t[0] <= 0xf4 && left < needed;
      for (size_t i = 1; cut && i < left; i++)
        cut = (t[i] & 0xc0U) == 0x80;
      if (cut)
        break;
      std::fputs("\\ufffd", stdout);
      t++, left--;
      continue;
    }
    if (*t == '"' || *t == '\\')
      std::printf("\\%c", *t);
    else if (*t < 0x20)
      std::printf("\\u%04x", *t);
    else
      std::fwrite(t, 1, n, stdout);
    t += n, left -= n;
  }
  std::putchar('"');
}

// A column's value in a row, as --raw or --json writes it.
void print_value(const Column &column, const Row &row, bool json) {
  const Value v = column.value(row);
  switch (v.type) {
  case ValueType::text:
    (json ? print_json_text : print_raw_text)(v.text);
    break;
  case ValueType::number:
    std::printf("%lld", v.number);
    break;
  case ValueType::boolean:
    std::fputs(json ? (v.flag ? "true" : "false") : (v.flag ? "yes" : "no"), stdout);
    break;
  case ValueType::none:
    std::fputs(json ? "null" : column.raw_none, stdout);
    break;
  }
}

void print_raw_header() {
  for (const Column &column : columns)
    std::printf("%s%s", &column == columns ? "" : " ", column.name);
  std::putchar('\n');
}

void print_raw(const Row &row) {
  for (const Column &column : columns) {
    if (&column != columns)
      std::putchar(' ');
    print_value(column, row, false);
  }
  std::putchar('\n');
}

// {"locks": [...]}, an object for each lock, its keys the columns of --raw
// in lower case.
void print_json(const Row &row, bool first) {
  std::printf("%s\n", first ? "      {" : "},{");
  for (const Column &column : columns) {
    std::printf("%s         \"", &column == columns ? "" : ",\n");
    for (const char *c = column.name; *c != '\0'; c++)
      std::putchar(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
    std::printf("\": ");
    print_value(column, row, true);
  }
  std::printf("\n      ");
}

void print_human(const char *file, const Row &row) {
  write_file_name(stdout, file);
  std::fputs(": ", stdout);
  for (const Column &column : columns)
    if (column.human != nullptr)
      column.human(row);
  std::putchar('\n');
}

bool conflicts_with(const LockEntry &e, short asked) {
  return is_record_lock(e) && !e.waiting && (e.mode == LockMode::write || asked == F_WRLCK);
}

// The lock that F_GETLK found and no table of this host lists, as a row.
LockEntry entry_of(const Holder &holder) {
  const struct flock &lock = holder.lock;
  LockEntry e;
  e.kind = LockKind::posix;
  std::strcpy(e.kind_name, "POSIX");
  e.mode = lock.l_type == F_RDLCK ? LockMode::read : LockMode::write;
  e.start = static_cast<long long>(lock.l_start);
  e.end = lock.l_len == 0 ? -1 : static_cast<long long>(lock.l_start + lock.l_len - 1);
  e.holder = lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : -1;
  return e;
}

} // namespace

// F_GETLK has the last word, since a network filesystem may hold locks that
// this host's tables never list.
int query_locks(const Options &o) {
  const short asked = o.shared ? F_RDLCK : F_WRLCK;
  // The locks are listed before FILE is opened: an open breaks a lease,
  // which with a lease listed is not done at all.
  struct stat st;
  if (::stat(o.file, &st) != 0) {
    warn_about(o.file, "%s\n", std::strerror(errno));
    return exit_no_input;
  }
  Array<LockEntry> locks;
  ProcSources sources(o.file);
  const bool listed = list_locks(sources, st, locks);
  // Out of descriptors or memory, the listing may lack any lock: no answer
  // from half the facts.
  if (const int shortage = sources.shortage(); shortage != 0) {
    warn_about(o.file, "the locks cannot be listed: %s\n", std::strerror(shortage));
    return exit_os_error;
  }
  if (!listed)
    warn_about(o.file, "the locks cannot be listed: %s\n", std::strerror(errno));
  // An openlock's job, read once for each holder: the cost follows the
  // file's locks.
  long job_pid = -1;
  char job[sizeof LockEntry::job] = {};
  for (LockEntry &e : locks) {
    if (e.waiting || e.holder <= 0 || !is_openlock(e.command))
      continue;
    if (e.holder != job_pid && !job_of(e.holder, job, sizeof job))
      job[0] = '\0';
    job_pid = e.holder;
    std::memcpy(e.job, job, sizeof job);
  }
  bool listed_conflict = false, listed_record_lock = false, leased = false, unseen = false;
  for (const LockEntry &e : locks) {
    unseen = unseen || e.unseen;
    listed_conflict = listed_conflict || conflicts_with(e, asked);
    listed_record_lock = listed_record_lock || (is_record_lock(e) && !e.waiting);
    // The query's own open is read-only, which breaks a write lease and no
    // read lease; a lease being broken may still be a write lease.
    const bool lease = (e.kind == LockKind::lease || e.kind == LockKind::delegation) && !e.waiting;
    leased = leased || (lease && (e.mode != LockMode::read || e.breaking));
  }

  // The lock in the way of the one asked for, and, for a shared one, any
  // record lock at all: a shared lock that no table of this host lists is
  // still there.
  Holder holder{}, any{};
  holder.lock.l_type = any.lock.l_type = F_UNLCK;
  // A FIFO, a socket or a device is not opened at all: its open has effects
  // of its own.
  const bool openable = is_openable(st.st_mode);
  // A file that this user may not read is listed from the tables alone.
  bool refused = false;
  if (!leased && openable) {
    int status = find_holder(o.file, asked, holder);
    if (status == 0 && asked == F_RDLCK)
      status = find_holder(o.file, F_WRLCK, any);
    else
      any = holder;
    refused = status != 0 && (errno == EACCES || errno == EPERM);
    if (refused) {
      holder.lock.l_type = any.lock.l_type = F_UNLCK;
    } else if (status != 0) {
      warn_about(o.file, "%s\n", std::strerror(errno));
      return status;
    }
  }
  const bool conflict = holder.lock.l_type != F_UNLCK;
  // What F_GETLK sees and no table lists: a network filesystem's lock, or
  // one of a process out of this host's sight.
  const Holder *unlisted = nullptr;
  if (conflict && !listed_conflict)
    unlisted = &holder;
  else if (any.lock.l_type != F_UNLCK && !listed_record_lock)
    unlisted = &any;
  const bool unlisted_conflicts = unlisted == &holder;

  if (o.raw || o.json) {
    if (o.raw)
      print_raw_header();
    else
      std::printf("{\n   \"locks\": [\n");
    bool first = true;
    auto print = [&](const LockEntry &e, bool conflicts) {
      const Row row{e, conflicts};
      if (o.raw)
        print_raw(row);
      else
        print_json(row, first);
      first = false;
    };
    for (const LockEntry &e : locks)
      print(e, conflicts_with(e, asked));
    if (unlisted != nullptr)
      print(entry_of(*unlisted), unlisted_conflicts);
    if (o.json)
      std::printf("%s]\n}\n", first ? "   " : "}\n   ");
  } else {
    for (const LockEntry &e : locks)
      print_human(o.file,
                  Row{e, conflicts_with(e, asked), e.mode == LockMode::write || asked == F_WRLCK});
    if (unlisted != nullptr)
      print_holder(stdout, "", o.file, *unlisted,
                   unlisted_conflicts ? ": conflicts" : ": does not conflict");
    else if (!listed)
      print_about(o.file, "no record lock held; flock(2) locks and leases cannot be listed here\n");
    else if (locks.size() == 0)
      print_about(o.file, "not locked\n");
    if (unseen)
      print_about(o.file,
                  "some holders' descriptors cannot be read here: their locks are listed as "
                  "the kernel's lock table gives them\n");
    if (leased)
      print_about(o.file, "not opened, which would break the lease: record locks that no table of "
                          "this host lists are not looked for\n");
    else if (!openable)
      print_about(o.file, "not opened, since it is no regular file: record locks that no table of "
                          "this host lists are not looked for\n");
    else if (refused)
      print_about(o.file, "not to be read by this user: record locks that no table of this host "
                          "lists are not looked for\n");
  }
  return conflict || listed_conflict ? o.conflict_status : 0;
}
