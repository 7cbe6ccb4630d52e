// SPDX-License-Identifier: MIT
// The listing of one file's locks against a simulated kernel: a lock table
// handed out a page per read whose records shift between reads, as other
// processes lock and unlock, and the descriptors' own lock lines.
#include "lock_listing.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr long page = 4096;

// A lock line as the kernel writes it, past the ordinal.
std::string line(const char *kind, const char *mode, long pid, const char *file, long long start,
                 const char *end, bool waiting = false) {
  char text[160];
  std::snprintf(text, sizeof text, "%s%-6s ADVISORY  %s %ld %s %lld %s", waiting ? "-> " : "", kind,
                mode, pid, file, start, end);
  return text;
}

// The file the listing is about: the table names it 08:01:1234.
constexpr const char *ours = "08:01:1234";

std::string other_file(int i) {
  return "08:01:" + std::to_string(900000 + i);
}

struct Descriptor {
  bool ours = true;       // refers to the file
  std::string lock_lines; // its fdinfo lock lines, "lock:\t1: ..." each
  int description = 0;    // which open file description it is
};

struct Process {
  bool denied = false;
  std::string command = "app";
  std::map<int, Descriptor> fds;
  std::vector<WaitingCall> waiting; // a thread each, asleep in a lock request
};

// A thread asleep in a request for the file's whole length, through fd.
WaitingCall waits(const char *kind, LockMode mode, long pid, int fd) {
  WaitingCall call;
  call.fd = fd;
  call.known = true;
  LockEntry &r = call.request;
  std::snprintf(r.kind_name, sizeof r.kind_name, "%s", kind);
  r.kind = std::strcmp(kind, "POSIX") == 0   ? LockKind::posix
           : std::strcmp(kind, "FLOCK") == 0 ? LockKind::flock
                                             : LockKind::ofd;
  r.mode = mode;
  r.pid = r.kind == LockKind::ofd ? -1 : pid;
  return call;
}

// The kernel, as far as the listing sees it.
class SimulatedKernel final : public LockSources {
public:
  static constexpr long own_pid = 4242;
  static constexpr const char *marker_file = "00:05:77";

  // A record: a lock's line, then the lines of the requests waiting for it.
  std::vector<std::vector<std::string>> table;
  std::map<long, Process> processes;
  // Called before each read of the table but the first, with its number.
  std::function<void(int, SimulatedKernel &)> between_reads;
  size_t cut_table_at = std::string::npos; // the table ends there, mid-line
  size_t most_per_read = ~size_t{0};       // how much one read hands out at most
  bool kcmp_refused = false;               // as a container's seccomp profile may have it
  int table_reads = 0;
  std::set<long> descriptors_read; // the processes whose descriptors were opened

  bool open_processes() override {
    pid_at_ = processes.begin();
    return true;
  }
  long next_process() override {
    if (pid_at_ == processes.end())
      return -1;
    return (pid_at_++)->first;
  }
  Access open_descriptors(long pid) override {
    auto p = processes.find(pid);
    if (p == processes.end())
      return Access::none;
    if (p->second.denied)
      return Access::none; // another user's, to an ordinary user
    process_ = &p->second;
    fd_at_ = process_->fds.begin();
    descriptors_read.insert(pid);
    return Access::open;
  }
  int next_descriptor() override {
    if (fd_at_ == process_->fds.end())
      return -1;
    return (fd_at_++)->first;
  }
  bool refers_to(int fd, const struct stat &) override { return process_->fds.at(fd).ours; }

  bool open_threads(long pid) override {
    auto p = processes.find(pid);
    if (p == processes.end() || p->second.denied)
      return false;
    threads_ = &p->second;
    thread_at_ = 0;
    threads_opened++;
    return true;
  }
  // A thread per waiting request, then one that waits for nothing.
  long next_thread() override {
    return thread_at_ <= threads_->waiting.size() ? static_cast<long>(++thread_at_) : -1;
  }
  bool waiting_call(long tid, WaitingCall &call) override {
    if (static_cast<size_t>(tid) > threads_->waiting.size())
      return false;
    call = threads_->waiting[static_cast<size_t>(tid) - 1];
    return true;
  }
  int threads_opened = 0;
  // The record that the next read of the table starts with.
  size_t next_record() const { return record_at_; }

