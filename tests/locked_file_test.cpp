// SPDX-License-Identifier: MIT
// The C++ handle: who owns the descriptor, when the lock ends, how errors come,
// and reading and rewriting the file through it.
#include "support/test_support.h"

#include <openlock.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

using lockfile::locked_file;
using namespace openlock_test;

// Exercises locked_file both at compile time and at run time. The static assertions pin down its
// traits. The tests then open handles through a fixture with two scratch files and ask, from
// outside the process, which lock is on a file after a move, swap, release or close. Conflicts,
// cancelled threads and a file size limit need processes of their own, so those tests start
// children and follow them through short messages, whose order keeps the steps from racing. The
// last test combines locking, reading and rewriting in a counter shared by several writers and
// readers.
static_assert(!std::is_copy_constructible_v<locked_file>);
static_assert(!std::is_copy_assignable_v<locked_file>);
static_assert(std::is_nothrow_move_constructible_v<locked_file>);
static_assert(std::is_nothrow_move_assignable_v<locked_file>);
static_assert(std::is_nothrow_default_constructible_v<locked_file>);
static_assert(std::is_nothrow_swappable_v<locked_file>);
// A thread cancelled while it waits unwinds out of them: noexcept would end the process.
static_assert(!std::is_nothrow_constructible_v<locked_file, const std::filesystem::path &, int,
                                               std::error_code &>);
// The overload with a creation mode waits for the lock as well, so it is held to the same rule.
static_assert(!std::is_nothrow_constructible_v<locked_file, const std::filesystem::path &, int,
                                               mode_t, std::error_code &>);
static_assert(!std::is_convertible_v<locked_file, bool>, "operator bool must be explicit");
// A thread cancelled in pread(2) unwinds out of it.
static_assert(
    !noexcept(std::declval<const locked_file &>().read_all(std::declval<std::error_code &>())));
// Runs with cancellation disabled, and allocates nothing.
static_assert(noexcept(std::declval<locked_file &>().rewrite(std::string_view(),
                                                             std::declval<std::error_code &>())));
static_assert(noexcept(std::declval<locked_file &>().rewrite(std::string_view(), true,
                                                             std::declval<std::error_code &>())));

namespace {

class LockedFile : public ::testing::Test {
protected:
  // Must stay the first member: the initializers of path and other call into dir, and members are
  // initialized in order of declaration.
  ScratchDir dir;
  std::string path = dir.make_file("data");
  std::string other = dir.make_file("other");

