// SPDX-License-Identifier: MIT
// How calls in different processes exclude each other, wait and fail.
#include "support/test_support.h"

#include <openlock.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <unistd.h>

using namespace openlock_test;

namespace {

// Sets processes against each other on one file and checks who gets the lock, who waits and who is
// refused; only two O_RDONLY calls may share it. Except in the load test, children report over a
// link, and the parent reads a holder's report before it starts a rival. Where a child must be
// waiting, wait_until_blocked has to succeed before the parent releases, kills or signals anyone.
// Children that need a signal handler, a thread or two locks carry their own code. The load test
// forks directly and leaves all ordering to the lock.
bool conflicts(int held, int asked) {
  return held != O_RDONLY || asked != O_RDONLY;
}

// POSIX lets a refused F_SETLK fail with either error, so both count as busy.
bool is_lock_busy(int error) {
  return error == EAGAIN || error == EACCES;
}

// An empty answer from hear() becomes an exception, so callers can use the CallResult without
// checking it; gtest reports the throw as a failure.
CallResult next_result(const Child &child) {
  auto line = child.hear();
  if (!line)
    throw std::runtime_error("child gave no result");
  return parse_call_result(*line);
}

const int access_modes[] = {O_RDONLY, O_WRONLY, O_RDWR};

// The parameters are the holder's access mode, the asker's access mode and whether the asker adds
// O_NONBLOCK: 3 x 3 x 2 = 18 cases. dir must stay declared before path, whose initializer uses it.
class HeldAndAsked : public ::testing::TestWithParam<std::tuple<int, int, bool>> {
protected:
  ScratchDir dir;
  std::string path = dir.make_file("shared");
};

TEST_P(HeldAndAsked, SharedHoldersCoexistEveryOtherPairConflicts) {
  const auto [held, asked, nonblock] = GetParam();
  auto holder = start_locker(path, held);
  // The holder's result is read before the asker starts; otherwise the asker could reach the lock
  // first.
  ASSERT_GE(next_result(*holder).fd, 0);

  auto asker = start_locker(path, asked | (nonblock ? O_NONBLOCK : 0));
  // Only O_RDONLY against O_RDONLY comes in here, with or without O_NONBLOCK.
  if (!conflicts(held, asked)) {
    EXPECT_GE(next_result(*asker).fd, 0) << "a shared lock must not wait for another";
    return;
  }
  if (nonblock) {
    const CallResult r = next_result(*asker);
    EXPECT_EQ(r.fd, -1) << describe(r);
    EXPECT_TRUE(is_lock_busy(r.error)) << describe(r);
    EXPECT_TRUE(r.table_unchanged) << "a refused call left a descriptor open";
    return;
  }
  // Silence alone proves little, as the asker might not have run yet. Once it is seen blocked,
  // silence means that it is waiting.
  ASSERT_TRUE(wait_until_blocked(asker->pid())) << "the call did not wait in the kernel";
  EXPECT_FALSE(asker->has_spoken()) << "the call returned while the lock was held";
  holder->tell("release");
  ASSERT_EQ(holder->hear(), "released");
  const CallResult r = next_result(*asker);
  EXPECT_GE(r.fd, 0) << describe(r);
}

// Gives names such as HeldRdOnlyAskedWrOnlyWaiting. gtest needs them unique and free of spaces and
// punctuation.
std::string case_name(const ::testing::TestParamInfo<HeldAndAsked::ParamType> &info) {
  // Indexed by the access mode itself: O_RDONLY, O_WRONLY and O_RDWR are 0, 1 and 2 on Linux.
  static const char *const names[] = {"RdOnly", "WrOnly", "RdWr"};
  const auto [held, asked, nonblock] = info.param;
  return std::string("Held") + names[held] + "Asked" + names[asked] +
         (nonblock ? "NonBlocking" : "Waiting");
}

INSTANTIATE_TEST_SUITE_P(AllAccessModes, HeldAndAsked,
                         ::testing::Combine(::testing::ValuesIn(access_modes),
                                            ::testing::ValuesIn(access_modes), ::testing::Bool()),
                         case_name);

class Waiting : public ::testing::Test {
protected:
  ScratchDir dir;
  std::string path = dir.make_file("shared");
};

// The readers let go one at a time: the writer must stay silent after the first release and
// succeed after the second. It then keeps its lock and serves as the holder for the second half.
TEST_F(Waiting, ReaderWaitsForWriterAndWriterForReaders) {
  // Two readers hold the file; a writer must wait for both to go.
  auto reader1 = start_locker(path, O_RDONLY);
  auto reader2 = start_locker(path, O_RDONLY);
  ASSERT_GE(next_result(*reader1).fd, 0);
  ASSERT_GE(next_result(*reader2).fd, 0);
  auto writer = start_locker(path, O_RDWR);
  ASSERT_TRUE(wait_until_blocked(writer->pid()));
  reader1->tell("release");
  ASSERT_EQ(reader1->hear(), "released");
  EXPECT_FALSE(writer->has_spoken()) << "the writer ran while a reader still held the file";
  reader2->tell("release");
  ASSERT_EQ(reader2->hear(), "released");
  ASSERT_GE(next_result(*writer).fd, 0);

  // And a reader waits for the writer.
  auto reader3 = start_locker(path, O_RDONLY);
  ASSERT_TRUE(wait_until_blocked(reader3->pid()));
  EXPECT_FALSE(reader3->has_spoken());
  writer->tell("release");
  EXPECT_GE(next_result(*reader3).fd, 0);
}

// SIGKILL leaves the holder no chance to unlock anything. The kernel drops a process's record
// locks when it ends, and that alone must wake the waiter.
TEST_F(Waiting, HolderKilledFreesTheWaiter) {
  auto holder = start_locker(path, O_WRONLY);
  ASSERT_GE(next_result(*holder).fd, 0);
  auto waiter = start_locker(path, O_WRONLY);
  ASSERT_TRUE(wait_until_blocked(waiter->pid()));
  ::kill(holder->pid(), SIGKILL);
  holder->wait();
  EXPECT_GE(next_result(*waiter).fd, 0);
}

// Empty, but it has to be installed: the default action of SIGALRM would kill the child, and an
// ignored signal would not interrupt the wait.
extern "C" void note_signal(int) {}

TEST_F(Waiting, SignalEndsTheWaitWithEintrAndNoRetry) {
  auto holder = start_locker(path, O_RDWR);
  ASSERT_GE(next_result(*holder).fd, 0);

  // The handler is installed before openlock is called, and the parent signals only after it has
  // seen the child blocked, so SIGALRM cannot arrive while it would still end the process.
  Child waiter([this](const Child::Link &link) {
    struct sigaction sa {};
    sa.sa_handler = note_signal; // no SA_RESTART: the wait must end
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
    const auto before = open_descriptors();
    const int fd = ::openlock(path.c_str(), O_RDWR);
    // Saved at once, since listing the descriptors and building the string may change errno.
    const int error = errno;
    // The fields are the descriptor, errno and 1 for an unchanged table, as next_result parses
    // them: "result -1 4 1" is the expected EINTR on Linux.
    link.say("result " + std::to_string(fd) + " " + std::to_string(error) + " " +
             (open_descriptors() == before ? "1" : "0"));
    return 0;
  });
  ASSERT_TRUE(wait_until_blocked(waiter.pid()));
  ::kill(waiter.pid(), SIGALRM);
  // The holder still holds the lock, so a retry after the signal would hang here.
  const CallResult r = next_result(waiter);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, EINTR) << describe(r);
  EXPECT_TRUE(r.table_unchanged) << "the interrupted call left its descriptor open";
}

