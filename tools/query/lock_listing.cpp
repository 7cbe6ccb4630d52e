// SPDX-License-Identifier: MIT
#include "lock_listing.h"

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

// The table's lines on files with the file's inode number, each with the
// number of the read that handed it out; the device is settled later.
struct TableLine {
  LockEntry entry;
  int read;
};

struct Table {
  Array<TableLine> lines;
  size_t entries = 0;  // the lines on every file
  int reads = 0;       // the reads that handed out lines
  bool joined = false; // whether no record can have been skipped between two reads
};

// Whether the reads of the table met, with no record skipped between two.
//
// The kernel hands the table out a page per read, each read going on from
// the ordinal position where the last one stopped, over per-CPU lists that
// take new locks at their heads.  A lock dropped before that position
// between two reads moves the records after it one place back, and the
// record that would have come first in the next read is never handed out;
// one taken before it moves them on, and the last record of one read comes
// again first in the next.  So before each read this process takes locks of
// its own ("markers", on a file of its own), pinned to the CPU whose list
// comes first: they move every record after them on by as many places, and
// a read whose first records repeat the last ones of the read before met it.
// The repeated lines prove it only where they hold two lines that no two
// locks can share at one moment (a record lock, whose process holds no
// other over the same bytes, or an exclusive lock): identical shared locks
// could stand in for one another.
//
// Where no repetition shows (more locks dropped than markers taken), the
// table is read again from where the last read that met started: the
// kernel finds that byte offset by formatting the table from its start, in
// one hold of its lock, and the read from there repeats the last read's end
// unless as many records went before it as make most of a page.  The
// offset counts the bytes that the reads handed out, less the lines that
// they repeated, and the kernel's number for the read's first record says
// how many more or fewer records came before it; this process's markers,
// which the table never handed out, are dropped first.  Read again from
// the table's start, a read has nothing to meet: nothing comes before it.
// Once a seam, and four times besides once every eight reads: a table
// whose locks come and go faster pays a pass over its start for each.  A
// read with fewer than two lines that no two locks can share, which no
// read can meet, is not read again.  Where the read again meets nothing
// either, or no markers are to be had, the seam is open, and the caller
// looks elsewhere for what may be missing.
//
// A read that repeats only what came before reached the table's end; the
// read after it is taken without markers, which would repeat the end
// again and again.  The one gap left: a record too long for what the last
// read left of its page, at the very end, with a lock dropped before it in
// the moment before the read that finds the end.
class Seams {
public:
  explicit Seams(size_t page) : page_(page) {}

  // A line of the table, AT bytes into what the reads handed out.
  void line(const LockEntry &entry, size_t at) {
    if (!entry.waiting)
      ok_ = ok_ && current_.push(Line{entry, at});
  }

  // Before each read but the first: BYTES is what the last one handed out,
  // CUT whether it ended within a line, AT the bytes handed out so far.
  void before_read(LockSources &sources, size_t bytes, bool cut, size_t at) {
    bool at_end = false;
    // Read again from the table's start, a read has nothing to meet.
    const bool first = reads_ == 0 || (read_again_ && !within_a_line_);
    within_a_line_ = false;
    if (!first) {
      // Past the end, with no markers taken, a read that repeats only what
      // the last one ended with needs only one line to show it.
      size_t from = 0;
      size_t repeated = meeting(previous_, current_, ending_ ? 1 : 2, from);
      if (ending_ && repeated != current_.size())
        repeated = meeting(previous_, current_, 2, from);
      if (repeated == 0 && joined_ && !cut_ && !cut && !read_again_ && read_again(sources, at))
        return;
      joined_ = joined_ && repeated > 0 && !cut_;
      at_end = repeated == current_.size();
      ending_ = at_end;
      if (repeated > 0) {
        current_read_.records = previous_read_.records + from;
        current_read_.bytes = previous_read_.bytes + (previous_[from].at - previous_read_.at);
      }
      // Markers enough for as many locks dropped, and some: the shortfall
      // seen at this seam, twice over, or twice as many where none showed
      // or the table had to be read again.
      const size_t shortfall = markers_ > repeated ? markers_ - repeated : 0;
      markers_ = repeated == 0 || read_again_ ? 2 * markers_ : least_markers + 2 * shortfall;
      markers_ = markers_ < most_markers ? markers_ : most_markers;
    }
    // One read of less than half a page ended at the table's end: the read
    // after it gives nothing, and needs no markers.
    at_end = at_end || (first && bytes <= page_ / 2);
    read_again_ = false;
    cut_ = cut;
    reads_++;
    previous_.clear();
    for (const Line &l : current_)
      ok_ = ok_ && previous_.push(l);
    previous_read_ = current_read_;
    current_.clear();
    current_read_ = ReadStart{at, 0, 0, 0};
    // Once a seam is open the markers can prove nothing more, and a read cut
    // within a line leaves the rest of its page for the next read.
    const int taken =
        joined_ && !at_end && !cut
            ? sources.add_markers(static_cast<int>(std::min(markers_, most_for_page())))
            : 0;
    marked_ = taken > 0;
    markers_taken_ += static_cast<size_t>(taken);
    current_read_.markers = markers_taken_;
    joined_ = joined_ && (marked_ || at_end);
  }