  bool open_table() override {
    reading_table_ = true;
    record_at_ = 0;
    table_bytes_ = 0;
    table_reads = 0;
    return true;
  }
  bool open_fdinfo(long pid, int fd) override {
    reading_table_ = false;
    text_ =
        "pos:\t0\nflags:\t02\nmnt_id:\t28\nino:\t1234\n" + processes.at(pid).fds.at(fd).lock_lines;
    text_at_ = 0;
    return true;
  }
  ssize_t read(char *buffer, size_t size) override {
    if (reading_table_ && (text_at_ == text_.size() || rest_of_record_)) {
      // As seq_file does: whole records from the position reached, as many
      // as fit in a page, or the one record that does not; after the rest
      // of a record that an offset fell in, in the same read.
      if (table_reads > 0 && between_reads)
        between_reads(table_reads, *this);
      markers_since_read = 0;
      table_reads++;
      const std::string rest = rest_of_record_ ? text_.substr(text_at_) : std::string();
      rest_of_record_ = false;
      text_.clear();
      text_at_ = 0;
      for (; record_at_ < table.size(); record_at_++) {
        const std::string record = formatted(record_at_);
        if (!text_.empty() && text_.size() + record.size() > page)
          break;
        text_ += record;
      }
      text_.insert(0, rest);
      if (table_bytes_ + text_.size() > cut_table_at)
        text_.resize(cut_table_at - std::min(cut_table_at, table_bytes_));
      table_bytes_ += text_.size();
    }
    const size_t n = std::min({size, text_.size() - text_at_, most_per_read});
    std::memcpy(buffer, text_.data() + text_at_, n);
    text_at_ += n;
    return static_cast<ssize_t>(n);
  }
  void close_text() override {}
  // As seq_file's lseek: the table formatted from its start up to the
  // offset, and the next read hands out the rest of the record there.
  bool refuse_reading_from = false;
  int reads_from_offset = 0;
  bool read_table_from(size_t offset) override {
    if (refuse_reading_from)
      return false;
    reads_from_offset++;
    size_t at = 0;
    text_.clear();
    text_at_ = 0;
    for (record_at_ = 0; at < offset && record_at_ < table.size(); record_at_++) {
      const std::string record = formatted(record_at_);
      if (at + record.size() > offset) {
        text_ = record.substr(offset - at);
        rest_of_record_ = true;
        record_at_++;
        break;
      }
      at += record.size();
    }
    table_bytes_ = offset - text_.size();
    return true;
  }
  size_t page_size() const override { return page; }

  // The listing's own locks, at the head of the table, as a CPU's list takes
  // them; none where the host refuses them.
  bool markers_refused = false;
  int markers_taken = 0;
  int markers_since_read = 0; // taken since the last read, whose records they moved on
  int add_markers(int count) override {
    if (markers_refused)
      return 0;
    markers_since_read += count;
    for (int i = 0; i < count; i++, markers_taken++) {
      const long long at = 2LL * markers_taken;
      insert_marker(line("POSIX", "READ", own_pid, marker_file, at, std::to_string(at).c_str()));
    }
    return count;
  }
  bool is_marker(const LockEntry &entry) const override {
    return entry.pid == own_pid && entry.file.major == 0 && entry.file.minor == 5;
  }
  void drop_markers() override {
    table.erase(std::remove_if(table.begin(), table.end(),
                               [](const auto &record) {
                                 return record[0].find(marker_file) != std::string::npos;
                               }),
                table.end());
  }
  long descriptor_count(long pid) override {
    auto p = processes.find(pid);
    return p == processes.end() || p->second.denied ? 0 : static_cast<long>(p->second.fds.size());
  }
  int compare_descriptions(long pid_a, int fd_a, long pid_b, int fd_b) override {
    comparisons++;
    if (kcmp_refused)
      return description_unknown;
    const int a = processes.at(pid_a).fds.at(fd_a).description;
    const int b = processes.at(pid_b).fds.at(fd_b).description;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  long comparisons = 0;
  bool command(long pid, char *name, size_t size) override {
    auto p = processes.find(pid);
    if (p == processes.end())
      return false;
    std::snprintf(name, size, "%s", p->second.command.c_str());
    return true;
  }

private:
  std::string formatted(size_t at) const {
    std::string record;
    for (const std::string &l : table[at])
      record += std::to_string(at + 1) + ": " + l + "\n";
    return record;
  }
  void insert_marker(std::string text) { table.insert(table.begin(), {std::move(text)}); }
  Process *threads_ = nullptr;
  size_t thread_at_ = 0;
  std::map<long, Process>::iterator pid_at_;
  Process *process_ = nullptr;
  std::map<int, Descriptor>::iterator fd_at_;
  bool reading_table_ = false, rest_of_record_ = false;
  size_t record_at_ = 0, table_bytes_ = 0;
  std::string text_;
  size_t text_at_ = 0;
};

std::string fdinfo(const std::vector<std::string> &lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); i++)
    text += "lock:\t" + std::to_string(i + 1) + ": " + lines[i] + "\n";
  return text;
}

// Pages of locks of another process on other files.
void add_other_locks(SimulatedKernel &k, int count) {
  for (int i = 0; i < count; i++)
    k.table.push_back({line("POSIX", "WRITE", 7, other_file(i).c_str(), i, "EOF")});
}

// The listing, a line per lock: KIND MODE START END HOLDER STATE.
std::vector<std::string> listing(SimulatedKernel &k) {
  struct stat st {};
  st.st_dev = makedev(8, 1);
  st.st_ino = 1234;
  Array<LockEntry> out;
  EXPECT_TRUE(list_locks(k, st, out));
  std::vector<std::string> lines;
  for (const LockEntry &e : out) {
    char text[128];
    std::snprintf(text, sizeof text, "%s %d %lld %lld %ld%s%s %s", e.kind_name,
                  static_cast<int>(e.mode), e.start, e.end, e.holder, e.command[0] ? " " : "",
                  e.command, e.waiting ? "waiting" : "held");
    lines.emplace_back(text);
  }
  return lines;
}