// fopen takes no lock, so this can read a file that another process holds. A file that cannot be
// opened gives the same empty string as an empty one. Closing any descriptor of a file drops the
// process's record locks on it, so call this only from a process that holds none there, as the
// parent does here.
std::string contents_of(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;)
      text += static_cast<char>(c);
    std::fclose(f);
  }
  return text;
}

// A truncating call that does not get the lock leaves the holder's data as
// it was: refused at once, or interrupted while it waits.
struct TruncatingRequest {
  const char *name;
  int flags;
  bool interrupted; // a signal ends the wait; otherwise O_NONBLOCK refuses
};

TEST_F(Waiting, TruncatingCallThatGetsNoLockLeavesTheHoldersData) {
  const TruncatingRequest requests[] = {
      {"refused, read-write", O_RDWR | O_TRUNC | O_NONBLOCK, false},
      {"refused, write-only, creating", O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, false},
      {"interrupted, read-write", O_RDWR | O_TRUNC, true},
      {"interrupted, write-only", O_WRONLY | O_TRUNC, true},
  };
  const std::string data = "the holder's data\n";
  for (const auto &request : requests) {
    SCOPED_TRACE(request.name);
    // Puts the data back for each request, so that a cut in one round does not fail the rounds
    // after it.
    dir.make_file("shared", data);
    auto holder = start_locker(path, O_RDWR);
    ASSERT_GE(next_result(*holder).fd, 0);
    Child asker([&](const Child::Link &link) {
      struct sigaction sa {};
      sa.sa_handler = note_signal; // no SA_RESTART: the wait must end
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGALRM, &sa, nullptr);
      const auto before = open_descriptors();
      const int fd = ::openlock(path.c_str(), request.flags, 0644);
      const int error = errno;
      link.say("result " + std::to_string(fd) + " " + std::to_string(error) + " " +
               (open_descriptors() == before ? "1" : "0"));
      return 0;
    });
    // The non-blocking requests end by themselves. Only a child seen waiting is signalled, because
    // only then is its handler sure to be in place.
    if (request.interrupted) {
      ASSERT_TRUE(wait_until_blocked(asker.pid()));
      ::kill(asker.pid(), SIGALRM);
    }
    const CallResult r = next_result(asker);
    EXPECT_EQ(r.fd, -1);
    if (request.interrupted)
      EXPECT_EQ(r.error, EINTR) << describe(r);
    else
      EXPECT_TRUE(r.error == EAGAIN || r.error == EACCES) << describe(r);
    EXPECT_TRUE(r.table_unchanged) << "the call left its descriptor open";
    EXPECT_EQ(contents_of(path), data) << "a call that got no lock cut the held file";
    // The confirmed release lets the next round's holder get the lock without waiting for this
    // one.
    holder->tell("release");
    ASSERT_EQ(holder->hear(), "released");
  }
}

