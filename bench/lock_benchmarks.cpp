// SPDX-License-Identifier: MIT
// What a locked open costs next to the calls users would write instead, and
// how lock hand-offs between processes and larger lock tables change that.
#include <openlock.h>

#include <benchmark/benchmark.h>

#if __has_include(<boost/interprocess/sync/file_lock.hpp>)
#include <boost/interprocess/sync/file_lock.hpp>
#define OPENLOCK_BENCH_HAVE_BOOST 1
#endif

#include <ftw.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

bool quick() {
  const char *q = std::getenv("OPENLOCK_BENCH_QUICK");
  return q != nullptr && *q != '\0' && *q != '0';
}

[[noreturn]] void die(const char *what) {
  std::perror(what);
  std::exit(1);
}

// One scratch directory for the whole run, on $TMPDIR's filesystem.
const std::string &scratch() {
  static const std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/openlock-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      die("mkdtemp");
    return pattern;
  }();
  return dir;
}

std::string scratch_file(const std::string &name) {
  const std::string path = scratch() + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    die("create");
  if (::pwrite(fd, "00000000000000000000\n", 21, 0) != 21)
    die("write");
  ::close(fd);
  return path;
}

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// ---- The ways to take a lock, each a whole open -> lock -> close ---------

enum class Kind { Shared, Exclusive };

int open_flags(Kind kind) {
  return kind == Kind::Shared ? O_RDONLY : O_RDWR;
}

// Each returns the locked descriptor; the caller closes it.
int with_openlock(const char *path, Kind kind) {
  return ::openlock(path, open_flags(kind));
}