  // Whether the next read starts within a line, which is not the table's.
  bool within_a_line() const { return within_a_line_; }

  // After the read that gave nothing.
  bool joined() const {
    // Markers taken right before it, and nothing repeated: more locks were
    // dropped than were taken, and the last records may have gone back.
    // Read again from a point that the table no longer reached: the same.
    return ok_ && joined_ && !cut_ && !marked_ && !read_again_;
  }

private:
  static constexpr size_t least_markers = 8, most_markers = 64;

  // A held line, and how far into what the reads handed out it starts.
  struct Line {
    LockEntry entry;
    size_t at;
  };

  // Where a read started: in what the reads handed out; in the records and
  // bytes before it that the reads handed out, less what they repeated;
  // and the markers of this process's that the table held meanwhile.
  struct ReadStart {
    size_t at = 0;
    size_t records = 0, bytes = 0;
    size_t markers = 0;
  };

  // Half the records of the last read, and two at least: the rest of the
  // next read is new.
  size_t most_for_page() const { return std::max<size_t>(2, previous_.size() / 2); }

  // Has the next read start where the last read that met started, where
  // that read can still be met; false where it cannot, or is not to be.
  // A seam that did not meet lost more records before it than there were
  // markers, and the records of the last read moved back as far: the read
  // from there starts within it unless they made most of a page.
  bool read_again(LockSources &sources, size_t at) {
    const auto unique = std::count_if(previous_.begin(), previous_.end(),
                                      [](const Line &l) { return one_of_a_kind(l.entry); });
    if (unique < 2 || times_read_again_ >= 4 + reads_ / 8 || previous_[0].entry.ordinal == 0 ||
        previous_[0].at != previous_read_.at)
      return false;
    // The kernel's number for the read's first record counts the records
    // before it then, this process's markers among them, which the reads
    // never handed out; where the reads handed out fewer or more (records
    // skipped or taken meanwhile), as many lines of the read's own length
    // each make up the difference.
    const unsigned long long before = previous_[0].entry.ordinal - 1;
    const size_t others =
        static_cast<size_t>(before - std::min<unsigned long long>(before, previous_read_.markers));
    const size_t line_bytes = (current_read_.at - previous_read_.at) / previous_.size();
    size_t offset = previous_read_.bytes;
    if (others >= previous_read_.records)
      offset += (others - previous_read_.records) * line_bytes;
    else
      offset -= std::min(offset, (previous_read_.records - others) * line_bytes);
    sources.drop_markers();
    markers_taken_ = 0;
    marked_ = false;
    // A byte before it, so that a line starting there is the first whole one.
    if (!sources.read_table_from(offset > 0 ? offset - 1 : 0)) {
      joined_ = false;
      return false;
    }
    times_read_again_++;
    read_again_ = true;
    ending_ = false;
    within_a_line_ = offset > 0;
    current_.clear();
    current_read_ = ReadStart{at, 0, 0, 0};
    return true;
  }