// Descriptors enough elsewhere that a walk over them costs more than the
// table's reading does, read again or not.
void add_descriptors_elsewhere(SimulatedKernel &k) {
  for (int fd = 10; fd < 2000; fd++)
    k.processes[7].fds[fd].ours = false;
}

// Holders of the file that every case shares: a shared record lock of
// process 100 that two others wait behind, and an open file description
// lock of process 200, which the table gives as pid -1.
SimulatedKernel with_holders(int locks_before, int locks_after) {
  SimulatedKernel k;
  add_other_locks(k, locks_before);
  k.table.push_back({line("POSIX", "READ", 100, ours, 0, "EOF"),
                     line("POSIX", "WRITE", 101, ours, 0, "EOF", true),
                     line("POSIX", "WRITE", 102, ours, 0, "EOF", true)});
  k.table.push_back({line("OFDLCK", "WRITE", -1, ours, 10, "99")});
  for (int i = 0; i < locks_after; i++)
    k.table.push_back({line("POSIX", "WRITE", 8, other_file(10000 + i).c_str(), 0, "EOF")});
  k.processes[100].command = "reader";
  k.processes[100].fds[3].lock_lines = fdinfo({line("POSIX", "READ", 100, ours, 0, "EOF")});
  k.processes[100].fds[4].ours = false;
  k.processes[101].command = "writer";
  k.processes[101].fds[3] = Descriptor{};
  k.processes[101].waiting.push_back(waits("POSIX", LockMode::write, 101, 3));
  k.processes[102].command = "writer";
  k.processes[102].fds[3] = Descriptor{};
  k.processes[102].waiting.push_back(waits("POSIX", LockMode::write, 102, 3));
  k.processes[200].command = "ofd";
  k.processes[200].fds[5].lock_lines = fdinfo({line("OFDLCK", "WRITE", -1, ours, 10, "99")});
  k.processes[200].fds[5].description = 1;
  k.processes[7].fds[3].ours = false;
  return k;
}

const std::vector<std::string> holders_listed = {
    "POSIX 0 0 -1 100 reader held", "OFDLCK 1 10 99 200 ofd held",
    "POSIX 1 0 -1 101 writer waiting", "POSIX 1 0 -1 102 writer waiting"};

// Each case changes the table between its reads; the locks held throughout
// are listed exactly once whatever it does.
struct ShiftCase {
  const char *name;
  int locks_before, locks_after;
  std::function<void(int, SimulatedKernel &)> between_reads;
};

class TableShifts : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(TableShifts, HeldLocksListedExactlyOnce) {
  SimulatedKernel k = with_holders(GetParam().locks_before, GetParam().locks_after);
  k.between_reads = GetParam().between_reads;
  // The requests waiting throughout too: where the table missed their
  // record, their threads tell.
  EXPECT_EQ(listing(k), holders_listed);
  EXPECT_GT(k.table_reads, 1) << "the case must span reads";
}

// Between two reads, once, where the next record holds TEXT: drops a record
// before the position, so that the next read skips that one.
std::function<void(int, SimulatedKernel &)> skip_once_the_record_of(std::string text,
                                                                    bool &skipped) {
  return [text, &skipped](int, SimulatedKernel &kernel) {
    const size_t next = kernel.next_record();
    if (!skipped && next < kernel.table.size() &&
        kernel.table[next][0].find(text) != std::string::npos) {
      kernel.table.erase(kernel.table.begin());
      skipped = true;
    }
  };
}

// Wherever a read of the table ends, a record dropped before the position
// meanwhile makes the next read skip the record that would have come first:
// the held lock and its waiters with it.  (Here no markers show where two
// reads met, as on a host that refuses them.)  The waiters are listed once all
// the same, from their threads; and the threads are not looked at where the
// table missed nothing.
TEST(LockListing, WaitersOfARecordSkippedBetweenReadsAreListedOnce) {
  int skips = 0;
  for (int before = 40; before < 120; before++) {
    SCOPED_TRACE(before);
    SimulatedKernel k = with_holders(before, 150);
    k.markers_refused = true; // nothing shows where two reads met
    bool skipped = false;
    k.between_reads = skip_once_the_record_of(ours, skipped);
    EXPECT_EQ(listing(k), holders_listed);
    skips += skipped;
    if (!skipped) {
      EXPECT_EQ(k.threads_opened, 0);
    }
  }
  EXPECT_GT(skips, 0) << "no case put the record at the start of a read";
}

