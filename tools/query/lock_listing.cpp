// SPDX-License-Identifier: MIT
#include "lock_listing.h"

#include "table_seams.h"

#include "common/array.h"
#include "common/line_reader.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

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

inline bool by_holder(const Seen &a, const Seen &b) {
  return a.entry.holder != b.entry.holder ? a.entry.holder < b.entry.holder : a.fd < b.fd;
}

// Sightings of one lock in the order in which the first is the one to name:
// the process that took a flock(2) lock, then by process and descriptor.
inline bool taker_first(const Seen &a, const Seen &b) {
  const bool a_took = a.entry.holder == a.entry.pid, b_took = b.entry.holder == b.entry.pid;
  if (a_took != b_took)
    return a_took;
  return by_holder(a, b);
}

// A comparator of its own: libc++ would sort plain longs in its shared
// library, which the command does not link.
inline bool pid_before(long a, long b) {
  return a < b;
}

template <typename EachLine>
bool read_text(LockSources &sources, LineReader &lines, EachLine each_line) {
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

template <typename T> bool append(Array<T> &to, const Array<T> &from) {
  bool ok = true;
  for (const T &item : from)
    ok = ok && to.push(item);
  return ok;
}

// Passes over the table at most, where the seams of one did not meet.
constexpr int most_passes = 3;

inline bool table_line_before(const TableLine &a, const TableLine &b) {
  if (a.entry.waiting != b.entry.waiting)
    return b.entry.waiting;
  return line_before(a.entry, b.entry);
}

inline size_t not_repeated(const TableLine *first, const TableLine *last) {
  return static_cast<size_t>(
      std::count_if(first, last, [](const TableLine &t) { return !t.repeat; }));
}

// Past the run of lines identical to AT's, in lines sorted by
// table_line_before.
inline const TableLine *run_end(const TableLine *at, const TableLine *end) {
  const TableLine *run = at + 1;
  while (run != end && same_lock_line(run->entry, at->entry))
    run++;
  return run;
}

// Each line of the passes, none joined, as many times as the middle
// one of the passes hands it out: a seam that did not meet lists the records
// at it twice or not at all, and two passes seldom have a seam at one
// record.
bool middle_of_passes(Table (&passes)[most_passes], Table &table) {
  for (Table &pass : passes)
    std::sort(pass.lines.begin(), pass.lines.end(), table_line_before);
  const TableLine *at[most_passes], *end[most_passes];
  for (int i = 0; i < most_passes; i++) {
    at[i] = passes[i].lines.begin();
    end[i] = passes[i].lines.end();
    table.entries = std::max(table.entries, passes[i].entries);
  }
  bool ok = true;
  for (;;) {
    // The least line that any pass has still to give.
    const TableLine *least = nullptr;
    for (int i = 0; i < most_passes; i++)
      if (at[i] != end[i] && (least == nullptr || table_line_before(*at[i], *least)))
        least = at[i];
    if (least == nullptr)
      break;
    const TableLine line = *least;
    size_t counts[most_passes];
    for (int i = 0; i < most_passes; i++) {
      counts[i] = 0;
      if (at[i] != end[i] && same_lock_line(at[i]->entry, line.entry)) {
        const TableLine *run = run_end(at[i], end[i]);
        counts[i] = not_repeated(at[i], run);
        at[i] = run;
      }
    }
    // With a comparator of its own: libc++ keeps the sort of a number in
    // its default order in its shared library, which the command, linked
    // without a C++ runtime, does not have.
    std::sort(counts, counts + most_passes, [](size_t a, size_t b) { return a < b; });
    for (size_t n = 0; ok && n < counts[most_passes / 2]; n++)
      ok = table.lines.push(TableLine{line.entry, 0, 0, false});
  }
  return ok;
}

// The table again, after a first pass that did not join, where what the
// table alone shows is listed: up to two passes more, since a pass costs
// little beside a walk over every process, which shows no request of a
// thread that cannot be read and no lock of a process whose descriptors
// cannot be read.  The lines of the first pass that joins, or the middle of
// three.
bool read_again_whole(LockSources &sources, LineReader &lines, unsigned long long inode,
                      const Table &first_pass, Table &again) {
  Table passes[most_passes];
  if (!append(passes[0].lines, first_pass.lines))
    return false;
  passes[0].entries = first_pass.entries;
  for (int i = 1; i < most_passes; i++) {
    Table &pass = passes[i];
    if (!read_table(sources, lines, inode, pass))
      return false;
    if (pass.joined) {
      if (!append(again.lines, pass.lines))
        return false;
      again.entries = pass.entries;
      again.reads = pass.reads;
      again.joined = true;
      return true;
    }
  }
  if (!middle_of_passes(passes, again)) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// How many locks a run of identical table lines stands for: its lines less
// those that a read handed out again, as the seams tell.  Two identical
// exclusive lines, and two identical record locks of one process, cannot be
// two locks.
inline size_t locks_in_run(const TableLine *first, const TableLine *last) {
  const size_t count = not_repeated(first, last);
  const LockEntry &e = first->entry;
  const bool one_at_most = !e.waiting && (e.kind == LockKind::posix || e.mode == LockMode::write);
  return one_at_most ? std::min<size_t>(count, 1) : count;
}

// What the descriptors of the processes that have the file open show.
struct Descriptors {
  Array<Seen> seen;      // the held locks
  Array<long> inspected; // the processes whose descriptors were read
  Array<Seen> open;      // each descriptor of the file: its process as holder, its number
  bool denied = false;   // some process's descriptors are not to be read by this user
};

// The lock lines of the descriptors of process pid that refer to the file.
// A process that ends meanwhile takes its locks along: a read that fails
// loses nothing held throughout.
bool read_process(LockSources &sources, LineReader &lines, const struct stat &file, long pid,
                  Descriptors &found) {
  const Access access = sources.open_descriptors(pid);
  found.denied = found.denied || access == Access::denied;
  if (access != Access::open)
    return true;
  bool ok = found.inspected.push(pid);
  for (int fd = sources.next_descriptor(); ok && fd >= 0; fd = sources.next_descriptor()) {
    if (!sources.refers_to(fd, file))
      continue;
    LockEntry opener;
    opener.holder = pid;
    ok = found.open.push(Seen{opener, fd});
    if (!ok || !sources.open_fdinfo(pid, fd))
      continue;
    read_text(sources, lines, [&](LockEntry &entry) {
      entry.holder = pid;
      ok = ok && found.seen.push(Seen{entry, fd});
    });
  }
  return ok;
}

// The requests that the threads of the processes with the file open wait
// in, each as the table would list it; `covered` gets the processes whose
// every waiting thread's request could be read.  A thread counts where it
// sleeps in the call on a descriptor of the file.
bool read_waiting_calls(LockSources &sources, const Array<Seen> &open, const FileId &id,
                        Array<LockEntry> &waiting, Array<long> &covered) {
  bool ok = true;
  for (size_t i = 0; ok && i < open.size();) {
    const long pid = open[i].entry.holder;
    size_t end = i;
    while (end < open.size() && open[end].entry.holder == pid)
      end++;
    bool every_call = sources.open_threads(pid);
    for (long tid = every_call ? sources.next_thread() : -1; ok && tid > 0;
         tid = sources.next_thread()) {
      WaitingCall call;
      if (!sources.waiting_call(tid, call))
        continue;
      if (call.fd < 0) {
        every_call = false;
        continue;
      }
      bool ours = false;
      for (size_t j = i; j < end && !ours; j++)
        ours = open[j].fd == call.fd;
      if (!ours)
        continue;
      if (!call.known) {
        every_call = false;
        continue;
      }
      LockEntry entry = call.request;
      entry.file = id;
      entry.waiting = true;
      // An open file description's request is the description's, whatever
      // thread sleeps in it: pid -1, as the table gives it.
      entry.holder = entry.kind == LockKind::ofd ? -1 : pid;
      ok = waiting.push(entry);
    }
    if (ok && every_call)
      ok = covered.push(pid);
    i = end;
  }
  return ok;
}

// Whether every process's descriptors together number at most `most`, as
// this host counts them; false where it does not.
bool descriptors_at_most(LockSources &sources, size_t most) {
  if (!sources.open_processes())
    return false;
  size_t total = 0;
  for (long pid = sources.next_process(); pid > 0 && total <= most; pid = sources.next_process()) {
    const long count = sources.descriptor_count(pid);
    if (count < 0)
      return false;
    total += static_cast<size_t>(count);
  }
  return total <= most;
}

// A descriptor's lock lines cost about as much to read as this many lines
// of the table.
constexpr size_t entries_per_descriptor = 4;

// The descriptors to read.  The table names the process behind each record
// lock and flock(2) lock, so only those processes' descriptors are read:
// the cost follows the file's locks, not the machine's processes.  The walk
// over every process is taken where asked, where the table cannot name a
// holder (an open file description lock gives pid -1), where it costs no
// more than the table's reading did, and where two reads of the table may
// not have met: a record skipped between them took its holder's only
// mention along, and each descriptor shows its locks as they are at one
// moment.
bool read_descriptors(LockSources &sources, LineReader &lines, const struct stat &file,
                      const Table &table, bool every_process, Descriptors &found) {
  bool unnamed = false;
  Array<long> named;
  for (const TableLine &t : table.lines) {
    if (t.entry.pid > 0) {
      if (!named.push(t.entry.pid))
        return false;
    } else if (!t.entry.waiting) {
      unnamed = true;
    }
  }
  if (every_process || unnamed || !table.joined ||
      descriptors_at_most(sources, table.entries / entries_per_descriptor)) {
    if (!sources.open_processes())
      return false;
    for (long pid = sources.next_process(); pid > 0; pid = sources.next_process())
      if (!read_process(sources, lines, file, pid, found))
        return false;
    return true;
  }
  std::sort(named.begin(), named.end(), pid_before);
  for (size_t i = 0; i < named.size(); i++)
    if ((i == 0 || named[i] != named[i - 1]) &&
        !read_process(sources, lines, file, named[i], found))
      return false;
  return true;
}

// One lock seen through several descriptors is listed once: a record lock
// through each descriptor of its process that shares the open file
// description, an open file description or flock(2) lock through every
// descriptor, in any process, that shares it.  The descriptors of a run of
// identical lines are sorted by their open file description, as the kernel
// orders them, so that the run costs n log n comparisons, not n squared.
// Where the kernel will not compare them, a run of identical shared lines
// stands for as many locks as the table lists, and at least one.
template <typename TableCount>
void drop_repeats(LockSources &sources, Array<Seen> &seen, TableCount table_count) {
  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    if (line_before(a.entry, b.entry) || line_before(b.entry, a.entry))
      return line_before(a.entry, b.entry);
    return taker_first(a, b);
  });
  size_t kept = 0;
  for (size_t i = 0; i < seen.size();) {
    size_t run = i + 1;
    while (run < seen.size() && same_lock_line(seen[run].entry, seen[i].entry))
      run++;
    const LockEntry &e = seen[i].entry;
    if (e.kind == LockKind::posix) {
      // One process's record locks never overlap: one line per process.
      for (size_t j = i; j < run; j++)
        if (j == i || seen[j].entry.holder != seen[kept - 1].entry.holder)
          seen[kept++] = seen[j];
    } else if (e.mode == LockMode::write || run - i == 1) {
      seen[kept++] = seen[i];
    } else if (sources.compare_descriptions(e.holder, seen[i].fd, seen[i + 1].entry.holder,
                                            seen[i + 1].fd) == description_unknown) {
      const size_t count = std::max<size_t>(1, std::min(run - i, table_count(e)));
      for (size_t j = i; j < i + count; j++)
        seen[kept++] = seen[j];
    } else {
      auto by_description = [&sources](const Seen &a, const Seen &b) {
        const int order = sources.compare_descriptions(a.entry.holder, a.fd, b.entry.holder, b.fd);
        return order != description_unknown && order < 0;
      };
      // The taker first among the descriptors of one description, as above.
      // (Not stable_sort, whose buffer would bring in the C++ library's
      // operator new, which the command does not link.)
      std::sort(seen.begin() + i, seen.begin() + run, [&](const Seen &a, const Seen &b) {
        if (by_description(a, b) || by_description(b, a))
          return by_description(a, b);
        return taker_first(a, b);
      });
      const size_t first_kept = kept;
      for (size_t j = i; j < run; j++) {
        if (kept > first_kept && !by_description(seen[kept - 1], seen[j]))
          continue;
        seen[kept++] = seen[j];
      }
    }
    i = run;
  }
  seen.truncate(kept);
}