// What users write by hand: open, then one fcntl lock request.
int open_then_fcntl(const char *path, Kind kind, int command) {
  const int fd = ::open(path, open_flags(kind));
  struct flock lock = whole_file(kind == Kind::Shared ? F_RDLCK : F_WRLCK);
  if (fd >= 0 && ::fcntl(fd, command, &lock) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int with_bare_fcntl(const char *path, Kind kind) {
  return open_then_fcntl(path, kind, F_SETLKW);
}

int with_ofd_lock(const char *path, Kind kind) {
  return open_then_fcntl(path, kind, F_OFD_SETLKW);
}

int with_flock(const char *path, Kind kind) {
  const int fd = ::open(path, open_flags(kind));
  if (fd >= 0 && ::flock(fd, kind == Kind::Shared ? LOCK_SH : LOCK_EX) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using Locker = int (*)(const char *, Kind);

struct Mechanism {
  const char *name;
  Locker lock;
};

const Mechanism mechanisms[] = {
    {"openlock", with_openlock},
    {"fcntl", with_bare_fcntl},
    {"flock", with_flock},
    {"ofd", with_ofd_lock},
};

const char *kind_name(Kind kind) {
  return kind == Kind::Shared ? "shared" : "exclusive";
}

// ---- 1. Uncontended cycle ------------------------------------------------

void uncontended(benchmark::State &state, Locker lock, Kind kind) {
  const std::string path = scratch_file(std::string("uncontended-") + kind_name(kind));
  for (auto _ : state) {
    const int fd = lock(path.c_str(), kind);
    if (fd < 0) {
      state.SkipWithError(std::strerror(errno));
      break;
    }
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
}

void uncontended_boost(benchmark::State &state, Kind kind) {
#ifdef OPENLOCK_BENCH_HAVE_BOOST
  const std::string path = scratch_file(std::string("uncontended-boost-") + kind_name(kind));
  for (auto _ : state) {
    // Opens, locks, and closes when it goes out of scope, like the others.
    boost::interprocess::file_lock lock(path.c_str());
    if (kind == Kind::Shared)
      lock.lock_sharable();
    else
      lock.lock();
    benchmark::DoNotOptimize(lock);
  }
#else
  (void)kind;
  state.SkipWithError("skipped: Boost.Interprocess headers not found");
  for (auto _ : state) {
  }
#endif
}

// The same comparison made robust against a machine whose speed drifts: short
// blocks of openlock cycles and bare cycles alternate, and the ratio of each
// adjacent pair is kept, so both sides of a ratio saw the same noise.
void paired_with_bare(benchmark::State &state, Kind kind) {
  const std::string path = scratch_file(std::string("paired-") + kind_name(kind));
  const int blocks = quick() ? 20 : 200, cycles = 200;
  std::vector<double> ratios;
  auto time_block = [&](Locker lock) {
    timespec t0, t1;
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < cycles; ++i)
      ::close(lock(path.c_str(), kind));
    ::clock_gettime(CLOCK_MONOTONIC, &t1);
    return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 +
           static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  };
  for (auto _ : state) {
    ratios.clear();
    for (int b = 0; b < blocks; ++b) {
      // Alternate which side goes first, so neither always follows the other.
      double ours, bare;
      if (b % 2 == 0) {
        ours = time_block(with_openlock);
        bare = time_block(with_bare_fcntl);
      } else {
        bare = time_block(with_bare_fcntl);
        ours = time_block(with_openlock);
      }
      ratios.push_back(ours / bare);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double p) {
    return ratios[static_cast<size_t>(p * static_cast<double>(ratios.size() - 1))];
  };
  state.counters["ratio_p25"] = at(0.25);
  state.counters["ratio_median"] = at(0.5);
  state.counters["ratio_p75"] = at(0.75);
}

// ---- 2. Contended hand-off -----------------------------------------------

long long now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Shared between the processes that take turns.
struct HandoffBoard {
  std::atomic<long long> released_at; // when the last holder let go
  std::atomic<int> released_by;       // which worker that was
};

// Read, add one, write back: the work done while holding the lock.
void bump(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, 21, 0);
  const unsigned long value = got > 0 ? std::strtoul(text, nullptr, 10) : 0;
  std::snprintf(text, sizeof text, "%020lu\n", value + 1);
  if (::pwrite(fd, text, 21, 0) != 21)
    die("pwrite");
}

// One trial: `processes` workers take `rounds` turns each on one file.
struct HandoffTrial {
  long long elapsed_ns = 0;
  long long turns = 0;
  std::vector<long long> latencies; // released -> next holder runs, for real hand-offs
  bool failed = false;
};

HandoffTrial run_handoff_trial(Locker lock, int processes, int rounds) {
  static const std::string path = scratch_file("handoff");
  const size_t slots = static_cast<size_t>(rounds) * static_cast<size_t>(processes);
  auto *board = static_cast<HandoffBoard *>(::mmap(
      nullptr, sizeof(HandoffBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  auto *latencies =
      static_cast<long long *>(::mmap(nullptr, sizeof(long long) * slots, PROT_READ | PROT_WRITE,
                                      MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (board == MAP_FAILED || latencies == MAP_FAILED)
    die("mmap");
  board->released_at = 0;
  board->released_by = -1;
  std::fill_n(latencies, slots, -1LL);

  int go[2];
  if (::pipe(go) != 0)
    die("pipe");
  std::vector<pid_t> pids;
  for (int w = 0; w < processes; ++w) {
    const pid_t pid = ::fork();
    if (pid < 0)
      die("fork");
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) // everyone starts together
        ::_exit(1);
      long long *mine = latencies + static_cast<size_t>(w) * static_cast<size_t>(rounds);
      for (int r = 0; r < rounds; ++r) {
        const int fd = lock(path.c_str(), Kind::Exclusive);
        if (fd < 0)
          ::_exit(1);
        const long long acquired = now_ns();
        if (board->released_by != w && board->released_at != 0)
          mine[r] = acquired - board->released_at;
        bump(fd);
        board->released_by = w;
        board->released_at = now_ns();
        ::close(fd);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  HandoffTrial trial;
  const long long start = now_ns();
  const std::string gun(static_cast<size_t>(processes), 'g');
  if (::write(go[1], gun.data(), gun.size()) != static_cast<ssize_t>(gun.size()))
    die("write");
  ::close(go[1]);
  for (pid_t pid : pids) {
    int status;
    ::waitpid(pid, &status, 0);
    trial.failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  trial.elapsed_ns = now_ns() - start;
  trial.turns = static_cast<long long>(slots);
  for (size_t i = 0; i < slots; ++i)
    if (latencies[i] >= 0)
      trial.latencies.push_back(latencies[i]);
  std::sort(trial.latencies.begin(), trial.latencies.end());
  ::munmap(latencies, sizeof(long long) * slots);
  ::munmap(board, sizeof(HandoffBoard));
  return trial;
}

double percentile(const std::vector<long long> &sorted, double p) {
  return sorted.empty()
             ? 0.0
             : static_cast<double>(
                   sorted[static_cast<size_t>(p * static_cast<double>(sorted.size() - 1))]);
}

int handoff_rounds() {
  return quick() ? 200 : 4000;
}

void handoff(benchmark::State &state, Locker lock) {
  const int processes = static_cast<int>(state.range(0));
  HandoffTrial trial;
  for (auto _ : state) {
    trial = run_handoff_trial(lock, processes, handoff_rounds());
    if (trial.failed)
      state.SkipWithError("a worker failed");
    state.SetIterationTime(static_cast<double>(trial.elapsed_ns) / 1e9);
  }
  const auto handoffs = static_cast<double>(trial.latencies.size());
  state.SetItemsProcessed(trial.turns);
  state.counters["handoffs_per_s"] = handoffs * 1e9 / static_cast<double>(trial.elapsed_ns);
  state.counters["handoff_share"] = handoffs / static_cast<double>(trial.turns);
  state.counters["p50_ns"] = percentile(trial.latencies, 0.50);
  state.counters["p99_ns"] = percentile(trial.latencies, 0.99);
}

// Hand-off latency of openlock against bare fcntl, trial by trial: pairs of
// trials alternate, and the ratio of each pair's medians is kept.
void handoff_paired_with_bare(benchmark::State &state) {
  const int processes = static_cast<int>(state.range(0));
  // Which process gets the lock next is the scheduler's choice, so one pair
  // of trials says little: the median needs many of them to settle.
  const int pairs = quick() ? 2 : 61, rounds = quick() ? 200 : 1000;
  std::vector<double> p50, p99;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      HandoffTrial ours, bare;
      if (i % 2 == 0) {
        ours = run_handoff_trial(with_openlock, processes, rounds);
        bare = run_handoff_trial(with_bare_fcntl, processes, rounds);
      } else {
        bare = run_handoff_trial(with_bare_fcntl, processes, rounds);
        ours = run_handoff_trial(with_openlock, processes, rounds);
      }
      if (ours.failed || bare.failed || ours.latencies.empty() || bare.latencies.empty()) {
        state.SkipWithError("a worker failed");
        return;
      }
      p50.push_back(percentile(ours.latencies, 0.5) / percentile(bare.latencies, 0.5));
      p99.push_back(percentile(ours.latencies, 0.99) / percentile(bare.latencies, 0.99));
    }
  }
  std::sort(p50.begin(), p50.end());
  std::sort(p99.begin(), p99.end());
  state.counters["p50_ratio_median"] = p50[p50.size() / 2];
  state.counters["p50_ratio_p25"] = p50[(p50.size() - 1) / 4];
  state.counters["p50_ratio_p75"] = p50[3 * (p50.size() - 1) / 4];
  state.counters["p99_ratio_median"] = p99[p99.size() / 2];
}

// ---- 3. Cost growth --------------------------------------------------------

// Starts `count` processes that each hold a shared lock on path until the
// returned pipe end is closed; returns their pids through `pids`.
int start_shared_holders(const std::string &path, int count, std::vector<pid_t> &pids) {
  int hold[2], ready[2];
  if (::pipe(hold) != 0 || ::pipe(ready) != 0)
    die("pipe");
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0)
      die("fork");
    if (pid == 0) {
      ::close(hold[1]);
      ::close(ready[0]);
      const int fd = ::openlock(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1)
        ::_exit(1);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  for (int i = 0; i < count; ++i) {
    char ok;
    if (::read(ready[0], &ok, 1) != 1 || ok != 'y')
      die("a holder could not lock");
  }
  ::close(ready[0]);
  return hold[1];
}

// ns per cycle of `cycles` shared openlock + close on path.
double shared_cycle_ns(const std::string &path, int cycles) {
  timespec t0, t1;
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < cycles; ++i) {
    const int fd = ::openlock(path.c_str(), O_RDONLY);
    if (fd < 0)
      die("openlock");
    ::close(fd);
  }
  ::clock_gettime(CLOCK_MONOTONIC, &t1);
  return (static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 +
          static_cast<double>(t1.tv_nsec - t0.tv_nsec)) /
         cycles;
}

// The growth cases compare, block by block, the cycle with K locks in the way
// and the same cycle without them, measured moments apart in one process.
// Each repetition that forked a thousand processes, or the kernel's deferred
// work of freeing them, otherwise lands on whichever row runs next: that, and
// not the locks, spread the rows' separate repetitions two-fold.
struct GrowthFigures {
  std::vector<double> loaded, unloaded, ratios;
};

void report_growth(benchmark::State &state, GrowthFigures &f) {
  for (auto *v : {&f.loaded, &f.unloaded, &f.ratios})
    std::sort(v->begin(), v->end());
  auto at = [](const std::vector<double> &v, double p) {
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  };
  state.counters["loaded_ns"] = at(f.loaded, 0.5);
  state.counters["unloaded_ns"] = at(f.unloaded, 0.5);
  state.counters["ratio_p25"] = at(f.ratios, 0.25);
  state.counters["ratio_median"] = at(f.ratios, 0.5);
  state.counters["ratio_p75"] = at(f.ratios, 0.75);
}

int growth_blocks() {
  return quick() ? 6 : 100;
}
constexpr int growth_cycles = 200;

// K other processes hold shared locks on one file; the other file has none.
void shared_among_holders(benchmark::State &state) {
  const int holders = static_cast<int>(state.range(0));
  const std::string crowded = scratch_file("crowded-" + std::to_string(holders));
  const std::string quiet = scratch_file("quiet-" + std::to_string(holders));
  std::vector<pid_t> pids;
  const int release = start_shared_holders(crowded, holders, pids);
  GrowthFigures f;
  shared_cycle_ns(crowded, growth_cycles); // warms both paths; not counted
  shared_cycle_ns(quiet, growth_cycles);
  for (auto _ : state) {
    for (int b = 0; b < growth_blocks(); ++b) {
      double loaded, unloaded;
      if (b % 2 == 0) {
        loaded = shared_cycle_ns(crowded, growth_cycles);
        unloaded = shared_cycle_ns(quiet, growth_cycles);
      } else {
        unloaded = shared_cycle_ns(quiet, growth_cycles);
        loaded = shared_cycle_ns(crowded, growth_cycles);
      }
      f.loaded.push_back(loaded);
      f.unloaded.push_back(unloaded);
      f.ratios.push_back(loaded / unloaded);
    }
  }
  ::close(release);
  for (pid_t pid : pids)
    ::waitpid(pid, nullptr, 0);
  report_growth(state, f);
}

// The caller holds locks on K other files, or, in the blocks between, none.
void shared_while_holding_others(benchmark::State &state) {
  const int others = static_cast<int>(state.range(0));
  std::vector<std::string> files;
  for (int i = 0; i < others; ++i)
    files.push_back(scratch_file("other-" + std::to_string(i)));
  const std::string target = scratch_file("target-" + std::to_string(others));
  std::vector<int> held;
  auto hold = [&] {
    for (const auto &file : files) {
      const int fd = ::openlock(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        die("openlock");
      held.push_back(fd);
    }
  };
  auto let_go = [&] {
    for (int fd : held)
      ::close(fd);
    held.clear();
  };
  GrowthFigures f;
  hold(); // warms both paths; not counted
  shared_cycle_ns(target, growth_cycles);
  let_go();
  shared_cycle_ns(target, growth_cycles);
  for (auto _ : state) {
    for (int b = 0; b < growth_blocks(); ++b) {
      double loaded, unloaded;
      if (b % 2 == 0) {
        hold();
        loaded = shared_cycle_ns(target, growth_cycles);
        let_go();
        unloaded = shared_cycle_ns(target, growth_cycles);
      } else {
        unloaded = shared_cycle_ns(target, growth_cycles);
        hold();
        loaded = shared_cycle_ns(target, growth_cycles);
        let_go();
      }
      f.loaded.push_back(loaded);
      f.unloaded.push_back(unloaded);
      f.ratios.push_back(loaded / unloaded);
    }
  }
  report_growth(state, f);
}

void register_all() {
  for (Kind kind : {Kind::Exclusive, Kind::Shared}) {
    for (const auto &m : mechanisms)
      benchmark::RegisterBenchmark(
          (std::string("uncontended/") + kind_name(kind) + "/" + m.name).c_str(), uncontended,
          m.lock, kind);
    benchmark::RegisterBenchmark((std::string("uncontended/") + kind_name(kind) + "/boost").c_str(),
                                 uncontended_boost, kind);
    benchmark::RegisterBenchmark((std::string("paired/") + kind_name(kind)).c_str(),
                                 paired_with_bare, kind)
        ->Iterations(1)
        ->Repetitions(1); // it pairs its own repetitions
  }
  for (const auto &m : mechanisms)
    benchmark::RegisterBenchmark((std::string("handoff/") + m.name).c_str(), handoff, m.lock)
        ->ArgName("processes")
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("handoff_paired", handoff_paired_with_bare)
      ->ArgName("processes")
      ->Arg(2)
      ->Arg(4)
      ->Arg(8)
      ->Iterations(1)
      ->Repetitions(1)
      ->Unit(benchmark::kMillisecond);
  // Each pairs its own blocks; a repetition would only fork its holders again.
  for (const int k : {16, 256, 1024}) {
    benchmark::RegisterBenchmark("growth/shared_holders", shared_among_holders)
        ->ArgName("K")
        ->Arg(k)
        ->Iterations(1)
        ->Repetitions(1);
    benchmark::RegisterBenchmark("growth/own_locks_elsewhere", shared_while_holding_others)
        ->ArgName("K")
        ->Arg(k)
        ->Iterations(1)
        ->Repetitions(1);
  }
}

} // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::nftw(
      scratch().c_str(),
      [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 8,
      FTW_DEPTH | FTW_PHYS);
  return 0;
}
