// SPDX-License-Identifier: MIT
// What this host's /proc shows the listing of a thread asleep in the
// library's own lock request: the call that waits, and the descriptor it
// waits through.  A thread taken for one that waits in no request would
// count as shown, and the table's line for its request as accounted for.
#include "proc_sources.h"

#include "openlock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The call number that a thread's /proc entry gives, or -1 where it sleeps
// in none.
long call_number(const std::string &path) {
  char text[256] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 && text[0] >= '0' && text[0] <= '9' ? std::atol(text) : -1;
}

bool is_fcntl(long number) {
#ifdef SYS_fcntl64
  if (number == SYS_fcntl64)
    return true;
#endif
  return number == SYS_fcntl;
}

TEST(WaitingCall, TheLibrarysWaitingRequestIsShownThroughItsDescriptor) {
  // Under an emulator the kernel gives the host's call numbers, which the
  // listing cannot take for this program's.
  if (call_number("/proc/thread-self/syscall") != SYS_read)
    GTEST_SKIP() << "this thread's own read is not numbered as this program numbers it";
  const char *dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr ? dir : "/tmp") + "/openlock-waiting-call-XXXXXX";
  const int holder = ::mkstemp(name.data());
  ASSERT_GE(holder, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(holder, F_SETLK, &whole), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    ::_exit(openlock(name.c_str(), O_RDWR) >= 0 ? 0 : 1);
  // Until its thread sleeps in the request: what the kernel shows of it.
  const std::string task = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!is_fcntl(call_number(task + "/syscall")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  ProcSources sources;
  int waits = 0;
  WaitingCall call;
  if (sources.open_threads(child))
    for (long tid = sources.next_thread(); tid > 0; tid = sources.next_thread())
      if (sources.waiting_call(tid, call) && call.fd >= 0) {
        waits++;
        char target[4096] = {};
        const std::string fd_path =
            "/proc/" + std::to_string(child) + "/fd/" + std::to_string(call.fd);
        EXPECT_GT(::readlink(fd_path.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target), name);
        EXPECT_EQ(call.request.kind, LockKind::posix);
        // Where the thread's struct flock can be read, the request itself.
        if (call.known) {
          EXPECT_EQ(call.request.mode, LockMode::write);
          EXPECT_EQ(call.request.start, 0);
          EXPECT_EQ(call.request.end, -1);
        }
      }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(holder);
  ::unlink(name.c_str());
  EXPECT_EQ(waits, 1);
}

} // namespace