  // Lines that no two locks held at one moment can share.
  static bool one_of_a_kind(const LockEntry &e) {
    return !e.waiting && !e.breaking &&
           (e.kind == LockKind::posix ||
            (e.mode == LockMode::write && (e.kind == LockKind::flock || e.kind == LockKind::ofd)));
  }

  // How many lines of LAST's start repeat the end of FIRST, from FIRST's
  // line FROM on, among them NEEDED that no two locks can share; 0 where
  // none do.
  static size_t meeting(const Array<Line> &first, const Array<Line> &last, size_t needed,
                        size_t &from) {
    if (last.size() == 0)
      return 0;
    for (from = 0; from < first.size(); from++) {
      if (!same_lock_line(first[from].entry, last[0].entry))
        continue;
      // The run may end the read, or fill it: the records after it on the
      // table may have gone meanwhile.
      const size_t n = std::min(first.size() - from, last.size());
      size_t unique = 0;
      bool same = true;
      for (size_t i = 0; same && i < n; i++) {
        same = same_lock_line(first[from + i].entry, last[i].entry);
        unique += one_of_a_kind(last[i].entry) ? 1 : 0;
      }
      if (same && unique >= needed)
        return n;
    }
    return 0;
  }

  size_t page_;
  Array<Line> previous_, current_; // the held lines of the last two reads
  ReadStart previous_read_, current_read_;
  size_t markers_ = least_markers, markers_taken_ = 0;
  int reads_ = 0, times_read_again_ = 0;
  bool cut_ = false, marked_ = false, ending_ = false, joined_ = true, ok_ = true;
  bool read_again_ = false, within_a_line_ = false;
};

bool read_table(LockSources &sources, LineReader &lines, unsigned long long inode, Table &table) {
  if (!sources.open_table())
    return false;
  bool ok = true;
  Seams seams(sources.page_size());
  size_t last_bytes = 0, handed_out = 0;
  bool last_cut = false;
  const bool read = lines.read_lines(
      [&](char *buffer, size_t size) {
        if (table.reads > 0)
          seams.before_read(sources, last_bytes, last_cut, handed_out);
        ssize_t n = sources.read(buffer, size);
        // The rest of a line read again from within it is not a line: the
        // read starts after it, and goes on where that was all it held.
        for (bool within = seams.within_a_line(); within && n > 0;) {
          const auto *newline =
              static_cast<char *>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
          if (newline != nullptr) {
            within = false;
            const auto rest = static_cast<size_t>(buffer + n - (newline + 1));
            std::memmove(buffer, newline + 1, rest);
            if (rest > 0) {
              n = static_cast<ssize_t>(rest);
              break;
            }
          }
          n = sources.read(buffer, size);
        }
        if (n > 0) {
          table.reads++;
          last_bytes = static_cast<size_t>(n);
          last_cut = buffer[n - 1] != '\n';
        }
        return n;
      },
      [&](const char *line, size_t length) {
        const size_t at = handed_out;
        handed_out += length + 1;
        LockEntry entry;
        if (!parse_lock_line(line, length, entry))
          return;
        seams.line(entry, at);
        if (sources.is_marker(entry))
          return;
        table.entries++;
        if (entry.file.inode == inode)
          ok = ok && table.lines.push(TableLine{entry, table.reads});
      });
  sources.close_text();
  sources.drop_markers();
  table.joined = seams.joined();
  if (read && !ok)
    errno = ENOMEM;
  return read && ok;
}

// How many locks a run of identical table lines stands for.  A record that
// moves between two reads is handed out twice, and one read never hands out
// a record twice: identical lines in one read are that many locks, in two
// reads perhaps one lock read twice.  Two identical exclusive lines, and two
// identical record locks of one process, cannot be two locks.
inline size_t locks_in_run(const TableLine *first, const TableLine *last) {
  size_t most = 0;
  for (const TableLine *at = first; at != last;) {
    const TableLine *same_read = at;
    while (same_read != last && same_read->read == at->read)
      same_read++;
    most = std::max(most, static_cast<size_t>(same_read - at));
    at = same_read;
  }
  const LockEntry &e = first->entry;
  const bool one_at_most = !e.waiting && (e.kind == LockKind::posix || e.mode == LockMode::write);
  return one_at_most ? std::min<size_t>(most, 1) : most;
}

