// SPDX-License-Identifier: MIT
#include "lock_table.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Parses one line of /proc/locks: "1: POSIX  ADVISORY  WRITE 4242 08:01:1234
// 0 EOF", or for a request waiting for that lock "1: -> POSIX  ADVISORY ...".
// False for a line of another file, or one that is not an entry.
bool parse_lock_line(const char *line, const struct stat &file, LockEntry &entry) {
  const char *rest = std::strchr(line, ':');
  if (rest == nullptr)
    return false;
  rest += std::strspn(rest + 1, " ") + 1;
  entry = LockEntry{};
  entry.waiting = std::strncmp(rest, "->", 2) == 0;
  if (entry.waiting)
    rest += 2;
  unsigned major, minor;
  unsigned long long inode;
  // NOLINTNEXTLINE(cert-err34-c): the kernel's own format; the count of fields is checked
  if (std::sscanf(rest, "%15s %*s %15s %ld %x:%x:%llu %23s %23s", entry.kind, entry.type,
                  &entry.pid, &major, &minor, &inode, entry.start, entry.end) != 8)
    return false;
  return major == ::major(file.st_dev) && minor == ::minor(file.st_dev) && inode == file.st_ino;
}

bool same_entry(const LockEntry &a, const LockEntry &b) {
  return a.waiting == b.waiting && a.pid == b.pid && std::strcmp(a.kind, b.kind) == 0 &&
         std::strcmp(a.type, b.type) == 0 && std::strcmp(a.start, b.start) == 0 &&
         std::strcmp(a.end, b.end) == 0;
}

// Doubles an array made with malloc, or gives it `first` elements.
template <typename T> bool grow(T *&array, size_t &capacity, size_t first = 16) {
  const size_t wanted = capacity == 0 ? first : capacity * 2;
  void *grown = std::realloc(array, wanted * sizeof *array);
  if (grown == nullptr)
    return false;
  array = static_cast<T *>(grown);
  capacity = wanted;
  return true;
}

size_t occurrences(const LockEntry &entry, const LockEntry *among, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; i++)
    n += same_entry(among[i], entry) ? 1 : 0;
  return n;
}

// The length of the line at text[at], its newline included.
size_t line_length_at(const char *text, size_t length, size_t at) {
  const auto *newline = static_cast<const char *>(std::memchr(text + at, '\n', length - at));
  return newline == nullptr ? length - at : static_cast<size_t>(newline - (text + at)) + 1;
}

bool at_end(int fd, off_t offset) {
  char probe[1];
  ssize_t n;
  do
    n = ::pread(fd, probe, sizeof probe, offset);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

} // namespace

LockEntries::~LockEntries() {
  std::free(entries_);
  std::free(kept_);
  std::free(chunk_);
  std::free(records_);
}

