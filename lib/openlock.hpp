// SPDX-License-Identifier: MIT
// openlock for C++: an owning, move-only handle for a locked descriptor.
#ifndef OPENLOCK_HPP
#define OPENLOCK_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "<openlock.hpp> needs C++17 or later; from C, include <openlock.h>"
#endif

#include <openlock.h>

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

// Not "namespace openlock": that is the C function's name, in the global
// namespace of every caller that includes this header, and C++ allows no
// namespace of the same name beside it.
namespace lockfile {

// Owns a descriptor returned by openlock(), and with it the lock: destroying,
// closing or move-assigning over the handle closes the descriptor, which ends
// the lock.  The lock belongs to the process; see openlock(3) for what that
// means for threads and for other descriptors of the same file.
//
// Thread cancellation: the opening constructors are cancellation points, as
// openlock is; a thread cancelled in one (while it waits for the lock, say)
// unwinds out of it and leaves no handle, descriptor or lock.  So none of them
// is noexcept, though the error_code forms throw nothing of their own.
// close(), close(ec), move assignment and the destructor close with
// cancellation off and are no cancellation points: a cancellation already
// requested waits for the thread's next one.
class locked_file {
public:
  // Holds nothing.
  locked_file() noexcept = default;

  // openlock(path, flags, mode); throws std::filesystem::filesystem_error (a
  // std::system_error in std::generic_category() naming the path) on failure.
  locked_file(const std::filesystem::path &path, int flags, mode_t mode = 0666) {
    std::error_code ec;
    open(path, flags, mode, ec);
    if (ec)
      throw std::filesystem::filesystem_error("openlock", path, ec);
  }

  // The same, reporting failure through ec; ec is cleared on success.
  locked_file(const std::filesystem::path &path, int flags, std::error_code &ec) {
    open(path, flags, 0666, ec);
  }
  locked_file(const std::filesystem::path &path, int flags, mode_t mode, std::error_code &ec) {
    open(path, flags, mode, ec);
  }

  locked_file(const locked_file &) = delete;
  locked_file &operator=(const locked_file &) = delete;

  locked_file(locked_file &&other) noexcept : fd_(other.release()) {}

  // Ends the lock this handle held, then takes over other's.
  locked_file &operator=(locked_file &&other) noexcept {
    if (this != &other) {
      discard();
      fd_ = other.release();
    }
    return *this;
  }

  ~locked_file() { discard(); }

  // The descriptor, or -1 when the handle holds nothing.
  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Hands the descriptor (and the lock) to the caller, who must close it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Reading and rewriting the file go through the held descriptor and never
  // open the file again.  Reading it through a second descriptor (an
  // std::ifstream, a library given the path) loses the lock when that one is
  // closed: closing any descriptor of a file ends the process's record locks
  // on it.  Replacing it (a temporary file, then rename(2)) gives the next
  // caller a new file, locked apart from the old one this handle still holds:
  // two writers then update different files, and a reader may see an older
  // state after a newer one.  Neither moves the file offset.

