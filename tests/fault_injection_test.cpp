// SPDX-License-Identifier: MIT
// The exact calls openlock makes, and what it does when one of them fails.
//
// This binary is linked with --wrap for open, fcntl, fstat, ftruncate,
// fsync, fdatasync and close (and the names _FILE_OFFSET_BITS and _FORTIFY_SOURCE turn them into),
// so every call the library makes comes through the recorders below before
// it reaches libc.
#include "support/test_support.h"

#include <openlock.h>
#include <openlock.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Sits between the library and libc: the __wrap_ functions catch the calls, note them in one
// global recorder while it is armed, make some of them fail on request, and otherwise hand them to
// the __real_ functions. A test arms the recorder, runs one openlock or handle operation, disarms
// it and compares the list with the sequence it expects. The tests' own fcntl and close calls pass
// through the same wrappers, so they belong outside the armed stretch. The recorder has no locking
// and serves one thread at a time.
struct Call {
  enum Kind { Open, Fcntl, Fstat, Ftruncate, Sync, Close } kind;
  int fd;    // open: the result; the others: the argument
  int flags; // open: the flags; fcntl: the command; ftruncate: the length
  mode_t mode;
  struct flock lock;
};

// Tests fill this by position: in Recorder{true, {}, 0, 0, EIO} the fifth value is
// close_fails_with. A field inserted in the middle would shift those values, possibly without a
// compile error. An error field of 0 injects nothing.
struct Recorder {
  // While false, the wrappers record nothing and inject nothing.
  bool armed = false;
  std::vector<Call> calls;
  int fail_lock_with = 0;     // fcntl lock requests fail with this errno instead
  int close_sets = 0;         // close succeeds but leaves this errno behind
  int close_fails_with = 0;   // close frees the descriptor but reports this error
  int fail_fstat_with = 0;    // fstat fails with this errno instead
  int fail_truncate_with = 0; // ftruncate fails with this errno instead
} recorder;

// On Linux O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; a test for != 0
// would mistake a plain O_DIRECTORY for it.
bool open_takes_mode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

extern "C" {
// With --wrap=open the linker sends calls of open to __wrap_open and binds __real_open to the libc
// function; the other names work the same way.
int __real_open(const char *, int, ...);
int __real_open64(const char *, int, ...);
int __real___open_2(const char *, int);
int __real___open64_2(const char *, int);
int __real_fcntl(int, int, ...);
int __real_fcntl64(int, int, ...);
int __real_close(int);
int __real_fstat(int, struct stat *);
int __real_fstat64(int, struct stat64 *);
int __real_ftruncate(int, off_t);
int __real_ftruncate64(int, off64_t);
int __real_fsync(int);
int __real_fdatasync(int);
}

namespace {

// Recorded after the real call, because the resulting descriptor goes into the record. A failed
// open is noted too, with fd -1.
template <typename Real> int record_open(Real real, const char *path, int flags, mode_t mode) {
  const int fd = real(path, flags, mode);
  if (recorder.armed)
    recorder.calls.push_back({Call::Open, fd, flags, mode, {}});
  return fd;
}

// The request is noted before it is made, so a refused one shows up as well. Only lock requests
// are known to carry a struct flock, so only theirs is copied; for other commands lock stays
// zeroed. An injected failure returns without asking the kernel, so no lock is taken and nothing
// waits.
template <typename Real> int record_fcntl(Real real, int fd, int cmd, void *arg) {
  const bool lock_request = cmd == F_SETLK || cmd == F_SETLKW;
  if (recorder.armed) {
    Call call{Call::Fcntl, fd, cmd, 0, {}};
    if (lock_request)
      call.lock = *static_cast<struct flock *>(arg);
    recorder.calls.push_back(call);
    if (lock_request && recorder.fail_lock_with != 0) {
      errno = recorder.fail_lock_with;
      return -1;
    }
  }
  return real(fd, cmd, arg);
}

// Templated on the stat type so that fstat and fstat64 share it. The call is recorded before the
// injected failure, which leaves *st unfilled.
template <typename Real, typename Stat> int record_fstat(Real real, int fd, Stat *st) {
  if (recorder.armed) {
    recorder.calls.push_back({Call::Fstat, fd, 0, 0, {}});
    if (recorder.fail_fstat_with != 0) {
      errno = recorder.fail_fstat_with;
      return -1;
    }
  }
  return real(fd, st);
}

// The length is narrowed to int to fit in flags, which is enough for the lengths checked here, 0
// and 9. An injected failure leaves the file as it was.
template <typename Real, typename Length> int record_ftruncate(Real real, int fd, Length length) {
  if (recorder.armed) {
    recorder.calls.push_back({Call::Ftruncate, fd, static_cast<int>(length), 0, {}});
    if (recorder.fail_truncate_with != 0) {
      errno = recorder.fail_truncate_with;
      return -1;
    }
  }
  return real(fd, length);
}

// Reading a variadic argument that the caller did not pass is undefined, so ap is touched only
// when the flags call for a mode; otherwise the mode is 0.
mode_t mode_argument(int flags, va_list ap) {
  return open_takes_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" {

// A variadic argument cannot be passed on as it stands, so it is read into mode here and handed
// over as an ordinary parameter.
int __wrap_open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return record_open(__real_open, path, flags, mode);
}

int __wrap_open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_argument(flags, ap);
  va_end(ap);
  return record_open(__real_open64, path, flags, mode);
}

