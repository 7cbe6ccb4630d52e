// SPDX-License-Identifier: MIT
// openlock for C++: an owning, move-only handle for a locked descriptor.
#ifndef OPENLOCK_HPP
#define OPENLOCK_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "<openlock.hpp> needs C++17 or later; from C, include <openlock.h>"
#endif

#include <openlock.h>

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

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