// The file as the table names it, which a descriptor's own lock lines give
// best: some filesystems report another device to stat.  Where no
// descriptor shows it, the superblock of the file's mount is asked, and a
// line on either device is the file's: stat's device is no other file's
// either.
struct TableFile {
  FileId id, mounted;
  bool matches(const FileId &f) const { return same_file(f, id) || same_file(f, mounted); }
};

TableFile file_id(LockSources &sources, const struct stat &file, const Array<Seen> &seen,
                  const Array<TableLine> &lines) {
  if (seen.size() > 0)
    return TableFile{seen[0].entry.file, seen[0].entry.file};
  TableFile t;
  t.id = t.mounted = FileId{::major(file.st_dev), ::minor(file.st_dev),
                            static_cast<unsigned long long>(file.st_ino)};
  if (std::any_of(lines.begin(), lines.end(),
                  [&t](const TableLine &l) { return !same_file(l.entry.file, t.id); }))
    sources.table_device(t.mounted.major, t.mounted.minor);
  return t;
}

// The process to name for a held lock line: a record lock's own pid; for
// the others the one process whose descriptors show it, the one that took
// it first; else the table's pid, or -1.
long holder_of_line(const LockEntry &line, const Array<Seen> &seen) {
  if (line.kind == LockKind::posix)
    return line.pid > 0 ? line.pid : -1;
  long named = -1;
  bool one = true;
  for (const Seen &s : seen) {
    if (!same_lock_line(s.entry, line))
      continue;
    if (line.pid > 0 && s.entry.holder == line.pid)
      return line.pid;
    one = one && (named < 0 || named == s.entry.holder);
    named = s.entry.holder;
  }
  return one && named > 0 ? named : line.pid > 0 ? line.pid : -1;
}