  // Another process's view of the lock on path (a probe descriptor is opened
  // and kept, so that closing it never drops one of this process's locks).
  short lock_on(const std::string &file) {
    // Opened anew on each call, so one test may collect several probes for the same file.
    const int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    probes.push_back(probe);
    return lock_seen_from_outside(probe).l_type;
  }
  // Closed in TearDown, which runs after the handles local to the test body are destroyed, so
  // closing a probe cannot disturb a lock that is still being checked.
  std::vector<int> probes;
  void TearDown() override {
    for (int fd : probes)
      ::close(fd);
  }
};

TEST_F(LockedFile, EmptyHandleHoldsNothing) {
  locked_file empty;
  EXPECT_EQ(empty.fd(), -1);
  EXPECT_FALSE(empty);
  // The code starts out as an error so that the check below proves close(ec) cleared it, not
  // merely left it alone.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  empty.close(ec);
  EXPECT_FALSE(ec);
  EXPECT_NO_THROW(empty.close());
}

TEST_F(LockedFile, OwnershipFollowsMovesAndRelease) {
  locked_file a(path, O_RDWR);
  ASSERT_TRUE(a);
  const int fd = a.fd();

  // The descriptor number must travel unchanged. Had the file been reopened and the old descriptor
  // closed, the number or the lock could differ.
  locked_file b(std::move(a));
  EXPECT_EQ(a.fd(), -1); // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.fd(), fd);
  EXPECT_EQ(lock_on(path), F_WRLCK);

  locked_file c(other, O_RDWR);
  ASSERT_EQ(lock_on(other), F_WRLCK);
  c = std::move(b); // c's lock on the other file ends first
  EXPECT_EQ(lock_on(other), F_UNLCK);
  EXPECT_EQ(c.fd(), fd);
  EXPECT_EQ(lock_on(path), F_WRLCK);

  // Move assignment ends the target's own lock first, as seen above. Doing that without noticing
  // that source and target are the same handle would end the very lock being moved.
  locked_file &same = c; // a self-move, as one through an alias happens
  c = std::move(same);   // keeps the lock
  EXPECT_EQ(c.fd(), fd);
  EXPECT_EQ(lock_on(path), F_WRLCK);

  locked_file d;
  // Called unqualified, so argument-dependent lookup has to find the swap that belongs to the
  // handle's namespace.
  swap(c, d);
  EXPECT_EQ(d.fd(), fd);
  EXPECT_FALSE(c);

  // From here on raw is a plain descriptor with no owner: the test has to close it by hand, and
  // the lock lasts until then.
  const int raw = d.release();
  EXPECT_EQ(raw, fd);
  EXPECT_FALSE(d);
  EXPECT_EQ(lock_on(path), F_WRLCK) << "release must hand the lock over, not end it";
  ::close(raw);
  EXPECT_EQ(lock_on(path), F_UNLCK);
}

TEST_F(LockedFile, SwapInEitherDirectionKeepsBothLocks) {
  enum Holds { Path, Other, Nothing };
  struct Case {
    Holds left, right;
  };
  // No case puts the same file on both sides, so each lock can be checked on its own. Nothing
  // stands for an empty handle, whose descriptor is -1, on either side of the swap.
  for (const Case &c : {Case{Path, Other}, Case{Nothing, Path}, Case{Path, Nothing}}) {
    SCOPED_TRACE(std::to_string(c.left) + " with " + std::to_string(c.right));
    auto make = [&](Holds what) {
      return what == Nothing ? locked_file() : locked_file(what == Path ? path : other, O_RDWR);
    };
    locked_file left = make(c.left), right = make(c.right);
    const int left_fd = left.fd(), right_fd = right.fd();
    left.swap(right);
    EXPECT_EQ(left.fd(), right_fd);
    EXPECT_EQ(right.fd(), left_fd);
    // The member swap exchanged the two, so the free function has to bring them back: with
    // descriptors 5 and -1, left goes 5, -1, 5.
    swap(left, right);
    EXPECT_EQ(left.fd(), left_fd);
    EXPECT_EQ(right.fd(), right_fd);
    for (Holds held : {c.left, c.right}) {
      if (held != Nothing) {
        EXPECT_EQ(lock_on(held == Path ? path : other), F_WRLCK) << "a swap ended a lock";
      }
    }
  }
}

TEST_F(LockedFile, CloseWithErrorCodeClearsAnEarlierError) {
  locked_file held(path, O_RDWR);
  std::error_code ec = std::make_error_code(std::errc::io_error);
  held.close(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(lock_on(path), F_UNLCK);
}

// The constructor gets no mode here, so the permissions come from its default and the umask: 0666
// with mask 022 gives 0644, and with 077 gives 0600.
TEST_F(LockedFile, ThrowingFormCreatesWithMode0666BeforeTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // A separate name for each mask makes O_CREAT create a new file every round; an existing file
    // would keep its old mode. The number is decimal, so mask 022 yields "created-18".
    const std::string created = dir.file("created-" + std::to_string(mask));
    // The umask belongs to the whole process, so it is put back as soon as the file exists.
    const mode_t old = ::umask(mask);
    { locked_file file(created, O_RDWR | O_CREAT); }
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST_F(LockedFile, LockEndsAtDestructionAndAtClose) {
  {
    // The access mode picks the kind of lock: read-only takes a shared lock, while the write-only
    // handle below takes an exclusive one.
    locked_file shared(path, O_RDONLY);
    EXPECT_EQ(lock_on(path), F_RDLCK);
  }
  EXPECT_EQ(lock_on(path), F_UNLCK);

  locked_file held(path, O_WRONLY);
  EXPECT_EQ(lock_on(path), F_WRLCK);
  held.close();
  EXPECT_FALSE(held);
  EXPECT_EQ(lock_on(path), F_UNLCK);
}

TEST_F(LockedFile, ThrowingFormNamesThePathAndKeepsErrno) {
  const std::string missing = dir.file("missing");
  try {
    locked_file f(missing, O_RDONLY);
    FAIL() << "no exception";
  } catch (const std::system_error &e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // Comparing with std::errc also succeeds for an equivalent code of another category, so the
    // category is checked by address as well.
    EXPECT_EQ(&e.code().category(), &std::generic_category());
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // Opening a directory for writing fails even though the path exists, which covers a second cause
  // of failure and the exact exception type.
  EXPECT_THROW(locked_file(dir.path(), O_WRONLY), std::filesystem::filesystem_error);
}

TEST_F(LockedFile, ErrorCodeFormsNeverThrowAndClearOnSuccess) {
  std::error_code ec = std::make_error_code(std::errc::io_error);
  locked_file ok(path, O_RDWR, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(ok);

  locked_file created(dir.file("new"), O_RDWR | O_CREAT | O_EXCL, 0600, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(created);

  // O_EXCL turns the same call that just succeeded into a failure, because the file now exists.
  // The same ec goes from clear to set.
  locked_file exists(dir.file("new"), O_RDWR | O_CREAT | O_EXCL, 0600, ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(exists);

  // O_ACCMODE is the mask for the access mode bits, not one of the three modes, so no kind of lock
  // follows from it.
  locked_file accmode(path, O_ACCMODE, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(LockedFile, NonBlockingConflictIsTryAgain) {
  // The holder has to be another process, because record locks of one process do not conflict with
  // each other. Hearing its result first makes sure the lock is in place before the attempt below.
  auto holder = start_locker(path, O_RDWR);
  ASSERT_EQ(parse_call_result(holder->hear().value()).fd >= 0, true);
  std::error_code ec;
  locked_file busy(path, O_RDONLY | O_NONBLOCK, ec);
  EXPECT_FALSE(busy);
  // POSIX lets fcntl report a conflicting lock as either EAGAIN or EACCES, so both are accepted.
  EXPECT_TRUE(ec == std::errc::resource_unavailable_try_again || ec == std::errc::permission_denied)
      << ec.message();
  holder->tell("release");
  // Without waiting for this answer, the next non-blocking attempt could run before the holder has
  // let go.
  ASSERT_EQ(holder->hear(), "released");
  locked_file free_now(path, O_RDONLY | O_NONBLOCK, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// How a cancelled thread makes its handle, and how it gives it up.
enum class Opening { Throwing, ErrorCode, ErrorCodeAndMode };
// The Rewrite endings rewrite the file first and leave the closing to the destructor.
enum class Ending {
  Destructor,
  CloseWithErrorCode,
  Close,
  MoveAssignment,
  Rewrite,
  RewriteWithErrorCode
};

// Shared between a thread and the code that starts it. The thread writes the two flags, and they
// are read only after pthread_join, so they need no further synchronization.
struct HandleThread {
  std::string path;
  Opening opening = Opening::Throwing;
  Ending ending = Ending::Destructor;
  bool unwound = false; // a destructor of the thread's own frame ran on the way out
  bool closed = false;  // the handle was given up before the cancellation was acted on
};

// The destructor runs on an ordinary return too, so the flag means a cancelled exit only together
// with a thread result of PTHREAD_CANCELED.
struct MarksUnwind {
  bool &unwound;
  ~MarksUnwind() { unwound = true; }
};

// Waits for the lock, which another process holds, until cancelled.
extern "C" void *open_and_wait(void *arg) {
  auto *thread = static_cast<HandleThread *>(arg);
  // Declared before any handle, so it is destroyed last, once the unwind has passed through the
  // constructor or the handle's scope.
  const MarksUnwind mark{thread->unwound};
  std::error_code ec;
  // Each constructor is expected to block until the cancellation arrives. Getting past one means
  // the lock was granted, and the thread then ends with nullptr, which is reported as "returned".
  switch (thread->opening) {
  case Opening::Throwing: {
    const locked_file file(thread->path, O_RDWR);
    break;
  }
  case Opening::ErrorCode: {
    const locked_file file(thread->path, O_RDWR, ec);
    break;
  }
  case Opening::ErrorCodeAndMode: {
    const locked_file file(thread->path, O_RDWR | O_CREAT, 0644, ec);
    break;
  }
  }
  return nullptr;
}

// Known to both the child that writes it and the test that reads the file back afterwards.
const std::string rewritten_under_cancellation(100000, 'r');

// Gives up the handle with a cancellation pending, then meets a cancellation point.
extern "C" void *close_with_cancellation_pending(void *arg) {
  auto *thread = static_cast<HandleThread *>(arg);
  const MarksUnwind mark{thread->unwound};
  {
    locked_file file(thread->path, O_RDWR);
    int state;
    // With cancellation disabled, the request the thread sends itself can only be queued. Once the
    // old state is restored, the next cancellation point acts on it, so the closing or rewriting
    // below runs with the request pending.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(state, nullptr);
    std::error_code ec;
    switch (thread->ending) {
    // Nothing to do here: the handle closes at the end of the enclosing block. An unwind that
    // started inside the noexcept destructor would end in std::terminate.
    case Ending::Destructor:
      break;
    case Ending::CloseWithErrorCode:
      file.close(ec);
      break;
    case Ending::Close:
      file.close();
      break;
    case Ending::MoveAssignment:
      // Assigning an empty handle closes the descriptor that file held.
      file = locked_file();
      break;
    case Ending::Rewrite:
      file.rewrite(rewritten_under_cancellation, true);
      break;
    case Ending::RewriteWithErrorCode:
      file.rewrite(rewritten_under_cancellation, true, ec);
      break;
    }
  }
  // Reached only if giving up the handle did not act on the cancellation. It has to precede
  // pthread_testcancel, which is where the thread is meant to end.
  thread->closed = true;
  pthread_testcancel();
  return nullptr;
}

// Runs body on a thread of a child process, cancels it once it waits in the
// kernel when asked to, and reports how the thread ended; then checks that
// the child's process holds no lock on the file and that it did not abort.
void expect_thread_cancelled_cleanly(HandleThread thread, void *(*body)(void *),
                                     bool cancel_once_waiting, Child *holder) {
  Child child([&](const Child::Link &link) {
    // Counted before the thread starts and again after the join, so a descriptor the thread leaves
    // open shows as a difference.
    const size_t before = count_open_descriptors();
    pthread_t id;
    if (pthread_create(&id, nullptr, body, &thread) != 0)
      return 1;
    if (cancel_once_waiting && wait_until_blocked(::getpid()))
      pthread_cancel(id);
    void *result = nullptr;
    pthread_join(id, &result);
    // Each deviation adds or changes words, so the single comparison in the parent covers them
    // all: a thread that returned and leaked gives "returned, unwound, descriptors left open". A
    // thread cancelled while waiting never sets closed, hence the exemption.
    link.say(std::string(result == PTHREAD_CANCELED ? "cancelled" : "returned") +
             (thread.unwound ? ", unwound" : ", not unwound") +
             (thread.closed || cancel_once_waiting ? "" : ", not closed") +
             (count_open_descriptors() == before ? "" : ", descriptors left open"));
    link.hear(); // a lock left behind lives as long as this process
    return 0;
  });
  const auto report = child.hear();
  EXPECT_EQ(report.value_or("no report"), "cancelled, unwound");
  // The holder must let go before the probe below, which would otherwise be refused because of the
  // holder's lock rather than one left by the thread.
  if (holder != nullptr) {
    holder->tell("release");
    ASSERT_EQ(holder->hear(), "released");
  }
  // Non-blocking, so a leftover lock shows up as a failed call instead of a hang. The child is
  // still alive at this point, waiting for "done"; its exit would drop its locks and hide a
  // leftover.
  auto other = start_locker(thread.path, O_RDWR | O_NONBLOCK);
  const auto line = other->hear();
  ASSERT_TRUE(line);
  EXPECT_GE(parse_call_result(*line).fd, 0) << "the cancelled thread left a lock behind";
  if (report)
    child.tell("done"); // a child that died early would answer with SIGPIPE
  const int status = child.wait();
  // A normal exit with status 0 is required besides the report, since an abort would end the whole
  // child and not just the thread.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
              ? "aborted: the unwind met a noexcept frame (std::terminate)"
              : "status " + std::to_string(status));
}

TEST_F(LockedFile, ThreadCancelledWhileTheConstructorWaitsUnwindsAndLeavesNothing) {
  for (Opening opening : {Opening::Throwing, Opening::ErrorCode, Opening::ErrorCodeAndMode}) {
    SCOPED_TRACE("opening form " + std::to_string(static_cast<int>(opening)));
    // A fresh holder for each form, because expect_thread_cancelled_cleanly makes the holder
    // release its lock.
    auto holder = start_locker(path, O_RDWR);
    ASSERT_GE(parse_call_result(holder->hear().value()).fd, 0);
    HandleThread thread{path};
    thread.opening = opening;
    expect_thread_cancelled_cleanly(thread, open_and_wait, true, holder.get());
  }
}

TEST_F(LockedFile, PendingCancellationLetsTheHandleClose) {
  for (Ending ending :
       {Ending::Destructor, Ending::CloseWithErrorCode, Ending::Close, Ending::MoveAssignment}) {
    SCOPED_TRACE("ending " + std::to_string(static_cast<int>(ending)));
    HandleThread thread{path};
    thread.ending = ending;
    // No holder this time: the lock is free, so the thread gets its handle and the cancellation
    // comes from the thread itself.
    expect_thread_cancelled_cleanly(thread, close_with_cancellation_pending, false, nullptr);
  }
}

TEST_F(LockedFile, RewriteWithCancellationPendingWritesEverything) {
  for (Ending ending : {Ending::Rewrite, Ending::RewriteWithErrorCode}) {
    SCOPED_TRACE("ending " + std::to_string(static_cast<int>(ending)));
    // Restored every round; otherwise the second one could pass on the bytes the first had
    // written.
    dir.make_file("data", "old contents, longer than a page\n" + std::string(5000, 'o'));
    HandleThread thread{path};
    thread.ending = ending;
    expect_thread_cancelled_cleanly(thread, close_with_cancellation_pending, false, nullptr);
    EXPECT_EQ(locked_file(path, O_RDONLY).read_all(), rewritten_under_cancellation);
  }
}

TEST_F(LockedFile, ReadingAndRewritingKeepTheLockAndTheOffset) {
  locked_file file(path, O_RDWR);
  file.rewrite("first\n", true);
  EXPECT_EQ(file.read_all(), "first\n");
  EXPECT_EQ(lock_on(path), F_WRLCK) << "a second descriptor was opened and closed";
  // Six bytes were written and read, yet the offset is still where opening left it, so both calls
  // work at explicit positions.
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 0);

  const locked_file shared(other, O_RDONLY);
  EXPECT_EQ(shared.read_all(), "data\n");
  // Closing any descriptor of a file drops the process's record locks on it, so a read_all that
  // opened the file again would lose this lock.
  EXPECT_EQ(lock_on(other), F_RDLCK) << "a second descriptor was opened and closed";
}

TEST_F(LockedFile, RewriteToShorterContentsTruncates) {
  locked_file file(path, O_RDWR);
  const std::string long_text(100000, 'L');
  file.rewrite(long_text);
  EXPECT_EQ(file.read_all(), long_text);
  // The size has to go from 100000 to 6 and then to 0. The empty view checks that rewriting with
  // nothing still truncates.
  for (const std::string_view shorter : {"short\n", ""}) {
    file.rewrite(shorter);
    EXPECT_EQ(file.read_all(), shorter);
    struct stat st {};
    ASSERT_EQ(::fstat(file.fd(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(shorter.size()));
  }
}

TEST_F(LockedFile, ReadAllReadsToEndOfFileWhateverStSizeSays) {
  // Files in /proc claim a size of 0.
  std::ifstream in("/proc/version");
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(expected.empty());
  const locked_file file("/proc/version", O_RDONLY);
  struct stat st {};
  ASSERT_EQ(::fstat(file.fd(), &st), 0);
  // Makes sure the premise holds: if the reported size covered the contents, a read that trusted
  // st_size would pass unnoticed.
  ASSERT_LT(st.st_size, static_cast<off_t>(expected.size()));
  EXPECT_EQ(file.read_all(), expected);
}

TEST_F(LockedFile, ReadAndRewriteReportErrorsThroughErrorCodeWithoutThrowing) {
  const auto stale = std::make_error_code(std::errc::io_error);
  std::error_code ec = stale;
  // Filled beforehand, so that the empty result after the failed read is seen to come from
  // read_all.
  std::string text = "stale";
  locked_file write_only(path, O_WRONLY);
  EXPECT_NO_THROW(text = write_only.read_all(ec));
  EXPECT_EQ(ec, std::errc::bad_file_descriptor) << ec.message();
  EXPECT_EQ(text, "");
  ec = stale;
  write_only.rewrite("written\n", ec);
  EXPECT_FALSE(ec) << ec.message();
  // Closed before path is opened again, since closing it later would also drop the lock taken
  // through the second handle.
  write_only.close();

  const locked_file read_only(path, O_RDONLY);
  ec = stale;
  text = read_only.read_all(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(text, "written\n");

  // With O_APPEND, Linux adds written data at the end whatever position is given, so contents
  // cannot be replaced in place. The rewrite must be refused before it changes anything.
  locked_file appending(other, O_RDWR | O_APPEND);
  appending.rewrite("replaced\n", true, ec);
  EXPECT_EQ(ec, std::errc::invalid_argument) << ec.message();
  EXPECT_EQ(appending.read_all(), "data\n") << "an appending rewrite wrote";

  locked_file empty;
  ec = stale;
  EXPECT_EQ(empty.read_all(ec), "");
  EXPECT_EQ(ec, std::errc::bad_file_descriptor) << ec.message();
  ec = stale;
  empty.rewrite("x", ec);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor) << ec.message();
}

TEST_F(LockedFile, ThrowingReadAndRewriteCarryTheError) {
  // Returns the code of the exception, or an empty code if nothing was thrown, which then fails
  // the comparison with the expected error.
  auto code_of = [](auto &&call) {
    try {
      call();
    } catch (const std::system_error &e) {
      EXPECT_EQ(&e.code().category(), &std::generic_category());
      return e.code();
    }
    return std::error_code();
  };
  const locked_file write_only(path, O_WRONLY);
  EXPECT_EQ(code_of([&] { (void)write_only.read_all(); }), std::errc::bad_file_descriptor);
  locked_file read_only(other, O_RDONLY);
  EXPECT_EQ(code_of([&] { read_only.rewrite("x"); }), std::errc::bad_file_descriptor);
  EXPECT_EQ(read_only.read_all(), "data\n");
}

TEST_F(LockedFile, RewriteReportsAWriteThatFailsPartway) {
  std::string text;
  // Counting numbers instead of a repeated character make misplaced bytes visible. The loop stops
  // at 152 bytes: ten numbers of two bytes with their space, then 44 of three.
  for (int i = 0; text.size() < 150; ++i)
    text += std::to_string(i) + " ";
  Child child([&](const Child::Link &link) {
    // Beyond RLIMIT_FSIZE a write is cut short, and the next one fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit and the ignored signal apply to a whole process, and an unprivileged one cannot
    // raise its hard limit again, so this runs in a child. Unless ignored, SIGXFSZ would kill it
    // before the error could be reported.
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 1;
    locked_file file(path, O_RDWR);
    std::error_code ec;
    file.rewrite(text, ec);
    link.say(std::to_string(ec.value()));
    return 0;
  });
  EXPECT_EQ(child.hear(), std::to_string(EFBIG));
  EXPECT_EQ(child.wait(), 0);
  // The first 100 of the 152 bytes stay in the file: a rewrite that fails partway does not bring
  // the old contents back.
  EXPECT_EQ(locked_file(path, O_RDONLY).read_all(), text.substr(0, 100));
}

// A counter's state in which a torn read shows: the value, how many lines
// follow, and that many copies of the value.  Lengths vary with the value, so
// that a rewrite shrinks the file about as often as it grows it.
std::string record(long value) {
  // Gives 1 to 64 lines for values from 0 up: value 0 has 1, value 1 has 38, value 2 has 74 % 64 +
  // 1 = 11.
  const long lines = 1 + value * 37 % 64;
  std::string text = std::to_string(value) + " " + std::to_string(lines) + "\n";
  for (long i = 0; i < lines; ++i)
    text += std::to_string(value) + "\n";
  return text;
}

// The value of a whole record, or -1.
long value_of(const std::string &text) {
  // Text without leading digits yields 0 and is then rejected by the comparison, because record(0)
  // is "0 1\n0\n". Building the whole record again catches a tear at any position.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value >= 0 && text == record(value) ? value : -1;
}

// Runs body, and says what a std::system_error it threw said.
int saying_failures(const Child::Link &link, const std::function<int()> &body) {
  try {
    return body();
  } catch (const std::system_error &e) {
    // The parent finds this text where it expected another message, so the failed check shows the
    // cause.
    link.say(e.what());
    return 1;
  }
}

TEST_F(LockedFile, WritersAndReadersThroughReadAllAndRewriteLoseNothing) {
  constexpr int writers = 2, updates = 300, readers = 4;
  dir.make_file("data", record(0));
  const std::string end = "end\n";

  std::vector<std::unique_ptr<Child>> reading;
  for (int r = 0; r < readers; ++r) {
    reading.push_back(std::make_unique<Child>([&](const Child::Link &link) {
      return saying_failures(link, [&] {
        long last = 0, reads = 0;
        for (;; ++reads) {
          const std::string text = locked_file(path, O_RDONLY).read_all();
          // Said after the first read, so the writers start only when every reader is already in
          // its loop.
          if (reads == 0)
            link.say("reading");
          // Has to come before value_of, which would give -1 for the end marker and have it
          // reported as torn.
          if (text == end)
            break;
          const long value = value_of(text);
          if (value < 0) {
            link.say("torn: " + text.substr(0, 60));
            return 1;
          }
          // The counter only grows, so a smaller value than one already seen means that an older
          // state came back.
          if (value < last) {
            link.say("went back from " + std::to_string(last) + " to " + std::to_string(value));
            return 1;
          }
          last = value;
        }
        link.say("read " + std::to_string(reads) + " times, last " + std::to_string(last));
        return 0;
      });
    }));
    ASSERT_EQ(reading.back()->hear(), "reading");
  }

  std::vector<std::unique_ptr<Child>> writing;
  for (int w = 0; w < writers; ++w) {
    writing.push_back(std::make_unique<Child>([&](const Child::Link &link) {
      return saying_failures(link, [&] {
        for (int i = 0; i < updates; ++i) {
          // The exclusive lock covers both the read and the rewrite and ends with the iteration.
          // If it were released in between, two writers could read the same value and one update
          // would be lost.
          locked_file file(path, O_RDWR);
          const std::string text = file.read_all();
          const long value = value_of(text);
          if (value < 0) {
            link.say("torn: " + text.substr(0, 60));
            return 1;
          }
          file.rewrite(record(value + 1), i % 100 == 0);
        }
        link.say("done");
        return 0;
      });
    }));
  }
  // Both writers must be finished before the end marker is written, or one would read it and
  // report a torn record.
  for (const auto &writer : writing) {
    EXPECT_EQ(writer->wait(), 0);
    EXPECT_EQ(writer->hear(), "done");
  }

  {
    locked_file file(path, O_RDWR);
    // Each update adds exactly one, so 2 writers with 300 updates must arrive at 600.
    EXPECT_EQ(value_of(file.read_all()), writers * updates) << "updates were lost";
    file.rewrite(end);
  }
  for (const auto &reader : reading) {
    const auto said = reader->hear();
    // With position 0, rfind can match only at the start, which makes this a prefix test. A reader
    // that failed says "torn", "went back" or an exception's text instead.
    EXPECT_EQ(said.value_or("nothing").rfind("read ", 0), 0u) << said.value_or("nothing");
    EXPECT_EQ(reader->wait(), 0);
  }
}

} // namespace