// What the descriptors of the processes that have the file open show.
struct Descriptors {
  Array<Seen> seen;      // the held locks
  Array<long> inspected; // the processes whose descriptors were read
  Array<Seen> open;      // each descriptor of the file: its process as holder, its number
};

// The lock lines of the descriptors of process pid that refer to the file.
// A process that ends meanwhile takes its locks along: a read that fails
// loses nothing held throughout.
bool read_process(LockSources &sources, LineReader &lines, const struct stat &file, long pid,
                  Descriptors &found) {
  if (sources.open_descriptors(pid) != Access::open)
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
      entry.holder = pid;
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
// over every process is taken where the table cannot name a holder (an open
// file description lock gives pid -1), where it costs no more than the
// table's reading did, and where two reads of the table may not have met: a
// record skipped between them took its holder's only mention along, and
// each descriptor shows its locks as they are at one moment.
bool read_descriptors(LockSources &sources, LineReader &lines, const struct stat &file,
                      const Table &table, Descriptors &found) {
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
  if (unnamed || !table.joined ||
      descriptors_at_most(sources, table.entries / entries_per_descriptor)) {
    if (!sources.open_processes())
      return false;
    for (long pid = sources.next_process(); pid > 0; pid = sources.next_process())
      if (!read_process(sources, lines, file, pid, found))
        return false;
    return true;
  }
  // A comparator of its own: libc++ would sort plain longs in its shared
  // library, which the command does not link.
  std::sort(named.begin(), named.end(), [](long a, long b) { return a < b; });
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
  // The process that took a flock(2) lock is the one to name: it sorts first.
  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    if (line_before(a.entry, b.entry) || line_before(b.entry, a.entry))
      return line_before(a.entry, b.entry);
    const bool a_took = a.entry.holder == a.entry.pid, b_took = b.entry.holder == b.entry.pid;
    if (a_took != b_took)
      return a_took;
    return a.entry.holder != b.entry.holder ? a.entry.holder < b.entry.holder : a.fd < b.fd;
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
        const bool a_took = a.entry.holder == a.entry.pid, b_took = b.entry.holder == b.entry.pid;
        if (a_took != b_took)
          return a_took;
        return a.entry.holder != b.entry.holder ? a.entry.holder < b.entry.holder : a.fd < b.fd;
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

} // namespace

bool list_locks(LockSources &sources, const struct stat &file, Array<LockEntry> &out) {
  out.clear();
  LineReader lines;
  Table table;
  if (!read_table(sources, lines, static_cast<unsigned long long>(file.st_ino), table))
    return false;
  Descriptors found;
  if (!read_descriptors(sources, lines, file, table, found)) {
    errno = ENOMEM;
    return false;
  }
  Array<Seen> &seen = found.seen;

  // The table names the file as the kernel does, which a descriptor's own
  // lock lines give best: some filesystems report another device to stat.
  // Where no descriptor shows it, the superblock of the file's mount is
  // asked, and a line on either device is the file's: stat's device is no
  // other file's either.
  FileId id{::major(file.st_dev), ::minor(file.st_dev),
            static_cast<unsigned long long>(file.st_ino)};
  FileId mounted = id;
  if (seen.size() > 0)
    id = mounted = seen[0].entry.file;
  Array<TableLine> &ours = table.lines;
  if (seen.size() == 0 && std::any_of(ours.begin(), ours.end(), [&id](const TableLine &t) {
        return !same_file(t.entry.file, id);
      }))
    sources.table_device(mounted.major, mounted.minor);
  size_t kept = 0;
  for (const TableLine &t : ours)
    if (same_file(t.entry.file, id) || same_file(t.entry.file, mounted))
      ours[kept++] = t;
  ours.truncate(kept);
  name_blockers(ours, seen);
  std::sort(ours.begin(), ours.end(), [](const TableLine &a, const TableLine &b) {
    if (a.entry.waiting != b.entry.waiting)
      return b.entry.waiting;
    if (line_before(a.entry, b.entry) || line_before(b.entry, a.entry))
      return line_before(a.entry, b.entry);
    return a.read < b.read;
  });
  auto run_end = [&ours](size_t i) {
    size_t run = i + 1;
    while (run < ours.size() && same_lock_line(ours[run].entry, ours[i].entry))
      run++;
    return run;
  };
  auto table_count = [&](const LockEntry &e) {
    // Held lines sort first, and in line order among themselves.
    const TableLine *at =
        std::lower_bound(ours.begin(), ours.end(), e, [](const TableLine &t, const LockEntry &k) {
          return !t.entry.waiting && line_before(t.entry, k);
        });
    if (at == ours.end() || !same_lock_line(at->entry, e))
      return size_t{0};
    return locks_in_run(at, ours.begin() + run_end(static_cast<size_t>(at - ours.begin())));
  };
  drop_repeats(sources, seen, table_count);

  std::sort(seen.begin(), seen.end(), [](const Seen &a, const Seen &b) {
    if (a.entry.holder != b.entry.holder)
      return a.entry.holder < b.entry.holder;
    return line_before(a.entry, b.entry);
  });
  bool ok = true;
  for (Seen &s : seen) {
    sources.command(s.entry.holder, s.entry.command, sizeof s.entry.command);
    ok = ok && out.push(s.entry);
  }

  // A record that the table skipped between two reads took its waiters
  // along, and shows as a held lock that the descriptors show and the table
  // does not (or one taken since: no harm either way).  Then the waiters of
  // the processes that have the file open come from their waiting threads,
  // and the table's only for the rest.
  bool skipped = false;
  for (const Seen &s : seen)
    skipped = skipped || table_count(s.entry) == 0;
  Array<LockEntry> called;
  Array<long> covered;
  if (skipped) {
    Array<Seen> &open = found.open;
    std::sort(open.begin(), open.end(), [](const Seen &a, const Seen &b) {
      return a.entry.holder != b.entry.holder ? a.entry.holder < b.entry.holder : a.fd < b.fd;
    });
    ok = ok && read_waiting_calls(sources, open, id, called, covered);
    std::sort(called.begin(), called.end(), line_before);
    std::sort(covered.begin(), covered.end(), [](long a, long b) { return a < b; });
  }
  Array<LockEntry> waiters;
  for (const LockEntry &c : called)
    ok = ok && waiters.push(c);

  // The held locks that no descriptor shows, then the requests waiting:
  // each run of identical table lines, less the locks the descriptors
  // account for.
  Array<LockEntry> listed;
  for (const Seen &s : seen)
    ok = ok && listed.push(s.entry);
  std::sort(listed.begin(), listed.end(), line_before);
  size_t f = 0; // through the held locks already listed, in line order
  for (size_t i = 0; ok && i < ours.size();) {
    const size_t run = run_end(i);
    const LockEntry &line = ours[i].entry;
    size_t accounted = 0;
    if (!line.waiting) {
      while (f < listed.size() && line_before(listed[f], line))
        f++;
      while (f < listed.size() && same_lock_line(listed[f], line))
        f++, accounted++;
    } else if (skipped) {
      if (line.pid > 0 && std::binary_search(covered.begin(), covered.end(), line.pid))
        accounted = run - i;
      else
        accounted = static_cast<size_t>(
            std::count_if(called.begin(), called.end(),
                          [&line](const LockEntry &c) { return same_lock_line(c, line); }));
    }
    for (size_t n = accounted; ok && n < locks_in_run(ours.begin() + i, ours.begin() + run); n++) {
      LockEntry entry = line;
      entry.holder = entry.pid > 0 ? entry.pid : -1;
      entry.unseen = !entry.waiting;
      ok = entry.waiting ? waiters.push(entry) : out.push(entry);
    }
    i = run;
  }
  std::sort(waiters.begin(), waiters.end(), [](const LockEntry &a, const LockEntry &b) {
    return line_before(a, b) || (!line_before(b, a) && a.holder < b.holder);
  });
  for (const LockEntry &w : waiters)
    ok = ok && out.push(w);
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