// The kernel writes a held lock and every request waiting behind it as one
// record, of one number, the lock first: each request waits behind the held
// line before it, as lslocks(8)'s BLOCKER has it.  A request that waits
// behind another request (indented one more step) waits for the held lock
// all the same.
void name_blockers(Array<TableLine> &lines, const Array<Seen> &seen) {
  const TableLine *held = nullptr;
  for (TableLine &t : lines) {
    if (!t.entry.waiting)
      held = &t;
    else if (held != nullptr && held->read == t.read && held->entry.ordinal == t.entry.ordinal)
      t.entry.blocker = holder_of_line(held->entry, seen);
  }
}

// The file as the table names it, which a descriptor's own lock lines give
// best: some filesystems report another device to stat.

// The table's lines on the file, held ones first, each kind of line
// together, in line order.
class FileLines {
public:
  FileLines(Array<TableLine> &lines, const TableFile &file, const Array<Seen> &seen)
      : lines_(lines) {
    size_t kept = 0;
    for (const TableLine &t : lines)
      if (file.matches(t.entry.file))
        lines[kept++] = t;
    lines.truncate(kept);
    // In the table's own order, where a request follows the lock it waits
    // behind.
    name_blockers(lines, seen);
    std::sort(lines.begin(), lines.end(), table_line_before);
  }

