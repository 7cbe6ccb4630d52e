// SPDX-License-Identifier: MIT
// Threads cancelled at random moments, inside the call or between two calls,
// leave no descriptor open; and a call leaves the caller's cancellation state
// and type as it found them.
#include "support/test_support.h"

#include <openlock.h>
#include <openlock.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace openlock_test;

namespace {

// What the cancelled threads ask for, and what another process does to the
// same file meanwhile.
struct Churn {
  const char *name;
  std::vector<int> holder_flags; // another process's calls in turn; none: the file is free
  std::vector<int> caller_flags; // each cancelled thread's calls in turn
};

void PrintTo(const Churn &churn, std::ostream *out) {
  *out << churn.name;
}

// One thread to cancel: what it calls, from which of the flags it starts, and
// its word that it runs.
struct Victim {
  const char *path;
  const std::vector<int> *flags;
  size_t first;
  sem_t started;
};

// Calls openlock until cancelled.  Its own close(2) runs with cancellation off,
// so that only a cancellation acted on inside openlock can lose a descriptor.
extern "C" void *lock_until_cancelled(void *arg) {
  auto *victim = static_cast<Victim *>(arg);
  sem_post(&victim->started);
  for (size_t i = victim->first;; ++i) {
    const auto &flags = *victim->flags;
    const int fd = ::openlock(victim->path, flags[i % flags.size()], 0644);
    if (fd >= 0) {
      int state;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
      ::close(fd);
      pthread_setcancelstate(state, nullptr);
    }
  }
}

// A child process that starts `threads` threads one after another, each
// calling openlock over and over, and cancels each at a random moment once it
// runs: before, inside or between calls, waiting or not.  It says how many
// ended cancelled and how many descriptors it has gained, then stays until
// told to go, since a lock left behind would live as long as the process.
// Several of them run at once: qemu-user starts a process's threads one at a
// time, but other processes' alongside.
std::unique_ptr<Child> start_canceller(const std::string &path, const std::vector<int> &flags,
                                       int threads, unsigned seed) {
  return std::make_unique<Child>([=](const Child::Link &link) {
    const auto before = static_cast<long>(count_open_descriptors());
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 30);
    int cancelled = 0;
    for (int i = 0; i < threads; ++i) {
      Victim victim{path.c_str(), &flags, static_cast<size_t>(i), {}};
      sem_init(&victim.started, 0, 0);
      pthread_t thread;
      if (pthread_create(&thread, nullptr, lock_until_cancelled, &victim) != 0)
        break;
      while (sem_wait(&victim.started) != 0) {
      }
      const auto at =
          std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(random));
      while (std::chrono::steady_clock::now() < at) {
      }
      pthread_cancel(thread);
      void *result = nullptr;
      pthread_join(thread, &result);
      cancelled += result == PTHREAD_CANCELED ? 1 : 0;
      sem_destroy(&victim.started);
    }
    const auto gained = static_cast<long>(count_open_descriptors()) - before;
    link.say(std::to_string(cancelled) + " " + std::to_string(gained));
    link.hear();
    return 0;
  });
}

class CancelledAtRandom : public ::testing::TestWithParam<Churn> {
protected:
  ScratchDir dir;
  std::string path = dir.make_file("shared");
};

TEST_P(CancelledAtRandom, LeavesNoDescriptorOpen) {
  constexpr int threads = 16000;
  const Churn &churn = GetParam();
  std::unique_ptr<Child> holder;
  if (!churn.holder_flags.empty()) {
    holder = std::make_unique<Child>([&](const Child::Link &link) {
      for (size_t i = 0;; ++i) {
        const int fd = ::openlock(path.c_str(), churn.holder_flags[i % churn.holder_flags.size()]);
        if (fd >= 0)
          ::close(fd);
        if (i == 0)
          link.say("churning");
      }
      return 0;
    });
    ASSERT_EQ(holder->hear(), "churning");
  }

  const int processes = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  std::vector<std::unique_ptr<Child>> cancellers;
  for (int p = 0; p < processes; ++p)
    cancellers.push_back(start_canceller(path, churn.caller_flags,
                                         threads / processes + (p < threads % processes ? 1 : 0),
                                         static_cast<unsigned>(p)));
  int cancelled = 0;
  long left_open = 0;
  for (const auto &canceller : cancellers) {
    // Under emulation a thread's start and end cost a millisecond or more.
    const auto report = canceller->hear(std::chrono::minutes(4));
    ASSERT_TRUE(report) << "a canceller gave no report";
    int n = 0;
    long gained = 0;
    ASSERT_TRUE(std::istringstream(*report) >> n >> gained) << *report;
    cancelled += n;
    left_open += gained;
  }
  EXPECT_EQ(cancelled, threads) << "a thread ended other than by cancellation";
  EXPECT_EQ(left_open, 0) << left_open << " descriptors left open by " << threads
                          << " cancelled threads";

  holder.reset();
  // Nothing the cancellers still have open holds a lock on the file.
  auto other = start_locker(path, O_RDWR | O_NONBLOCK);
  const auto line = other->hear();
  ASSERT_TRUE(line);
  EXPECT_GE(parse_call_result(*line).fd, 0) << "a cancelled call left a lock behind";
  for (const auto &canceller : cancellers)
    canceller->tell("done");
}

