// SPDX-License-Identifier: MIT
// The columns of --query's listing: each one's name, its value in --raw and
// --json, and its part of the human line.  A header of its own, so that
// --help names the columns from this very table without the rest of
// --query.
#ifndef OPENLOCK_TOOLS_LOCK_COLUMNS_H
#define OPENLOCK_TOOLS_LOCK_COLUMNS_H

#include "common/file_name.h"
#include "lock_table.h"

#include <cstddef>
#include <cstdio>

namespace lock_columns {

// A lock as --query prints it.
// cppcheck reads the columns' lambdas as no use of the members.
struct Row {
  // cppcheck-suppress unusedStructMember
  const LockEntry &lock;
  // cppcheck-suppress unusedStructMember
  bool conflicts; // with the lock that -s or -x asks for
  // cppcheck-suppress unusedStructMember
  bool breaks = false; // a lease that the open for that lock breaks
};

enum class ValueType { text, number, boolean, none };

// A column's value in a row: --raw writes `none` as the column's own word
// for it, --json as null.
struct Value {
  ValueType type;
  const char *text = nullptr;
  long long number = 0;
  bool flag = false;
};

inline Value text(const char *t) {
  return Value{ValueType::text, t};
}
inline Value number(long long n) {
  return Value{ValueType::number, nullptr, n};
}
inline Value none() {
  return Value{ValueType::none};
}

inline bool is_record_lock(const LockEntry &e) {
  return e.kind == LockKind::posix || e.kind == LockKind::ofd;
}

inline const char *mode_name(LockMode mode) {
  return mode == LockMode::write ? "WRITE" : mode == LockMode::read ? "READ" : "UNLCK";
}

inline const char *kind_title(const LockEntry &e) {
  switch (e.kind) {
  case LockKind::posix:
    return "POSIX record lock";
  case LockKind::ofd:
    return "open file description lock";
  case LockKind::flock:
    return "flock(2) lock";
  case LockKind::lease:
  case LockKind::delegation:
    return "lease";
  case LockKind::other:
    break;
  }
  return e.kind_name;
}

inline bool whole_file(const LockEntry &e) {
  return e.start == 0 && e.end < 0;
}

// Each column: its name (--raw's header, and in lower case --json's key),
// its value, --raw's word where it has none, and its part of the human line.
struct Column {
  const char *name;
  Value (*value)(const Row &);
  const char *raw_none;
  void (*human)(const Row &);
};

// GCC 12's analyzer takes each captureless lambda here, called through the
// function pointer that it converts to, for a call with a null `this`.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wanalyzer-null-argument"
#endif
inline const Column columns[] = {
    {"KIND", [](const Row &r) { return text(r.lock.kind_name); }, "-",
     [](const Row &r) {
       std::printf("%s%s", kind_title(r.lock), r.lock.waiting ? " request" : "");
     }},
    {"TYPE", [](const Row &r) { return text(mode_name(r.lock.mode)); }, "-",
     [](const Row &r) {
       std::printf(", %s", r.lock.mode == LockMode::write  ? "exclusive"
                           : r.lock.mode == LockMode::read ? "shared"
                                                           : "unlocked");
     }},
    {"START", [](const Row &r) { return number(r.lock.start); }, "-",
     [](const Row &r) {
       if (whole_file(r.lock))
         return;
       std::printf(", bytes %lld to ", r.lock.start);
       if (r.lock.end < 0)
         std::printf("EOF");
       else
         std::printf("%lld", r.lock.end);
     }},
    {"END", [](const Row &r) { return r.lock.end < 0 ? none() : number(r.lock.end); }, "EOF",
     nullptr},
    // -1 where no holder is known, as the kernel's table gives an open file
    // description lock's pid, in --raw and --json alike.
    {"PID", [](const Row &r) { return number(r.lock.holder > 0 ? r.lock.holder : -1); }, "-1",
     [](const Row &r) {
       if (r.lock.holder > 0)
         std::printf(", process %ld", r.lock.holder);
     }},
    {"COMMAND",
     [](const Row &r) { return r.lock.command[0] != '\0' ? text(r.lock.command) : none(); }, "-",
     [](const Row &r) {
       if (r.lock.holder > 0 && r.lock.command[0] != '\0') {
         // A process names itself: its name is quoted as a file's is.
         std::fputs(" (", stdout);
         write_file_name(stdout, r.lock.command);
         if (r.lock.job[0] != '\0') {
           std::fputs(" running ", stdout);
           write_file_name(stdout, r.lock.job);
         }
         std::fputs(")", stdout);
       }
     }},
    {"STATE", [](const Row &r) { return text(r.lock.waiting ? "waiting" : "held"); }, "-",
     [](const Row &r) {
       if (r.lock.waiting)
         std::printf(": waiting");
     }},
    {"CONFLICTS",
     [](const Row &r) {
       Value v{ValueType::boolean};
       v.flag = r.conflicts;
       return v;
     },
     "-",
     [](const Row &r) {
       if (r.lock.waiting)
         return;
       if (r.conflicts)
         std::printf(": conflicts");
       else if (r.lock.kind == LockKind::flock)
         std::printf(": does not conflict (flock(2) locks and record locks ignore each other)");
       else if (!is_record_lock(r.lock) && r.breaks)
         std::printf(": does not conflict, but the open that takes the lock breaks the lease");
       else if (!is_record_lock(r.lock))
         std::printf(": does not conflict (leases and record locks ignore each other)");
       else
         std::printf(": does not conflict");
     }},
    // The command that an openlock holding the lock runs, as COMMAND names
    // the holder itself.
    {"JOB", [](const Row &r) { return r.lock.job[0] != '\0' ? text(r.lock.job) : none(); }, "-",
     nullptr},
    // A request's: the process holding the lock that it waits behind, as
    // lslocks(8)'s BLOCKER.
    {"BLOCKER", [](const Row &r) { return r.lock.blocker > 0 ? number(r.lock.blocker) : none(); },
     "-",
     [](const Row &r) {
       if (r.lock.waiting && r.lock.blocker > 0)
         std::printf(" behind process %ld", r.lock.blocker);
     }},
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace lock_columns

// The names of --raw's columns in their order (--json's keys, in lower
// case), for --help; nullptr past the last.
inline const char *query_column_name(size_t i) {
  using lock_columns::columns;
  return i < sizeof columns / sizeof columns[0] ? columns[i].name : nullptr;
}

#endif