  size_t size() const { return lines_.size(); }
  const LockEntry &entry(size_t i) const { return lines_[i].entry; }

  // Past the run of lines identical to line i.
  size_t run_end(size_t i) const {
    return static_cast<size_t>(::run_end(lines_.begin() + i, lines_.end()) - lines_.begin());
  }
  size_t locks_in(size_t i, size_t run) const {
    return locks_in_run(lines_.begin() + i, lines_.begin() + run);
  }

  // How many held locks the table lists as E.
  size_t held(const LockEntry &e) const {
    const TableLine *at = std::lower_bound(lines_.begin(), lines_.end(), e,
                                           [](const TableLine &t, const LockEntry &k) {
                                             return !t.entry.waiting && line_before(t.entry, k);
                                           });
    if (at == lines_.end() || !same_lock_line(at->entry, e))
      return 0;
    const auto i = static_cast<size_t>(at - lines_.begin());
    return locks_in(i, run_end(i));
  }

private:
  Array<TableLine> &lines_;
};

// A request that its waiting thread shows waits behind the lock that the
// table names for the same request, where a read of it shows the two
// together; -1 where none does.
long blocker_in_table(const FileLines &table, const LockEntry &request) {
  for (size_t i = 0; i < table.size(); i++) {
    const LockEntry &line = table.entry(i);
    if (line.waiting && line.blocker > 0 && same_lock_line(line, request) &&
        (line.pid <= 0 || line.pid == request.holder))
      return line.blocker;
  }
  return -1;
}