// The kernel hands out /proc/locks a page per read, and each read goes on
// from an ordinal position: a lock taken or dropped on any file between two
// reads shifts the rest, so that a plain reading may list an entry twice or
// miss it.  The table's order does hold still, though: new locks go in at
// the head of a list and the rest keep their order.  So each read starts
// half a read before the last record taken, finds that record again by its
// text, and goes on after it, wherever it now stands; a reading that cannot
// find it starts over.  That record may have been dropped and taken again
// elsewhere, text and all, so two such readings are joined: an entry counts
// as often as either lists it, and a held record lock once, since one
// process's record locks on a file never overlap.  Should the readings keep
// failing, a plain one has to do.  A lock dropped meanwhile may still be
// listed, as it would be had it been dropped just after.  False with errno
// set if the table cannot be read.
bool LockEntries::read(const struct stat &file) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  constexpr int most_readings = 64, readings_joined = 2;
  int whole = 0;
  bool ok = true;
  for (int n = 0; ok && n < most_readings && whole < readings_joined; n++) {
    const Reading reading = read_table(fd, file, true);
    ok = reading != Reading::failed;
    if (reading != Reading::whole)
      continue;
    if (whole++ == 0)
      keep_entries();
    else
      ok = join_kept_entries();
  }
  if (ok && whole == 0)
    ok = read_table(fd, file, false) == Reading::whole;
  else if (ok && whole == 1)
    swap_kept_entries();
  if (ok)
    drop_repeated_record_locks();
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// One reading of the table from its start.  A plain one reads on from
// where the last read ended; a checked one is spoilt when the record it
// goes on from cannot be found again.
LockEntries::Reading LockEntries::read_table(int fd, const struct stat &file, bool checked) {
  // Where to look when a read misses the record: half a page to either side
  // of where it was, then a page, then half a page more.
  constexpr off_t search_step = 2048;
  constexpr int most_searches = 6;
  constexpr int most_reads = 1 << 16;
  count_ = 0;
  anchor_length_ = 0;
  off_t offset = 0, expected = 0; // where a read goes, and where it went before any search
  int searches = 0;
  for (int reads = 0; reads < most_reads; reads++) {
    if (chunk_capacity_ == 0 && !grow(chunk_, chunk_capacity_, size_t{64} * 1024))
      return Reading::failed;
    const ssize_t n = ::pread(fd, chunk_, chunk_capacity_, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Reading::failed;
    const auto got = static_cast<size_t>(n);
    if (got == chunk_capacity_) {
      // The kernel may hold more of this read than fits: read it all again
      // with room to spare.
      if (!grow(chunk_, chunk_capacity_))
        return Reading::failed;
      count_ = 0, anchor_length_ = 0, offset = expected = 0, searches = 0;
      continue;
    }
    if (!checked) {
      if (got == 0)
        return Reading::whole;
      if (!take_entries(chunk_, got, file))
        return Reading::failed;
      offset += static_cast<off_t>(got);
      continue;
    }
    if (!split_records(got))
      return Reading::failed;
    size_t next = 0; // the first record not yet taken
    if (anchor_length_ > 0) {
      const size_t anchor = find_anchor(offset);
      if (anchor == record_count_) {
        if (++searches > most_searches)
          return Reading::spoilt;
        const off_t step = (searches + 1) / 2 * search_step;
        offset = searches % 2 == 1 ? (expected > step ? expected - step : 0) : expected + step;
        continue;
      }
      searches = 0;
      next = anchor + 1;
      if (next == record_count_ && anchor > 1) {
        // Nothing after it in this read: read again from just before it.
        offset = expected = offset + static_cast<off_t>(records_[anchor - 1].start);
        continue;
      }
      if (next == record_count_)
        // The end of the table, or a record too big to come in one read
        // after it.
        return at_end(fd, offset + static_cast<off_t>(got)) ? Reading::whole : Reading::spoilt;
    } else if (record_count_ == 0) {
      return Reading::whole;
    }
    const size_t from = records_[next].start;
    if (!take_entries(chunk_ + from, got - from, file))
      return Reading::failed;
    const Record &last = records_[record_count_ - 1];
    if (last.length > sizeof anchor_)
      return Reading::spoilt;
    std::memcpy(anchor_, last.text, last.length);
    anchor_length_ = last.length;
    // The next read starts half this one's records before the last, room
    // for as many locks taken or dropped ahead of it in between.
    offset = expected = offset + static_cast<off_t>(records_[record_count_ / 2].start);
  }
  return Reading::spoilt;
}

// The records of chunk_[0, length), into records_; false if out of memory.
bool LockEntries::split_records(size_t length) {
  record_count_ = 0;
  for (size_t at = 0; at < length;) {
    const char *line = chunk_ + at;
    const size_t line_length = line_length_at(chunk_, length, at);
    const auto *colon = static_cast<const char *>(std::memchr(line, ':', line_length));
    if (colon != nullptr) {
      const char *line_end = line + line_length;
      const char *text = std::find_if(colon + 1, line_end, [](char c) { return c != ' '; });
      const bool waiting = line_end - text >= 2 && text[0] == '-' && text[1] == '>';
      if (!waiting) {
        if (record_count_ == record_capacity_ && !grow(records_, record_capacity_))
          return false;
        records_[record_count_++] = Record{at, text, static_cast<size_t>(line_end - text)};
      }
    }
    at += line_length;
  }
  return true;
}

// The index of the record with the anchor's text, or record_count_ if it is
// not there.  A read that lands within a record begins with the rest of it as
// the kernel saw the table a moment before the records that follow, so the
// first record counts only in a read from the start of the table.
size_t LockEntries::find_anchor(off_t offset) const {
  for (size_t i = offset == 0 ? 0 : 1; i < record_count_; i++)
    if (records_[i].length == anchor_length_ &&
        std::memcmp(records_[i].text, anchor_, anchor_length_) == 0)
      return i;
  return record_count_;
}

bool LockEntries::take_entries(char *text, size_t length, const struct stat &file) {
  for (size_t at = 0; at < length;) {
    char *line = text + at;
    const size_t line_length = line_length_at(text, length, at);
    // The kernel ends each line with a newline, which ends it for the parse
    // here; a line without one is cut off and stands for no entry.
    char &newline = line[line_length - 1];
    LockEntry entry;
    bool ours = false;
    if (newline == '\n' && line_length < 256) {
      newline = '\0';
      ours = parse_lock_line(line, file, entry);
      newline = '\n';
    }
    if (ours && !append(entry))
      return false;
    at += line_length;
  }
  return true;
}

bool LockEntries::append(const LockEntry &entry) {
  if (count_ == capacity_ && !grow(entries_, capacity_))
    return false;
  entries_[count_++] = entry;
  return true;
}

// Sets the entries aside, for the next reading to be joined with.
void LockEntries::keep_entries() {
  swap_kept_entries();
  count_ = 0;
}

void LockEntries::swap_kept_entries() {
  LockEntry *entries = entries_;
  const size_t count = count_, capacity = capacity_;
  entries_ = kept_, count_ = kept_count_, capacity_ = kept_capacity_;
  kept_ = entries, kept_count_ = count, kept_capacity_ = capacity;
}

// Adds each kept entry that the entries list less often than the kept ones.
bool LockEntries::join_kept_entries() {
  for (size_t i = 0; i < kept_count_; i++) {
    const LockEntry &e = kept_[i];
    if (occurrences(e, entries_, count_) <= occurrences(e, kept_, i) && !append(e))
      return false;
  }
  return true;
}

void LockEntries::drop_repeated_record_locks() {
  size_t kept = 0;
  for (size_t i = 0; i < count_; i++) {
    const LockEntry &e = entries_[i];
    bool repeated = false;
    if (!e.waiting && std::strcmp(e.kind, "POSIX") == 0)
      for (size_t j = 0; j < kept && !repeated; j++)
        repeated = same_entry(entries_[j], e);
    if (!repeated)
      entries_[kept++] = e;
  }
  count_ = kept;
}
