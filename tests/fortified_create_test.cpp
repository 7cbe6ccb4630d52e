// SPDX-License-Identifier: MIT
// Creation modes with the library built under _FORTIFY_SOURCE, where open(2)
// called without a mode for flags that need one aborts the process.
#include "support/test_support.h"

#include <openlock.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace openlock_test;

namespace {

#if !defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE < 2
#error "this test must be built with _FORTIFY_SOURCE=2"
#endif

struct TmpfileCase {
  int flags;
  mode_t mode;
  short lock_type;
};

TEST(Fortified, UnnamedTemporaryFileGetsTheModeAndTheLock) {
  ScratchDir dir;
  const mode_t old = ::umask(022);
  const TmpfileCase cases[] = {
      {O_TMPFILE | O_RDWR, 0640, F_WRLCK},
      {O_TMPFILE | O_WRONLY | O_NONBLOCK, 0600, F_WRLCK},
      {O_TMPFILE | O_RDWR | O_EXCL, 0666, F_WRLCK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(flags_name(c.flags));
    const int fd = ::openlock(dir.path().c_str(), c.flags, c.mode);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode & ~mode_t{022});
    EXPECT_EQ(lock_seen_from_outside(fd).l_type, c.lock_type);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
  }
  ::umask(old);
}

TEST(Fortified, NamedFilesAndPlainOpensStillWork) {
  ScratchDir dir;
  const std::string path = dir.file("created");
  const mode_t old = ::umask(077);
  const int created = ::openlock(path.c_str(), O_RDWR | O_CREAT, 0644);
  ::umask(old);
  ASSERT_GE(created, 0) << std::strerror(errno);
  struct stat st;
  ASSERT_EQ(::fstat(created, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::close(created);

  // O_DIRECTORY alone is only part of O_TMPFILE: no mode is read or needed.
  const int directory = ::openlock(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0) << std::strerror(errno);
  ::close(directory);
  const int plain = ::openlock(path.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0) << std::strerror(errno);
  ::close(plain);
}

} // namespace