// The requests waiting that the threads of the processes with the file
// open show, where the table skipped a record; `covered` the processes
// whose every waiting thread showed its request.
struct Calls {
  Array<LockEntry> waiting;
  Array<long> covered;
};

// A record that the table skipped between two reads took its waiters along,
// and shows as a held lock that the descriptors show and the table does not
// (or one taken since: no harm either way); where the table's passes did
// not join, any may have been.  Then the waiters of the processes that have
// the file open come from their waiting threads, and the table's only for
// the rest.
bool read_calls_if_skipped(LockSources &sources, const FileLines &table, bool joined,
                           const Array<Seen> &seen, Array<Seen> &open, const FileId &id,
                           bool &skipped, Calls &calls) {
  skipped = !joined || std::any_of(seen.begin(), seen.end(),
                                   [&table](const Seen &s) { return table.held(s.entry) == 0; });
  if (!skipped)
    return true;
  std::sort(open.begin(), open.end(), by_holder);
  const bool ok = read_waiting_calls(sources, open, id, calls.waiting, calls.covered);
  std::sort(calls.waiting.begin(), calls.waiting.end(), line_before);
  std::sort(calls.covered.begin(), calls.covered.end(), pid_before);
  return ok;
}

// The held locks that no descriptor shows, then the requests waiting: each
// run of identical table lines, less the locks that the descriptors and the
// waiting threads account for.
bool add_table_lines(const FileLines &table, bool joined, const Array<Seen> &seen, bool skipped,
                     const Calls &calls, Array<LockEntry> &out, Array<LockEntry> &waiters,
                     bool &table_alone) {
  table_alone = false;
  Array<LockEntry> listed;
  bool ok = true;
  for (const Seen &s : seen)
    ok = ok && listed.push(s.entry);
  std::sort(listed.begin(), listed.end(), line_before);
  size_t f = 0; // through the held locks already listed, in line order
  for (size_t i = 0; ok && i < table.size();) {
    const size_t run = table.run_end(i);
    const LockEntry &line = table.entry(i);
    size_t accounted = 0;
    if (!line.waiting) {
      while (f < listed.size() && line_before(listed[f], line))
        f++;
      while (f < listed.size() && same_lock_line(listed[f], line))
        f++, accounted++;
    } else if (skipped) {
      const Array<long> &covered = calls.covered;
      if (line.pid > 0 && std::binary_search(covered.begin(), covered.end(), line.pid, pid_before))
        accounted = run - i;
      else
        accounted = static_cast<size_t>(
            std::count_if(calls.waiting.begin(), calls.waiting.end(),
                          [&line](const LockEntry &c) { return same_lock_line(c, line); }));
    }
    // Passes that did not join may have read a record twice: a lock or a
    // request that descriptors or threads show is listed as they show it.
    if (!joined && accounted > 0)
      accounted = run - i;
    table_alone = table_alone || accounted < run - i;
    for (size_t n = accounted; ok && n < table.locks_in(i, run); n++) {
      LockEntry entry = line;
      entry.holder = entry.pid > 0 ? entry.pid : -1;
      entry.unseen = !entry.waiting;
      ok = entry.waiting ? waiters.push(entry) : out.push(entry);
    }
    i = run;
  }
  return ok;
}

} // namespace