// The lambda gives the two-argument function the three-argument shape that record_open calls.
// Dropping the mode loses nothing, as this entry point has none.
int __wrap___open_2(const char *path, int flags) {
  return record_open([](const char *p, int f, mode_t) { return __real___open_2(p, f); }, path,
                     flags, 0);
}

int __wrap___open64_2(const char *path, int flags) {
  return record_open([](const char *p, int f, mode_t) { return __real___open64_2(p, f); }, path,
                     flags, 0);
}

int __wrap_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return record_fcntl(__real_fcntl, fd, cmd, arg);
}

int __wrap_fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return record_fcntl(__real_fcntl64, fd, cmd, arg);
}

int __wrap_fstat(int fd, struct stat *st) {
  return record_fstat(__real_fstat, fd, st);
}

int __wrap_fstat64(int fd, struct stat64 *st) {
  return record_fstat(__real_fstat64, fd, st);
}

int __wrap_ftruncate(int fd, off_t length) {
  return record_ftruncate(__real_ftruncate, fd, length);
}

int __wrap_ftruncate64(int fd, off64_t length) {
  return record_ftruncate(__real_ftruncate64, fd, length);
}

// Shares the Sync kind with fdatasync, so the tests accept whichever of the two the library uses.
int __wrap_fsync(int fd) {
  if (recorder.armed)
    recorder.calls.push_back({Call::Sync, fd, 0, 0, {}});
  return __real_fsync(fd);
}

int __wrap_fdatasync(int fd) {
  if (recorder.armed)
    recorder.calls.push_back({Call::Sync, fd, 0, 0, {}});
  return __real_fdatasync(fd);
}

// The descriptor is really closed before any error is injected, so it is gone even when -1 comes
// back. close_sets changes errno but keeps the real result; close_fails_with is applied last and
// wins if both are set.
int __wrap_close(int fd) {
  const int rc = __real_close(fd);
  if (recorder.armed) {
    recorder.calls.push_back({Call::Close, fd, 0, 0, {}});
    if (recorder.close_sets != 0)
      errno = recorder.close_sets;
    if (recorder.close_fails_with != 0) {
      errno = recorder.close_fails_with;
      return -1;
    }
  }
  return rc;
}

} // extern "C"

namespace {

using openlock_test::ScratchDir;

// The error fields below are settings that last for the whole test: each call() copies them into a
// new recorder. A test that later needs an unhindered call has to set them back to 0.
class Calls : public ::testing::Test {
protected:
  ScratchDir dir;
  std::string path = dir.make_file("data");

  // Runs one openlock call with the recorder armed.
  template <typename... Mode> int call(int flags, Mode... mode) {
    // A new Recorder also empties the list, so afterwards it holds this call's records alone. The
    // fifth value, close_fails_with, stays 0.
    recorder =
        Recorder{true, {}, fail_lock_with, close_sets, 0, fail_fstat_with, fail_truncate_with};
    const int fd = ::openlock(path.c_str(), flags, mode...);
    const int error = errno;
    // Disarmed before returning, so that the closes and checks a test makes itself do not join the
    // list.
    recorder.armed = false;
    errno = error;
    return fd;
  }

  int fail_lock_with = 0;
  int close_sets = 0;
  int fail_fstat_with = 0;
  int fail_truncate_with = 0;