// Where every holder has a pid in the table, a record skipped between two
// reads takes its holder's only mention along: a table of more than one read
// does not name every holder for sure, and every process is looked at.
TEST(LockListing, AHolderWhoseRecordTheTableSkippedIsListed) {
  int skips = 0;
  for (int before = 40; before < 120; before++) {
    SCOPED_TRACE(before);
    SimulatedKernel k = with_holders(before, 150);
    k.table.erase(std::find_if(k.table.begin(), k.table.end(), [](const auto &record) {
      return record[0].find("OFDLCK") != std::string::npos;
    }));
    k.processes.erase(200);
    add_descriptors_elsewhere(k);
    k.markers_refused = true; // nothing shows where two reads met
    bool skipped = false;
    k.between_reads = skip_once_the_record_of(ours, skipped);
    EXPECT_EQ(listing(k), (std::vector<std::string>{"POSIX 0 0 -1 100 reader held",
                                                    "POSIX 1 0 -1 101 writer waiting",
                                                    "POSIX 1 0 -1 102 writer waiting"}));
    skips += skipped;
  }
  EXPECT_GT(skips, 0) << "no case put the record at the start of a read";
}

// Where the table skipped another record, a waiter that it did list and
// whose thread cannot be read (Yama's ptrace_scope) is kept as it lists it.
TEST(LockListing, WaitersWhoseThreadsCannotBeReadAreListedFromTheTable) {
  int skips = 0;
  for (int before = 40; before < 120; before++) {
    SCOPED_TRACE(before);
    SimulatedKernel k = with_holders(before, 150);
    k.processes[101].waiting[0].fd = -1;
    k.markers_refused = true; // nothing shows where two reads met
    bool skipped = false;
    k.between_reads = skip_once_the_record_of("OFDLCK", skipped);
    EXPECT_EQ(listing(k), holders_listed);
    skips += skipped;
  }
  EXPECT_GT(skips, 0) << "no case put the record at the start of a read";
}

void insert_at_head(SimulatedKernel &k, int count) {
  for (int i = 0; i < count; i++)
    k.table.insert(k.table.begin(),
                   {line("FLOCK", "WRITE", 9, other_file(5000 + i).c_str(), 0, "EOF")});
}

void remove_from_head(SimulatedKernel &k, size_t count) {
  k.table.erase(k.table.begin(), k.table.begin() + static_cast<long>(count));
}

// The holders that every case shares, less the open file description lock:
// the table names each, and a crowd of processes that hold nothing of the
// file's.
SimulatedKernel with_named_holders(int locks_before, int locks_after) {
  SimulatedKernel k = with_holders(locks_before, locks_after);
  k.table.erase(std::find_if(k.table.begin(), k.table.end(), [](const auto &record) {
    return record[0].find("OFDLCK") != std::string::npos;
  }));
  k.processes.erase(200);
  for (long pid = 1000; pid < 1100; pid++)
    k.processes[pid].fds[3].ours = false;
  return k;
}

const std::vector<std::string> named_holders_listed = {"POSIX 0 0 -1 100 reader held",
                                                       "POSIX 1 0 -1 101 writer waiting",
                                                       "POSIX 1 0 -1 102 writer waiting"};

// Drops the first lock on another file, which lies before the position.
void drop_one_before(SimulatedKernel &k) {
  k.table.erase(std::find_if(k.table.begin(), k.table.end(), [](const auto &record) {
    return record[0].find("08:01:9") != std::string::npos;
  }));
}

// Between two reads, once, where a record holding TEXT that no read has
// handed out yet lies near the position: drops as many records before the
// position as make the next read start past it.
std::function<void(int, SimulatedKernel &)> skip_unread_record_of(std::string text, bool &skipped) {
  return [text, &skipped](int, SimulatedKernel &kernel) {
    // The records that the markers moved on were handed out already.
    const size_t unread = kernel.next_record() + static_cast<size_t>(kernel.markers_since_read);
    for (size_t at = unread; !skipped && at < std::min(unread + 20, kernel.table.size()); at++)
      if (kernel.table[at][0].find(text) != std::string::npos) {
        for (size_t i = kernel.next_record(); i <= at; i++)
          drop_one_before(kernel);
        skipped = true;
      }
  };
}

// The markers show where two reads met, whether the table stays put or a
// lock before the position goes and others come between every two reads:
// each lock is listed once, and only the processes that the table names are
// looked at, however many reads it takes and wherever the file's record
// falls in them.
TEST(LockListing, WhereTheReadsMetOnlyTheNamedProcessesAreLookedAt) {
  const std::pair<const char *, std::function<void(int, SimulatedKernel &)>> cases[] = {
      {"quiet", nullptr},
      {"churning",
       [](int n, SimulatedKernel &k) {
         if (n > 6)
           return;
         drop_one_before(k);
         insert_at_head(k, 2);
       }},
      {"dropping three a read", [](int n, SimulatedKernel &k) {
         for (int i = 0; n <= 6 && i < 3; i++)
           drop_one_before(k);
       }}};
  for (const auto &[name, between_reads] : cases)
    for (int before = 40; before < 120; before++) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(before));
      SimulatedKernel k = with_named_holders(before, 150);
      k.between_reads = between_reads;
      EXPECT_EQ(listing(k), named_holders_listed);
      EXPECT_GT(k.table_reads, 3);
      EXPECT_EQ(k.descriptors_read, (std::set<long>{100, 101, 102}));
      EXPECT_EQ(k.threads_opened, 0);
      EXPECT_TRUE(std::none_of(k.table.begin(), k.table.end(), [](const auto &record) {
        return record[0].find(SimulatedKernel::marker_file) != std::string::npos;
      })) << "markers left behind";
    }
}