namespace {

// The listing from one reading of the table and the descriptors; SEEN is
// left as it was.  TABLE_ALONE tells whether some line of the table's is
// accounted for by no descriptor and no waiting thread.
bool list_from(LockSources &sources, Table &table, const struct stat &file, Descriptors &found,
               Array<LockEntry> &out, bool &table_alone) {
  out.clear();
  Array<Seen> seen;
  bool ok = true;
  for (const Seen &s : found.seen)
    ok = ok && seen.push(s);
  const TableFile in_table = file_id(sources, file, seen, table.lines);
  const FileId &id = in_table.id;
  const FileLines ours(table.lines, in_table, seen);
  drop_repeats(sources, seen, [&ours](const LockEntry &e) { return ours.held(e); });
  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    if (a.entry.holder != b.entry.holder)
      return a.entry.holder < b.entry.holder;
    return line_before(a.entry, b.entry);
  });
  for (const Seen &s : seen)
    ok = ok && out.push(s.entry);

  bool skipped = false;
  Calls calls;
  ok = ok &&
       read_calls_if_skipped(sources, ours, table.joined, seen, found.open, id, skipped, calls);
  Array<LockEntry> waiters;
  for (const LockEntry &c : calls.waiting) {
    LockEntry w = c;
    w.blocker = blocker_in_table(ours, w);
    ok = ok && waiters.push(w);
  }
  ok = ok && add_table_lines(ours, table.joined, seen, skipped, calls, out, waiters, table_alone);
  std::sort(waiters.begin(), waiters.end(), [](const LockEntry &a, const LockEntry &b) {
    return line_before(a, b) || (!line_before(b, a) && a.holder < b.holder);
  });
  for (const LockEntry &w : waiters)
    ok = ok && out.push(w);
  return ok;
}

} // namespace

bool list_locks(LockSources &sources, const struct stat &file, Array<LockEntry> &out, Listing how) {
  out.clear();
  LineReader lines;
  const auto inode = static_cast<unsigned long long>(file.st_ino);
  Table table;
  if (!read_table(sources, lines, inode, table))
    return false;
  Descriptors found;
  bool table_alone = false;
  bool ok = read_descriptors(sources, lines, file, table, how == Listing::every_process, found) &&
            list_from(sources, table, file, found, out, table_alone);
  // Where the table alone shows something, or may have skipped what only
  // it would show (a lock of a process whose descriptors are not to be
  // read), and its pass did not join, it is read again.
  if (ok && (table_alone || found.denied) && !table.joined) {
    Table again;
    if (!read_again_whole(sources, lines, inode, table, again))
      return false;
    ok = list_from(sources, again, file, found, out, table_alone);
  }
  for (LockEntry &entry : out)
    if (entry.command[0] == '\0' && entry.holder > 0)
      sources.command(entry.holder, entry.command, sizeof entry.command);
  if (!ok)
    errno = ENOMEM;
  return ok;
}

bool holds_record_lock(LockSources &sources, const struct stat &file, long pid) {
  if (sources.open_descriptors(pid) != Access::open)
    return false;
  LineReader lines;
  bool found = false;
  for (int fd = sources.next_descriptor(); !found && fd >= 0; fd = sources.next_descriptor()) {
    if (!sources.refers_to(fd, file) || !sources.open_fdinfo(pid, fd))
      continue;
    read_text(sources, lines, [&](const LockEntry &entry) {
      found = found || (entry.kind == LockKind::posix && !entry.waiting && entry.pid == pid);
    });
  }
  return found;
}