TEST_F(Waiting, TruncatingCallTruncatesOnceItHoldsTheLock) {
  // What the holder writes while the call waits is cut too: the truncation
  // comes with the lock, not with the open.
  const std::string data = "written before the wait\n";
  dir.make_file("shared", data);
  Child holder([&](const Child::Link &link) {
    const int fd = ::openlock(path.c_str(), O_RDWR);
    link.say(fd >= 0 ? "holding" : "failed");
    link.hear();
    // data is 24 bytes long, so offset 24 appends these 14 bytes and makes 38. The close that
    // follows gives up the lock, so the waiting call can cut the file only after this write.
    const bool wrote = ::pwrite(fd, "and during it\n", 14, 24) == 14;
    ::close(fd);
    link.say(wrote ? "released" : "failed");
    return 0;
  });
  ASSERT_EQ(holder.hear(), "holding");
  auto asker = start_locker(path, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(wait_until_blocked(asker->pid()));
  // The asker is already blocked on the lock, so its open is behind it; data still being there
  // shows that the open did not cut.
  EXPECT_EQ(contents_of(path), data) << "cut while another process held the lock";
  holder.tell("write and go");
  ASSERT_EQ(holder.hear(), "released");
  const CallResult r = next_result(*asker);
  ASSERT_GE(r.fd, 0) << describe(r);
  EXPECT_EQ(contents_of(path), "") << "a granted O_TRUNC call left the file uncut";
  asker->tell("release");
  EXPECT_EQ(asker->hear(), "released");
}

// A thread that calls openlock on path and returns what it got.
struct CancelledCall {
  std::string path;
  int flags;
  bool cancel_before_the_call;
  // openlock returns -1 or a descriptor, so a -2 found after the join means that the call never
  // returned.
  int fd = -2;
};

// The assignment to call->fd runs only if openlock returns; a thread cancelled inside it leaves
// the field alone. The C linkage matches the function type pthread_create takes.
extern "C" void *call_openlock(void *arg) {
  auto *call = static_cast<CancelledCall *>(arg);
  if (call->cancel_before_the_call) {
    // Pending on entry: the first cancellation point inside the call acts on it.
    int state;
    // With cancellation disabled the request is stored and not acted on. pthread_setcancelstate is
    // no cancellation point, so under the default deferred type the request is still pending when
    // openlock starts.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(state, nullptr);
  }
  call->fd = ::openlock(call->path.c_str(), call->flags);
  return nullptr;
}

// Cancels a thread waiting inside openlock (or one cancelled before it calls
// it), in a child process; the child reports whether the thread was
// cancelled and whether its descriptor table is as before.
void expect_cancelled_call_leaves_nothing(const std::string &path, int flags,
                                          bool before_the_call) {
  // The file stays locked throughout the cancellation. A waiting call therefore has something to
  // wait for, and a non-blocking one that ignored the request would be refused and reported as
  // "returned -1 1".
  auto holder = start_locker(path, O_RDWR);
  ASSERT_GE(next_result(*holder).fd, 0);
  Child canceller([&](const Child::Link &link) {
    const auto before = open_descriptors();
    CancelledCall call{path, flags, before_the_call};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, call_openlock, &call) != 0)
      return 1;
    // The process's own pid is the one to look for although a thread does the waiting, because
    // record locks belong to the process.
    if (!before_the_call && wait_until_blocked(::getpid()))
      pthread_cancel(thread);
    void *result = nullptr;
    // The join comes before the report, so the thread's cleanup is over when its fd and the
    // descriptor table are read.
    pthread_join(thread, &result);
    link.say(std::string(result == PTHREAD_CANCELED ? "cancelled" : "returned") + " " +
             std::to_string(call.fd) + " " + (open_descriptors() == before ? "1" : "0"));
    link.hear(); // the lock, had it leaked, would live as long as this process
    return 0;
  });
  const auto report = canceller.hear();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "cancelled -2 1") << "cancelled, fd the call returned, table unchanged";
  // The holder must let go before the probe below; otherwise its lock, and not a leaked one, would
  // refuse the non-blocking call.
  holder->tell("release");
  ASSERT_EQ(holder->hear(), "released");
  // Nothing in the canceller's process holds or waits for the lock.
  auto other = start_locker(path, O_RDWR | O_NONBLOCK);
  EXPECT_GE(next_result(*other).fd, 0) << "the cancelled call left a lock behind";
  canceller.tell("done");
}