// More locks dropped before the position than there are markers: the next
// read repeats nothing, and may have skipped a holder's only record, which
// here it does.  The table is read again from within the last read that
// met, which then meets it: the holder is found with only the processes
// that the table names looked at.  Where the host will not read the table
// from there, every process is looked at, and the holder is found all the
// same.
TEST(LockListing, ReadsThatDidNotMeetAreReadAgainFromFurtherBack) {
  for (const bool refused : {false, true}) {
    int skips = 0;
    for (int before = 40; before < 120; before++) {
      SCOPED_TRACE(std::to_string(before) + (refused ? " refused" : ""));
      SimulatedKernel k = with_named_holders(before, 150);
      add_descriptors_elsewhere(k);
      k.refuse_reading_from = refused;
      bool skipped = false;
      k.between_reads = skip_unread_record_of(ours, skipped);
      EXPECT_EQ(listing(k), named_holders_listed);
      skips += skipped;
      if (!skipped)
        continue;
      if (refused) {
        EXPECT_EQ(k.descriptors_read.count(1000), 1U);
      } else {
        EXPECT_EQ(k.reads_from_offset, 1);
        EXPECT_EQ(k.descriptors_read, (std::set<long>{100, 101, 102}));
      }
    }
    EXPECT_GT(skips, 0) << "no case put the record at the start of a read";
  }
}

// Locks taken at the table's head all the while, where the first read
// starts: read again from there, the table needs nothing to meet, and the
// holder whose record was skipped is found with only the named processes
// looked at.
TEST(LockListing, ReadAgainFromTheStartNeedsNothingToMeet) {
  int skips = 0;
  for (int before = 60; before < 100; before++) {
    SCOPED_TRACE(before);
    SimulatedKernel k = with_named_holders(before, 150);
    add_descriptors_elsewhere(k);
    bool skipped = false;
    auto skip = skip_unread_record_of(ours, skipped);
    k.between_reads = [&skip](int n, SimulatedKernel &kernel) {
      skip(n, kernel);
      if (n <= 2)
        insert_at_head(kernel, 3);
    };
    EXPECT_EQ(listing(k), named_holders_listed);
    skips += skipped;
    if (skipped && k.reads_from_offset > 0) {
      EXPECT_EQ(k.descriptors_read, (std::set<long>{100, 101, 102}));
    }
  }
  EXPECT_GT(skips, 0) << "no case put the record at the start of a read";
}

// A table whose every seam from the 16th read on fails, with more dropped
// before the position between two reads than markers can make up for (half
// a page of records) and less than a page, though never between the
// kernel's finding an offset and the read from there, which meets: it is
// read again four times and once for every eight reads at most, and then
// every process is looked at.
TEST(LockListing, ReadingAgainIsBoundedByTheReads) {
  SimulatedKernel k = with_named_holders(3000, 400);
  int found_offsets = 0;
  // Dropped at the head, as many taken past the position.
  k.between_reads = [&found_offsets](int n, SimulatedKernel &kernel) {
    if (std::exchange(found_offsets, kernel.reads_from_offset) != kernel.reads_from_offset ||
        n < 16)
      return;
    remove_from_head(kernel, 60);
    for (int i = 0; i < 60; i++)
      kernel.table.push_back(
          {line("POSIX", "WRITE", 9, other_file(20000 + 60 * n + i).c_str(), 0, "EOF")});
  };
  EXPECT_EQ(listing(k), named_holders_listed);
  EXPECT_GT(k.reads_from_offset, 4);
  EXPECT_LE(k.reads_from_offset, 4 + k.table_reads / 8);
  EXPECT_EQ(k.descriptors_read.count(1000), 1U);
}

// Identical shared locks at the start of a read, like the last ones of the
// read before, do not show that the two met: one may stand for another
// that came after the seam, with the file's record skipped between them.
TEST(LockListing, IdenticalSharedLocksDoNotShowWhereTheReadsMet) {
  int skips = 0;
  for (int before = 40; before < 120; before++) {
    SCOPED_TRACE(before);
    // Locks that show where reads met, then the file's record amid shared
    // locks of another file, alike to the letter.
    SimulatedKernel k = with_named_holders(0, 150);
    const auto shared =
        std::vector<std::string>{line("OFDLCK", "READ", -1, "08:01:4321", 0, "EOF")};
    k.table.insert(k.table.begin(), 40, shared);
    k.table.insert(k.table.begin() + 41, 40, shared);
    for (int i = 0; i < before; i++)
      k.table.insert(k.table.begin(), {line("POSIX", "WRITE", 7, other_file(i).c_str(), i, "EOF")});
    bool skipped = false;
    // The read after starts past the file's record, among shared locks
    // like those that ended the last.
    k.between_reads = skip_unread_record_of(ours, skipped);
    EXPECT_EQ(listing(k), named_holders_listed);
    skips += skipped;
  }
  EXPECT_GT(skips, 0) << "no case put the record at the start of a read";
}

