// SPDX-License-Identifier: MIT
// What one call does to the descriptor, the file and the process's locks.
#include "support/test_support.h"

#include <openlock.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

using namespace openlock_test;

namespace {

// Checks single openlock calls on a ten-byte file in a scratch directory that each test gets
// afresh. Successful calls are examined through the descriptor's flags, the file's mode and the
// lock as a forked child sees it, because F_GETLK does not report a process's own locks. Refused
// calls are checked for their errno, for an unchanged descriptor table and, where it matters, for
// an untouched file. Most tests walk a table of cases and name the current row with SCOPED_TRACE.
class SingleProcess : public ::testing::Test {
protected:
  // Must stay declared before path, whose initializer calls make_file on it; members are
  // initialized in declaration order.
  ScratchDir dir;
  std::string path = dir.make_file("data", "0123456789");
};

struct ModeCase {
  int flags;
  short lock_type;
};

TEST_F(SingleProcess, LockKindFollowsAccessModeAndCoversTheWholeFile) {
  const ModeCase cases[] = {
      {O_RDONLY, F_RDLCK},
      {O_WRONLY, F_WRLCK},
      {O_RDWR, F_WRLCK},
      {O_RDONLY | O_NONBLOCK, F_RDLCK},
      {O_WRONLY | O_NONBLOCK, F_WRLCK},
      {O_RDWR | O_NONBLOCK, F_WRLCK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(flags_name(c.flags));
    const int fd = ::openlock(path.c_str(), c.flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The child probes with F_WRLCK, which conflicts with shared and exclusive locks alike, so
    // either kind is reported; F_UNLCK means no lock stood in the way.
    const struct flock seen = lock_seen_from_outside(fd);
    EXPECT_EQ(seen.l_type, c.lock_type);
    EXPECT_EQ(seen.l_pid, ::getpid());
    EXPECT_EQ(seen.l_whence, SEEK_SET);
    EXPECT_EQ(seen.l_start, 0);
    EXPECT_EQ(seen.l_len, 0) << "the lock must reach to the end of the file";
    // Far past the current end: the lock grows with the file.
    EXPECT_EQ(lock_seen_from_outside(fd, off_t{1} << 40, 1).l_type, c.lock_type);
    // The kernel's own line for the lock, from the file's list of locks.
    const auto lines = fdinfo_locks(fd);
    ASSERT_EQ(lines.size(), 1U);
    for (const auto &line : lines) {
      EXPECT_NE(line.find(c.lock_type == F_RDLCK ? " READ " : " WRITE "), std::string::npos)
          << line;
      EXPECT_NE(line.find(" " + std::to_string(::getpid()) + " "), std::string::npos) << line;
      EXPECT_NE(line.find(" 0 EOF"), std::string::npos) << line;
    }
    ::close(fd);
    // Opened only after fd is closed: closing any descriptor of the file drops the process's
    // record locks, so closing an earlier probe would have ended the lock by itself.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(lock_seen_from_outside(probe).l_type, F_UNLCK) << "closing did not end the lock";
    ::close(probe);
  }
}

// A caller that closed stdin may get descriptor 0, and 0 is a success.
TEST_F(SingleProcess, DescriptorZeroIsASuccessThatHoldsTheLock) {
  // The minimum of 3 keeps the saved copy clear of the standard descriptors, so that closing 0
  // leaves it as the lowest free number, which the next open receives.
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 0);
  ::close(0);
  for (const ModeCase &c : {ModeCase{O_RDONLY, F_RDLCK}, ModeCase{O_RDWR, F_WRLCK}}) {
    SCOPED_TRACE(flags_name(c.flags));
    errno = 0;
    const int fd = ::openlock(path.c_str(), c.flags | O_NONBLOCK);
    EXPECT_EQ(fd, 0) << std::strerror(errno);
    // Continues instead of asserting fatally, so that the dup2 after the loop still gives the
    // process its stdin back.
    if (fd != 0)
      continue;
    EXPECT_EQ(lock_seen_from_outside(fd).l_type, c.lock_type);
    ::close(fd);
  }
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
}

TEST_F(SingleProcess, NonblockNeverReachesTheDescriptorOtherFlagsDo) {
  const int fd = ::openlock(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int status = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(status & O_NONBLOCK, 0) << "O_NONBLOCK leaked into the descriptor";
  EXPECT_EQ(status & O_ACCMODE, O_WRONLY);
  EXPECT_NE(status & O_APPEND, 0);
  // Close-on-exec belongs to the descriptor, not to the open file's status flags, so it is read
  // with F_GETFD instead of F_GETFL.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(fd);

  const int plain = ::openlock(path.c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(::fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
  ::close(plain);
}

// Record locks belong to the process and the file, not to a descriptor. The three descriptors here
// therefore share one lock: the last request sets its kind, and closing any of them removes it.
TEST_F(SingleProcess, SecondCallReplacesTheLockAndAnyCloseEndsIt) {
  const int writer = ::openlock(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  // The process's own lock never makes it wait or fail.
  const int again = ::openlock(path.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(again, 0) << std::strerror(errno);
  const int reader = ::openlock(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  EXPECT_EQ(lock_seen_from_outside(writer).l_type, F_RDLCK)
      << "the read-only call should have turned the process's lock into a shared one";
  ::close(again); // any descriptor of the file: the process's lock is gone
  EXPECT_EQ(lock_seen_from_outside(writer).l_type, F_UNLCK);
  ::close(writer);
  ::close(reader);
}

// The expected mode is mode & ~umask: 0666 under 027 gives 0640.
struct CreateCase {
  mode_t umask;
  mode_t mode;
  mode_t expected;
};

// Umasks that each clear bits another leaves, so that a mode lost or
// mangled on the way to open(2) shows in some row: 022 alone would hide
// group-write whatever the mode said.
TEST_F(SingleProcess, CreatesWithTheModeUnderTheUmask) {
  const CreateCase cases[] = {
      {022, 0666, 0644}, {077, 0640, 0600}, {0, 0600, 0600},   {027, 0777, 0750},
      {0, 0777, 0777},   {0, 0666, 0666},   {0, 0640, 0640},   {002, 0666, 0664},
      {002, 0777, 0775}, {020, 0666, 0646}, {007, 0777, 0770}, {070, 0777, 0707},
      {077, 0666, 0600}, {027, 0666, 0640}, {0, 04755, 04755}, {0, 01777, 01777},
  };
  struct How {
    const char *name;
    int flags;
  };
  const How hows[] = {
      {"O_CREAT | O_EXCL", O_RDWR | O_CREAT | O_EXCL},
      {"O_CREAT", O_WRONLY | O_CREAT},
      {"O_CREAT | O_TRUNC", O_RDWR | O_CREAT | O_TRUNC},
      {"O_TMPFILE", O_RDWR | O_TMPFILE},
  };
  for (const auto &how : hows) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message()
                   << how.name << std::oct << ", umask " << c.umask << " mode " << c.mode);
      // O_TMPFILE contains the O_DIRECTORY bit, so all its bits are compared. It takes the
      // directory itself as its path and leaves no name to unlink afterwards.
      const bool unnamed = (how.flags & O_TMPFILE) == O_TMPFILE;
      const std::string fresh = unnamed ? dir.path() : dir.file("fresh");
      // The umask is process-wide, so it is put back right after the call, before a failed
      // assertion can leave the test; errno is saved ahead of that.
      const mode_t old = ::umask(c.umask);
      const int fd = ::openlock(fresh.c_str(), how.flags, c.mode);
      const int error = errno;
      ::umask(old);
      // Skipping returns from the whole test, which costs no other coverage because the O_TMPFILE
      // entry comes last in hows.
      if (fd < 0 && unnamed && error == EOPNOTSUPP)
        GTEST_SKIP() << "no O_TMPFILE on this filesystem";
      ASSERT_GE(fd, 0) << std::strerror(error);
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      // The mask drops the file type but keeps set-user-ID, set-group-ID and sticky, which the
      // 04755 and 01777 rows need.
      EXPECT_EQ(st.st_mode & 07777, c.expected);
      EXPECT_EQ(lock_seen_from_outside(fd).l_type, F_WRLCK);
      ::close(fd);
      // Without this the next O_EXCL row would fail with EEXIST, and the other rows would reopen a
      // file that keeps its old mode.
      if (!unnamed)
        ::unlink(fresh.c_str());
    }
  }
}

TEST_F(SingleProcess, AccmodeIsRefusedBeforeAnythingIsCreatedOrTruncated) {
  const std::string missing = dir.file("missing");
  const auto before = open_descriptors();
  errno = 0;
  EXPECT_EQ(::openlock(missing.c_str(), O_ACCMODE | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "a refused call created the file";

  errno = 0;
  EXPECT_EQ(::openlock(path.c_str(), O_ACCMODE | O_TRUNC), -1);
  EXPECT_EQ(errno, EINVAL);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The fixture wrote "0123456789", so 10 means untouched and 0 would mean O_TRUNC took effect.
  EXPECT_EQ(st.st_size, 10) << "a refused call truncated the file";
  EXPECT_EQ(open_descriptors(), before);
}

struct OpenFailure {
  const char *what;
  std::string path;
  int flags;
  int error;
};

TEST_F(SingleProcess, OpenFailuresGiveOpensErrnoAndLeaveNothingOpen) {
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  const OpenFailure cases[] = {
      {"missing path", dir.file("missing"), O_RDONLY, ENOENT},
      {"missing parent", dir.file("missing/file"), O_RDWR | O_CREAT, ENOENT},
      {"exclusive create of an existing file", path, O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {"directory for writing", dir.path(), O_WRONLY, EISDIR},
      {"file as a directory", path + "/below", O_RDONLY, ENOTDIR},
      {"O_DIRECTORY on a file", path, O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"O_NOFOLLOW on a symlink", link, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, ELOOP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each row, so a leaked descriptor is charged to the case that caused it.
    const auto before = open_descriptors();
    errno = 0;
    EXPECT_EQ(::openlock(c.path.c_str(), c.flags, 0644), -1);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST_F(SingleProcess, PermissionDeniedForAnOrdinaryUser) {
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // mkdtemp creates the directory with mode 0700. Search permission for others lets the
  // unprivileged user reach the file, so the refusal comes from the file's own mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string file = path;
  const bool root = ::geteuid() == 0;
  // An ordinary user owns the file, so only mode 0 shuts that user out. Root keeps 0600, because
  // the child switches to nobody, who is not the owner.
  if (!root) {
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  }
  // The body runs in a forked child, where a failed gtest assertion would not reach this process,
  // so it reports through its exit status.
  const auto status = run_as_unprivileged([&file] {
    const auto before = open_descriptors();
    for (int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_NONBLOCK}) {
      errno = 0;
      if (::openlock(file.c_str(), flags) != -1 || errno != EACCES)
        return 1;
    }
    return open_descriptors() == before ? 0 : 2;
  });
  // Empty when root finds no nobody account or the child cannot switch to it.
  if (!status) {
    GTEST_SKIP() << "no unprivileged user to run as";
  }
  EXPECT_EQ(*status, 0) << "1: not EACCES; 2: a descriptor was left open";
}

} // namespace
