// SPDX-License-Identifier: MIT
#include "table_seams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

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
    verdict_ = Verdict::kept;
    bool at_end = false;
    // Read again from the table's start, a read has nothing to meet.
    const bool first = reads_ == 0 || (read_again_ && !within_a_line_);
    within_a_line_ = false;
    if (!first) {
      // Past the end, with no markers taken, a read that repeats only what
      // the last one ended with needs only one line to show it: every record
      // held then was handed out already, and none can have been skipped.
      size_t from = 0;
      size_t repeated = meeting(previous_, current_, ending_ ? 1 : 2, from);
      if (ending_ && repeated != current_.size())
        repeated = meeting(previous_, current_, 2, from);
      // The markers moved every record after them on by as many places: a
      // repetition much shorter means that many locks before the seam went
      // meanwhile, and the lines repeated may be locks dropped and taken
      // again at the head of the next CPU's list.
      const size_t least = (std::min(taken_before_current_, previous_.size()) + 1) / 2;
      if (repeated < least)
        repeated = 0;
      // Where nothing proves the seam, the lines that the read starts with
      // and the last one ended with, as they stand, are taken for repeated:
      // the likeliest reading, not a proven one (a read again starts within
      // the last read that met, and repeats as much of it as it can).
      const size_t guessed = repeated > 0 ? repeated : overlap_at_most(previous_.size());
      if (repeated == 0 && joined_ && !cut_ && !cut && !read_again_ && read_again(sources, at))
        return;
      joined_ = joined_ && repeated > 0 && !cut_;
      at_end = repeated == current_.size();
      ending_ = at_end;
      if (repeated > 0) {
        current_read_.records = previous_read_.records + from;
        current_read_.bytes = previous_read_.bytes + (previous_[from].at - previous_read_.at);
      }
      if (guessed > 0) {
        repeats_until_ = guessed < current_.size() ? current_[guessed].at : at;
        verdict_ = Verdict::repeats;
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
    taken_before_current_ = static_cast<size_t>(taken);
    markers_taken_ += static_cast<size_t>(taken);
    current_read_.markers = markers_taken_;
    joined_ = joined_ && (marked_ || at_end);
  }

  // What became of the lines of the read that the last before_read judged.
  enum class Verdict {
    kept,           // new all of them, as far as can be told
    repeats,        // those starting before repeats_until() the read before handed out
    taken_back,     // the table is read again from further back: the read's are dropped
    pass_taken_back // read again from the table's start: every read's are dropped
  };
  Verdict verdict() const { return verdict_; }
  size_t repeats_until() const { return repeats_until_; }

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
  // Each read again formats the table up to where it starts, under the
  // semaphore that every lock call takes: a pass that needs more is read
  // again whole.
  static constexpr int most_reads_again = 2;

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
    if (unique < 2 || times_read_again_ >= most_reads_again || previous_[0].entry.ordinal == 0 ||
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
    taken_before_current_ = 0;
    marked_ = false;
    // A byte before it, so that a line starting there is the first whole one.
    if (!sources.read_table_from(offset > 0 ? offset - 1 : 0)) {
      joined_ = false;
      return false;
    }
    times_read_again_++;
    read_again_ = true;
    ending_ = false;
    verdict_ = offset > 0 ? Verdict::taken_back : Verdict::pass_taken_back;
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

  // The most lines, MOST at most, that the last read's start repeats of
  // the end of the read before, line for line.
  size_t overlap_at_most(size_t most) const {
    const size_t n = std::min({most, previous_.size(), current_.size()});
    for (size_t overlap = n; overlap > 0; overlap--) {
      const size_t from = previous_.size() - overlap;
      size_t i = 0;
      while (i < overlap && same_lock_line(previous_[from + i].entry, current_[i].entry))
        i++;
      if (i == overlap)
        return overlap;
    }
    return 0;
  }

  // How many lines of LAST's start repeat the end of FIRST, from FIRST's
  // line FROM on, among them NEEDED that no two locks can share at one
  // moment; 0 where none do.  Where a record may have been skipped, one such
  // line proves nothing: a lock dropped and taken again shows as it did.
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
  Verdict verdict_ = Verdict::kept;
  size_t repeats_until_ = 0;
  size_t taken_before_current_ = 0; // the markers taken right before the last read
};

// Marks or drops the lines of the read that the seams judged last.
void settle_read(const Seams &seams, Table &table) {
  Array<TableLine> &lines = table.lines;
  size_t first = lines.size();
  while (first > 0 && lines[first - 1].read == table.reads)
    first--;
  switch (seams.verdict()) {
  case Seams::Verdict::kept:
    break;
  case Seams::Verdict::repeats:
    for (size_t i = first; i < lines.size(); i++)
      lines[i].repeat = lines[i].at < seams.repeats_until();
    break;
  case Seams::Verdict::taken_back:
    lines.truncate(first);
    break;
  case Seams::Verdict::pass_taken_back:
    lines.clear();
    table.entries = 0;
    break;
  }
}

} // namespace

bool read_table(LockSources &sources, LineReader &lines, unsigned long long inode, Table &table) {
  if (!sources.open_table())
    return false;
  bool ok = true;
  Seams seams(sources.page_size());
  size_t last_bytes = 0, handed_out = 0;
  bool last_cut = false;
  const bool read = lines.read_lines(
      [&](char *buffer, size_t size) {
        if (table.reads > 0) {
          seams.before_read(sources, last_bytes, last_cut, handed_out);
          settle_read(seams, table);
        }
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
          ok = ok && table.lines.push(TableLine{entry, table.reads, at, false});
      });
  sources.close_text();
  sources.drop_markers();
  table.joined = seams.joined();
  if (read && !ok)
    errno = ENOMEM;
  return read && ok;
}