  std::vector<Call::Kind> kinds() const {
    std::vector<Call::Kind> seen;
    for (const Call &c : recorder.calls)
      seen.push_back(c.kind);
    return seen;
  }
};

// Goes through __wrap_fcntl, so ask only while the recorder is disarmed. It overwrites errno on a
// closed descriptor, and the answer holds only until the number is reused.
bool is_closed(int fd) {
  return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// Pairs the flags given to openlock with what must come out: O_NONBLOCK is missing from open_flags
// and turns F_SETLKW into F_SETLK, and O_RDONLY asks for F_RDLCK where the writing modes ask for
// F_WRLCK.
struct GrantedCase {
  int flags;
  int open_flags;
  int command;
  short lock_type;
};

TEST_F(Calls, GrantedCallIsOneOpenAndOneLockRequest) {
  const GrantedCase cases[] = {
      {O_RDONLY, O_RDONLY, F_SETLKW, F_RDLCK},
      {O_WRONLY, O_WRONLY, F_SETLKW, F_WRLCK},
      {O_RDWR, O_RDWR, F_SETLKW, F_WRLCK},
      {O_RDONLY | O_NONBLOCK, O_RDONLY, F_SETLK, F_RDLCK},
      {O_WRONLY | O_NONBLOCK, O_WRONLY, F_SETLK, F_WRLCK},
      {O_RDWR | O_NONBLOCK | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_SYNC,
       O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_SYNC, F_SETLK, F_WRLCK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(openlock_test::flags_name(c.flags));
    const int fd = call(c.flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // An ASSERT, because the next line indexes both records.
    ASSERT_EQ(recorder.calls.size(), 2u);
    const Call &open = recorder.calls[0], &lock = recorder.calls[1];
    EXPECT_EQ(open.kind, Call::Open);
    EXPECT_EQ(open.flags, c.open_flags) << "flags reached open(2) changed";
    EXPECT_EQ(lock.kind, Call::Fcntl);
    EXPECT_EQ(lock.fd, fd);
    EXPECT_EQ(lock.flags, c.command);
    EXPECT_EQ(lock.lock.l_type, c.lock_type);
    // Start 0 from SEEK_SET with length 0 covers the whole file, including whatever is appended
    // later.
    EXPECT_EQ(lock.lock.l_whence, SEEK_SET);
    EXPECT_EQ(lock.lock.l_start, 0);
    EXPECT_EQ(lock.lock.l_len, 0);
    EXPECT_EQ(lock.lock.l_pid, 0);
    ::close(fd);
  }
}

// The file exists already, so its permissions would not show the mode; the recorded argument does.
TEST_F(Calls, CreationModeReachesOpen) {
  const int fd = call(O_RDWR | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(recorder.calls.empty());
  EXPECT_EQ(recorder.calls[0].flags, O_RDWR | O_CREAT);
  EXPECT_EQ(recorder.calls[0].mode, 0640u);
  ::close(fd);
}

TEST_F(Calls, RefusedLockClosesOnceAndKeepsTheLocksErrno) {
  close_sets = EIO; // close(2) changing errno must not hide why the lock failed
  for (int error : {ENOLCK, EAGAIN, EACCES, EDEADLK, EINTR}) {
    SCOPED_TRACE(std::strerror(error));
    fail_lock_with = error;
    for (int flags : {O_RDONLY, O_RDWR | O_NONBLOCK}) {
      // Cleared so that a value left from the round before cannot pass for this call's error.
      errno = 0;
      EXPECT_EQ(call(flags), -1);
      EXPECT_EQ(errno, error);
      ASSERT_EQ(recorder.calls.size(), 3u);
      // openlock returned -1, so the record of the open is the only place to learn which
      // descriptor it had.
      const int fd = recorder.calls[0].fd;
      EXPECT_GE(fd, 0);
      EXPECT_EQ(recorder.calls[1].kind, Call::Fcntl);
      EXPECT_EQ(recorder.calls[2].kind, Call::Close);
      EXPECT_EQ(recorder.calls[2].fd, fd);
      EXPECT_TRUE(is_closed(fd)) << "the descriptor was left open";
    }
  }
}

// O_TRUNC never reaches open(2), which would cut the file before the lock
// is asked for; the file is truncated once the lock is held, and only where
// open(2) would have truncated it.
struct TruncateCase {
  const char *name;
  int flags;
  bool make_fifo; // the path names a FIFO rather than a regular file
  // The exact sequence expected. A final Ftruncate also turns on the check of its descriptor and
  // length.
  std::vector<Call::Kind> calls;
};

TEST_F(Calls, TruncationComesOnlyOnceTheLockIsHeld) {
  using K = Call::Kind;
  // O_EXCL and O_TMPFILE yield a new, empty file, so neither fstat nor ftruncate is expected. For
  // the others fstat tells a regular file, which is cut, from a FIFO, which is left alone.
  const TruncateCase cases[] = {
      {"write-only", O_WRONLY | O_TRUNC, false, {K::Open, K::Fcntl, K::Fstat, K::Ftruncate}},
      {"read-write, not waiting",
       O_RDWR | O_TRUNC | O_NONBLOCK,
       false,
       {K::Open, K::Fcntl, K::Fstat, K::Ftruncate}},
      {"created or truncated",
       O_RDWR | O_CREAT | O_TRUNC,
       false,
       {K::Open, K::Fcntl, K::Fstat, K::Ftruncate}},
      {"made by this open", O_RDWR | O_CREAT | O_EXCL | O_TRUNC, false, {K::Open, K::Fcntl}},
      {"unnamed", O_RDWR | O_TMPFILE | O_TRUNC, false, {K::Open, K::Fcntl}},
      {"FIFO", O_RDWR | O_TRUNC, true, {K::Open, K::Fcntl, K::Fstat}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The special cases need their own target: O_EXCL a name not yet taken, O_TMPFILE a directory,
    // and the FIFO case a FIFO made here.
    std::string target = path;
    if ((c.flags & O_EXCL) != 0)
      target = dir.file("new");
    if ((c.flags & O_TMPFILE) == O_TMPFILE)
      target = dir.path();
    // The FIFO case uses O_RDWR, which on Linux opens at once; O_WRONLY would wait in open for a
    // reader.
    if (c.make_fifo) {
      target = dir.file("fifo");
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    // call() opens whatever path names, so the target is swapped in for that one call and the
    // fixture's path put back after it.
    std::swap(path, target);
    const int fd = call(c.flags, 0600);
    std::swap(path, target);
    if (fd < 0 && errno == EOPNOTSUPP && (c.flags & O_TMPFILE) == O_TMPFILE)
      continue; // no O_TMPFILE on this filesystem
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(kinds(), c.calls);
    EXPECT_EQ(recorder.calls[0].flags & O_TRUNC, 0) << "O_TRUNC reached open(2)";
    // O_NONBLOCK is held back as well: it selects the lock command and is not passed to open.
    EXPECT_EQ(recorder.calls[0].flags, c.flags & ~(O_TRUNC | O_NONBLOCK));
    if (c.calls.back() == K::Ftruncate) {
      // In an Ftruncate record, flags is the length.
      EXPECT_EQ(recorder.calls[3].fd, fd);
      EXPECT_EQ(recorder.calls[3].flags, 0) << "truncated to another length";
    }
    ::close(fd);
    // Removes the O_EXCL file and the FIFO. The data file is kept for other cases, and the
    // O_TMPFILE target is the scratch directory itself.
    if (target != path && target != dir.path())
      ::unlink(target.c_str());
  }
}

TEST_F(Calls, FailedTruncationClosesAndKeepsItsErrno) {
  close_sets = EIO; // close(2) changing errno must not hide why the call failed
  for (bool in_fstat : {false, true}) {
    SCOPED_TRACE(in_fstat ? "fstat fails" : "ftruncate fails");
    // One of the two calls fails in each round. A failing fstat must end the work before
    // ftruncate, so its expected list is one entry shorter; both lists end with the close.
    fail_fstat_with = in_fstat ? EOVERFLOW : 0;
    fail_truncate_with = in_fstat ? 0 : EPERM;
    errno = 0;
    EXPECT_EQ(call(O_RDWR | O_TRUNC), -1);
    EXPECT_EQ(errno, in_fstat ? EOVERFLOW : EPERM);
    using K = Call::Kind;
    const std::vector<Call::Kind> expected =
        in_fstat ? std::vector<Call::Kind>{K::Open, K::Fcntl, K::Fstat, K::Close}
                 : std::vector<Call::Kind>{K::Open, K::Fcntl, K::Fstat, K::Ftruncate, K::Close};
    ASSERT_EQ(kinds(), expected);
    const int fd = recorder.calls[0].fd;
    EXPECT_EQ(recorder.calls.back().fd, fd);
    EXPECT_TRUE(is_closed(fd)) << "the descriptor was left open";
  }
}

TEST_F(Calls, RefusedTruncatingCallNeverTruncates) {
  fail_lock_with = EAGAIN;
  EXPECT_EQ(call(O_RDWR | O_TRUNC | O_NONBLOCK), -1);
  EXPECT_EQ(errno, EAGAIN);
  using K = Call::Kind;
  // After the refused lock comes the close directly, with no Fstat or Ftruncate in between.
  EXPECT_EQ(kinds(), (std::vector<Call::Kind>{K::Open, K::Fcntl, K::Close}));
  // Linux truncates on O_RDONLY | O_TRUNC; under a shared lock that would cut
  // what other readers hold.  Refused before anything is opened.
  fail_lock_with = 0;
  EXPECT_EQ(call(O_RDONLY | O_TRUNC), -1);
  EXPECT_EQ(errno, EINVAL);
  // call() started a new list, so an empty one means that this second call opened, locked and
  // closed nothing.
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(Calls, FailedOpenRequestsNoLock) {
  path = dir.file("missing");
  errno = 0;
  EXPECT_EQ(call(O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  // A single record shows that the failed open was followed by neither a lock request nor a close
  // of -1.
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].kind, Call::Open);
}

// O_ACCMODE is 3 on Linux, which is none of the three access modes. It must be turned down with
// EINVAL before the file is touched, even with O_CREAT.
TEST_F(Calls, AccmodeMakesNoCallAtAll) {
  errno = 0;
  EXPECT_EQ(call(O_ACCMODE | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(recorder.calls.empty());
}

// rewrite(data, true) puts the new contents on the disk before it returns:
// one sync of the held descriptor, after the truncation that ends them.
struct RewriteCase {
  const char *name;
  bool sync;
  // Picks the overload that reports through std::error_code; the other form throws.
  bool error_code_form;
};

TEST_F(Calls, RewriteSyncsWhenAskedAndOnlyThen) {
  const RewriteCase cases[] = {
      {"synced", true, false},
      {"synced, error code", true, true},
      {"not synced", false, false},
      {"not synced, error code", false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Opened while the recorder is disarmed, so the handle's own open and lock request stay out of
    // the list.
    lockfile::locked_file file(path, O_RDWR);
    recorder = Recorder{};
    recorder.armed = true;
    // The throwing form never sets ec. A failure there leaves as an exception and fails the test
    // that way.
    std::error_code ec;
    if (c.error_code_form)
      file.rewrite("new text\n", c.sync, ec);
    else
      file.rewrite("new text\n", c.sync);
    recorder.armed = false;
    EXPECT_FALSE(ec) << ec.message();
    using K = Call::Kind;
    // The write of the text does not show up here, since no write function is among the wrapped
    // names.
    std::vector<Call::Kind> expected{K::Fcntl, K::Ftruncate}; // F_GETFL, then the cut
    if (c.sync)
      expected.push_back(K::Sync);
    ASSERT_EQ(kinds(), expected);
    for (const Call &call : recorder.calls)
      EXPECT_EQ(call.fd, file.fd());
    // "new text\n" is 9 bytes long.
    EXPECT_EQ(recorder.calls[1].flags, 9) << "truncated to another length than the new text's";
  }
}

TEST_F(Calls, HandleReportsAFailedCloseAndNeverClosesTwice) {
  lockfile::locked_file file(path, O_RDWR);
  const int fd = file.fd();
  // The descriptor will really be closed, and then EIO is reported for it.
  recorder = Recorder{true, {}, 0, 0, EIO};
  try {
    file.close();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::io_error);
  }
  EXPECT_FALSE(file) << "the handle still claims a descriptor that is gone";
  {
    lockfile::locked_file moved(std::move(file));
  } // neither destructor may close fd again: it may belong to someone else by now
  recorder.armed = false;
  // One record for the explicit close, the move and the moved handle's destructor together.
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].kind, Call::Close);
  EXPECT_EQ(recorder.calls[0].fd, fd);
}

TEST_F(Calls, HandleDestructorKeepsErrnoWhenCloseFails) {
  {
    lockfile::locked_file file(path, O_RDWR);
    // Armed after the open, so the close made by the destructor at the closing brace is the one
    // call recorded.
    recorder = Recorder{true, {}, 0, 0, EIO};
    errno = ENOSPC; // as if the caller's last write had failed
  }
  // Read first, before any other call can change it.
  const int after = errno;
  recorder.armed = false;
  EXPECT_EQ(after, ENOSPC) << "the destructor let close(2)'s error through";
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].kind, Call::Close);
}

TEST_F(Calls, HandleFailedCloseReportsInTheGenericCategory) {
  lockfile::locked_file file(path, O_RDWR);
  recorder = Recorder{true, {}, 0, 0, EIO};
  std::error_code ec;
  // This overload reports the error instead of throwing, and the handle must still end up empty.
  file.close(ec);
  recorder.armed = false;
  EXPECT_EQ(ec, std::error_code(EIO, std::generic_category()));
  EXPECT_EQ(&ec.category(), &std::generic_category());
  EXPECT_FALSE(file);
}

} // namespace