  // The whole file, from offset 0 to end of file, however long it is when
  // read: st_size is only a first guess (0 for files in /proc).  Throws
  // std::system_error in std::generic_category() on failure (EBADF on a
  // handle that holds nothing or was opened O_WRONLY).  A cancellation point.
  [[nodiscard]] std::string read_all() const {
    std::error_code ec;
    std::string text = read_all(ec);
    if (ec)
      throw std::system_error(ec, "read_all");
    return text;
  }
  // The same, reporting failure through ec (and returning an empty string);
  // ec is cleared on success.  Throws only what std::string throws when
  // memory runs out; not noexcept, as a thread cancelled in pread(2) unwinds
  // out of it.
  [[nodiscard]] std::string read_all(std::error_code &ec) const {
    std::string text;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      ec.assign(errno, std::generic_category());
      return text;
    }
    // One byte more than st_size: a file of the size it claims then leaves
    // room, and the next pread(2) sees end of file without the buffer growing.
    text.resize(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == text.size())
        text.resize(std::max<std::size_t>(2 * used, 4096));
      const ssize_t n =
          ::pread(fd_, text.data() + used, text.size() - used, static_cast<off_t>(used));
      if (n > 0) {
        used += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ec.assign(errno, std::generic_category());
        text.clear();
        return text;
      }
    }
    text.resize(used);
    ec.clear();
    return text;
  }

  // Makes data the file's whole contents: writes it from offset 0, then
  // truncates the file to its length, then with sync flushes it with fsync(2)
  // before returning, so that it is on the disk before the lock ends.  Hold
  // the exclusive lock (a handle opened O_WRONLY or O_RDWR) and readers that
  // take the shared one see the old contents or the new, never a mix.  A
  // failure (an error, or a crash) partway may leave the new text followed
  // by part of the old; the lock is still held then, and a rewrite may be
  // tried again.  Throws std::system_error in std::generic_category(): EBADF
  // on a handle that holds nothing or was opened O_RDONLY, EINVAL on one
  // opened O_APPEND, writing nothing then.
  //
  // Not a cancellation point: run with cancellation disabled, as close() is,
  // since a thread cancelled between the writes would leave the mix behind.
  void rewrite(std::string_view data, bool sync = false) {
    std::error_code ec;
    rewrite(data, sync, ec);
    if (ec)
      throw std::system_error(ec, "rewrite");
  }
  // The same, reporting failure through ec; ec is cleared on success.
  void rewrite(std::string_view data, std::error_code &ec) noexcept { rewrite(data, false, ec); }
  void rewrite(std::string_view data, bool sync, std::error_code &ec) noexcept {
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    const bool done = replace_contents(data, sync);
    const int error = errno;
    pthread_setcancelstate(state, nullptr);
    if (done) {
      ec.clear();
    } else {
      errno = error;
      ec.assign(error, std::generic_category());
    }
  }

  // Ends the lock now.  The handle holds nothing afterwards even when close(2)
  // reports an error, since the descriptor is gone either way on Linux and
  // closing it again could close another thread's.  Does nothing on an empty
  // handle.
  void close() {
    std::error_code ec;
    close(ec);
    if (ec)
      throw std::system_error(ec, "close");
  }
  void close(std::error_code &ec) noexcept {
    ec.clear();
    if (fd_ < 0)
      return;
    if (close_uncancelled(std::exchange(fd_, -1)) != 0)
      ec.assign(errno, std::generic_category());
  }

  void swap(locked_file &other) noexcept { std::swap(fd_, other.fd_); }
  friend void swap(locked_file &a, locked_file &b) noexcept { a.swap(b); }

private:
  // Not noexcept: the unwind of a thread cancelled inside openlock passes
  // through here, and would end the process at a noexcept frame.
  void open(const std::filesystem::path &path, int flags, mode_t mode, std::error_code &ec) {
    fd_ = ::openlock(path.c_str(), flags, mode);
    if (fd_ < 0)
      ec.assign(errno, std::generic_category());
    else
      ec.clear();
  }

  // False with errno set on failure.
  bool replace_contents(std::string_view data, bool sync) const noexcept {
    // Linux's pwrite(2) ignores the offset on an O_APPEND descriptor and
    // appends: the truncation would then keep the old text and drop the new.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0)
      return false;
    if ((flags & O_APPEND) != 0) {
      errno = EINVAL;
      return false;
    }
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n >= 0)
        done += static_cast<std::size_t>(n);
      else if (errno != EINTR)
        return false;
    }
    // Truncated only once the new text is in place: cut first, a failed
    // write would leave less of either.
    return ::ftruncate(fd_, static_cast<off_t>(data.size())) == 0 && (!sync || ::fsync(fd_) == 0);
  }

  // Closes without a word: a destructor has no one to tell, and errno stays
  // as the caller's last call left it.
  void discard() noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      close_uncancelled(std::exchange(fd_, -1));
      errno = saved;
    }
  }

  // close(2) is a cancellation point; a cancellation acted on there would
  // unwind through the noexcept callers, which ends the process, and could
  // leave the descriptor open.  Leaves errno as close(2) set it.
  static int close_uncancelled(int fd) noexcept {
    int state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    const int result = ::close(fd);
    const int close_errno = errno;
    pthread_setcancelstate(state, nullptr);
    errno = close_errno;
    return result;
  }

  int fd_ = -1;
};

} // namespace lockfile

#endif // OPENLOCK_HPP