const Churn churns[] = {
    {"FilesFree", {}, {O_RDWR}},
    {"HolderLetsGoAndRetakes", {O_RDWR}, {O_RDWR}},
    {"Mixed",
     {O_RDWR, O_RDONLY},
     {O_RDONLY, O_RDWR | O_CREAT, O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK, O_WRONLY}},
};

INSTANTIATE_TEST_SUITE_P(Churns, CancelledAtRandom, ::testing::ValuesIn(churns),
                         [](const ::testing::TestParamInfo<Churn> &churn) {
                           return std::string(churn.param.name);
                         });

// The cancellation state and type that a thread starts an operation with,
// and what it has after.
struct CancelSetting {
  int state;
  int type;
  bool operator==(const CancelSetting &other) const {
    return state == other.state && type == other.type;
  }
};

void PrintTo(const CancelSetting &setting, std::ostream *out) {
  *out << (setting.state == PTHREAD_CANCEL_ENABLE ? "enabled" : "disabled") << ", "
       << (setting.type == PTHREAD_CANCEL_DEFERRED ? "deferred" : "asynchronous");
}

CancelSetting current_cancel_setting() {
  CancelSetting now{};
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &now.state);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &now.type);
  pthread_setcanceltype(now.type, nullptr);
  pthread_setcancelstate(now.state, nullptr);
  return now;
}

struct SettingRun {
  CancelSetting before;
  const std::function<void()> *operation;
  CancelSetting after;
};

extern "C" void *run_with_setting(void *arg) {
  auto *run = static_cast<SettingRun *>(arg);
  pthread_setcanceltype(run->before.type, nullptr);
  pthread_setcancelstate(run->before.state, nullptr);
  (*run->operation)();
  run->after = current_cancel_setting();
  return nullptr;
}

struct Operation {
  const char *name;
  std::function<void()> run;
};

TEST(CancellationSetting, EveryCallLeavesItAsItFoundIt) {
  ScratchDir dir;
  const std::string path = dir.make_file("file"), held = dir.make_file("held");
  const std::string missing = dir.file("missing");
  auto holder = start_locker(held, O_RDWR);
  ASSERT_GE(parse_call_result(holder->hear().value_or("")).fd, 0);
  const auto close_if_open = [](int fd) {
    if (fd >= 0)
      ::close(fd);
  };
  const Operation operations[] = {
      {"granted", [&] { close_if_open(::openlock(path.c_str(), O_RDWR)); }},
      {"granted, truncating", [&] { close_if_open(::openlock(path.c_str(), O_RDWR | O_TRUNC)); }},
      {"not opened", [&] { close_if_open(::openlock(missing.c_str(), O_RDWR)); }},
      {"refused", [&] { close_if_open(::openlock(held.c_str(), O_RDWR | O_NONBLOCK)); }},
      {"access mode refused", [&] { close_if_open(::openlock(path.c_str(), O_ACCMODE)); }},
      {"handle made and destroyed", [&] { lockfile::locked_file file(path, O_RDWR); }},
      {"handle closed",
       [&] {
         lockfile::locked_file file(path, O_RDWR);
         file.close();
       }},
      {"handle refused",
       [&] {
         std::error_code ec;
         lockfile::locked_file file(held, O_RDWR | O_NONBLOCK, ec);
       }},
      {"rewritten and synced",
       [&] {
         lockfile::locked_file file(path, O_RDWR);
         file.rewrite("new text\n", true);
       }},
      {"read whole",
       [&] {
         lockfile::locked_file file(path, O_RDONLY);
         (void)file.read_all();
       }},
  };
  const CancelSetting settings[] = {
      {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_DEFERRED},
      {PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_DEFERRED},
      {PTHREAD_CANCEL_ENABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
      {PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ASYNCHRONOUS},
  };
  for (const auto &operation : operations) {
    for (const auto &setting : settings) {
      SCOPED_TRACE(testing::PrintToString(setting));
      SCOPED_TRACE(operation.name);
      SettingRun run{setting, &operation.run, {}};
      pthread_t thread;
      ASSERT_EQ(pthread_create(&thread, nullptr, run_with_setting, &run), 0);
      ASSERT_EQ(pthread_join(thread, nullptr), 0);
      EXPECT_EQ(run.after, setting);
    }
  }
  holder->tell("release");
}

} // namespace