// Where the host refuses the markers, no read is known to meet the one
// before: every process is looked at, and the listing is whole all the same.
TEST(LockListing, WithoutMarkersEveryProcessIsLookedAt) {
  SimulatedKernel k = with_named_holders(150, 150);
  k.markers_refused = true;
  EXPECT_EQ(listing(k), named_holders_listed);
  EXPECT_EQ(k.descriptors_read.count(1000), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TableShifts,
    ::testing::Values(ShiftCase{"records_inserted_before_the_position", 150, 150,
                                [](int n, SimulatedKernel &k) {
                                  if (n <= 4)
                                    insert_at_head(k, 30);
                                }},
                      ShiftCase{"records_removed_before_the_position", 150, 150,
                                [](int n, SimulatedKernel &k) {
                                  if (n <= 4)
                                    remove_from_head(k, 30);
                                }},
                      ShiftCase{"the_holders_records_removed_and_taken_again_at_the_head", 150, 150,
                                [](int n, SimulatedKernel &k) {
                                  if (n != 1)
                                    return;
                                  // The records of the file move ahead of the position: a
                                  // reading of the table alone would miss them.
                                  auto ours_first =
                                      std::find_if(k.table.begin(), k.table.end(), [](auto &r) {
                                        return r[0].find(ours) != std::string::npos;
                                      });
                                  std::vector<std::vector<std::string>> moved(ours_first,
                                                                              ours_first + 2);
                                  k.table.erase(ours_first, ours_first + 2);
                                  k.table.insert(k.table.begin(), moved.begin(), moved.end());
                                }},
                      ShiftCase{"the_last_record_removed", 150, 1,
                                [](int, SimulatedKernel &k) { k.table.pop_back(); }},
                      ShiftCase{"everything_else_dropped", 150, 150,
                                [](int, SimulatedKernel &k) {
                                  k.table.erase(std::remove_if(k.table.begin(), k.table.end(),
                                                               [](auto &r) {
                                                                 return r[0].find(ours) ==
                                                                        std::string::npos;
                                                               }),
                                                k.table.end());
                                }}),
    [](const ::testing::TestParamInfo<ShiftCase> &param) { return std::string(param.param.name); });

TEST(LockListing, QuietTableListsEveryLockAndEachWaiterOnce) {
  SimulatedKernel k = with_holders(150, 150);
  EXPECT_EQ(listing(k), holders_listed);
}

TEST(LockListing, OnlyTheProcessesTheTableNamesAreLookedAt) {
  // Without an open file description lock every holder has a name in the
  // table, which fits in one read: the other processes are passed over.
  SimulatedKernel k = with_holders(0, 0);
  k.table.erase(k.table.begin() + 1);
  k.processes.erase(200);
  for (long pid = 1000; pid < 1100; pid++)
    k.processes[pid].fds[3].ours = false;
  EXPECT_EQ(listing(k), (std::vector<std::string>{"POSIX 0 0 -1 100 reader held",
                                                  "POSIX 1 0 -1 101 writer waiting",
                                                  "POSIX 1 0 -1 102 writer waiting"}));
  EXPECT_EQ(k.table_reads, 2); // a page, then the read that gives 0
  EXPECT_EQ(k.descriptors_read, (std::set<long>{100, 101, 102}));
}

TEST(LockListing, LinesCutAcrossReadsAreJoined) {
  SimulatedKernel k = with_holders(20, 20);
  k.most_per_read = 7;
  EXPECT_EQ(listing(k), holders_listed);
}

TEST(LockListing, RecordLongerThanAPageKeepsAllItsWaiters) {
  SimulatedKernel k = with_holders(100, 100);
  auto record = std::find_if(k.table.begin(), k.table.end(),
                             [](auto &r) { return r[0].find(ours) != std::string::npos; });
  std::vector<std::string> expected(holders_listed.begin(), holders_listed.end());
  for (long pid = 300; pid < 400; pid++) {
    record->push_back(line("POSIX", "WRITE", pid, ours, 0, "EOF", true));
    expected.push_back("POSIX 1 0 -1 " + std::to_string(pid) + " waiting");
  }
  std::string text;
  for (auto &l : *record)
    text += l;
  ASSERT_GT(text.size(), static_cast<size_t>(page));
  EXPECT_EQ(listing(k), expected);
}

TEST(LockListing, TableCutShortDropsTheCutLine) {
  SimulatedKernel k = with_holders(0, 0);
  // The table ends in the middle of the second waiter's line.
  std::string first_two = "1: " + k.table[0][0] + "\n1: " + k.table[0][1] + "\n";
  k.cut_table_at = first_two.size() + 10;
  // The cut line is no lock of its own.  What the table never handed out
  // comes from the descriptors and the waiting threads: a table that ends
  // within a line met no read after it.
  EXPECT_EQ(listing(k), holders_listed);
}

TEST(LockListing, IdenticalLocksOfOneProcessAreListedEach) {
  SimulatedKernel k;
  Process &p = k.processes[500];
  for (int fd = 3; fd < 13; fd++) {
    const char *kind = fd < 8 ? "FLOCK" : "OFDLCK";
    const long pid = fd < 8 ? 500 : -1;
    p.fds[fd].lock_lines = fdinfo({line(kind, "READ", pid, ours, 0, "EOF")});
    p.fds[fd].description = fd;
    k.table.push_back({line(kind, "READ", pid, ours, 0, "EOF")});
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 5; i++)
    expected.emplace_back("OFDLCK 0 0 -1 500 app held");
  for (int i = 0; i < 5; i++)
    expected.emplace_back("FLOCK 0 0 -1 500 app held");
  std::vector<std::string> got = listing(k);
  std::sort(got.begin(), got.end(), std::greater<>());
  EXPECT_EQ(got, expected);
}

TEST(LockListing, OneLockSeenThroughSharedDescriptorsIsListedOnce) {
  SimulatedKernel k;
  const std::string flock_line = line("FLOCK", "WRITE", 600, ours, 0, "EOF");
  const std::string posix_line = line("POSIX", "WRITE", 600, ours, 0, "99");
  // 600 took a flock(2) lock and a record lock and holds both through two
  // descriptors of one open file description, which its child inherited;
  // the child, listed first, holds the flock(2) lock too, and the locker is
  // the one named.
  k.processes[600].fds[3] = Descriptor{true, fdinfo({flock_line, posix_line}), 1};
  k.processes[600].fds[4] = Descriptor{true, fdinfo({flock_line, posix_line}), 1};
  k.processes[599].fds[9] = Descriptor{true, fdinfo({flock_line}), 1};
  k.processes[599].command = "child";
  k.table.push_back({flock_line});
  k.table.push_back({posix_line});
  EXPECT_EQ(listing(k),
            (std::vector<std::string>{"POSIX 1 0 99 600 app held", "FLOCK 1 0 -1 600 app held"}));
}

TEST(LockListing, ProcessesOutOfSightAreListedFromTheTable) {
  SimulatedKernel k = with_holders(0, 0);
  k.processes[100].denied = true;
  k.processes[700].denied = true;
  // The table read the record lock of 100 twice, and the exclusive open file
  // description lock of 200 twice, which cannot be two locks; and it lists
  // two shared open file description locks that no descriptor shows.
  k.table.push_back({line("POSIX", "READ", 100, ours, 0, "EOF")});
  k.table.push_back({line("OFDLCK", "WRITE", -1, ours, 10, "99")});
  k.table.push_back({line("OFDLCK", "READ", -1, ours, 200, "299")});
  k.table.push_back({line("OFDLCK", "READ", -1, ours, 200, "299")});
  EXPECT_EQ(listing(k), (std::vector<std::string>{
                            "OFDLCK 1 10 99 200 ofd held", "POSIX 0 0 -1 100 reader held",
                            "OFDLCK 0 200 299 -1 held", "OFDLCK 0 200 299 -1 held",
                            "POSIX 1 0 -1 101 writer waiting", "POSIX 1 0 -1 102 writer waiting"}));
}

// Locks that only the table lists: one kept by a mapping or a descriptor in
// flight, and one of a process whose thread-group leader has ended, whose
// descriptors are gone from its /proc entry.
TEST(LockListing, LocksThatNoDescriptorShowsAreListedFromTheTable) {
  SimulatedKernel k;
  add_other_locks(k, 150);
  k.table.insert(k.table.begin() + 70, {line("FLOCK", "WRITE", 800, ours, 0, "EOF")});
  k.table.insert(k.table.begin() + 20, {line("POSIX", "READ", 801, ours, 0, "EOF")});
  k.processes[801].command = "threads";
  k.processes[7].fds[3].ours = false;
  EXPECT_EQ(listing(k),
            (std::vector<std::string>{"POSIX 0 0 -1 801 threads held", "FLOCK 1 0 -1 800 held"}));
}

// A record that moves ahead between two reads is handed out twice; listed
// once whatever it is.
TEST(LockListing, ARecordReadTwiceIsListedOnce) {
  SimulatedKernel k;
  add_other_locks(k, 60);
  k.table.push_back({line("FLOCK", "READ", 900, ours, 0, "EOF"),
                     line("FLOCK", "WRITE", 901, ours, 0, "EOF", true)});
  add_other_locks(k, 150);
  k.between_reads = [](int n, SimulatedKernel &kernel) {
    if (n == 1)
      insert_at_head(kernel, 20);
  };
  EXPECT_EQ(listing(k),
            (std::vector<std::string>{"FLOCK 0 0 -1 900 held", "FLOCK 1 0 -1 901 waiting"}));
}

// With kcmp refused, identical lines seen through several descriptors are
// as many locks as the table lists: an exclusive one is one lock, and
// shared ones as many as one read of the table hands out.
TEST(LockListing, WithoutKcmpIdenticalLinesAreCountedByTheTable) {
  for (const char *mode : {"WRITE", "READ"}) {
    SCOPED_TRACE(mode);
    SimulatedKernel k;
    k.kcmp_refused = true;
    const std::string l = line("FLOCK", mode, 600, ours, 0, "EOF");
    // Four processes share one open file description.
    for (long pid = 600; pid < 604; pid++)
      k.processes[pid].fds[3] = Descriptor{true, fdinfo({l}), 1};
    k.table.push_back({l});
    EXPECT_EQ(listing(k),
              std::vector<std::string>{"FLOCK " + std::string(mode[0] == 'W' ? "1" : "0") +
                                       " 0 -1 600 app held"});
  }
  SimulatedKernel k;
  k.kcmp_refused = true;
  const std::string l = line("OFDLCK", "READ", -1, ours, 0, "EOF");
  for (long pid = 600; pid < 604; pid++)
    k.processes[pid].fds[3] = Descriptor{true, fdinfo({l}), static_cast<int>(pid % 2)};
  k.table.push_back({l});
  k.table.push_back({l});
  EXPECT_EQ(listing(k),
            (std::vector<std::string>{"OFDLCK 0 0 -1 600 app held", "OFDLCK 0 0 -1 601 app held"}));
}

// N identical shared locks cost n log n comparisons of descriptions, not
// one for each pair.
TEST(LockListing, IdenticalLocksAreNotComparedPairwise) {
  SimulatedKernel k;
  const std::string l = line("OFDLCK", "READ", -1, ours, 0, "EOF");
  constexpr int n = 2000;
  for (int i = 0; i < n; i++) {
    k.processes[1000 + i].fds[3] = Descriptor{true, fdinfo({l}), i};
    k.table.push_back({l});
  }
  EXPECT_EQ(listing(k).size(), static_cast<size_t>(n));
  EXPECT_LT(k.comparisons, 20L * n * 11) << "n log n is about " << n * 11;
}

TEST(LockListing, TableNamesTheFileAsTheDescriptorsDo) {
  // A filesystem whose stat reports another device than its lock lines.
  SimulatedKernel k = with_holders(0, 0);
  struct stat st {};
  st.st_dev = makedev(0, 51);
  st.st_ino = 1234;
  Array<LockEntry> out;
  ASSERT_TRUE(list_locks(k, st, out));
  EXPECT_EQ(out.size(), holders_listed.size());
}

TEST(LockLine, ParsesTheKernelsFormsAndRefusesOthers) {
  struct Case {
    const char *text;
    bool ok;
    LockKind kind = LockKind::other;
    bool waiting = false;
    long pid = 0;
    long long start = 0, end = 0;
  };
  const Case cases[] = {
      {"1: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF", true, LockKind::posix, false, 4242, 0,
       -1},
      {"12: -> POSIX  ADVISORY  READ 4250 08:01:1234 5 9", true, LockKind::posix, true, 4250, 5, 9},
      {"3:  -> FLOCK  ADVISORY  WRITE 7 fe:00:99 0 EOF", true, LockKind::flock, true, 7, 0, -1},
      {"lock:\t1: OFDLCK ADVISORY  READ -1 00:2f:77 10 99", true, LockKind::ofd, false, -1, 10, 99},
      {"4: LEASE  BREAKING  UNLCK 80 08:01:1 0 EOF", true, LockKind::lease, false, 80, 0, -1},
      {"5: POSIX  ADVISORY  WRITE 4242 08:01:1234 0", false},
      {"6: POSIX  ADVISORY  WRITE 4242 <none>:0 0 EOF", false},
      {"7: POSIX  ADVISORY  WRIT 4242 08:01:1234 0 EOF", false},
      {"8: POSIX  ADVISORY  WRITE 4242 08:01:1234 0 EOF trailing", false},
      {"9: POSIX  ADVISORY  WRITE 99999999999999999999 08:01:1 0 EOF", false},
      {"", false},
  };
  // The kernel indents a request one more blank for each level of the
  // queue it waits in.
  const std::string deep =
      "2: " + std::string(300, ' ') + "-> POSIX  ADVISORY  WRITE 9 08:01:1 0 EOF";
  const Case deep_case{deep.c_str(), true, LockKind::posix, true, 9, 0, -1};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(deep_case);
  for (const Case &c : all) {
    LockEntry e;
    SCOPED_TRACE(c.text);
    ASSERT_EQ(parse_lock_line(c.text, std::strlen(c.text), e), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.waiting, c.waiting);
    EXPECT_EQ(e.pid, c.pid);
    EXPECT_EQ(e.start, c.start);
    EXPECT_EQ(e.end, c.end);
  }
}

} // namespace
