// SPDX-License-Identifier: MIT
// Thousands of random flag sets on awkward targets; whatever each call does,
// it must either hand over a locked descriptor or leave nothing behind.
#include "support/test_support.h"

#include <openlock.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <unistd.h>

using namespace openlock_test;

namespace {

// Calls openlock with random access modes and flag mixes on a file, a directory, a symlink, a
// dangling symlink and a missing path. After each call a failure must set errno and keep the
// descriptor table unchanged, while a success must show the expected lock to another process. The
// loop then removes files the call may have created, and a tally of outcomes is printed and
// checked at the end.
const int optional_flags[] = {O_CREAT,     O_EXCL,     O_TRUNC,  O_APPEND,  O_NONBLOCK,
                              O_DIRECTORY, O_NOFOLLOW, O_PATH,   O_CLOEXEC, O_TMPFILE,
                              O_NOCTTY,    O_SYNC,     O_NOATIME};

// Base 0 lets the variable hold decimal, 0x hexadecimal or leading-zero octal; text without digits
// gives seed 0.
unsigned seed_from_environment() {
  const char *text = std::getenv("OPENLOCK_TEST_SEED");
  return text != nullptr ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : 20261222u;
}

TEST(RandomFlags, EveryCallLocksOrLeavesNothingBehind) {
  constexpr int iterations = 4000;
  const unsigned seed = seed_from_environment();
  SCOPED_TRACE(testing::Message() << "OPENLOCK_TEST_SEED=" << seed);
  std::mt19937 random(seed);

  ScratchDir dir;
  const std::string file = dir.make_file("file");
  const std::string subdir = dir.file("dir");
  ASSERT_EQ(::mkdir(subdir.c_str(), 0755), 0);
  const std::string link = dir.file("link"), dangling = dir.file("dangling");
  // O_CREAT can create this target through the dangling link, so the loop unlinks both names.
  const std::string dangling_target = dir.file("nowhere"), missing = dir.file("missing");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(dangling_target.c_str(), dangling.c_str()), 0);
  const std::string targets[] = {file, subdir, link, dangling, missing};

  std::map<std::string, int> outcomes;
  for (int i = 0; i < iterations; ++i) {
    int flags = static_cast<int>(random() % 4); // every access mode, O_ACCMODE too
    for (int bit : optional_flags)
      if (random() % 4 == 0)
        flags |= bit;
    const std::string &target = targets[random() % std::size(targets)];
    SCOPED_TRACE(flags_name(flags) + " on " + target);

    const auto before = open_descriptors();
    errno = 0;
    const int fd = ::openlock(target.c_str(), flags, 0600);
    // Saved at once, since the checks below make calls that can overwrite errno.
    const int error = errno;
    if (fd < 0) {
      ASSERT_EQ(fd, -1);
      ASSERT_NE(error, 0) << "failed without an errno";
      ASSERT_EQ(open_descriptors(), before) << "a failed call changed the descriptor table";
      ++outcomes[std::string("failed: ") + std::strerror(error)];
    } else {
      ASSERT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "O_NONBLOCK reached the descriptor";
      // Only O_RDONLY expects a shared lock: O_WRONLY | O_CREAT masks to O_WRONLY and expects
      // F_WRLCK.
      const short expected = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
      const struct flock seen = lock_seen_from_outside(fd);
      ASSERT_EQ(seen.l_type, expected) << "wrong or missing lock";
      ASSERT_EQ(seen.l_pid, ::getpid());
      ASSERT_EQ(seen.l_len, 0);
      ::close(fd);
      ++outcomes["locked"];
    }
    // Put the targets back for the next round.
    ::unlink(missing.c_str());
    ::unlink(dangling_target.c_str());
  }
  std::string summary;
  for (const auto &[outcome, count] : outcomes)
    summary += "  " + std::to_string(count) + " " + outcome + "\n";
  std::printf("%d calls, seed %u:\n%s", iterations, seed, summary.c_str());
  // 4000 / 20 is 200, so at least 201 calls must succeed; otherwise a run of nothing but failures
  // would pass.
  EXPECT_GT(outcomes["locked"], iterations / 20) << "too few calls got as far as the lock";
}

} // namespace