TEST_F(Waiting, ThreadCancelledWhileWaitingLeavesNothingOpen) {
  expect_cancelled_call_leaves_nothing(path, O_RDWR, false);
}

// A call that would not wait is a cancellation point all the same.
TEST_F(Waiting, ThreadCancelledBeforeTheCallLeavesNothingOpen) {
  for (int flags : {O_RDWR, O_RDWR | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
    SCOPED_TRACE(flags_name(flags));
    expect_cancelled_call_leaves_nothing(path, flags, true);
  }
}

// Each child holds one file and then asks for the other's. first is seen waiting before second is
// told to go, so it is second's request that closes the cycle and gets EDEADLK, while first keeps
// waiting and succeeds once second closes.
TEST_F(Waiting, CallThatClosesADeadlockCycleFailsWithEdeadlk) {
  const std::string other = dir.make_file("other");
  Child first([&](const Child::Link &link) {
    const int a = ::openlock(path.c_str(), O_RDWR);
    link.say(a >= 0 ? "holding" : "failed");
    link.hear();
    const int b = ::openlock(other.c_str(), O_RDWR); // waits for the second child
    link.say(b >= 0 ? "got other" : std::string("failed ") + std::strerror(errno));
    return 0;
  });
  Child second([&](const Child::Link &link) {
    const int b = ::openlock(other.c_str(), O_RDWR);
    link.say(b >= 0 ? "holding" : "failed");
    link.hear();
    const int a = ::openlock(path.c_str(), O_RDWR); // would wait for the first: a cycle
    const int error = errno;
    // The last 1 only fills the table field of the result line; no table is compared here.
    link.say("result " + std::to_string(a) + " " + std::to_string(error) + " 1");
    link.hear();
    ::close(b);
    return 0;
  });
  ASSERT_EQ(first.hear(), "holding");
  ASSERT_EQ(second.hear(), "holding");
  first.tell("go");
  ASSERT_TRUE(wait_until_blocked(first.pid()));
  second.tell("go");
  const CallResult r = next_result(second);
  EXPECT_EQ(r.fd, -1);
  EXPECT_EQ(r.error, EDEADLK) << describe(r);
  second.tell("close");
  EXPECT_EQ(first.hear(), "got other");
}

// Read, add one, write back: updates are lost unless every round holds the lock.
int increment(const std::string &path) {
  // The lock must come before the read: two processes that both read 7 would both write 8.
  const int fd = ::openlock(path.c_str(), O_RDWR);
  if (fd < 0)
    return -1;
  // Zero-filled, and the read leaves the last byte alone, so strtoul finds a terminating NUL.
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  // The counter file starts empty, so the first read gets 0 bytes and counts as 0. A failed read
  // gives 0 too, but got >= 0 below then keeps it from being written.
  const unsigned long value = got > 0 ? std::strtoul(text, nullptr, 10) : 0;
  // Padding to 20 digits, enough for any 64-bit value, makes each write cover the earlier number
  // completely without a truncation.
  const int len = std::snprintf(text, sizeof text, "%020lu", value + 1);
  const bool ok = got >= 0 && ::pwrite(fd, text, static_cast<size_t>(len), 0) == len;
  ::close(fd);
  return ok ? 0 : -1;
}

TEST(UnderLoad, ConcurrentIncrementsLoseNoUpdate) {
  constexpr int processes = 8, rounds = 500;
  ScratchDir dir;
  const std::string path = dir.make_file("counter", "");
  std::vector<pid_t> pids;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Children leave through _exit, so the rest of the test and the parent's destructors and
      // exit handlers do not run in them.
      for (int round = 0; round < rounds; ++round)
        if (increment(path) != 0)
          ::_exit(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const int fd = ::openlock(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char text[32] = {};
  ASSERT_GT(::pread(fd, text, sizeof text - 1, 0), 0);
  ::close(fd);
  // 8 processes x 500 rounds must give 4000; a lost update leaves a smaller number.
  EXPECT_EQ(std::strtoul(text, nullptr, 10), static_cast<unsigned long>(processes * rounds));
}

} // namespace
